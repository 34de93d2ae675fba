// The replay's writer behind a folder of the test's making: a disk that
// holds every write never holds the game, and what could not wait is
// dropped whole blocks at a time and counted, leaving a readable file.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "replay/replay_folder.h"
#include "replay/replay_reader.h"
#include "replay/replay_service.h"
#include "game/map_rotation.h"
#include "state/player_table.h"
#include <map>
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using replay::ReplayFiles;
using replay::ReplayService;

// Keeps what is written in memory; holds every append while told to.
class HeldFolder final : public ReplayFiles {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = true;
    int64_t appendsEntered = 0;
    std::vector<std::string> created;
    std::string bytes;
  };
  explicit HeldFolder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool create(const std::string& name, std::string&) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->created.push_back(name);
    return true;
  }
  bool append(std::string_view bytes, std::string&) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    ++shared_->appendsEntered;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [this] { return !shared_->holding; });
    shared_->bytes.append(bytes);
    return true;
  }
  bool truncate(uint64_t, std::string&) override { return true; }
  void close() override {}
  void trim(int64_t, int64_t, int64_t) override {}
  std::string mapBytes(const std::string&, const std::string&) override { return "the map"; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Input is served between passes: a player who joins and floods before the
// first pass ever ran must not push the match's start out of the journal.
TEST(ReplayService, AFloodBeforeTheFirstPassKeepsTheMatchsStart) {
  TestServer test;
  Server& server = test.server;
  server.state.currentMap = U"arena";
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"f00d", 1, U"0a1b2c3d-0000-4000-8000-000000000002");
  auto shared = std::make_shared<HeldFolder::Shared>();
  shared->holding = false;
  ReplayService service(std::make_unique<HeldFolder>(shared), 10, 1 << 30);
  service.start(server);
  ASSERT_EQ(test.join(11), 1);
  for (int64_t i = 0; i < 4 * GameJournal::kKept; ++i) server.journal.noteChat(server.elapsedMs(), 1, U"Ann", U"x");
  service.publish(server);
  service.stop(server);
  service.waitForThread(server, 5000);
  std::lock_guard<std::mutex> lock(shared->mutex);
  EXPECT_EQ(shared->created.size(), 1u);
}

TEST(ReplayService, AWriterHeldByItsDiskDropsWholeBlocksCountsThemAndNeverHoldsThePass) {
  TestServer test;
  Server& server = test.server;
  server.state.currentMap = U"arena";
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"f00d", 1, U"0a1b2c3d-0000-4000-8000-000000000001");
  auto shared = std::make_shared<HeldFolder::Shared>();
  // Room for about one block of the records below.
  ReplayService service(std::make_unique<HeldFolder>(shared), 10, 1 << 30, 4096);
  service.start(server);
  const int64_t first = test.join(11);
  ASSERT_EQ(first, 1);
  ASSERT_EQ(test.join(12), 2);

  // A minute of two players moving every pass; the writer is stuck on the
  // file's first bytes the whole time.
  const auto started = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 3750; ++pass) {
    test.clock.advance(16);
    server.slot(1).x = static_cast<float>(1000 + pass);
    server.slot(2).y = static_cast<float>(2000 + pass);
    service.publish(server);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    ASSERT_TRUE(shared->changed.wait_for(lock, std::chrono::seconds(5), [&] { return shared->appendsEntered > 0; }));
  }
  // Not a timing of the passes: a pass that waited on the held disk would
  // never have ended.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_GT(service.dropped(), 1000);
  EXPECT_EQ(server.counters.replayRecordsDropped, service.dropped());

  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->holding = false;
    shared->changed.notify_all();
  }
  service.stop(server);
  service.waitForThread(server, 5000);
  std::lock_guard<std::mutex> lock(shared->mutex);
  ASSERT_EQ(shared->created.size(), 1u);
  EXPECT_EQ(shared->created[0].substr(16), "_arena_0a1b2c3d-0000-4000-8000-000000000001.zrp");
  // What was kept reads whole: the blocks that went through, then the end.
  const replay::ReplayFile file = replay::readReplay(shared->bytes);
  EXPECT_TRUE(file.whole) << file.error;
  EXPECT_EQ(file.header.mapFile, "the map");
  ASSERT_FALSE(file.records.empty());
  EXPECT_EQ(file.records.back().kind, static_cast<uint8_t>(replay::RecordKind::end));
  EXPECT_LT(file.records.size(), 3750u * 2);
}

