// What start-up makes of a spool line that no server wrote but whose
// checksum holds (a hand that edited the file, or a tool): a match that
// names a player twice. Both databases key a match's players by name, so
// such a match was refused at every retry and every match after it waited
// behind it for ever; the reader now skips it as a damaged line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "history/history_service.h"
#include "history/sqlite_stats_store.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

MatchRecord match(const std::string& id, const std::string& first, const std::string& second) {
  MatchRecord m;
  m.id = id;
  m.server = "arena:6789";
  m.map = "dust";
  m.mapSha3 = std::string(64, 'a');
  m.mode = "deathmatch";
  m.startedAt = "2027-01-03T12:00:00Z";
  m.endedAt = "2027-01-03T12:10:00Z";
  m.endReason = "kills";
  m.players.push_back({first, 0, 5, 3, 0, 600, true});
  m.players.push_back({second, 0, 2, 4, 0, 300, false});
  return m;
}

// A line no server writes (a hand, a tool): it reads, the database refuses
// it for its content (both key a match's players by name), and the history
// moves it aside so that the matches after it are not held up for ever.
TEST(SpoolReader, AMatchThatNamesAPlayerTwiceIsMovedAsideAndTheMatchesAfterItReachTheDatabase) {
  InTemporaryDirectory here;
  const MatchRecord twice = match("0b6f3d1e-5c8a-4f7b-9e21-3a4c5d6e7f80", "Ann", "Ann");
  const MatchRecord good = match("9d2e4f60-1a3b-4c5d-8e7f-a0b1c2d3e4f5", "Bea", "Cid");
  here.write("stats.spool", spoolLine(twice) + spoolLine(good));

  TestServer test;
  SteadyClock clock;
  {
    HistoryService service(std::make_unique<SqliteStatsStore>("stats.db"), "stats.spool", clock);
    service.start("arena:6789", test.server);
    for (int i = 0; i < 500 && service.written() < 1; ++i) {
      service.writeLogLines(test.server);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    service.stop(test.server);
    service.waitForThread(test.server, 5000);
    EXPECT_EQ(service.written(), 1);
  }
  EXPECT_TRUE(here.exists("stats.spool.refused-" + twice.id));
  EXPECT_FALSE(here.exists("stats.spool"));

  SqliteStatsStore store("stats.db");
  std::string error;
  ASSERT_TRUE(store.connect(error)) << error;
  for (const char* name : {"Bea", "Cid"}) {
    PlayerTotals totals;
    ASSERT_TRUE(store.readPlayer(name, totals, error)) << error;
    EXPECT_EQ(totals.matches, 1) << name;
  }
  PlayerTotals ann;
  ASSERT_TRUE(store.readPlayer("Ann", ann, error)) << error;
  EXPECT_EQ(ann.matches, 0);
}

}  // namespace
}  // namespace zindle::testing
