// The match history with the real binary: matches played to their kill
// limit by real clients under a clock twenty times faster (the rotation's
// guard of 60 s passes in 3 s), kept in SQLite and in a real PostgreSQL, and
// shown by /stats.json, the live page and zindle-ctl.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e_harness.h"
#include "history/postgres_stats_store.h"
#include "headless_browser.h"
#include "http_get.h"
#include "postgres_cluster.h"
#include "server/command_line.h"
#include "sqlite_rows.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

using Rows = std::vector<std::string>;

const std::string kToken = kDefaultVersionToken;

// Two maps, so that two kills by one player end the match.
ConfigLines killLimitOfTwo() { return ConfigLines().set(7, "2").set(14, "0"); }
std::map<std::string, std::string> twoMaps() {
  return {{"alpha", mapFileText("Alpha", 20, 20, 0)}, {"beta", mapFileText("Beta", 20, 20, 0)}};
}

ServerOptions fastClock(std::vector<std::string> arguments) {
  ServerOptions options;
  options.underFaketime = true;
  options.arguments = std::move(arguments);
  return options;
}

// Polls until the read has count rows. The deadline is generous: on a
// loaded machine of two cores a write, a start or a change-over takes many
// times its usual time, and a condition met returns at once.
template <typename Read>
auto waitFor(Read read, size_t count, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto rows = read();
  while (rows.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    rows = read();
  }
  return rows;
}

// The spool's whole lines that name the player. A kill must wait for the
// line: the file shows as soon as the writer opens it, before the line is in.
Rows spoolLinesNaming(const TempDirectory& directory, const std::string& name) {
  Rows lines;
  const std::string spool = directory.read("stats.spool");
  size_t start = 0;
  for (size_t end = spool.find('\n'); end != std::string::npos; end = spool.find('\n', start)) {
    const std::string line = spool.substr(start, end - start);
    if (line.rfind("zindle-match-1 ", 0) == 0 && line.find('\t' + name + '\t') != std::string::npos) {
      lines.push_back(line);
    }
    start = end + 1;
  }
  return lines;
}

Rows spoolGone(const TempDirectory& directory) {
  return directory.exists("stats.spool") ? Rows{} : Rows{"gone"};
}

// The log's lines of this text; the log reaches the file every 5000 ms of
// the server's clock.
Rows logLines(const RunningServer& server, const std::string& text) {
  Rows lines;
  for (const std::string& line : logTexts(server.log())) {
    if (line == text) lines.push_back(line);
  }
  return lines;
}

// Two players; the shooter, standing at cell (2, 10), kills the other twice,
// which ends the match once the rotation's guard has passed.
void playToTheKillLimit(int port, const std::string& shooterName, const std::string& victimName) {
  TestClient shooter(port);
  TestClient victim(port);
  ASSERT_EQ(shooter.join(kToken), 1);
  ASSERT_EQ(victim.join(kToken), 2);
  shooter.sendTcp("*me*" + shooterName + "$");
  victim.sendTcp("*me*" + victimName + "$");
  shooter.sendTcp("*UL*2000,10000$");
  for (int kill = 1; kill <= 2; ++kill) {
    victim.sendTcp("*X*6000,10000$");
    ASSERT_TRUE(shooter.waitForTcp("*X*2"));
    shooter.sendTcp("*m*0,0,0$*H*0,2,1000,10$");
    ASSERT_TRUE(shooter.waitForTcp("*K*2"));
  }
  ASSERT_TRUE(shooter.waitForTcp("*RECONNECT*", 10s));
}

