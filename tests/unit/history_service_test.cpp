// The history's writer with a database of the test's making: an outage is
// one log line and its end another, nothing is written twice, and a stop
// whose thread is stuck on the database still puts the last match on disk.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "game/map_rotation.h"
#include "history/history_service.h"
#include "file_size_limit.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

// Down, up, or holding every write until let go.
class ScriptedStore final : public StatsStore {
 public:
  std::string target() const override { return "the test's database"; }
  bool connect(std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!down) return true;
    error = "refused";
    return false;
  }
  void disconnect() override {}
  WriteOutcome writeMatch(const MatchRecord& match, std::string& error) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [this] { return !holding; });
    if (down) {
      error = "refused";
      return WriteOutcome::unavailable;
    }
    if (!match.players.empty() && match.players[0].name == poisonedName) {
      error = "UNIQUE constraint failed: match_players.match_id, match_players.name";
      return WriteOutcome::refused;
    }
    written.push_back(match.id);
    return WriteOutcome::written;
  }
  WriteOutcome writeCheckpoint(const MatchRecord& checkpoint, std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (down) {
      error = "refused";
      return WriteOutcome::unavailable;
    }
    checkpoints.push_back(checkpoint);
    changed.notify_all();
    return WriteOutcome::written;
  }
  bool readStaleCheckpoints(int64_t olderThanMs, std::vector<std::string>& ids, std::string& error) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++sweeps;
    changed.notify_all();
    changed.wait(lock, [this] { return !holdingSweeps; });
    if (down) {
      error = "refused";
      return false;
    }
    staleAskedMs = olderThanMs;
    ids = stale;
    return true;
  }
  WriteOutcome keepLost(const std::string& id, int64_t, std::optional<MatchRecord>& kept, std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    kept.reset();
    const auto at = std::find(stale.begin(), stale.end(), id);
    if (at == stale.end()) return WriteOutcome::written;
    stale.erase(at);
    keptLost.push_back(id);
    MatchRecord lost;
    lost.id = id;
    lost.server = "gone";
    lost.map = "arena";
    lost.endedAt = "2027-01-03T12:00:00Z";
    lost.endReason = kLostEndReason;
    kept = lost;
    changed.notify_all();
    return WriteOutcome::written;
  }
  bool readBoard(const std::string&, StatsBoard&, std::string&) override { return true; }
  bool readLastMatches(int64_t, std::vector<MatchRecord>&, std::string&) override { return true; }
  bool readPlayer(const std::string&, PlayerTotals&, std::string&) override { return true; }
  bool readRank(const std::string&, const std::string&, PlayerRank&, std::string&) override { return true; }
  bool readTop(int64_t, std::vector<PlayerTotals>&, std::string&) override { return true; }
  void limitReads(int64_t) override {}

  void set(bool isDown, bool isHolding) {
    std::lock_guard<std::mutex> lock(mutex);
    down = isDown;
    holding = isHolding;
    holdingSweeps = false;
    changed.notify_all();
  }
  bool waitForWrites(int64_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return entered >= count; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool down = false;
  bool holding = false;
  std::string poisonedName;  // a match whose first player has it is refused for its content
  int64_t entered = 0;
  std::vector<std::string> written;
  std::vector<MatchRecord> checkpoints;  // as written, in order
  std::vector<std::string> stale;        // the ids readStaleCheckpoints gives
  std::vector<std::string> keptLost;
  int64_t staleAskedMs = -1;
  bool holdingSweeps = false;  // a look for stale checkpoints waits until let go
  int64_t sweeps = 0;
};

// A match with one player, ended and the next begun, as the journal tells.
void playAMatch(Server& server, const Text& name = U"Ann") {
  server.slot(1).name = name;
  server.journal.noteJoin(server.elapsedMs(), 1, name);
  journalMatchEnd(server, MatchEndReason::kills);
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"", 1);
}