// What a player did and what the journal noted in one pass keep their
// order in the file: the flag taken, a word, the flag home.
TEST(ReplayRecorder, ActionsAndJournalEntriesOfOnePassKeepTheirOrder) {
  TestServer test;
  Server& server = test.server;
  server.settings.gameMode = 4;
  server.journal.noteMatchStart(server.elapsedMs(), U"field", U"", 4, U"0a1b2c3d-0000-4000-8000-000000000002");
  server.actions.enable(server.journal);
  replay::ReplayRecorder recorder;
  ASSERT_EQ(test.join(11), 1);
  recorder.observe(server, 0);
  // Flag, base and player all at (0, 0): the take and the capture hold.
  test.send(11, "*GF*$*C*on my way$*FA*$");
  recorder.observe(server, 0);
  recorder.finish(server, 0);
  replay::RecordWriter header;
  std::string headerPayload;
  header.begin(replay::RecordKind::header, 0);
  header.number(replay::kFormatVersion);
  for (const char* text : {"3000", "0a1b2c3d-0000-4000-8000-000000000002", "field"}) header.text(text);
  header.number(4);
  header.number(0);
  header.text("");
  header.text("");
  header.end(headerPayload);
  std::string file(replay::kFileMagic);
  ASSERT_TRUE(replay::appendBlock(file, replay::kHeaderBlock, 0, 0, headerPayload));
  for (const replay::ReplayChunk& chunk : recorder.chunks()) {
    if (chunk.payload.empty()) continue;
    ASSERT_TRUE(replay::appendBlock(file, chunk.flags, 0, 0, chunk.payload));
  }
  const replay::ReplayFile read = replay::readReplay(file);
  ASSERT_TRUE(read.whole) << read.error;
  std::vector<std::string> order;
  for (const replay::Record& record : read.records) {
    if (record.kind == static_cast<uint8_t>(replay::RecordKind::flag)) {
      order.push_back(record.numbers[1] == 0 ? "taken" : record.numbers[1] == 2 ? "captured" : "?");
    }
    if (record.kind == static_cast<uint8_t>(replay::RecordKind::chat)) order.push_back(record.texts[1]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"taken", "on my way", "captured"}));
}

// The recorder's chunks as a file, behind a header of its own.
std::string fileOf(replay::ReplayRecorder& recorder) {
  replay::RecordWriter header;
  std::string headerPayload;
  header.begin(replay::RecordKind::header, 0);
  header.number(replay::kFormatVersion);
  for (const char* text : {"3000", "match", "field"}) header.text(text);
  header.number(2);
  header.number(0);
  header.text("");
  header.text("");
  header.end(headerPayload);
  std::string file(replay::kFileMagic);
  EXPECT_TRUE(replay::appendBlock(file, replay::kHeaderBlock, 0, 0, headerPayload));
  for (const replay::ReplayChunk& chunk : recorder.chunks()) {
    if (chunk.payload.empty()) continue;
    EXPECT_TRUE(replay::appendBlock(file, chunk.flags, chunk.firstTime, chunk.lastTime, chunk.payload));
  }
  return file;
}

// A kill the loop handles between two passes and the match's end at the
// next pass's rotation: no pass sampled the table in between, and the slots
// are free when the recorder reads. The file's last scores are still the
// end's, from the standings journalled with it; Last Man Standing's deaths
// over every round, not the last round's.
TEST(ReplayRecorder, TheLastScoresAreTheMatchsEndWhateverPassSampledTheTable) {
  TestServer test;
  Server& server = test.server;
  server.settings.gameMode = 2;
  server.journal.noteMatchStart(server.elapsedMs(), U"field", U"", 2, U"0a1b2c3d-0000-4000-8000-000000000003");
  replay::ReplayRecorder recorder;
  ASSERT_EQ(test.join(11), 1);
  ASSERT_EQ(test.join(12), 2);
  recorder.observe(server, 0);
  // A round won, then a keyframe: one sought from it has the rounds too.
  server.slot(1).roundsWon = 1;
  recorder.observe(server, 0);
  test.clock.advance(5000);
  recorder.observe(server, 0);
  test.clock.advance(500);
  // The deciding figures, then the end, in one read.
  server.slot(1).kills = 3;
  server.slot(1).roundsWon = 2;
  server.slot(2).deaths = 1;  // the round's
  server.slot(2).matchDeaths = 5;
  server.journal.noteKill(server.elapsedMs(), 2, U"Player 2", 1, U"Player 1", U"Was owned by");
  journalMatchEnd(server, MatchEndReason::kills);
  resetAllSlots(server);
  server.journal.noteMatchStart(server.elapsedMs(), U"yard", U"", 2, U"0a1b2c3d-0000-4000-8000-000000000004");
  recorder.observe(server, 0);
  const replay::ReplayFile read = replay::readReplay(fileOf(recorder));
  ASSERT_TRUE(read.whole) << read.error;
  ASSERT_FALSE(read.records.empty());
  EXPECT_EQ(read.records.back().kind, static_cast<uint8_t>(replay::RecordKind::end));
  std::map<int64_t, std::vector<int64_t>> last;
  for (const replay::Record& record : read.records) {
    if (record.kind == static_cast<uint8_t>(replay::RecordKind::score)) last[record.numbers[0]] = record.numbers;
  }
  EXPECT_EQ(last[1], (std::vector<int64_t>{1, 3, 0, 0, 2}));
  EXPECT_EQ(last[2], (std::vector<int64_t>{2, 0, 5, 0, 0}));
  const size_t keyframe = replay::seekIndex(read, 5000);
  ASSERT_GT(keyframe, 0u);
  ASSERT_EQ(read.records[keyframe].kind, static_cast<uint8_t>(replay::RecordKind::keyframe));
  const std::vector<replay::PlayerState> sought = replay::stateAt(read, 5000, keyframe);
  ASSERT_EQ(sought.size(), 2u);
  EXPECT_EQ(sought[0].roundsWon, 1);
}