// Waits for "Server initialized." on a server started in a folder again.
bool waitForStart(const ServerProcess& process) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process.output().find("Server initialized.") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(HistoryEndToEnd, AMatchToItsKillLimitIsInStatsDbAndOnThePagesWithHostileNamesAsSent) {
  const int statusPort = freePort();
  RunningServer server(killLimitOfTwo(), twoMaps(), fastClock({"--status=" + std::to_string(statusPort)}));
  // The names as sent; the server keeps 20 characters and reads invalid
  // UTF-8 as U+FFFD, and that is what the history holds.
  const std::string shooter = "'; DROP TABLE x;--";
  const std::string victim = "<b>\"A\xff\"</b>&amp;" + std::string(30, 'L');
  const std::string victimHeld = "<b>\"A\xef\xbf\xbd\"</b>&amp;LLLL";
  playToTheKillLimit(server.port, shooter, victim);

  const std::string db = server.directory.file("stats.db");
  const Rows matches = waitFor(
      [&] { return sqliteRows(db, "SELECT server, map, length(map_sha3), mode, end_reason, team_kills FROM matches"); },
      1);
  ASSERT_EQ(matches, Rows{"Test Server:" + std::to_string(server.port) + "|alpha|64|deathmatch|kills|0"});
  EXPECT_EQ(sqliteRows(db, "SELECT name, team, kills, deaths, captures, at_end FROM match_players ORDER BY kills DESC"),
            (Rows{shooter + "|0|2|0|0|1", victimHeld + "|0|0|2|0|1"}));
  EXPECT_EQ(sqliteRows(db, "SELECT count(*) FROM matches WHERE started_at < ended_at AND "
                           "ended_at LIKE '____-__-__T__:__:__Z'"),
            Rows{"1"});
  EXPECT_EQ(sqliteRows(db, "SELECT version FROM schema_version"), Rows{"1"});
  // Dropped from the spool just after the database has it.
  EXPECT_EQ(waitFor([&] { return spoolGone(server.directory); }, 1), Rows{"gone"});

  // /stats.json: escaped so that no name can end a string or a <script>.
  std::string stats;
  const auto statsDeadline = std::chrono::steady_clock::now() + 30s;
  while (stats.find("\"lastMatches\":[{") == std::string::npos && std::chrono::steady_clock::now() < statsDeadline) {
    std::this_thread::sleep_for(100ms);
    stats = httpGet(statusPort, "/stats.json");
  }
  EXPECT_NE(stats.find("\"allTime\":[{\"name\":\"\\u0027; DROP TABLE x;--\",\"kills\":2,\"deaths\":0,\"matches\":1"),
            std::string::npos)
      << stats;
  EXPECT_NE(stats.find("\"name\":\"\\u003cb\\u003e\\\"A\xef\xbf\xbd\\\"\\u003c/b\\u003e\\u0026amp;LLLL\""),
            std::string::npos)
      << stats;
  EXPECT_EQ(stats.find("<b>"), std::string::npos) << stats;

  // The live page shows the ranks as text: the markup in a name stays text.
  // In a window of 1280 x 800 every column of them fits the side panel:
  // nothing is cut off at the window's right edge.
  TempDirectory work;
  const ToolRun browser = browseAndDump(work, "http://127.0.0.1:" + std::to_string(statusPort) + "/",
                                        work.file("page.png"), 1280, 800);
  ASSERT_EQ(browser.exitCode, 0) << browser.errors;
  const Picture page = readPicture(work.file("page.png"));
  ASSERT_EQ(page.width, 1280);
  for (int y = 0; y < page.height; ++y) ASSERT_EQ(page.at(1277, y), (Rgb{255, 255, 255})) << "row " << y;
  const std::string dom = browser.output;
  const size_t ranks = dom.find("<tbody id=\"ranks\">");
  ASSERT_NE(ranks, std::string::npos) << dom;
  const std::string shown = dom.substr(ranks, dom.find("</tbody>", ranks) - ranks);
  EXPECT_NE(shown.find("<bdi>'; DROP TABLE x;--</bdi>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<bdi>&lt;b&gt;\"A\xef\xbf\xbd\"&lt;/b&gt;&amp;amp;LLLL</bdi>"), std::string::npos) << shown;
  EXPECT_NE(dom.find("<ol id=\"matches\"><li>"), std::string::npos) << dom;

  // And zindle-ctl: a player's totals, and the last matches.
  const ToolRun totals = runTool(ZINDLE_CTL_BINARY, {"stats", shooter}, server.directory.path());
  EXPECT_EQ(totals.exitCode, 0) << totals.errors;
  EXPECT_NE(totals.output.find(shooter + ": 2 kills, 0 deaths, 0 captures, 0 rounds won in 1 match"),
            std::string::npos)
      << totals.output;
  const ToolRun last = runTool(ZINDLE_CTL_BINARY, {"matches"}, server.directory.path());
  EXPECT_NE(last.output.find(" alpha (deathmatch, kills) on Test Server:"), std::string::npos) << last.output;
  const ToolRun nobody = runTool(ZINDLE_CTL_BINARY, {"stats", "Nobody"}, server.directory.path());
  EXPECT_NE(nobody.output.find("No matches kept for Nobody"), std::string::npos) << nobody.output;
}

