// The chat's questions to the match history: the stores' rank, top and last
// match read alike from SQLite and from a real PostgreSQL, the answers'
// texts, and the thread that answers them, whose answers reach only the
// player who asked.
#include <gtest/gtest.h>

#include <thread>

#include "chatcommands/chat_commands.h"
#include "history/postgres_stats_store.h"
#include "history/sqlite_stats_store.h"
#include "postgres_cluster.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;

MatchRecord match(const std::string& id, const std::string& endedAt, std::vector<MatchPlayer> players,
                  std::vector<MatchRound> rounds = {}) {
  MatchRecord m;
  m.id = id;
  m.server = "arena:6789";
  m.map = "dust";
  m.mapSha3 = std::string(64, 'f');
  m.mode = "last-man-standing";
  m.startedAt = "2026-12-01T00:00:00Z";
  m.endedAt = endedAt;
  m.endReason = "kills";
  m.players = std::move(players);
  m.rounds = std::move(rounds);
  return m;
}

constexpr int64_t kDayMs = 24 * 3600 * 1000LL;
// Now's days, for the week's figures, which the thread reads by the clock.
const std::string kMonthAgo = isoTime(unixNowMs() - 30 * kDayMs);
const std::string kYesterday = isoTime(unixNowMs() - kDayMs);
const std::string kWeekStart = isoTime(unixNowMs() - 7 * kDayMs);

// Ann played an old match and a recent one; Bob and Cid the recent one only.
void writeSample(StatsStore& store) {
  std::string error;
  ASSERT_TRUE(store.connect(error)) << error;
  const MatchRecord old = match("00000000-0000-4000-8000-000000000001", kMonthAgo,
                                {{"Ann", 0, 4, 1, 0, 60, true}, {"Bob", 0, 1, 4, 0, 60, true}},
                                {{kMonthAgo, "Ann", 0, 1}});
  const MatchRecord recent = match("00000000-0000-4000-8000-000000000002", kYesterday,
                                   {{"Ann", 0, 3, 2, 1, 60, true},
                                    {"Bob", 0, 7, 3, 0, 60, true},
                                    {"Cid", 0, 1, 5, 0, 60, false}},
                                   {{kYesterday, "Ann", 0, 1}, {kYesterday, "Bob", 0, 2}});
  ASSERT_EQ(store.writeMatch(old, error), WriteOutcome::written) << error;
  ASSERT_EQ(store.writeMatch(recent, error), WriteOutcome::written) << error;
}

void expectSampleRanks(StatsStore& store) {
  std::string error;
  const std::string weekStart = kWeekStart;
  PlayerRank ann;
  ASSERT_TRUE(store.readRank("Ann", weekStart, ann, error)) << error;
  EXPECT_EQ(rankLines("Ann", ann),
            (std::vector<Text>{U"Ann: place 2 of 3 by kills",
                               U"All time: 7 kills, 3 deaths, 2 matches, 1 capture, 2 rounds won",
                               U"Last 7 days: 3 kills, 2 deaths, 1 match, 1 capture, 1 round won"}));
  PlayerRank bob;
  ASSERT_TRUE(store.readRank("Bob", weekStart, bob, error)) << error;
  EXPECT_EQ(bob.place, 1);
  EXPECT_EQ(bob.allTime.kills, 8);
  EXPECT_EQ(bob.roundsWon, 1);
  PlayerRank nobody;
  ASSERT_TRUE(store.readRank("Dan", weekStart, nobody, error)) << error;
  EXPECT_EQ(rankLines("Dan", nobody), std::vector<Text>{U"No matches kept for Dan"});
  std::vector<PlayerTotals> top;
  ASSERT_TRUE(store.readTop(2, top, error)) << error;
  EXPECT_EQ(topLines(top), (std::vector<Text>{U"Top 2 by kills:", U"1. Bob: 8 kills, 7 deaths, 2 matches",
                                              U"2. Ann: 7 kills, 3 deaths, 2 matches"}));
  std::vector<MatchRecord> last;
  ASSERT_TRUE(store.readLastMatches(1, last, error)) << error;
  EXPECT_EQ(lastMatchLines(last),
            (std::vector<Text>{U"Last match: dust (last-man-standing), ended " + fromUtf8(kYesterday) + U" by kills",
                               U"Winner: Bob with 7 kills", U"Scores: Bob 7/3, Ann 3/2, Cid 1/5 (kills/deaths)"}));
}