struct Writer : InTemporaryDirectory {
  Writer() {
    test.server.slot(1).joined = 1;
    test.server.journal.noteMatchStart(0, U"arena", U"", 1);
    auto owned = std::make_unique<ScriptedStore>();
    store = owned.get();
    service = std::make_unique<HistoryService>(std::move(owned), "stats.spool", clock);
  }
  // The thread ends before the service goes, whether a test stopped it or
  // left it detached.
  ~Writer() {
    store->set(false, false);
    service->stop(test.server);
    service->waitForThread(test.server, 5000);
    for (int i = 0; i < 500 && !service->threadEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Publishes until the condition holds, as passes would.
  bool passUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
      service->publish(test.server);
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int64_t logged(const std::string& text) const {
    int64_t count = 0;
    for (const std::string& line : test.consoleTexts()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  TestServer test;
  SteadyClock clock;  // the back-off's waits pass in real time
  ScriptedStore* store = nullptr;
  std::unique_ptr<HistoryService> service;
};

// The spool's lines, whole, as they are in the file: ended matches and
// checkpoints.
std::vector<MatchRecord> spoolLines() {
  int64_t skipped = 0;
  return MatchSpool("stats.spool").load(skipped);
}

int64_t checkpointLines() {
  int64_t count = 0;
  for (const MatchRecord& line : spoolLines()) count += line.inProgress ? 1 : 0;
  return count;
}

void join(Server& server, int64_t slot, const Text& name) {
  server.slot(slot).joined = 1;
  server.slot(slot).name = name;
  server.journal.noteJoin(server.elapsedMs(), slot, name);
}

TEST(HistoryService, TheMatchInPlayIsCheckpointedWhenItHasAPlayerAndThenEveryTenSecondsOfTheGamesClock) {
  Writer writer;
  Server& server = writer.test.server;
  writer.service->start("arena:6789", server);
  writer.service->publish(server);
  // Nobody in it: nothing to keep.
  EXPECT_EQ(writer.service->checkpointsTaken(), 0);
  join(server, 1, U"Ann");
  writer.service->publish(server);
  EXPECT_EQ(writer.service->checkpointsTaken(), 1);
  for (int second = 1; second < 10; ++second) {
    writer.test.clock.advance(1000);
    server.slot(1).kills = second;
    writer.service->publish(server);
  }
  EXPECT_EQ(writer.service->checkpointsTaken(), 1);
  writer.test.clock.advance(1000);
  writer.service->publish(server);
  EXPECT_EQ(writer.service->checkpointsTaken(), 2);
  // On disk and in the database, the latest with the figures of its time;
  // the spool holds no more than the latest.
  ASSERT_TRUE(writer.passUntil([&] {
    std::lock_guard<std::mutex> lock(writer.store->mutex);
    return !writer.store->checkpoints.empty() && writer.store->checkpoints.back().players.at(0).kills == 9;
  }));
  const std::vector<MatchRecord> lines = settleCheckpoints(spoolLines());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].endReason, "lost");
  EXPECT_EQ(lines[0].players.at(0).kills, 9);
  EXPECT_EQ(lines[0].players.at(0).secondsPlayed, 10);

  // The match ends: in the database under the checkpoints' id, after them,
  // and the spool goes (the next match has nobody in it).
  server.slot(1).kills = 12;
  journalMatchEnd(server, MatchEndReason::kills);
  server.journal.noteMatchStart(server.elapsedMs(), U"arena", U"", 1);
  server.slot(1).joined = 0;
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->written() == 1; }));
  EXPECT_TRUE(writer.passUntil([&] { return !writer.exists("stats.spool"); }));
  EXPECT_EQ(writer.service->checkpointsTaken(), 2);
  std::lock_guard<std::mutex> lock(writer.store->mutex);
  ASSERT_EQ(writer.store->written.size(), 1u);
  for (const MatchRecord& checkpoint : writer.store->checkpoints) EXPECT_EQ(checkpoint.id, writer.store->written[0]);
}

