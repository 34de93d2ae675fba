// The SQLite store: a match written once whatever the retries, names kept
// byte for byte whatever they hold, and the ranks summed over matches.
#include <gtest/gtest.h>

#include "history/sqlite_stats_store.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

MatchRecord match(const std::string& id, const std::string& endedAt, std::vector<MatchPlayer> players) {
  MatchRecord m;
  m.id = id;
  m.server = "arena:6789";
  m.map = "dust";
  m.mapSha3 = std::string(64, 'f');
  m.mode = "deathmatch";
  m.startedAt = "2027-01-01T00:00:00Z";
  m.endedAt = endedAt;
  m.endReason = "kills";
  m.players = std::move(players);
  return m;
}

TEST(SqliteStatsStore, AMatchWrittenTwiceIsKeptOnceAndRanksSumTheMatches) {
  InTemporaryDirectory here;
  SqliteStatsStore store("stats.db");
  std::string error;
  ASSERT_TRUE(store.connect(error)) << error;
  const MatchRecord old = match("00000000-0000-4000-8000-000000000001", "2026-12-01T00:00:00Z",
                                {{"Ann", 0, 5, 1, 0, 60, true}, {"Bob", 0, 1, 5, 0, 60, true}});
  const MatchRecord recent = match("00000000-0000-4000-8000-000000000002", "2027-01-02T00:00:00Z",
                                   {{"Bob", 0, 9, 2, 1, 60, true}});
  for (const MatchRecord* m : {&old, &recent, &recent}) ASSERT_TRUE(store.writeMatch(*m, error)) << error;
  // A second connection (the operator's command) sees the same, and the
  // schema made again changes nothing.
  SqliteStatsStore again("stats.db");
  ASSERT_TRUE(again.connect(error)) << error;
  StatsBoard board;
  ASSERT_TRUE(again.readBoard("2027-01-01T00:00:00Z", board, error)) << error;
  ASSERT_EQ(board.lastMatches.size(), 2u);
  EXPECT_EQ(board.lastMatches[0].id, recent.id);
  ASSERT_EQ(board.allTime.size(), 2u);
  EXPECT_EQ(board.allTime[0].name, "Bob");
  EXPECT_EQ(board.allTime[0].kills, 10);
  EXPECT_EQ(board.allTime[0].deaths, 7);
  EXPECT_EQ(board.allTime[0].matches, 2);
  EXPECT_EQ(board.allTime[0].captures, 1);
  ASSERT_EQ(board.lastWeek.size(), 1u);
  EXPECT_EQ(board.lastWeek[0].kills, 9);
  PlayerTotals ann;
  ASSERT_TRUE(again.readPlayer("Ann", ann, error)) << error;
  EXPECT_EQ(ann.kills, 5);
  EXPECT_EQ(ann.matches, 1);
}

TEST(SqliteStatsStore, HostileNamesAreStoredAndReadBackAsSent) {
  const std::string names[] = {
      "O'Brien",
      "\"quoted\"",
      "'; DROP TABLE matches; --",
      "Robert'); DROP TABLE match_players;--",
      std::string(2000, 'W'),
      "\xef\xbf\xbd broken",  // what a client's invalid UTF-8 becomes
      "<script>alert(1)</script>",
      "",
  };
  InTemporaryDirectory here;
  SqliteStatsStore store("stats.db");
  std::string error;
  ASSERT_TRUE(store.connect(error)) << error;
  int n = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 40));
    const std::string id = "00000000-0000-4000-8000-00000000010" + std::to_string(n++);
    ASSERT_TRUE(store.writeMatch(match(id, "2027-01-02T00:00:00Z", {{name, 0, 1, 0, 0, 1, true}}), error)) << error;
    PlayerTotals totals;
    ASSERT_TRUE(store.readPlayer(name, totals, error)) << error;
    EXPECT_EQ(totals.matches, 1);
  }
  StatsBoard board;
  ASSERT_TRUE(store.readBoard("2027-01-01T00:00:00Z", board, error)) << error;
  EXPECT_EQ(board.lastMatches.size(), std::size(names));
  for (const MatchRecord& m : board.lastMatches) {
    ASSERT_EQ(m.players.size(), 1u);
    EXPECT_NE(std::find(std::begin(names), std::end(names), m.players[0].name), std::end(names));
  }
}

TEST(SqliteStatsStore, TablesOfALaterVersionAreRefused) {
  InTemporaryDirectory here;
  {
    SqliteStatsStore store("stats.db");
    std::string error;
    ASSERT_TRUE(store.connect(error)) << error;
  }
  ASSERT_EQ(std::system("sqlite3 stats.db 'UPDATE schema_version SET version = 99'"), 0);
  SqliteStatsStore store("stats.db");
  std::string error;
  EXPECT_FALSE(store.connect(error));
  EXPECT_NE(error.find("later version"), std::string::npos) << error;
}

}  // namespace
}  // namespace zindle::testing
