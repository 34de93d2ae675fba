// The history's writer with a database of the test's making: an outage is
// one log line and its end another, nothing is written twice, and a stop
// whose thread is stuck on the database still puts the last match on disk.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "game/map_rotation.h"
#include "history/history_service.h"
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
  bool writeMatch(const MatchRecord& match, std::string& error) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [this] { return !holding; });
    if (down) {
      error = "refused";
      return false;
    }
    written.push_back(match.id);
    return true;
  }
  bool readBoard(const std::string&, StatsBoard&, std::string&) override { return true; }
  bool readPlayer(const std::string&, PlayerTotals&, std::string&) override { return true; }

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
  int64_t entered = 0;
  std::vector<std::string> written;
};

// A match with one player, ended and the next begun, as the journal tells.
void playAMatch(Server& server) {
  server.slot(1).name = U"Ann";
  server.journal.noteJoin(server.elapsedMs(), 1, U"Ann");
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
  // The match ends after the first pause of 1000 ms; the second lasts 7000.
  EXPECT_GE(onDiskAtMs, changeStartMs + 1000);
  EXPECT_LT(onDiskAtMs, changeStartMs + 8000);
  int64_t skipped = 0;
  const std::vector<MatchRecord> spooled = MatchSpool("stats.spool").load(skipped);
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].endReason, "kills");
  ASSERT_EQ(spooled[0].players.size(), 1u);
  EXPECT_EQ(spooled[0].players[0].name, "Ann");
}

}  // namespace
}  // namespace zindle::testing