TEST(HistoryService, SupersededCheckpointsNeverPileUpInTheSpoolAndTheMatchsEndLeavesNoneOfThem) {
  Writer writer;
  Server& server = writer.test.server;
  writer.store->set(true, false);  // everything waits in the spool
  writer.service->start("arena:6789", server);
  for (const char32_t* name : {U"Ann", U"Bea", U"Cid"}) playAMatch(server, name);
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->spooled() == 3; }));
  const int64_t ended = static_cast<int64_t>(writer.read("stats.spool").size());
  join(server, 2, U"Dan");
  int64_t largest = 0;
  for (int64_t checkpoint = 1; checkpoint <= 30; ++checkpoint) {
    server.slot(2).kills = static_cast<int32_t>(checkpoint);
    writer.service->publish(server);
    ASSERT_TRUE(writer.passUntil([&] { return writer.service->checkpointsSpooled() == checkpoint; }));
    const std::vector<MatchRecord> lines = spoolLines();
    ASSERT_FALSE(lines.empty());
    // What the file needs: the ended matches and the latest checkpoint.
    const int64_t needed = ended + static_cast<int64_t>(spoolLine(lines.back()).size());
    const int64_t size = static_cast<int64_t>(writer.read("stats.spool").size());
    EXPECT_LE(size, 2 * needed) << checkpoint;
    largest = std::max(largest, size);
    const std::vector<MatchRecord> settled = settleCheckpoints(lines);
    ASSERT_EQ(settled.size(), 4u);
    EXPECT_EQ(settled[3].players.at(0).kills, checkpoint);
    writer.test.clock.advance(HistoryService::kCheckpointMs);
  }
  EXPECT_GT(largest, ended);
  // The end: the four ended matches, in order, and not one checkpoint.
  journalMatchEnd(server, MatchEndReason::operatorCommand);
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->spooled() == 4; }));
  EXPECT_EQ(checkpointLines(), 0);
  std::vector<std::string> names;
  for (const MatchRecord& line : spoolLines()) names.push_back(line.players.at(0).name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bea", "Cid", "Dan"}));
}

TEST(HistoryService, ACheckpointThatChangedNothingButItsTimeGoesToTheDatabaseAlone) {
  Writer writer;
  Server& server = writer.test.server;
  writer.service->start("arena:6789", server);
  join(server, 1, U"Ann");
  writer.service->publish(server);
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->checkpointsWritten() == 1; }));
  // Ann leaves: one more checkpoint with her row, then nothing changes.
  server.journal.notePlayer(server.elapsedMs(), JournalKind::leave, 1, U"Ann", 0, 3, 0, 0);
  server.slot(1).joined = 0;
  for (int64_t checkpoint = 2; checkpoint <= 4; ++checkpoint) {
    writer.test.clock.advance(HistoryService::kCheckpointMs);
    writer.service->publish(server);
    ASSERT_TRUE(writer.passUntil([&] { return writer.service->checkpointsWritten() == checkpoint; }));
  }
  // The database heard from the server each time (a server that goes quiet
  // is taken for gone); the disk once the figures changed, not since.
  EXPECT_EQ(writer.service->checkpointsSpooled(), 2);
  ASSERT_EQ(settleCheckpoints(spoolLines()).size(), 1u);
  EXPECT_EQ(settleCheckpoints(spoolLines())[0].players.at(0).kills, 3);
  std::lock_guard<std::mutex> lock(writer.store->mutex);
  EXPECT_EQ(writer.store->checkpoints.size(), 4u);
}

// An empty server's loop sleeps (it wakes for its timers only), and a loop
// may be held up: the database's thread itself tells the database that the
// server lives, six times within the time that makes a checkpoint stale.
TEST(HistoryService, TheDatabaseHearsThatTheServerLivesEvenWhenTheLoopHandsNoCheckpoint) {
  Writer writer;
  Server& server = writer.test.server;
  writer.service->setLostAfterMs(600);
  writer.service->start("arena:6789", server);
  join(server, 1, U"Ann");
  writer.service->publish(server);
  // No pass from here on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::unique_lock<std::mutex> lock(writer.store->mutex);
  EXPECT_TRUE(writer.store->changed.wait_until(lock, deadline, [&] { return writer.store->checkpoints.size() >= 4; }));
  EXPECT_EQ(writer.service->checkpointsTaken(), 1);
  for (const MatchRecord& checkpoint : writer.store->checkpoints) {
    EXPECT_EQ(spoolLine(checkpoint), spoolLine(writer.store->checkpoints[0]));
  }
}