TEST(HistoryEndToEnd, AMatchTheDatabaseRefusedWaitsInTheSpoolThroughASigkillAndIsWrittenAtTheNextStart) {
  // In a folder that does not exist: SQLite cannot open it, as a database
  // that refuses.
  const std::vector<std::string> options = {"--server-id=spool test", "--stats=sqlite:db/stats.db"};
  RunningServer server(killLimitOfTwo(), twoMaps(), fastClock(options));
  playToTheKillLimit(server.port, "Ann", "Bob");
  ASSERT_EQ(waitFor([&] { return spoolLinesNaming(server.directory, "Ann"); }, 1).size(), 1u);
  // The game goes on and the outage is logged once.
  EXPECT_TRUE(server.waitForLogLine("Servers revived"));
  server.process->signal(SIGKILL);
  server.process->waitForExit();
  std::filesystem::create_directory(server.directory.file("db"));
  const std::string log = server.log();
  EXPECT_NE(log.find("Match history: cannot write to SQLite database db/stats.db: "), std::string::npos) << log;

  // At the real clock: the stop gives the writing a second of the server's
  // clock, which the fast one makes 50 ms, too little for a loaded disk.
  ServerProcess again(server.directory, ServerOptions{options});
  ASSERT_TRUE(waitForStart(again));
  const std::string db = server.directory.file("db/stats.db");
  EXPECT_EQ(waitFor([&] { return sqliteRows(db, "SELECT server, end_reason FROM matches"); }, 1),
            Rows{"spool test|kills"});
  EXPECT_EQ(sqliteRows(db, "SELECT name, kills, deaths FROM match_players ORDER BY name"),
            (Rows{"Ann|2|0", "Bob|0|2"}));
  EXPECT_EQ(waitFor([&] { return spoolGone(server.directory); }, 1), Rows{"gone"});
  // A stop with players on ends their match as the server's end.
  TestClient player(server.port);
  ASSERT_EQ(player.join(kToken), 1);
  std::this_thread::sleep_for(200ms);
  again.signal(SIGTERM);
  EXPECT_EQ(again.waitForExit(5s), 0);
  EXPECT_EQ(sqliteRows(db, "SELECT end_reason FROM matches ORDER BY rowid"), (Rows{"kills", "shutdown"}));
}

TEST(HistoryEndToEnd, StatsOffKeepsNothingAndABadTargetEndsStartUp) {
  RunningServer server(killLimitOfTwo(), twoMaps(), fastClock({"--stats=off"}));
  playToTheKillLimit(server.port, "Ann", "Bob");
  EXPECT_TRUE(server.waitForLogLine("Servers revived"));
  EXPECT_FALSE(server.directory.exists("stats.db"));
  EXPECT_FALSE(server.directory.exists("stats.spool"));
  for (const std::string& option : {std::string("--stats=mysql://x"), std::string("--stats=@missing-file")}) {
    SCOPED_TRACE(option);
    TempDirectory folder;
    ServerProcess process(folder, ServerOptions{{option}});
    EXPECT_NE(process.waitForExit(5s).value_or(0), 0);
  }
}

