// A match in play when its server is killed (SIGKILL: an OOM kill, a missed
// grace period), with the real binary: kept with end reason "lost" and the
// figures of its last checkpoint, once, at the server's next start from its
// spool, or, when it never comes back, by another server of the fleet on
// the same PostgreSQL once its checkpoint is a minute old (shortened here);
// a live server's match is never taken, and no rank counts a match in play.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "history/match_spool.h"
#include "history/postgres_stats_store.h"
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

std::map<std::string, std::string> twoMaps() {
  return {{"alpha", mapFileText("Alpha", 20, 20, 0)}, {"beta", mapFileText("Beta", 20, 20, 0)}};
}

// Death match with no rotation by kills or minutes and no camping: the match
// goes on until the server ends it.
ConfigLines endlessMatch() { return ConfigLines().set(3, "1").set(7, "0").set(8, "0").set(14, "0"); }

// Polls until the read has count rows; generous, for a loaded machine.
template <typename Read>
auto waitFor(Read read, size_t count, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto rows = read();
  while (rows.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    rows = read();
  }
  return rows;
}

bool waitForStart(const ServerProcess& process) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process.output().find("Server initialized.") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A folder made ready as RunningServer makes it, for a server started by
// hand. Returns the port.
int prepareFolder(const TempDirectory& folder) {
  const int port = freePort();
  folder.write("config.dat", endlessMatch().set(5, std::to_string(port)).text());
  std::string list;
  for (const auto& [name, text] : twoMaps()) {
    folder.write(name + ".dat", text);
    list += name + "\r\n";
  }
  folder.write("maps.list", list);
  return port;
}

ServerOptions fastClock(std::vector<std::string> arguments) {
  ServerOptions options;
  options.underFaketime = true;
  options.arguments = std::move(arguments);
  return options;
}

// Two players; the shooter, at cell (2, 10), kills the other twice.
struct TwoPlayers {
  TwoPlayers(int port, const std::string& shooterName, const std::string& victimName)
      : shooter(port), victim(port) {
    ok = shooter.join(kToken) == 1 && victim.join(kToken) == 2;
    if (!ok) return;
    shooter.sendTcp("*me*" + shooterName + "$");
    victim.sendTcp("*me*" + victimName + "$");
    shooter.sendTcp("*UL*2000,10000$");
    for (int kill = 1; ok && kill <= 2; ++kill) {
      victim.sendTcp("*X*6000,10000$");
      ok = shooter.waitForTcp("*X*2", 10s).has_value();
      shooter.sendTcp("*m*0,0,0$*H*0,2,1000,10$");
      ok = ok && shooter.waitForTcp("*K*2", 10s).has_value();
    }
  }
  TestClient shooter;
  TestClient victim;
  bool ok = false;
};

// The name and kills of each player of a checkpoint, "Ann 2,Bob 0".
std::string figures(const MatchRecord& match) {
  std::string text;
  for (const MatchPlayer& player : match.players) {
    text += (text.empty() ? "" : ",") + player.name + " " + std::to_string(player.kills);
  }
  return text;
}

// The spool's checkpoints of a match with these figures.
Rows spoolCheckpointsWith(const TempDirectory& folder, const std::string& wanted) {
  int64_t skipped = 0;
  Rows found;
  for (const MatchRecord& line : MatchSpool(folder.file("stats.spool")).load(skipped)) {
    if (line.inProgress && figures(line) == wanted) found.push_back(line.id);
  }
  return found;
}

Rows spoolGone(const TempDirectory& folder) { return folder.exists("stats.spool") ? Rows{} : Rows{"gone"}; }