// Capture the flag's flag and bases are in the file whenever they change
// (at most once a pass) and after every keyframe, so that a viewer seeking
// from any keyframe has them; other modes write none.
TEST(ReplayRecorder, TheFlagAndTheBasesAreWrittenWhenTheyChangeAndAfterEachKeyframe) {
  for (const int64_t mode : {int64_t{4}, int64_t{3}}) {
    SCOPED_TRACE(mode);
    TestServer test;
    Server& server = test.server;
    server.settings.gameMode = mode;
    server.journal.noteMatchStart(server.elapsedMs(), U"field", U"", mode, U"0a1b2c3d-0000-4000-8000-000000000009");
    replay::ReplayRecorder recorder;
    ASSERT_EQ(test.join(11), 1);
    recorder.observe(server, 0);  // the flag not placed yet: round 0
    ServerState& state = server.state;
    state.roundState = 2;
    state.flagX = 12000;
    state.flagY = 7000;
    server.teams.base[1] = {3, 16};
    server.teams.base[2] = {27, 16};
    test.clock.advance(16);
    recorder.observe(server, 0);
    test.clock.advance(16);
    recorder.observe(server, 0);  // nothing changed: nothing written
    state.flagCarrier = 1;
    test.clock.advance(16);
    recorder.observe(server, 0);
    test.clock.advance(replay::ReplayRecorder::kKeyframeIntervalMs);
    recorder.observe(server, 0);  // a keyframe, and the flag after it
    recorder.finish(server, 0);
    std::vector<std::vector<int64_t>> states;
    std::vector<std::string> order;
    for (const replay::ReplayChunk& chunk : recorder.chunks()) {
      std::vector<replay::Record> records;
      ASSERT_TRUE(replay::readRecords(chunk.payload, records));
      for (const replay::Record& record : records) {
        if (record.kind == static_cast<uint8_t>(replay::RecordKind::flagState)) {
          states.push_back(record.numbers);
          order.push_back("flag");
        }
        if (record.kind == static_cast<uint8_t>(replay::RecordKind::keyframe)) order.push_back("keyframe");
      }
    }
    if (mode != 4) {
      EXPECT_TRUE(states.empty());
      continue;
    }
    const std::vector<int64_t> placed{12000, 7000, 0, 2, 4, 3, 16, 27, 16, 0, 0, 0, 0};
    std::vector<int64_t> carried = placed;
    carried[2] = 1;
    EXPECT_EQ(states, (std::vector<std::vector<int64_t>>{{0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}, placed, carried,
                                                         carried}));
    EXPECT_EQ(order, (std::vector<std::string>{"keyframe", "flag", "flag", "flag", "keyframe", "flag"}));
  }
}