// A fleet's database made by servers before the winner and the rounds won:
// the first start of this release adds them, the older rows read as none
// said, and an older server's inserts go on working.
TEST(HistoryEndToEnd, AnOlderFleetsPostgresIsMigratedAndKeepsWorkingForBoth) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test's PostgreSQL runs as the postgres user, which needs root";
  PostgresCluster postgres;
  ASSERT_TRUE(postgres.ok());
  const ToolRun older = postgres.psql("zindle", R"(
CREATE TABLE schema_version (version integer NOT NULL);
INSERT INTO schema_version VALUES (1);
CREATE TABLE matches (
  id uuid PRIMARY KEY, server text NOT NULL, map text NOT NULL, map_sha3 text NOT NULL, mode text NOT NULL,
  started_at timestamptz NOT NULL, ended_at timestamptz NOT NULL, end_reason text NOT NULL,
  team_kills bigint NOT NULL);
CREATE TABLE match_players (
  match_id uuid NOT NULL REFERENCES matches (id), name text NOT NULL, team bigint NOT NULL, kills bigint NOT NULL,
  deaths bigint NOT NULL, captures bigint NOT NULL, seconds_played bigint NOT NULL, at_end boolean NOT NULL,
  PRIMARY KEY (match_id, name));
CREATE INDEX match_players_totals ON match_players (name, kills, deaths, captures);
INSERT INTO matches VALUES ('00000000-0000-4000-8000-0000000000b1', 'old', 'dust', '', 'last-man-standing',
  '2026-12-01T00:00:00Z', '2026-12-01T00:10:00Z', 'minutes', 0);
INSERT INTO match_players VALUES ('00000000-0000-4000-8000-0000000000b1', 'Ann', 0, 0, 6, 0, 600, true);
)");
  ASSERT_EQ(older.exitCode, 0) << older.output << older.errors;
  for (int start = 0; start < 2; ++start) {
    PostgresStatsStore store(postgres.connection());
    std::string error;
    ASSERT_TRUE(store.connect(error)) << error;
    if (start == 1) continue;  // the second start finds everything in place
    MatchRecord won;
    won.id = "00000000-0000-4000-8000-0000000000b2";
    won.server = "new";
    won.map = "dust";
    won.mode = "last-man-standing";
    won.startedAt = "2027-01-02T00:00:00Z";
    won.endedAt = "2027-01-02T00:10:00Z";
    won.endReason = "operator";
    won.winner = "Ann with 3 rounds won";
    won.players = {{"Ann", 0, 0, 2, 0, 600, true, {}, 3}};
    ASSERT_EQ(store.writeMatch(won, error), WriteOutcome::written) << error;
  }
  const ToolRun olderInsert = postgres.psql("zindle", R"(
INSERT INTO matches (id, server, map, map_sha3, mode, started_at, ended_at, end_reason, team_kills)
  VALUES ('00000000-0000-4000-8000-0000000000b3', 'old', 'dust', '', 'deathmatch', '2027-01-01T00:00:00Z',
  '2027-01-01T00:10:00Z', 'kills', 0);
INSERT INTO match_players (match_id, name, team, kills, deaths, captures, seconds_played, at_end)
  VALUES ('00000000-0000-4000-8000-0000000000b3', 'Bob', 0, 7, 1, 0, 60, true);
)");
  ASSERT_EQ(olderInsert.exitCode, 0) << olderInsert.output << olderInsert.errors;
  EXPECT_EQ(postgres.rows("SELECT server, winner FROM matches ORDER BY ended_at"),
            (Rows{"old|", "old|", "new|Ann with 3 rounds won"}));
  EXPECT_EQ(postgres.rows("SELECT name, sum(deaths), sum(rounds_won) FROM match_players GROUP BY name ORDER BY name"),
            (Rows{"Ann|8|3", "Bob|1|0"}));
  EXPECT_EQ(postgres.rows("SELECT indexname FROM pg_indexes WHERE indexname LIKE 'match_players_%' ORDER BY 1"),
            (Rows{"match_players_name", "match_players_pkey", "match_players_ranks"}));
  PostgresStatsStore store(postgres.connection());
  std::string error;
  ASSERT_TRUE(store.connect(error)) << error;
  StatsBoard board;
  ASSERT_TRUE(store.readBoard("2026-01-01T00:00:00Z", board, error)) << error;
  ASSERT_EQ(board.lastMatches.size(), 3u);
  EXPECT_EQ(board.lastMatches[0].winner, "Ann with 3 rounds won");
  EXPECT_EQ(board.lastMatches[0].players.at(0).roundsWon, 3);
  PlayerTotals ann;
  ASSERT_TRUE(store.readPlayer("Ann", ann, error)) << error;
  EXPECT_EQ(ann.roundsWon, 3);
  EXPECT_EQ(ann.deaths, 8);
}

