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
    std::lock_guard<std::mutex> lock(mutex);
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
  void limitReads(int64_t) override {}

  void set(bool isDown, bool isHolding) {
    std::lock_guard<std::mutex> lock(mutex);
    down = isDown;
    holding = isHolding;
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