TEST(HistoryService, ACheckpointLeftInTheSpoolIsItsMatchLostAtTheNextStartWrittenOnceAfterTheOthers) {
  Writer writer;
  MatchRecord ended;
  ended.id = "00000000-0000-4000-8000-00000000000a";
  ended.map = "arena";
  ended.endReason = "kills";
  ended.players = {{"Ann", 0, 1, 0, 0, 60, true}};
  MatchRecord cut = ended;
  cut.id = "00000000-0000-4000-8000-00000000000b";
  cut.inProgress = true;
  cut.endReason = "lost";
  cut.endedAt = "2027-01-03T12:00:10Z";
  MatchRecord later = cut;
  later.players[0].kills = 7;
  later.endedAt = "2027-01-03T12:00:20Z";
  writer.write("stats.spool", spoolLine(ended) + spoolLine(cut) + spoolLine(later));
  writer.store->set(false, true);  // held, so that the spool can be read first
  writer.service->start("arena:6789", writer.test.server);
  // Rewritten at once with the match cut short as the match it now is.
  std::vector<MatchRecord> lines = spoolLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[1].inProgress);
  EXPECT_EQ(lines[1].endReason, "lost");
  EXPECT_EQ(lines[1].endedAt, "2027-01-03T12:00:20Z");
  EXPECT_EQ(lines[1].players.at(0).kills, 7);
  EXPECT_EQ(writer.logged("Match history: match 00000000-0000-4000-8000-00000000000b on arena was cut short "
                          "(the server ended without ending it); kept as lost with its figures of "
                          "2027-01-03T12:00:20Z"),
            1);
  writer.store->set(false, false);
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->written() == 2; }));
  EXPECT_TRUE(writer.passUntil([&] { return !writer.exists("stats.spool"); }));
  std::lock_guard<std::mutex> lock(writer.store->mutex);
  EXPECT_EQ(writer.store->written, (std::vector<std::string>{ended.id, cut.id}));
}

TEST(HistoryService, StaleCheckpointsOfOtherServersAreKeptAsLostButNeverThisServersOwnMatchInPlay) {
  Writer writer;
  Server& server = writer.test.server;
  writer.service->setLostAfterMs(5000);
  writer.store->holdingSweeps = true;
  writer.service->start("arena:6789", server);
  // The first look waits while this server's match gets its checkpoint.
  ASSERT_TRUE(writer.passUntil([&] {
    std::lock_guard<std::mutex> lock(writer.store->mutex);
    return writer.store->sweeps == 1;
  }));
  join(server, 1, U"Ann");
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->checkpointsSpooled() == 1; }));
  const std::string own = spoolLines().at(0).id;
  {
    std::lock_guard<std::mutex> lock(writer.store->mutex);
    writer.store->stale = {"gone-1", own, "gone-2"};
    writer.store->holdingSweeps = false;
    writer.store->changed.notify_all();
  }
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->keptLost() == 2; }));
  ASSERT_TRUE(writer.passUntil(
      [&] { return writer.logged("Match history: match gone-2 of gone on arena had no checkpoint for 5 s; kept as lost "
                                 "with its figures of 2027-01-03T12:00:00Z") == 1; }));
  std::lock_guard<std::mutex> lock(writer.store->mutex);
  EXPECT_EQ(writer.store->keptLost, (std::vector<std::string>{"gone-1", "gone-2"}));
  EXPECT_EQ(writer.store->staleAskedMs, 5000);
}

