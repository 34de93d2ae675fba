// What a replay may take while it is written, whatever its players do: a
// player's records within its budget a second, a match's file within its
// share of the folder and closed whole where it reaches it, a failed append
// cut off before the next, and the folder's trim that never removes older
// files for one that alone is past the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/numbers.h"
#include "replay/replay_folder.h"
#include "replay/replay_reader.h"
#include "replay/replay_service.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using replay::Record;
using replay::RecordKind;
using replay::ReplayFiles;
using replay::ReplayRecorder;
using replay::ReplayService;

bool isKind(const Record& record, RecordKind kind) { return record.kind == static_cast<uint8_t>(kind); }

// A record with the bytes it takes in its payload.
struct Sized {
  Record record;
  size_t bytes = 0;
};

std::vector<Sized> sizedRecords(std::string_view payload) {
  std::vector<Sized> out;
  for (size_t at = 0; at < payload.size();) {
    size_t cursor = at + 1;
    uint64_t length = 0;
    for (int shift = 0; cursor < payload.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(payload[cursor++]);
      length |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    const size_t size = cursor - at + static_cast<size_t>(length);
    std::vector<Record> one;
    EXPECT_TRUE(replay::readRecords(payload.substr(at, size), one));
    if (one.size() != 1) return out;
    out.push_back({one.front(), size});
    at += size;
  }
  return out;
}

// Everything the recorder handed over so far, emptied.
void take(ReplayRecorder& recorder, std::vector<Sized>& into) {
  for (const replay::ReplayChunk& chunk : recorder.chunks()) {
    for (Sized& sized : sizedRecords(chunk.payload)) into.push_back(std::move(sized));
  }
  recorder.chunks().clear();
}

void joinSlot(Server& server, int64_t slot) {
  server.slot(slot).joined = 1;
  server.slot(slot).connectTime = slot;
  server.slot(slot).name = U"player " + formatInteger(slot);
}

// A player's own records: what its budget pays for.
bool ownedBy(const Record& record, int64_t slot) {
  const bool own = isKind(record, RecordKind::move) || isKind(record, RecordKind::shot) ||
                   isKind(record, RecordKind::pickup) || isKind(record, RecordKind::flag);
  return own && !record.numbers.empty() && record.numbers[0] == slot;
}

// One client aims and fires hundreds of shots a pass with numbers all
// different, for 20 s of the server's clock, beside one who moves and fires
// ten times a second: the flooder's records stay within its budget, the
// position it is shown at is never more than a second old, every shot left
// out is counted and said in `dropped` records, and the other player loses
// nothing.
TEST(ReplayRecorder, APlayersRecordsStayWithinItsBudgetAndWhatIsLeftOutIsCountedAndSaid) {
  TestServer test;
  Server& server = test.server;
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"", 1, U"0a1b2c3d-0000-4000-8000-000000000010");
  server.actions.enable(server.journal);
  ReplayRecorder recorder;
  recorder.observe(server, 0);
  joinSlot(server, 1);
  joinSlot(server, 2);
  uint32_t seed = 12345;
  const auto odd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int64_t>(static_cast<int32_t>(seed));
  };
  std::vector<Sized> records;
  int64_t flooded = 0;
  int64_t honestShots = 0;
  constexpr int kPasses = 1250;  // 20 s
  for (int pass = 0; pass < kPasses; ++pass) {
    test.clock.advance(16);
    const int64_t now = server.elapsedMs();
    server.slot(1).aimAngle = static_cast<int32_t>(odd());
    for (int i = 0; i < 300; ++i, ++flooded) server.actions.noteShot(now, 1, odd(), odd() & 0xffff, 0, odd());
    server.slot(2).x = static_cast<float>(1000 + 10 * pass);
    if (pass % 6 == 0) {
      server.actions.noteShot(now, 2, 90, 12, 0, 30);
      ++honestShots;
    }
    recorder.observe(server, 0);
    take(recorder, records);
  }
  recorder.finish(server, 0);
  take(recorder, records);
  EXPECT_EQ(recorder.missedEntries(), 0);

  int64_t floodBytes = 0;
  int64_t lateFloodBytes = 0;  // in the last 10 s, long past the burst
  int64_t floodShots = 0;
  int64_t said = 0;
  std::vector<int64_t> floodMoves;
  std::vector<int64_t> saidAt;
  int64_t honestShotsKept = 0;
  int64_t honestMoves = 0;
  for (const Sized& sized : records) {
    const Record& record = sized.record;
    if (ownedBy(record, 1)) {
      floodBytes += static_cast<int64_t>(sized.bytes);
      if (record.time >= 10000 + 16) lateFloodBytes += static_cast<int64_t>(sized.bytes);
      floodShots += isKind(record, RecordKind::shot);
      if (isKind(record, RecordKind::move)) floodMoves.push_back(record.time);
    }
    if (ownedBy(record, 2)) {
      honestShotsKept += isKind(record, RecordKind::shot);
      honestMoves += isKind(record, RecordKind::move);
    }
    if (isKind(record, RecordKind::dropped)) {
      ASSERT_EQ(record.numbers.size(), 3u);
      EXPECT_EQ(record.numbers[0], 1) << "only the flooder's records are left out";
      EXPECT_EQ(record.numbers[2], 0) << "no refusals among them";
      said += record.numbers[1];
      saidAt.push_back(record.time);
    }
  }
  // The budget, and a move a second past it (one takes at most 40 bytes).
  const int64_t seconds = kPasses * 16 / 1000 + 1;
  EXPECT_LE(floodBytes,
            ReplayRecorder::kPlayerBurstBytes + ReplayRecorder::kPlayerBytesPerSecond * seconds + 40 * seconds);
  EXPECT_LE(lateFloodBytes, ReplayRecorder::kPlayerBytesPerSecond * 10 + 40 * 10);
  // ... and it is spent, not starved.
  EXPECT_GE(floodBytes, ReplayRecorder::kPlayerBytesPerSecond * (seconds - 2));
  ASSERT_FALSE(floodMoves.empty());
  for (size_t i = 1; i < floodMoves.size(); ++i) {
    EXPECT_LE(floodMoves[i] - floodMoves[i - 1], ReplayRecorder::kFloodMoveIntervalMs + 16) << floodMoves[i];
  }
  EXPECT_GE(floodMoves.back(), kPasses * 16 - ReplayRecorder::kFloodMoveIntervalMs - 16);
  // Every shot is in the file or counted, in the records and in the total.
  EXPECT_GT(said, 0);
  EXPECT_EQ(floodShots + said, flooded);
  EXPECT_EQ(recorder.overBudget(), said);
  // Said at most once a second, the last with the end.
  for (size_t i = 1; i + 1 < saidAt.size(); ++i) {
    EXPECT_GE(saidAt[i] - saidAt[i - 1], ReplayRecorder::kDroppedIntervalMs) << saidAt[i];
  }
  // The honest player's shots all kept, its moves as often as ever (every
  // fourth pass of 16 ms: the first 50 ms or more after the last).
  EXPECT_EQ(honestShotsKept, honestShots);
  EXPECT_GE(honestMoves, kPasses / 4 - 1);
}

