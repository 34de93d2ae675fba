// The referee's refusals in replays: the record as written and read back,
// read past by a reader that does not know it, and written by the recorder
// from the action ring in order with the other actions.
#include <gtest/gtest.h>

#include "replay/replay_reader.h"
#include "replay/replay_recorder.h"
#include "replay_maker.h"
#include "replay_sample.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

using replay::Record;
using replay::RecordKind;
using replay::ReplayRecorder;

constexpr uint8_t kind(RecordKind k) { return static_cast<uint8_t>(k); }

std::vector<Record> readOne(const SampleRecord& record) {
  std::vector<Record> read;
  EXPECT_TRUE(replay::readRecords(encodeRecord(record), read));
  return read;
}

TEST(ReplayRefusals, ARefusalAndTheDroppedCountReadBackAndAsJson) {
  const std::string evidence = "reported the death of Ann \"\x01\", who is alive";
  const std::vector<Record> refusal =
      readOne({kind(RecordKind::refusal), 3200, {int64_t{2}, std::string("kill_reports"), int64_t{1}, evidence}});
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0].numbers, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(refusal[0].texts, (std::vector<std::string>{"kill_reports", evidence}));
  EXPECT_EQ(replay::recordJson(refusal[0]),
            R"({"t":3200,"type":"refusal","slot":2,"check":"kill_reports","refused":1,)"
            R"("evidence":"reported the death of Ann \"\u0001\", who is alive"})");
  // A `dropped` record as servers wrote it before refusals were kept reads
  // with none of them left out; one of a later server says how many.
  const std::pair<SampleRecord, std::string> dropped[] = {
      {{kind(RecordKind::dropped), 9000, {int64_t{2}, int64_t{40}}},
       R"({"t":9000,"type":"dropped","slot":2,"count":40,"refusals":0})"},
      {{kind(RecordKind::dropped), 9000, {int64_t{2}, int64_t{0}, int64_t{7}}},
       R"({"t":9000,"type":"dropped","slot":2,"count":0,"refusals":7})"},
  };
  for (const auto& [record, json] : dropped) {
    const std::vector<Record> read = readOne(record);
    ASSERT_EQ(read.size(), 1u) << json;
    EXPECT_EQ(read[0].numbers.size(), 3u) << json;
    EXPECT_EQ(replay::recordJson(read[0]), json);
  }
  // A refusal cut short is no record: its block does not fit.
  std::string cut = encodeRecord({kind(RecordKind::refusal), 1, {int64_t{2}, std::string("shots"), int64_t{0}}});
  std::vector<Record> none;
  EXPECT_FALSE(replay::readRecords(cut, none));
}

// A reader from before refusals knows no kind 17: as for any kind it does
// not know, it steps over the record by its length, texts and all, and reads
// on. Shown here with the refusal's bytes under a kind no reader knows.
TEST(ReplayRefusals, AReaderThatDoesNotKnowTheKindStepsOverItAndReadsOn) {
  std::string refusal = encodeRecord({kind(RecordKind::refusal),
                                      1500,
                                      {int64_t{2}, std::string("position"), int64_t{1},
                                       std::string(200, '\x80') + "moved 38.0 cells in 0.02 s"}});
  refusal[0] = static_cast<char>(230);
  const std::string payload =
      encodeRecord({kind(RecordKind::move), 1400, {int64_t{2}, int64_t{50500}, int64_t{500}, int64_t{0}, int64_t{1},
                                                   int64_t{1000}}}) +
      refusal + encodeRecord({kind(RecordKind::leave), 1600, {int64_t{2}}});
  std::vector<Record> read;
  ASSERT_TRUE(replay::readRecords(payload, read));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].kind, kind(RecordKind::move));
  EXPECT_EQ(replay::recordJson(read[1]), R"({"t":1500,"type":"unknown","kind":230})");
  EXPECT_EQ(read[2].kind, kind(RecordKind::leave));
  EXPECT_EQ(read[2].numbers, std::vector<int64_t>{2});
  // And a file holding refusals reads whole, its state as without them.
  ReplayMaker with("0a1b2c3d-0000-4000-8000-000000000020", "Arena", "");
  ReplayMaker without("0a1b2c3d-0000-4000-8000-000000000020", "Arena", "");
  for (ReplayMaker* maker : {&with, &without}) {
    maker->join(100, 1, "Ann").move(100, 1, 3500, 3500);
    if (maker == &with) maker->refusal(150, 1, "shots", true, "shot before spawning");
    maker->move(200, 1, 4500, 3500).block();
  }
  const replay::ReplayFile file = replay::readReplay(with.bytes());
  ASSERT_TRUE(file.whole) << file.error;
  EXPECT_EQ(file.records.size(), 4u);
  const std::vector<replay::PlayerState> state = replay::stateAt(file, 1000);
  const std::vector<replay::PlayerState> plain = replay::stateAt(replay::readReplay(without.bytes()), 1000);
  ASSERT_EQ(state.size(), 1u);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(state[0].x, plain[0].x);
  EXPECT_EQ(state[0].name, plain[0].name);
}