TEST(HistoryEndToEnd, TwoServersShareOnePostgresAndAnOutageOrASigkillLosesNothingAndDoublesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test's PostgreSQL runs as the postgres user, which needs root";
  PostgresCluster postgres;
  ASSERT_TRUE(postgres.ok());
  // The connection string in a file, so that its password is not on the
  // command line.
  TempDirectory secrets;
  secrets.write("stats-url", postgres.connection() + "\n");
  ::chmod(secrets.file("stats-url").c_str(), 0600);
  const std::string stats = "--stats=@" + secrets.file("stats-url");
  RunningServer east(killLimitOfTwo(), twoMaps(), fastClock({stats, "--server-id=east"}));
  RunningServer west(killLimitOfTwo(), twoMaps(), fastClock({stats, "--server-id=west"}));
  std::thread eastGame([&] { playToTheKillLimit(east.port, "Ann", "Bob"); });
  playToTheKillLimit(west.port, "Cid", "Ann");
  eastGame.join();
  const auto matches = [&] { return postgres.rows("SELECT server FROM matches ORDER BY server"); };
  EXPECT_EQ(waitFor(matches, 2), (Rows{"east", "west"}));
  // One leaderboard for the fleet.
  EXPECT_EQ(postgres.rows("SELECT name, sum(kills), sum(deaths), count(*) FROM match_players GROUP BY name "
                          "ORDER BY name"),
            (Rows{"Ann|2|2|2", "Bob|0|2|1", "Cid|2|0|1"}));

  // The database goes away during a match on east, and comes back.
  ASSERT_TRUE(east.waitForLogLine("Servers revived"));
  ASSERT_TRUE(postgres.stop());
  playToTheKillLimit(east.port, "Ann", "Dan");
  ASSERT_EQ(waitFor([&] { return spoolLinesNaming(east.directory, "Dan"); }, 1).size(), 1u);
  ASSERT_TRUE(postgres.start());
  EXPECT_EQ(waitFor(matches, 3), (Rows{"east", "east", "west"}));

  // Killed right after a match that could not be written, east writes it
  // at its next start, once. The database may have had the last match
  // before east's change-over ended: the next match starts after it.
  ASSERT_EQ(waitFor([&] { return logLines(east, "Servers revived"); }, 2).size(), 2u);
  ASSERT_TRUE(postgres.stop());
  playToTheKillLimit(east.port, "Eve", "Dan");
  ASSERT_EQ(waitFor([&] { return spoolLinesNaming(east.directory, "Eve"); }, 1).size(), 1u);
  east.process->signal(SIGKILL);
  east.process->waitForExit();
  ASSERT_TRUE(postgres.start());
  ServerProcess again(east.directory, fastClock({stats, "--server-id=east"}));
  ASSERT_TRUE(waitForStart(again));
  EXPECT_EQ(waitFor(matches, 4), (Rows{"east", "east", "east", "west"}));
  // Once the spool is gone east has written all it held: nothing more comes.
  EXPECT_EQ(waitFor([&] { return spoolGone(east.directory); }, 1), Rows{"gone"});
  EXPECT_EQ(postgres.rows("SELECT count(*), count(DISTINCT id) FROM matches"), Rows{"4|4"});
  EXPECT_EQ(postgres.rows("SELECT count(*) FROM match_players"), Rows{"8"});
  EXPECT_EQ(postgres.rows("SELECT version FROM schema_version"), Rows{"1"});

  // One line for the outage and one for the return; never the password.
  const std::string log = east.log();
  const std::string target = "PostgreSQL database zindle on ";
  EXPECT_NE(log.find("Match history: cannot write to " + target), std::string::npos) << log;
  EXPECT_NE(log.find(" is back"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2secret"), std::string::npos) << log;
  // Nothing of libpq's on the console either (its notices go to stderr).
  for (const std::string& output : {east.process->output(), again.output()}) {
    EXPECT_EQ(output.find("hunter2secret"), std::string::npos);
    EXPECT_EQ(output.find("NOTICE"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace zindle::testing