TEST(HistoryService, AnOutageIsOneLineAndItsEndAnotherAndTheMatchesFollowInOrder) {
  Writer writer;
  writer.store->set(true, false);
  writer.service->start("arena:6789", writer.test.server);
  for (int match = 0; match < 3; ++match) playAMatch(writer.test.server);
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->spooled() == 3; }));
  ASSERT_TRUE(writer.passUntil([&] { return writer.logged("cannot write to the test's database: refused") == 1; }));
  // Retries meanwhile log nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  writer.service->publish(writer.test.server);
  EXPECT_EQ(writer.logged("cannot write to"), 1);
  int64_t skipped = 0;
  const std::vector<MatchRecord> spooled = MatchSpool("stats.spool").load(skipped);
  ASSERT_EQ(spooled.size(), 3u);

  writer.store->set(false, false);
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->written() == 3; }));
  ASSERT_TRUE(writer.passUntil([&] { return writer.logged("the test's database is back") == 1; }));
  std::vector<std::string> ids;
  for (const MatchRecord& match : spooled) ids.push_back(match.id);
  std::lock_guard<std::mutex> lock(writer.store->mutex);
  EXPECT_EQ(writer.store->written, ids);
  EXPECT_FALSE(writer.exists("stats.spool"));
}

TEST(HistoryService, AStopWhoseThreadIsStuckOnTheDatabaseStillSpoolsTheLastMatch) {
  Writer writer;
  writer.store->set(false, true);
  writer.service->start("arena:6789", writer.test.server);
  playAMatch(writer.test.server);
  writer.service->publish(writer.test.server);
  ASSERT_TRUE(writer.store->waitForWrites(1));
  // The match in play ends with the stop; the thread cannot take it.
  writer.test.server.slot(1).name = U"Bob";
  writer.test.server.journal.noteJoin(writer.test.server.elapsedMs(), 1, U"Bob");
  writer.service->stop(writer.test.server);
  const auto started = std::chrono::steady_clock::now();
  writer.service->waitForThread(writer.test.server, 300);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  int64_t skipped = 0;
  const std::vector<MatchRecord> spooled = MatchSpool("stats.spool").load(skipped);
  ASSERT_EQ(spooled.size(), 2u);
  EXPECT_EQ(spooled[1].endReason, "shutdown");
  ASSERT_EQ(spooled[1].players.size(), 1u);
  EXPECT_EQ(spooled[1].players[0].name, "Bob");
}

TEST(HistoryService, AMatchEndedByAMapChangeIsOnDiskWhileTheChangeStillPauses) {
  Writer writer;
  Server& server = writer.test.server;
  playFirstOfTwoMaps(writer, writer.test);
  writer.store->set(true, false);  // so that the match stays in the spool
  writer.service->start("arena:6789", server);
  server.slot(1).name = U"Ann";
  server.journal.noteJoin(server.elapsedMs(), 1, U"Ann");
  // Asked at every slice of a pause: a kill there must find the match on disk.
  bool looked = false;
  int64_t onDiskAtMs = -1;
  server.stopRequested = [&] {
    if (looked || writer.service->handedOver() == 0) return false;
    looked = true;
    int64_t skipped = 0;
    for (int i = 0; i < 500 && onDiskAtMs < 0; ++i) {
      if (MatchSpool("stats.spool").load(skipped).size() == 1) {
        onDiskAtMs = server.elapsedMs();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return false;
  };
  const int64_t changeStartMs = server.elapsedMs();
  changeMap(server, MatchEndReason::kills);
  server.stopRequested = {};
  // The match ends as the change-over begins and is on disk before its
  // first pause of 1000 ms has let any time pass.
  EXPECT_GE(onDiskAtMs, changeStartMs);
  EXPECT_LT(onDiskAtMs, changeStartMs + 100);
  int64_t skipped = 0;
  const std::vector<MatchRecord> spooled = MatchSpool("stats.spool").load(skipped);
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].endReason, "kills");
  ASSERT_EQ(spooled[0].players.size(), 1u);
  EXPECT_EQ(spooled[0].players[0].name, "Ann");
}