// A client whose every claim is refused, hundreds a pass with the longest
// evidence, for 20 s, and a neighbour that floods "*uid*" claims aimed at an
// honest player's slot (noted on that slot) while the honest player fires
// ten times a second: the refusals are paid out of the flooder's budget and
// the ones past it counted in its `dropped` records; the claims aimed at the
// honest player are paid out of a budget of their own, so that none of its
// shots is left out.
TEST(ReplayRecorder, AFloodOfRefusalsStaysWithinTheBudgetAndWhatIsLeftOutIsSaid) {
  TestServer test;
  Server& server = test.server;
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"", 1, U"0a1b2c3d-0000-4000-8000-000000000013");
  server.actions.enable(server.journal);
  ReplayRecorder recorder;
  recorder.observe(server, 0);
  joinSlot(server, 1);
  joinSlot(server, 2);
  const std::string evidence(200, 'e');
  std::vector<Sized> records;
  int64_t flooded = 0;
  int64_t aimedAtTwo = 0;
  int64_t honestShots = 0;
  constexpr int kPasses = 1250;  // 20 s
  for (int pass = 0; pass < kPasses; ++pass) {
    test.clock.advance(16);
    const int64_t now = server.elapsedMs();
    for (int i = 0; i < 300; ++i, ++flooded) {
      server.actions.noteRefusal(now, 1, static_cast<int64_t>(i % 2 == 0 ? Claim::shots : Claim::position), i % 3 != 0,
                                 evidence);
    }
    for (int i = 0; i < 50; ++i, ++aimedAtTwo) {
      server.actions.noteRefusal(now, 2, static_cast<int64_t>(Claim::binding), true, evidence);
    }
    if (pass % 6 == 0) {
      server.actions.noteShot(now, 2, 90, 12, 0, 30);
      ++honestShots;
    }
    recorder.observe(server, 0);
    take(recorder, records);
  }
  recorder.finish(server, 0);
  take(recorder, records);
  EXPECT_EQ(recorder.missedEntries(), 0);

  int64_t floodBytes = 0;
  int64_t bindingBytes = 0;
  int64_t refusalsKept = 0;
  int64_t bindingKept = 0;
  int64_t refusalsSaid = 0;
  int64_t bindingSaid = 0;
  int64_t honestShotsKept = 0;
  for (const Sized& sized : records) {
    const Record& record = sized.record;
    const bool refusal = isKind(record, RecordKind::refusal);
    const int64_t slot = record.numbers.empty() ? 0 : record.numbers[0];
    if (refusal && slot == 1) {
      floodBytes += static_cast<int64_t>(sized.bytes);
      ++refusalsKept;
      EXPECT_EQ(record.texts[1], evidence);
    } else if (ownedBy(record, 1)) {
      floodBytes += static_cast<int64_t>(sized.bytes);
    }
    if (refusal && slot == 2) {
      bindingBytes += static_cast<int64_t>(sized.bytes);
      ++bindingKept;
      EXPECT_EQ(record.texts[0], "binding");
    }
    if (isKind(record, RecordKind::shot) && slot == 2) ++honestShotsKept;
    if (isKind(record, RecordKind::dropped)) {
      ASSERT_EQ(record.numbers.size(), 3u);
      EXPECT_EQ(record.numbers[1], 0) << "no shot is left out";
      (slot == 1 ? refusalsSaid : bindingSaid) += record.numbers[2];
    }
  }
  const int64_t seconds = kPasses * 16 / 1000 + 1;
  const int64_t bound = ReplayRecorder::kPlayerBurstBytes + ReplayRecorder::kPlayerBytesPerSecond * seconds;
  EXPECT_LE(floodBytes, bound + 40 * seconds);  // and a move a second
  EXPECT_GE(floodBytes, ReplayRecorder::kPlayerBytesPerSecond * (seconds - 2));
  EXPECT_LE(bindingBytes, bound);
  EXPECT_GE(bindingBytes, ReplayRecorder::kPlayerBytesPerSecond * (seconds - 2));
  // Every refusal is in the file or said, in the records and in the total.
  EXPECT_GT(refusalsSaid, 0);
  EXPECT_EQ(refusalsKept + refusalsSaid, flooded);
  EXPECT_EQ(bindingKept + bindingSaid, aimedAtTwo);
  EXPECT_EQ(recorder.overBudget(), refusalsSaid + bindingSaid);
  EXPECT_EQ(honestShotsKept, honestShots);
}