std::vector<Record> recordsOf(ReplayRecorder& recorder) {
  std::vector<Record> out;
  for (const replay::ReplayChunk& chunk : recorder.chunks()) {
    EXPECT_TRUE(replay::readRecords(chunk.payload, out));
  }
  recorder.chunks().clear();
  return out;
}

std::string describe(const Record& record) {
  return replay::recordJson(record);
}

// A shot, a refused claim the referee itself judged, a watched one and a
// pick-up, all in one pass: written in that order, each refusal with its
// check, its verdict and the referee's own words.
TEST(ReplayRefusals, TheRecorderWritesEachRefusalInOrderWithTheOtherActions) {
  TestServer test;
  Server& server = test.server;
  test.useOpenMap(40, 40);
  server.fairPlay.modes.fill(CheckMode::watch);
  server.fairPlay.modes[static_cast<size_t>(Claim::killReports)] = CheckMode::enforce;
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"", 1, U"0a1b2c3d-0000-4000-8000-000000000021");
  server.actions.enable(server.journal);
  ReplayRecorder recorder;
  recorder.observe(server, 0);
  ASSERT_EQ(test.join(11), 1);
  ASSERT_EQ(test.join(12), 2);
  test.send(11, "*X*5000,5000$");
  test.send(12, "*X*20000,5000$");
  test.clock.advance(16);
  recorder.observe(server, 0);
  recordsOf(recorder);

  test.clock.advance(16);
  server.actions.noteShot(server.elapsedMs(), 2, 90, 12, 0, 30);
  test.send(12, "*K*1,2$");           // slot 1 is alive: refused
  test.send(12, "*X*21000,5000$");    // respawning while alive: watched
  server.actions.notePickup(server.elapsedMs(), 2, 4);
  recorder.finish(server, 0);
  std::vector<std::string> actions;
  for (const Record& record : recordsOf(recorder)) {
    if (record.kind == kind(RecordKind::shot) || record.kind == kind(RecordKind::refusal) ||
        record.kind == kind(RecordKind::pickup)) {
      actions.push_back(describe(record));
    }
  }
  const std::string t = std::to_string(32);
  EXPECT_EQ(actions, (std::vector<std::string>{
                         R"({"t":)" + t + R"(,"type":"shot","shooter":2,"aim":90,"steps":12,"victim":0,"damage":30})",
                         R"({"t":)" + t + R"(,"type":"refusal","slot":2,"check":"kill_reports","refused":1,)"
                                          R"("evidence":"reported the death of Player 1, who is alive"})",
                         R"({"t":)" + t + R"(,"type":"refusal","slot":2,"check":"respawn","refused":0,)"
                                          R"("evidence":"respawned while alive"})",
                         R"({"t":)" + t + R"(,"type":"pickup","slot":2,"row":4})",
                     }));
}