Rows logLinesWith(const std::string& log, const std::string& text) {
  Rows lines;
  for (const std::string& line : logTexts(log)) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(HistoryLostEndToEnd, AMatchInPlayAtASigkillIsKeptAtTheNextStartAsLostWithItsLastCheckpointOnce) {
  for (const bool databaseUp : {true, false}) {
    SCOPED_TRACE(databaseUp ? "database up" : "database away until the restart");
    TempDirectory folder;
    const int port = prepareFolder(folder);
    if (databaseUp) std::filesystem::create_directory(folder.file("db"));
    const std::string db = folder.file("db/stats.db");
    const std::vector<std::string> options = {"--stats=sqlite:db/stats.db", "--server-id=killed"};
    std::string matchId;
    {
      // Twenty times faster: a checkpoint each half second.
      ServerProcess server(folder, fastClock(options));
      ASSERT_TRUE(waitForStart(server));
      TwoPlayers players(port, "Ann", "Bob");
      ASSERT_TRUE(players.ok);
      const Rows checkpoints = waitFor([&] { return spoolCheckpointsWith(folder, "Ann 2,Bob 0"); }, 1);
      ASSERT_EQ(checkpoints.size(), 1u) << folder.read("stats.spool");
      matchId = checkpoints[0];
      if (databaseUp) {
        // In the database as a match in play, which nothing counts.
        EXPECT_EQ(waitFor([&] { return sqliteRows(db, "SELECT server, map FROM match_checkpoints"); }, 1),
                  Rows{"killed|alpha"});
        EXPECT_EQ(sqliteRows(db, "SELECT count(*) FROM matches"), Rows{"0"});
      }
      server.signal(SIGKILL);
      server.waitForExit();
    }
    if (!databaseUp) std::filesystem::create_directory(folder.file("db"));
    // At the real clock, as an operator's restart would be.
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start == 1 ? "the next start" : "a start after it");
      ServerProcess again(folder, ServerOptions{options});
      ASSERT_TRUE(waitForStart(again));
      EXPECT_EQ(waitFor([&] { return spoolGone(folder); }, 1), Rows{"gone"});
      const auto matches = [&] { return sqliteRows(db, "SELECT id, server, map, end_reason FROM matches"); };
      EXPECT_EQ(waitFor(matches, 1), Rows{matchId + "|killed|alpha|lost"});
      EXPECT_EQ(sqliteRows(db, "SELECT name, kills, deaths, at_end FROM match_players ORDER BY name"),
                (Rows{"Ann|2|0|1", "Bob|0|2|1"}));
      EXPECT_EQ(sqliteRows(db, "SELECT count(*) FROM match_checkpoints"), Rows{"0"});
      again.signal(SIGTERM);
      EXPECT_EQ(again.waitForExit(10s), 0);
    }
    const std::string log = folder.read("server.log");
    EXPECT_EQ(logLinesWith(log, "Match history: match " + matchId + " on alpha was cut short").size(), 1u) << log;
  }
}