// The replay folder in memory, whose appends can be made to fail as a full
// disk does: half the bytes written, then an error.
class MemoryFolder final : public ReplayFiles {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> created;
    std::map<std::string, std::string> files;
    std::string current;
    int64_t appends = 0;
    std::set<int64_t> failing;  // the appends, counted from 1, that fail
    std::vector<uint64_t> cutBackTo;
    std::vector<int64_t> trimRooms;
    // The room the last trim left the file being written, and the appends
    // that made it larger than that.
    int64_t room = 0;
    int64_t outgrown = 0;

    std::string bytes(size_t index) {
      std::lock_guard<std::mutex> lock(mutex);
      return index < created.size() ? files[created[index]] : std::string();
    }
  };
  explicit MemoryFolder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool create(const std::string& name, std::string&) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->created.push_back(name);
    shared_->files[name].clear();
    shared_->current = name;
    shared_->room = 0;
    return true;
  }
  bool append(std::string_view bytes, std::string& error) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::string& file = shared_->files[shared_->current];
    if (static_cast<int64_t>(file.size() + bytes.size()) > shared_->room) ++shared_->outgrown;
    if (shared_->failing.count(++shared_->appends) != 0) {
      file.append(bytes.substr(0, bytes.size() / 2));
      error = "no space left on the test's disk";
      return false;
    }
    file.append(bytes);
    return true;
  }
  bool truncate(uint64_t size, std::string&) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->cutBackTo.push_back(size);
    shared_->files[shared_->current].resize(size);
    return true;
  }
  void close() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->current.clear();
  }
  void trim(int64_t, int64_t, int64_t roomForCurrent) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->trimRooms.push_back(roomForCurrent);
    if (!shared_->current.empty()) shared_->room = roomForCurrent;
  }
  std::string mapBytes(const std::string&, const std::string&) override { return {}; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Twenty players moving all over the map fill a file of 64 KiB in seconds:
// it is closed at its bound, whole, with an end of reason cut, nothing of
// the match after it in the file, and the next match has a file of its own.
TEST(ReplayService, AMatchsFileIsClosedWholeAtItsBoundAndNothingMoreOfItIsWritten) {
  TestServer test;
  Server& server = test.server;
  server.settings.maxPlayers = 20;
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"", 1, U"0a1b2c3d-0000-4000-8000-000000000011");
  auto shared = std::make_shared<MemoryFolder::Shared>();
  ReplayService service(std::make_unique<MemoryFolder>(shared), 10, 256 * 1024);
  ASSERT_EQ(service.matchBytes(), 64 * 1024);
  service.start(server);
  for (int64_t slot = 1; slot <= 20; ++slot) joinSlot(server, slot);
  uint32_t seed = 99;
  const auto odd = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed % 100000);
  };
  const auto play = [&](int passes) {
    for (int pass = 0; pass < passes; ++pass) {
      test.clock.advance(16);
      for (int64_t slot = 1; slot <= 20; ++slot) {
        server.slot(slot).x = odd();
        server.slot(slot).y = odd();
      }
      // One of them fires far more than its budget takes.
      for (int shot = 0; shot < 20; ++shot) server.actions.noteShot(server.elapsedMs(), 1, 90, 3, 0, 10);
      service.publish(server);
    }
  };
  const auto cut = [&] {
    const replay::ReplayFile file = replay::readReplay(shared->bytes(0));
    return !file.records.empty() && isKind(file.records.back(), RecordKind::end) &&
           file.records.back().numbers[0] == replay::kEndCut;
  };
  // A minute of the server's clock, and then until the writer has cut.
  play(3750);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cut() && std::chrono::steady_clock::now() < deadline) play(10);
  ASSERT_TRUE(cut());
  // The match goes on a while; then the next one, which ends at the stop.
  play(600);
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"", 1, U"0a1b2c3d-0000-4000-8000-000000000012");
  play(300);
  service.stop(server);
  service.waitForThread(server, 5000);
  service.publish(server);

  ASSERT_EQ(shared->created.size(), 2u);
  const std::string first = shared->bytes(0);
  EXPECT_LE(first.size(), 64u * 1024);
  EXPECT_GT(first.size(), 48u * 1024);
  const replay::ReplayFile read = replay::readReplay(first);
  EXPECT_TRUE(read.whole) << read.error;
  ASSERT_FALSE(read.records.empty());
  const Record& end = read.records.back();
  EXPECT_TRUE(isKind(end, RecordKind::end));
  EXPECT_EQ(replay::recordJson(end), "{\"t\":" + std::to_string(end.time) + ",\"type\":\"end\",\"reason\":\"cut\"}");
  for (const Record& record : read.records) EXPECT_LE(record.time, end.time);
  EXPECT_EQ(std::count_if(read.records.begin(), read.records.end(),
                          [](const Record& r) { return isKind(r, RecordKind::end); }),
            1);
  EXPECT_EQ(server.counters.replayFilesCut, 1);
  EXPECT_GT(server.counters.replayRecordsOverBudget, 0);
  // The next match's file is its own, ended by the stop.
  const replay::ReplayFile next = replay::readReplay(shared->bytes(1));
  EXPECT_TRUE(next.whole) << next.error;
  ASSERT_FALSE(next.records.empty());
  EXPECT_NE(replay::recordJson(next.records.back()).find("\"type\":\"end\",\"reason\":\"shutdown\""),
            std::string::npos);
  // The folder made room for each file before it grew into it, never more
  // than its bound.
  std::lock_guard<std::mutex> lock(shared->mutex);
  EXPECT_EQ(shared->outgrown, 0);
  EXPECT_LE(*std::max_element(shared->trimRooms.begin(), shared->trimRooms.end()), 64 * 1024);
}