// A client's write can hold thousands of claims, all refused in one pass:
// the action ring notes a slot's refusals only so fast, so that the other
// players' actions of that pass are still there when the recorder reads
// them; the refusals not noted are counted and said in the dropped record.
TEST(ReplayRefusals, AFloodOfRefusalsInOnePassPushesNoOtherActionOutOfTheRing) {
  TestServer test;
  Server& server = test.server;
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"", 1, U"0a1b2c3d-0000-4000-8000-000000000023");
  server.actions.enable(server.journal);
  ReplayRecorder recorder;
  recorder.observe(server, 0);
  for (int64_t slot : {1, 2}) {
    server.slot(slot).joined = 1;
    server.slot(slot).connectTime = slot;
  }
  test.clock.advance(16);
  recorder.observe(server, 0);
  constexpr int64_t kFlood = 3 * GameActions::kEntries;
  int64_t shots = 0;
  for (int pass = 0; pass < 3; ++pass) {
    test.clock.advance(16);
    const int64_t now = server.elapsedMs();
    server.actions.noteShot(now, 2, 90, 12, 0, 30);
    ++shots;
    for (int64_t i = 0; i < kFlood; ++i) {
      server.actions.noteRefusal(now, 1, static_cast<int64_t>(Claim::shots), false, "shot with damage 7 (limit 5)");
    }
    server.actions.notePickup(now, 2, 3);
    recorder.observe(server, 0);
  }
  recorder.finish(server, 0);
  EXPECT_EQ(recorder.missedEntries(), 0);
  int64_t shotsKept = 0;
  int64_t pickups = 0;
  int64_t refusals = 0;
  int64_t said = 0;
  for (const Record& record : recordsOf(recorder)) {
    if (record.kind == kind(RecordKind::shot)) ++shotsKept;
    if (record.kind == kind(RecordKind::pickup)) ++pickups;
    if (record.kind == kind(RecordKind::refusal)) ++refusals;
    if (record.kind == kind(RecordKind::dropped)) {
      EXPECT_EQ(record.numbers[0], 1);
      said += record.numbers[2];
    }
  }
  EXPECT_EQ(shotsKept, shots);
  EXPECT_EQ(pickups, shots);
  EXPECT_GT(refusals, 0);
  // The burst, and what 48 ms of the clock gives back.
  EXPECT_LE(refusals, GameActions::kRefusalBurst + 48 * GameActions::kRefusalsPerSecond / 1000 + 1);
  EXPECT_EQ(refusals + said, 3 * kFlood);
  EXPECT_EQ(recorder.overBudget(), said);
}

// The status server serves replays to whoever reaches it and gives no
// address anywhere else: an address in the evidence (a binding's other
// peer) is left out of the replay; figures and names stay as they are.
TEST(ReplayRefusals, AnAddressInTheEvidenceIsLeftOutOfTheReplay) {
  const std::pair<std::string, std::string> cases[] = {
      {"was claimed by another UDP peer, 192.0.2.7, while its own was heard 0.5 s ago",
       "was claimed by another UDP peer, (address left out), while its own was heard 0.5 s ago"},
      {"127.0.0.1", "(address left out)"},
      {"moved 38.0 cells in 0.02 s (limit 12 cells/s)", "moved 38.0 cells in 0.02 s (limit 12 cells/s)"},
      {"moved into a wall at 29.5,10.5", "moved into a wall at 29.5,10.5"},
      {"took the name 1.2.3.4.5 of slot 3", "took the name 1.2.3.4.5 of slot 3"},
      {"took the name 1234.1.1.1 of slot 3", "took the name 1234.1.1.1 of slot 3"},
      {"peers 10.0.0.1 and 10.0.0.2.", "peers (address left out) and (address left out)."},
  };
  TestServer test;
  Server& server = test.server;
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"", 1, U"0a1b2c3d-0000-4000-8000-000000000022");
  server.actions.enable(server.journal);
  ReplayRecorder recorder;
  recorder.observe(server, 0);
  server.slot(1).joined = 1;
  server.slot(1).connectTime = 1;
  test.clock.advance(16);
  recorder.observe(server, 0);
  for (const auto& [evidence, kept] : cases) {
    server.actions.noteRefusal(server.elapsedMs(), 1, static_cast<int64_t>(Claim::binding), true, evidence);
  }
  recorder.finish(server, 0);
  std::vector<std::string> written;
  for (const Record& record : recordsOf(recorder)) {
    if (record.kind == kind(RecordKind::refusal)) written.push_back(record.texts[1]);
  }
  ASSERT_EQ(written.size(), std::size(cases));
  for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], cases[i].second) << cases[i].first;
}

}  // namespace
}  // namespace zindle::testing