TEST(HistoryLostEndToEnd, OnOnePostgresTheServerLeftKeepsTheKilledOnesMatchAsLostOnceAndNeverALiveOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test's PostgreSQL runs as the postgres user, which needs root";
  PostgresCluster postgres;
  ASSERT_TRUE(postgres.ok());
  // Both twenty times faster (a checkpoint each half second), and a
  // checkpoint taken for gone after 4 s of the database's clock rather
  // than a minute.
  const auto options = [&](const std::string& id, std::vector<std::string> more) {
    ServerOptions server = fastClock({"--stats=" + postgres.connection(), "--server-id=" + id});
    server.arguments.insert(server.arguments.end(), more.begin(), more.end());
    server.environment = {{"ZINDLE_TEST_LOST_AFTER_MS", "4000"}};
    return server;
  };
  const int statusPort = freePort();
  RunningServer west(endlessMatch(), twoMaps(), options("west", {"--status=" + std::to_string(statusPort)}));
  RunningServer east(endlessMatch(), twoMaps(), options("east", {}));
  TwoPlayers westPlayers(west.port, "Cid", "Dan");
  ASSERT_TRUE(westPlayers.ok);
  TwoPlayers eastPlayers(east.port, "Ann", "Bob");
  ASSERT_TRUE(eastPlayers.ok);
  // The checkpoint of east's match with its figures, as the database has it.
  const auto checkpointOf = [&](const std::string& server) {
    Rows found;
    for (const std::string& record :
         postgres.rows("SELECT rtrim(record, E'\\n') FROM match_checkpoints WHERE server = '" + server + "'")) {
      MatchRecord read;
      if (parseSpoolLine(record + "\n", read)) found.push_back(read.id + " " + figures(read));
    }
    return found;
  };
  const Rows eastCheckpoint = waitFor(
      [&] {
        const Rows rows = checkpointOf("east");
        return rows.size() == 1 && rows[0].find(" Ann 2,Bob 0") != std::string::npos ? rows : Rows{};
      },
      1);
  ASSERT_EQ(eastCheckpoint.size(), 1u) << postgres.rows("SELECT server FROM match_checkpoints").size();
  const std::string eastMatch = eastCheckpoint[0].substr(0, eastCheckpoint[0].find(' '));
  // Live servers write every half second: longer than the 4 s in play,
  // neither match is taken for lost.
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 6s) {
    ASSERT_EQ(postgres.rows("SELECT count(*) FROM matches"), Rows{"0"});
    std::this_thread::sleep_for(200ms);
  }

  // East is killed and never comes back: west keeps its match, once.
  east.process->signal(SIGKILL);
  east.process->waitForExit();
  const auto matches = [&] { return postgres.rows("SELECT id, server, map, end_reason FROM matches"); };
  EXPECT_EQ(waitFor(matches, 1), Rows{eastMatch + "|east|alpha|lost"});
  EXPECT_EQ(postgres.rows("SELECT name, kills, deaths, at_end FROM match_players ORDER BY name"),
            (Rows{"Ann|2|0|t", "Bob|0|2|t"}));
  EXPECT_EQ(postgres.rows("SELECT server FROM match_checkpoints"), Rows{"west"});
  EXPECT_EQ(waitFor([&] { return logLinesWith(west.log(), "Match history: match " + eastMatch +
                                                              " of east on alpha had no checkpoint for 4 s; "
                                                              "kept as lost with its figures of "); },
                    1)
                .size(),
            1u)
      << west.log();

  // West's ranks: the match kept, never its own in play.
  std::string stats;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (stats.find("\"allTime\":[{") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    stats = httpGet(statusPort, "/stats.json");
  }
  EXPECT_NE(stats.find("\"allTime\":[{\"name\":\"Ann\",\"kills\":2,\"deaths\":0,\"matches\":1"), std::string::npos)
      << stats;
  EXPECT_EQ(stats.find("\"Cid\""), std::string::npos) << stats;
  EXPECT_EQ(stats.find("\"Dan\""), std::string::npos) << stats;

  // West's own match, ended by the operator, replaces its checkpoint: each
  // match once.
  const ToolRun changed = runTool(ZINDLE_CTL_BINARY, {"map", "beta"}, west.directory.path());
  ASSERT_EQ(changed.exitCode, 0) << changed.output << changed.errors;
  EXPECT_EQ(waitFor([&] { return postgres.rows("SELECT server, end_reason FROM matches ORDER BY server"); }, 2),
            (Rows{"east|lost", "west|operator"}));
  EXPECT_EQ(postgres.rows("SELECT name, kills FROM match_players WHERE name IN ('Cid', 'Dan') ORDER BY name"),
            (Rows{"Cid|2", "Dan|0"}));
  EXPECT_EQ(postgres.rows("SELECT count(*) FROM match_checkpoints"), Rows{"0"});
  EXPECT_EQ(postgres.rows("SELECT count(*), count(DISTINCT id) FROM matches"), Rows{"2|2"});
}