// The disk is full for three blocks: each append leaves half its block in
// the file. The next append cuts the file back to the last whole block
// first, so the file reads whole: the records before the outage, a gap, and
// every record after it.
TEST(ReplayService, AFailedAppendIsCutOffBeforeTheNextSoEveryBlockAfterTheOutageReads) {
  TestServer test;
  Server& server = test.server;
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"", 1, U"0a1b2c3d-0000-4000-8000-000000000013");
  auto shared = std::make_shared<MemoryFolder::Shared>();
  // The header is append 1, the data blocks (one each 5 s) the next ones.
  shared->failing = {4, 5, 6};
  ReplayService service(std::make_unique<MemoryFolder>(shared), 10, 1 << 30);
  service.start(server);
  joinSlot(server, 1);
  service.publish(server);
  // A line a second, each in the block of its 5 s.
  for (int second = 0; second < 40; ++second) {
    server.journal.noteChat(server.elapsedMs(), 1, U"player 1", U"line " + formatInteger(second));
    for (int pass = 0; pass < 62; ++pass) {
      test.clock.advance(16);
      server.slot(1).x = static_cast<float>(1000 + second);
      service.publish(server);
    }
  }
  service.stop(server);
  service.waitForThread(server, 5000);
  service.publish(server);

  const std::string bytes = shared->bytes(0);
  const replay::ReplayFile file = replay::readReplay(bytes);
  EXPECT_TRUE(file.whole) << file.error << " at " << file.badOffset;
  ASSERT_FALSE(file.records.empty());
  EXPECT_TRUE(isKind(file.records.back(), RecordKind::end));
  std::vector<int> lines;
  for (const Record& record : file.records) {
    if (isKind(record, RecordKind::chat)) lines.push_back(std::stoi(record.texts[1].substr(5)));
  }
  // The lines of the first two blocks, then a gap of three blocks' lines
  // (15 s, a line a second), then every line to the last.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), 0);
  EXPECT_EQ(lines.back(), 39);
  int gaps = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == lines[i - 1] + 1) continue;
    ++gaps;
    EXPECT_GE(lines[i] - lines[i - 1] - 1, 14) << lines[i];
    EXPECT_LE(lines[i] - lines[i - 1] - 1, 16) << lines[i];
    EXPECT_GE(lines[i - 1], 9);
  }
  EXPECT_EQ(gaps, 1);
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    // Before each append after the first that failed: back to the end of
    // the second block, where the first block after the gap starts.
    ASSERT_GE(file.blocks.size(), 3u);
    EXPECT_EQ(shared->cutBackTo, std::vector<uint64_t>(3, file.blocks[2].offset));
  }
  // The records of the blocks not written are counted with the others dropped.
  EXPECT_GT(service.dropped(), 0);
  EXPECT_EQ(server.counters.replayRecordsDropped, service.dropped());
  EXPECT_TRUE(test.consoleHas("Replays: no space left on the test's disk"));
  EXPECT_TRUE(test.consoleHas("Replays: writing again"));
}