// A flood of shots between two keyframes is cut into blocks of about a
// megabyte, every shot within its player's budget kept and every other one
// counted: none nears what a block may hold. A hundred players flood, since
// one alone may write only a few kilobytes a second.
TEST(ReplayRecorder, AFloodOfShotsIsCutIntoBlocksOfAboutAMegabyte) {
  TestServer test;
  Server& server = test.server;
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"", 1, U"0a1b2c3d-0000-4000-8000-000000000003");
  server.actions.enable(server.journal);
  replay::ReplayRecorder recorder;
  // The map is in play before anyone joins, as on a server.
  recorder.observe(server, 0);
  server.settings.maxPlayers = kMaxPlayerSlots;
  for (int64_t slot = 1; slot <= kMaxPlayerSlots; ++slot) {
    server.slot(slot).joined = 1;
    server.slot(slot).connectTime = slot;
  }
  int64_t shots = 0;
  size_t largest = 0;
  int64_t kept = 0;
  for (int pass = 0; pass < 250; ++pass) {
    test.clock.advance(16);
    for (int i = 0; i < 1000; ++i, ++shots) {
      server.actions.noteShot(server.elapsedMs(), 1 + i % kMaxPlayerSlots, 90, 1000000, 0, 1000000);
    }
    recorder.observe(server, 0);
    for (const replay::ReplayChunk& chunk : recorder.chunks()) {
      largest = std::max(largest, chunk.payload.size());
      std::vector<replay::Record> records;
      ASSERT_TRUE(replay::readRecords(chunk.payload, records));
      for (const replay::Record& record : records) kept += record.kind == static_cast<uint8_t>(replay::RecordKind::shot);
    }
    recorder.chunks().clear();
  }
  EXPECT_EQ(recorder.missedEntries(), 0);
  recorder.finish(server, 0);
  for (const replay::ReplayChunk& chunk : recorder.chunks()) {
    std::vector<replay::Record> records;
    ASSERT_TRUE(replay::readRecords(chunk.payload, records));
    for (const replay::Record& record : records) kept += record.kind == static_cast<uint8_t>(replay::RecordKind::shot);
  }
  EXPECT_EQ(kept + recorder.overBudget(), shots);
  EXPECT_GT(kept, 50000);
  EXPECT_GT(largest, 512u * 1024);
  EXPECT_LT(largest, 1024u * 1024 + 64 * 1024);
}

// The folder's bounds by count and by bytes, oldest first, never the file
// being written nor a file that is not a replay.
TEST(ReplayService, TheFolderIsTrimmedOldestFirstByCountAndBytesAroundTheFileBeingWritten) {
  InTemporaryDirectory here;
  here.makeDirectory("replays");
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000";
  const auto name = [&](int day) { return "202701" + std::to_string(10 + day) + "T120000Z_arena_" + id + "0.zrp"; };
  const std::string kib300(300 * 1024, 'r');
  for (int day = 0; day < 4; ++day) here.write("replays/" + name(day), kib300);
  here.write("replays/notes.txt", kib300);
  std::unique_ptr<replay::ReplayFiles> folder = replay::replayFolder("replays");
  std::string error;
  // Being written: the newest, and for the moment the oldest too.
  const std::string current = "20270101T120000Z_arena_" + id + "1.zrp";
  ASSERT_TRUE(folder->create(current, error)) << error;
  ASSERT_TRUE(folder->append(kib300, error)) << error;

  const struct {
    int64_t keep;
    int64_t maxBytes;
    std::vector<int> days;  // the replays left beside the current one
  } steps[] = {
      {10, 1 << 30, {0, 1, 2, 3}},
      {4, 1 << 30, {1, 2, 3}},       // five with the current one: the oldest other goes
      {10, 3 * 300 * 1024, {2, 3}},  // three files' bytes, the current one's counted
      {1, 1 << 30, {}},              // never the current one
  };
  for (const auto& step : steps) {
    folder->trim(step.keep, step.maxBytes, 0);
    for (int day = 0; day < 4; ++day) {
      const bool kept = std::find(step.days.begin(), step.days.end(), day) != step.days.end();
      EXPECT_EQ(here.exists("replays/" + name(day)), kept) << step.keep << " " << step.maxBytes << " day " << day;
    }
    EXPECT_TRUE(here.exists("replays/" + current));
    EXPECT_TRUE(here.exists("replays/notes.txt"));
  }
}

// Whatever the map is called, the file's name is one the folder's readers
// and its trimming accept, and it stays in the folder.
TEST(ReplayService, AFileNameIsMadeOfTheStartTheMapAndTheIdWhateverTheMapIsCalled) {
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000001";
  const struct {
    std::string map;
    std::string name;
  } cases[] = {
      {"arena", "20270103T210300Z_arena_" + id + ".zrp"},
      {"../../etc/passwd", "20270103T210300Z_______etc_passwd_" + id + ".zrp"},
      {"", "20270103T210300Z___" + id + ".zrp"},
      {std::string(60, 'm'), "20270103T210300Z_" + std::string(40, 'm') + "_" + id + ".zrp"},
      {"caf\xc3\xa9 map", "20270103T210300Z_caf___map_" + id + ".zrp"},
  };
  for (const auto& c : cases) {
    const std::string name = replay::replayFileName(1799010180000, c.map, id);
    EXPECT_EQ(name, c.name) << c.map;
    EXPECT_TRUE(replay::isReplayFileName(name)) << name;
  }
}

}  // namespace
}  // namespace zindle::testing