// The last match's winner is the one its players were told, by the mode's
// own measure; only a match kept without one names its best killer.
TEST(RankQueries, TheLastMatchNamesTheWinnerItsPlayersWereTold) {
  const struct {
    const char* kept;
    const char32_t* line;
  } cases[] = {
      {"Red team with 11 kills", U"Winner: Red team with 11 kills"},
      {"Ann with 2 rounds won", U"Winner: Ann with 2 rounds won"},
      {"draw: Ann and Bob with 1 round won", U"Drawn: Ann and Bob with 1 round won"},
      {"no winner: nobody scored", U"No winner: nobody scored"},
      {"", U"Winner: Bob with 7 kills"},
  };
  for (const auto& c : cases) {
    MatchRecord last = match("00000000-0000-4000-8000-000000000009", kYesterday,
                             {{"Bob", 0, 7, 3, 0, 60, true}, {"Ann", 0, 9, 2, 1, 60, true}});
    last.winner = c.kept;
    const std::vector<Text> lines = lastMatchLines({last});
    ASSERT_GE(lines.size(), 2u) << c.kept;
    EXPECT_EQ(lines[1], c.line) << c.kept;
  }
}

TEST(RankQueries, SqliteReadsRanksTopAndTheLastMatch) {
  InTemporaryDirectory here;
  SqliteStatsStore store("stats.db");
  writeSample(store);
  expectSampleRanks(store);
}

TEST(RankQueries, PostgresqlReadsThemAlike) {
  PostgresCluster postgres;
  if (!postgres.ok()) GTEST_SKIP() << "no PostgreSQL cluster here (root and postgresql 15 needed)";
  PostgresStatsStore store(postgres.connection());
  writeSample(store);
  expectSampleRanks(store);
}

TEST(RankQueries, AnEmptyHistorySaysSo) {
  EXPECT_EQ(topLines({}), std::vector<Text>{U"No matches kept yet"});
  EXPECT_EQ(lastMatchLines({}), std::vector<Text>{U"No matches kept yet"});
}

// Waits for the thread's answers on the loop's side, as the main loop
// takes them after each pass.
void deliverWithin(TestServer& test, RankQueries& queries, size_t messages, ConnectionId to) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (test.transport.messagesTo(to).size() < messages && std::chrono::steady_clock::now() < deadline) {
    deliverRankAnswers(test.server, queries);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(RankQueries, TheAnswerComesLaterToThePlayerWhoAskedOnly) {
  InTemporaryDirectory here;
  {
    SqliteStatsStore store("stats.db");
    writeSample(store);
  }
  TestServer test;
  test.useOpenMap(10, 10);
  test.server.chatCommands.enabled = true;
  test.join(11);
  test.join(12);
  test.server.slot(1).name = U"Ann";
  RankQueries queries([] { return std::make_unique<SqliteStatsStore>("stats.db"); }, nullptr);
  test.server.upper.runChatCommand = [&queries](Server& server, const Text& line) {
    runChatCommand(server, line, &queries);
  };
  // The asker of a question whose answer is on its way leaves; a newcomer
  // takes the slot and must not get it.
  test.send(12, "*C*/top 1$");
  test.send(12, "*DISCON*$");
  test.join(22);
  test.transport.clearSent();
  test.send(11, "*C*/rank$");
  deliverWithin(test, queries, 3, 11);
  EXPECT_EQ(utf8(test.messagesTo(11)),
            (Texts{"*smsg*Ann: place 2 of 3 by kills",
                   "*smsg*All time: 7 kills, 3 deaths, 2 matches, 1 capture, 2 rounds won",
                   "*smsg*Last 7 days: 3 kills, 2 deaths, 1 match, 1 capture, 1 round won"}));
  EXPECT_EQ(utf8(test.messagesTo(22)), Texts{});
  test.transport.clearSent();
  test.send(22, "*C*/top 50$");
  deliverWithin(test, queries, 4, 22);
  // At most 10; three players are all there are.
  EXPECT_EQ(utf8(test.messagesTo(22)).front(), "*smsg*Top 3 by kills:");
}

}  // namespace
}  // namespace zindle::testing