// The folder's trim around the file being written, with room for it to
// reach its bound, and a file alone past the bound removed by itself rather
// than the older ones for it, whether it is the newest or being written.
TEST(ReplayService, TheTrimLeavesRoomForTheFileBeingWrittenAndNeverRemovesOlderFilesForOneTooLarge) {
  InTemporaryDirectory here;
  here.makeDirectory("replays");
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000";
  const auto name = [&](int day) { return "202701" + std::to_string(10 + day) + "T120000Z_arena_" + id + "0.zrp"; };
  const std::string kib300(300 * 1024, 'r');
  for (int day = 0; day < 4; ++day) here.write("replays/" + name(day), kib300);
  std::unique_ptr<replay::ReplayFiles> folder = replay::replayFolder("replays");
  std::string error;
  const std::string current = "20270120T120000Z_arena_" + id + "1.zrp";
  ASSERT_TRUE(folder->create(current, error)) << error;
  ASSERT_TRUE(folder->append(std::string(100 * 1024, 'c'), error)) << error;
  const auto kept = [&] {
    std::vector<int> days;
    for (int day = 0; day < 5; ++day) {
      if (here.exists("replays/" + name(day))) days.push_back(day);
    }
    return days;
  };

  // 1200 KiB of others and 100 KiB written: within 1500 KiB, unless the
  // current file is given the 600 KiB it may grow to.
  folder->trim(10, 1500 * 1024, 0);
  EXPECT_EQ(kept(), (std::vector<int>{0, 1, 2, 3}));
  folder->trim(10, 1500 * 1024, 600 * 1024);
  EXPECT_EQ(kept(), (std::vector<int>{1, 2, 3}));
  // The newest file, closed at 2 MiB: it goes, and the older ones stay.
  here.write("replays/" + name(4), std::string(2 * 1024 * 1024, 'n'));
  folder->trim(10, 1500 * 1024, 0);
  EXPECT_EQ(kept(), (std::vector<int>{1, 2, 3}));
  // The file being written, past the bound: it is kept, and so are they.
  ASSERT_TRUE(folder->append(std::string(2 * 1024 * 1024, 'c'), error)) << error;
  folder->trim(10, 1500 * 1024, 0);
  EXPECT_EQ(kept(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(here.exists("replays/" + current));
  folder->close();
}

// What a failed append left is cut off the real file, and the next append
// goes on from there.
TEST(ReplayService, TheFolderCutsItsFileBackAndAppendsFromThere) {
  InTemporaryDirectory here;
  std::unique_ptr<replay::ReplayFiles> folder = replay::replayFolder("replays");
  std::string error;
  const std::string name = "20270120T120000Z_arena_0a1b2c3d-0000-4000-8000-000000000001.zrp";
  ASSERT_TRUE(folder->create(name, error)) << error;
  ASSERT_TRUE(folder->append("whole block;", error)) << error;
  ASSERT_TRUE(folder->append("torn bl", error)) << error;
  ASSERT_TRUE(folder->truncate(12, error)) << error;
  ASSERT_TRUE(folder->append("next block", error)) << error;
  folder->close();
  EXPECT_EQ(here.read("replays/" + name), "whole block;next block");
}

}  // namespace
}  // namespace zindle::testing