// The PostgreSQL store on its own: a match in play is counted nowhere, its
// end replaces it once and a late checkpoint does not bring it back, and of
// two servers taking one stale checkpoint at the same moment one keeps it.
TEST(HistoryLostEndToEnd, PostgresKeepsEachMatchOnceWhoeverTakesItsStaleCheckpoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test's PostgreSQL runs as the postgres user, which needs root";
  PostgresCluster postgres;
  ASSERT_TRUE(postgres.ok());
  PostgresStatsStore first(postgres.connection());
  PostgresStatsStore second(postgres.connection());
  std::string error;
  ASSERT_TRUE(first.connect(error)) << error;
  ASSERT_TRUE(second.connect(error)) << error;
  MatchRecord inPlay;
  inPlay.server = "east";
  inPlay.map = "alpha";
  inPlay.mapSha3 = std::string(64, 'a');
  inPlay.mode = "deathmatch";
  inPlay.startedAt = "2027-01-03T12:00:00Z";
  inPlay.endedAt = "2027-01-03T12:05:00Z";
  inPlay.endReason = "lost";
  inPlay.inProgress = true;
  inPlay.players = {{"Ann", 0, 4, 1, 0, 300, true}, {"Bob", 0, 1, 4, 0, 300, true}};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    inPlay.id = randomUuid();
    ASSERT_EQ(first.writeCheckpoint(inPlay, error), WriteOutcome::written) << error;
    ASSERT_EQ(first.writeCheckpoint(inPlay, error), WriteOutcome::written) << error;
    StatsBoard board;
    ASSERT_TRUE(second.readBoard("2027-01-01T00:00:00Z", board, error)) << error;
    // The matches kept before, not this one in play.
    int64_t annKills = 0;
    for (const PlayerTotals& totals : board.allTime) annKills += totals.name == "Ann" ? totals.kills : 0;
    EXPECT_EQ(annKills, 4 * round);
    EXPECT_EQ(board.lastMatches.size(), static_cast<size_t>(round));
    std::vector<std::string> stale;
    ASSERT_TRUE(second.readStaleCheckpoints(60000, stale, error)) << error;
    EXPECT_TRUE(stale.empty());
    ASSERT_EQ(postgres.rows("UPDATE match_checkpoints SET written_at = now() - interval '61 seconds'"),
              Rows{"UPDATE 1"});
    ASSERT_TRUE(second.readStaleCheckpoints(60000, stale, error)) << error;
    ASSERT_EQ(stale, Rows{inPlay.id});
    // Both at once: one keeps it, the other finds it gone.
    std::optional<MatchRecord> keptFirst;
    std::optional<MatchRecord> keptSecond;
    std::string errorFirst;
    std::string errorSecond;
    WriteOutcome outcomeFirst = WriteOutcome::unavailable;
    std::thread other([&] { outcomeFirst = first.keepLost(inPlay.id, 60000, keptFirst, errorFirst); });
    const WriteOutcome outcomeSecond = second.keepLost(inPlay.id, 60000, keptSecond, errorSecond);
    other.join();
    EXPECT_EQ(outcomeFirst, WriteOutcome::written) << errorFirst;
    EXPECT_EQ(outcomeSecond, WriteOutcome::written) << errorSecond;
    EXPECT_EQ(keptFirst.has_value() + keptSecond.has_value(), 1);
    // A late checkpoint, and the match's own end after all: nothing more.
    ASSERT_EQ(first.writeCheckpoint(inPlay, error), WriteOutcome::written) << error;
    EXPECT_EQ(postgres.rows("SELECT count(*) FROM match_checkpoints"), Rows{"0"});
    MatchRecord end = inPlay;
    end.inProgress = false;
    end.endReason = "kills";
    ASSERT_EQ(first.writeMatch(end, error), WriteOutcome::written) << error;
    EXPECT_EQ(postgres.rows("SELECT end_reason, count(*) FROM matches WHERE id = '" + inPlay.id + "' GROUP BY 1"),
              Rows{"lost|1"});
    EXPECT_EQ(postgres.rows("SELECT count(*) FROM match_checkpoints"), Rows{"0"});
  }
  EXPECT_EQ(postgres.rows("SELECT count(*), count(DISTINCT match_id) FROM match_players"), Rows{"40|20"});
  // A match in play whose end comes: the end replaces its checkpoint.
  inPlay.id = randomUuid();
  ASSERT_EQ(first.writeCheckpoint(inPlay, error), WriteOutcome::written) << error;
  MatchRecord end = inPlay;
  end.inProgress = false;
  end.endReason = "minutes";
  ASSERT_EQ(second.writeMatch(end, error), WriteOutcome::written) << error;
  EXPECT_EQ(postgres.rows("SELECT count(*) FROM match_checkpoints"), Rows{"0"});
  ASSERT_EQ(first.writeCheckpoint(inPlay, error), WriteOutcome::written) << error;
  EXPECT_EQ(postgres.rows("SELECT end_reason FROM matches WHERE id = '" + inPlay.id + "'"), Rows{"minutes"});
  EXPECT_EQ(postgres.rows("SELECT count(*) FROM match_checkpoints"), Rows{"0"});
  EXPECT_EQ(postgres.rows("SELECT version FROM schema_version"), Rows{"1"});
}

}  // namespace
}  // namespace zindle::testing