TEST(HistoryService, AMatchTheDatabaseRefusesForItsContentIsMovedAsideAndTheNextOnesGoOn) {
  Writer writer;
  Server& server = writer.test.server;
  writer.store->poisonedName = "Poison";
  writer.service->start("arena:6789", server);
  for (const char32_t* name : {U"Ann", U"Poison", U"Bob"}) playAMatch(server, name);
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->written() == 2 && writer.service->refused() == 1; }));
  ASSERT_TRUE(writer.passUntil([&] { return writer.logged(" refused match ") == 1; }));
  // Not an outage: no line says so, and nothing waits.
  EXPECT_EQ(writer.logged("cannot write to"), 0);
  EXPECT_TRUE(writer.passUntil([&] { return !writer.exists("stats.spool"); }));
  // The refused match in a file of its own, named in the one line.
  std::string aside;
  for (const std::string& line : writer.test.consoleTexts()) {
    const size_t at = line.find("moved aside to ");
    if (at != std::string::npos) aside = line.substr(at + 15, line.find(',', at) - at - 15);
  }
  ASSERT_EQ(aside.rfind("stats.spool.refused-", 0), 0u) << aside;
  int64_t skipped = 0;
  const std::vector<MatchRecord> kept = MatchSpool(aside).load(skipped);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].players.at(0).name, "Poison");
  EXPECT_EQ(aside, "stats.spool.refused-" + kept[0].id);
  std::lock_guard<std::mutex> lock(writer.store->mutex);
  EXPECT_EQ(writer.store->written.size(), 2u);
}

TEST(HistoryService, AMatchTheFullDiskRefusedWaitsInMemoryInItsPlaceAndIsSpooledOnceThereIsRoom) {
  Writer writer;
  Server& server = writer.test.server;
  writer.store->set(true, false);
  writer.service->start("arena:6789", server);
  playAMatch(server, U"Ann");
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->spooled() == 1; }));
  const std::string first = writer.read("stats.spool");
  {
    // Room for a part of the next line only.
    FileSizeLimit full(first.size() + 40);
    ASSERT_TRUE(full.ok());
    playAMatch(server, U"Bea");
    ASSERT_TRUE(writer.passUntil([&] { return writer.logged("could not write the spool") == 1; }));
    playAMatch(server, U"Cid");
    ASSERT_TRUE(writer.passUntil([&] { return writer.service->spooled() == 3; }));
    // Whole lines only, and no later match ahead of the one that waits.
    EXPECT_EQ(writer.read("stats.spool"), first);
  }
  int64_t skipped = 0;
  std::vector<std::string> names;
  ASSERT_TRUE(writer.passUntil([&] {
    names.clear();
    for (const MatchRecord& match : MatchSpool("stats.spool").load(skipped)) names.push_back(match.players[0].name);
    return names.size() == 3;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bea", "Cid"}));
  EXPECT_EQ(skipped, 0);
  writer.store->set(false, false);
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->written() == 3; }));
  EXPECT_TRUE(writer.passUntil([&] { return !writer.exists("stats.spool"); }));
}

TEST(HistoryService, AFloodBeforeTheFirstPassCannotPushTheMatchsStartOut) {
  Writer writer;
  Server& server = writer.test.server;
  writer.store->set(true, false);
  writer.service->start("arena:6789", server);
  // Input is served between passes: a player can join and flood before the
  // loop's first pass hands the journal to the history.
  server.slot(1).name = U"Ann";
  server.journal.noteJoin(server.elapsedMs(), 1, U"Ann");
  for (int64_t i = 0; i < 3 * GameJournal::kKept; ++i) server.journal.noteCapture(server.elapsedMs(), 1, U"Ann", 0, U"");
  journalMatchEnd(server, MatchEndReason::operatorCommand);
  ASSERT_TRUE(writer.passUntil([&] { return writer.service->spooled() == 1; }));
  int64_t skipped = 0;
  const std::vector<MatchRecord> spooled = MatchSpool("stats.spool").load(skipped);
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].players.at(0).name, "Ann");
  EXPECT_EQ(static_cast<int64_t>(spooled[0].rounds.size()) + spooled[0].unlisted.rounds, 3 * GameJournal::kKept);
}

}  // namespace
}  // namespace zindle::testing
