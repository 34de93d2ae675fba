// The SQLite store: a match written once whatever the retries, names kept
// byte for byte whatever they hold, and the ranks summed over matches.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "history/match_spool.h"
#include "history/postgres_stats_store.h"
#include "history/sqlite_stats_store.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

// Drives the SQLite store against a stats.db in a temporary directory and checks what comes back
// through the board, a player's totals and the list of last matches. Several tests also open the
// same file with plain sqlite3 calls or the sqlite3 command, to play an older server, hold a lock
// or look into the tables, which works because all of them use the same relative file name.
// Matches in play go through writeCheckpoint into a table of their own, and leave it by writeMatch
// or keepLost. For PostgreSQL only the sorting of its error codes is tested, without a connection.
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
  // Ends before the 2027-01-01 that readBoard is given below, while the next record ends after it,
  // so only the second may count for the last week.
  const MatchRecord old = match("00000000-0000-4000-8000-000000000001", "2026-12-01T00:00:00Z",
                                {{"Ann", 0, 5, 1, 0, 60, true}, {"Bob", 0, 1, 5, 0, 60, true}});
  const MatchRecord recent = match("00000000-0000-4000-8000-000000000002", "2027-01-02T00:00:00Z",
                                   {{"Bob", 0, 9, 2, 1, 60, true}});
  // The repeated record stands for a retry. It must report written like the first time, or the
  // caller would take it for a failure.
  for (const MatchRecord* m : {&old, &recent, &recent}) {
    ASSERT_EQ(store.writeMatch(*m, error), WriteOutcome::written) << error;
  }
  // A second connection (the operator's command) sees the same, and the
  // schema made again changes nothing.
  SqliteStatsStore again("stats.db");
  ASSERT_TRUE(again.connect(error)) << error;
  StatsBoard board;
  // The date limits only lastWeek; the last matches and the ranks of all time still hold both
  // records.
  ASSERT_TRUE(again.readBoard("2027-01-01T00:00:00Z", board, error)) << error;
  ASSERT_EQ(board.lastMatches.size(), 2u);
  // The latest end comes first.
  EXPECT_EQ(board.lastMatches[0].id, recent.id);
  ASSERT_EQ(board.allTime.size(), 2u);
  EXPECT_EQ(board.allTime[0].name, "Bob");
  // 1 from the old match and 9 from the recent one. Had the retry been counted, this would be 19.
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

// The tables as a server before the winner and the rounds won made them,
// with a match of its own in them.
constexpr const char* kOlderTables = R"(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version VALUES (1);
CREATE TABLE matches (
  id TEXT PRIMARY KEY, server TEXT NOT NULL, map TEXT NOT NULL, map_sha3 TEXT NOT NULL, mode TEXT NOT NULL,
  started_at TEXT NOT NULL, ended_at TEXT NOT NULL, end_reason TEXT NOT NULL, team_kills INTEGER NOT NULL);
CREATE INDEX matches_ended_at ON matches (ended_at);
CREATE TABLE match_players (
  match_id TEXT NOT NULL REFERENCES matches (id), name TEXT NOT NULL, team INTEGER NOT NULL,
  kills INTEGER NOT NULL, deaths INTEGER NOT NULL, captures INTEGER NOT NULL, seconds_played INTEGER NOT NULL,
  at_end INTEGER NOT NULL, PRIMARY KEY (match_id, name));
CREATE INDEX match_players_name ON match_players (name);
CREATE INDEX match_players_totals ON match_players (name, kills, deaths, captures);
INSERT INTO matches VALUES ('00000000-0000-4000-8000-0000000000a1', 'old:6789', 'dust', '', 'last-man-standing',
  '2026-12-01T00:00:00Z', '2026-12-01T00:10:00Z', 'minutes', 0);
INSERT INTO match_players VALUES ('00000000-0000-4000-8000-0000000000a1', 'Ann', 0, 0, 6, 0, 600, 1);
)";

// Gives -1 when the statement fails or returns no row, so an error cannot pass for a count of 0.
int64_t count(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  // Also right when preparing failed: the pointer is then null, and sqlite3_finalize does nothing
  // with null.
  sqlite3_finalize(statement);
  return value;
}

// An older server's database gets the new columns at the first start, its
// matches reading as no winner said and no rounds won; an older server goes
// on writing its rows as it always did.
TEST(SqliteStatsStore, AnOlderServersDatabaseIsMigratedAndKeepsWorkingForBoth) {
  InTemporaryDirectory here;
  sqlite3* db = nullptr;
  // This connection stays open through the migration and later writes as the older server does.
  ASSERT_EQ(sqlite3_open("stats.db", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kOlderTables, nullptr, nullptr, nullptr), SQLITE_OK);
  SqliteStatsStore store("stats.db");
  std::string error;
  // Adds what the old tables lack, and must keep the match already in them.
  ASSERT_TRUE(store.connect(error)) << error;
  // Twice: the second start finds everything in place.
  ASSERT_TRUE(store.connect(error)) << error;
  // The last number of each player is the rounds won; the empty braces leave the field before it
  // at its default.
  MatchRecord won = match("00000000-0000-4000-8000-0000000000a2", "2027-01-02T00:00:00Z",
                          {{"Ann", 0, 0, 2, 0, 60, true, {}, 3}, {"Bob", 0, 0, 4, 0, 60, true, {}, 1}});
  won.mode = "last-man-standing";
  won.winner = "Ann with 3 rounds won";
  ASSERT_EQ(store.writeMatch(won, error), WriteOutcome::written) << error;
  // An older server's insert, naming the columns it knows.
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO matches (id, server, map, map_sha3, mode, started_at, ended_at, end_reason, "
                         "team_kills) VALUES ('00000000-0000-4000-8000-0000000000a3', 'old:6789', 'dust', '', "
                         "'deathmatch', '2027-01-01T00:00:00Z', '2027-01-01T00:10:00Z', 'kills', 0);"
                         "INSERT INTO match_players (match_id, name, team, kills, deaths, captures, seconds_played, "
                         "at_end) VALUES ('00000000-0000-4000-8000-0000000000a3', 'Bob', 0, 7, 1, 0, 60, 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The migration replaces the index over the totals by a new one, so the old name must be gone
  // and the new one there once.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'match_players_totals'"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'match_players_ranks'"), 1);
  sqlite3_close(db);

  StatsBoard board;
  ASSERT_TRUE(store.readBoard("2026-01-01T00:00:00Z", board, error)) << error;
  // The migrated match, the new one and the older server's. The newest end comes first, so the
  // order is a2, a3, a1.
  ASSERT_EQ(board.lastMatches.size(), 3u);
  EXPECT_EQ(board.lastMatches[0].winner, "Ann with 3 rounds won");
  ASSERT_EQ(board.lastMatches[0].players.size(), 2u);
  // Checked by name, so the order of the players within the match does not matter.
  for (const MatchPlayer& p : board.lastMatches[0].players) EXPECT_EQ(p.roundsWon, p.name == "Ann" ? 3 : 1);
  EXPECT_EQ(board.lastMatches[1].winner, "");  // the older server's
  // The match from before the migration: its deaths are kept, and its rounds won read as 0.
  EXPECT_EQ(board.lastMatches[2].players.at(0).deaths, 6);
  EXPECT_EQ(board.lastMatches[2].players.at(0).roundsWon, 0);
  PlayerTotals ann;
  ASSERT_TRUE(store.readPlayer("Ann", ann, error)) << error;
  // 6 from the migrated match and 2 from the new one.
  EXPECT_EQ(ann.deaths, 8);
  EXPECT_EQ(ann.roundsWon, 3);
  EXPECT_EQ(ann.matches, 2);
  ASSERT_EQ(board.allTime.size(), 2u);
  // Bob's 7 kills put him before Ann, who has none, although she won more rounds.
  EXPECT_EQ(board.allTime[0].name, "Bob");
  EXPECT_EQ(board.allTime[0].roundsWon, 1);
  EXPECT_EQ(board.allTime[1].roundsWon, 3);
}

TEST(SqliteStatsStore, HostileNamesAreStoredAndReadBackAsSent) {
  // Quotes and SQL text would break a statement put together from strings. If one of the DROP
  // TABLE names were run, the writes after it would fail.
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
    // Cut to 40 characters because one of the names is 2000 long.
    SCOPED_TRACE(name.substr(0, 40));
    // The counter is the last digit of the id. Up to ten names keep the twelve digits of a UUID's
    // last group.
    const std::string id = "00000000-0000-4000-8000-00000000010" + std::to_string(n++);
    ASSERT_EQ(store.writeMatch(match(id, "2027-01-02T00:00:00Z", {{name, 0, 1, 0, 0, 1, true}}), error),
              WriteOutcome::written)
        << error;
    PlayerTotals totals;
    ASSERT_TRUE(store.readPlayer(name, totals, error)) << error;
    // Exactly one match also shows that no two of the names were taken for the same player.
    EXPECT_EQ(totals.matches, 1);
  }
  StatsBoard board;
  ASSERT_TRUE(store.readBoard("2027-01-01T00:00:00Z", board, error)) << error;
  EXPECT_EQ(board.lastMatches.size(), std::size(names));
  for (const MatchRecord& m : board.lastMatches) {
    ASSERT_EQ(m.players.size(), 1u);
    // All the matches end at the same moment, so the names are looked up in the list rather than
    // expected in an order.
    EXPECT_NE(std::find(std::begin(names), std::end(names), m.players[0].name), std::end(names));
  }
}

TEST(SqliteStatsStore, TablesOfALaterVersionAreRefused) {
  InTemporaryDirectory here;
  {
    // Makes the tables and their version row. The block closes this connection before another
    // program changes the file.
    SqliteStatsStore store("stats.db");
    std::string error;
    ASSERT_TRUE(store.connect(error)) << error;
  }
  // Needs the sqlite3 command on the path; a failure to run it stops the test here.
  ASSERT_EQ(std::system("sqlite3 stats.db 'UPDATE schema_version SET version = 99'"), 0);
  SqliteStatsStore store("stats.db");
  std::string error;
  EXPECT_FALSE(store.connect(error));
  EXPECT_NE(error.find("later version"), std::string::npos) << error;
}

// The difference decides what a caller can do: a refused record would fail again at every retry,
// while an unavailable database may take the same record later.
TEST(SqliteStatsStore, ARecordItRefusesForItsContentIsToldFromADatabaseThatCannotBeWritten) {
  InTemporaryDirectory here;
  SqliteStatsStore store("stats.db");
  std::string error;
  ASSERT_TRUE(store.connect(error)) << error;
  // A name twice in one match breaks the key: the record, not the database.
  const MatchRecord twice = match("00000000-0000-4000-8000-000000000201", "2027-01-02T00:00:00Z",
                                  {{"Ann", 0, 1, 0, 0, 1, true}, {"Ann", 0, 2, 0, 0, 1, true}});
  EXPECT_EQ(store.writeMatch(twice, error), WriteOutcome::refused);
  // SQLite's own message names the broken constraint, and the store passes it on.
  EXPECT_NE(error.find("UNIQUE"), std::string::npos) << error;
  // Nothing of it stays, and the next match goes in.
  const MatchRecord next =
      match("00000000-0000-4000-8000-000000000202", "2027-01-02T00:00:00Z", {{"Ann", 0, 1, 0, 0, 1, true}});
  // The same player name goes in here, so neither the refused match nor an open transaction was
  // left behind.
  EXPECT_EQ(store.writeMatch(next, error), WriteOutcome::written) << error;
  std::vector<MatchRecord> last;
  ASSERT_TRUE(store.readLastMatches(10, last, error)) << error;
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].id, next.id);
  // A database another writer holds is no reason to refuse a record.
  SqliteStatsStore waiting("stats.db");
  // Keeps the wait for the lock below short.
  waiting.limitReads(300);  // waits that long for the lock, not 5 s
  ASSERT_TRUE(waiting.connect(error)) << error;
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open("stats.db", &holder), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
  // write. The store connected before this, so only its writeMatch meets the lock.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // There is nothing in this record to refuse, so the lock alone decides the outcome.
  const MatchRecord later = match("00000000-0000-4000-8000-000000000203", "2027-01-02T00:00:00Z", {});
  EXPECT_EQ(waiting.writeMatch(later, error), WriteOutcome::unavailable);
  EXPECT_NE(error.find("locked"), std::string::npos) << error;
  // Lets go of the lock without having changed anything.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  // Some of these are extended codes, which hold the primary code in their low byte:
  // SQLITE_CONSTRAINT_PRIMARYKEY is 1555, and 1555 & 0xff is 19, SQLITE_CONSTRAINT. Broken
  // constraints, values too big and wrong types belong to the record; locks, a full disk, damage
  // and wrong use of the library do not.
  struct Code {
    int code;
    bool refused;
  } codes[] = {{SQLITE_CONSTRAINT_PRIMARYKEY, true},
               {SQLITE_CONSTRAINT_NOTNULL, true},
               {SQLITE_TOOBIG, true},
               {SQLITE_MISMATCH, true},
               {SQLITE_BUSY, false},
               {SQLITE_LOCKED, false},
               {SQLITE_FULL, false},
               {SQLITE_IOERR_WRITE, false},
               {SQLITE_READONLY, false},
               {SQLITE_CORRUPT, false},
               {SQLITE_CANTOPEN, false},
               {SQLITE_NOMEM, false},
               {SQLITE_RANGE, false},
               {SQLITE_ERROR, false}};
  for (const Code& c : codes) EXPECT_EQ(sqliteRefusesContent(c.code), c.refused) << c.code;
}

TEST(PostgresStatsStore, ASqlstateOfAValueOrAConstraintIsTheRecordsAndAnyOtherTheDatabases) {
  // The first two characters of a SQLSTATE are its class. The refused ones here are from 22
  // (data), 23 (constraints) and 54 (limits). A bare "23" is no complete code of five characters
  // and does not count as refused.
  struct Code {
    const char* sqlstate;
    bool refused;
  } codes[] = {
      {"23505", true},                                       // a name twice in a match
      {"23502", true},  {"23503", true},  {"22P02", true},   // a text that is no UUID
      {"22021", true},                                       // bytes that are not UTF-8
      {"22007", true},  {"22003", true},  {"54000", true},   // a row or key too large
      {"08006", false}, {"08001", false}, {"57014", false},  // timed out
      {"57P01", false}, {"53100", false},                    // disk full
      {"53200", false}, {"42501", false}, {"42P01", false}, {"40001", false}, {"40P01", false},
      {"25P02", false}, {"XX000", false}, {"", false},      {"23", false},
  };
  for (const Code& c : codes) EXPECT_EQ(sqlstateRefusesContent(c.sqlstate), c.refused) << c.sqlstate;
}

TEST(SqliteStatsStore, WhatARecordLeftOutIsKeptAndTheBoardShowsAFewPlayersOfAMatchWithTheCountOfTheRest) {
  InTemporaryDirectory here;
  SqliteStatsStore store("stats.db");
  std::string error;
  ASSERT_TRUE(store.connect(error)) << error;
  std::vector<MatchPlayer> players;
  // Player P100 has 0 kills and P129 has 29, so the order by kills is the reverse of the order in
  // which they are written.
  for (int i = 0; i < 30; ++i) {
    std::string name = "P";
    name += std::to_string(100 + i);
    players.push_back({name, 0, i, 1, 0, 60, true});
  }
  MatchRecord big = match("00000000-0000-4000-8000-000000000301", "2027-01-02T00:00:00Z", players);
  // The rounds are numbered 1 and 40. The 38 between them are those that the record below counts
  // as left out.
  big.rounds = {{"2027-01-02T00:00:00Z", "P101", 1, 1}, {"2027-01-02T00:00:00Z", "P102", 2, 40}};
  // Begins with the 500 players left out and their 501 kills, and ends with the 38 rounds.
  big.unlisted = {500, 501, 502, 503, 504, 38};
  ASSERT_EQ(store.writeMatch(big, error), WriteOutcome::written) << error;
  StatsBoard board;
  ASSERT_TRUE(store.readBoard("2027-01-01T00:00:00Z", board, error)) << error;
  ASSERT_EQ(board.lastMatches.size(), 1u);
  const MatchRecord& shown = board.lastMatches[0];
  ASSERT_EQ(shown.players.size(), static_cast<size_t>(kStatsBoardPlayers));
  EXPECT_EQ(shown.players[0].name, "P129");  // the best by kills first
  // The 500 the record left out, and those of the 30 stored players that the board does not show.
  EXPECT_EQ(shown.unlisted.players, 500 + 30 - kStatsBoardPlayers);
  // Stays as the record gave it: the kills of stored players whom the board leaves out are not
  // added, only their number is.
  EXPECT_EQ(shown.unlisted.kills, 501);
  EXPECT_EQ(shown.unlisted.rounds, 38);
  std::vector<MatchRecord> last;
  ASSERT_TRUE(store.readLastMatches(10, last, error)) << error;
  ASSERT_EQ(last.size(), 1u);
  // The list of last matches shortens a match in the same way as the board.
  EXPECT_EQ(last[0].unlisted.players, shown.unlisted.players);
  // Each row whole in its table, the rounds under their own numbers.
  ASSERT_EQ(std::system("test \"$(sqlite3 stats.db 'SELECT group_concat(number) FROM match_rounds; "
                        "SELECT count(*) FROM match_players; SELECT players, rounds FROM match_unlisted')\" = "
                        "\"$(printf '1,40\\n30\\n500|38')\""),
            0);
}

// One value of the database the test reads itself, as text.
std::string valueOf(const std::string& sql) {
  sqlite3* db = nullptr;
  // Stays when the file cannot be opened, the statement fails or no row comes, and so differs from
  // the "NULL" given for a null value.
  std::string value = "(none)";
  if (sqlite3_open("stats.db", &db) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      // Copied here because the text belongs to the statement and is gone once it is finalized.
      value = text != nullptr ? text : "NULL";
    }
    sqlite3_finalize(statement);
  }
  // Runs after a failed open too, as sqlite3_open may hand back a handle that still has to be
  // closed.
  sqlite3_close(db);
  return value;
}

// Returns nothing because ASSERT_EQ can only be used in a function without a result; it leaves
// this helper, not the test that called it.
void runSql(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open("stats.db", &db), SQLITE_OK);
  // EXPECT and not ASSERT, so that the handle is still closed after a failure.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Works on a copy, so the caller's record keeps its own end reason and can be written later as the
// finished match.
MatchRecord checkpointOf(MatchRecord m) {
  m.inProgress = true;
  m.endReason = kLostEndReason;
  return m;
}

// The match in play is kept apart: no rank, no list of matches and no
// player's totals count it, and its end takes its place once.
TEST(SqliteStatsStore, AMatchInPlayIsCountedNowhereAndItsEndReplacesItsCheckpointOnce) {
  InTemporaryDirectory here;
  SqliteStatsStore store("stats.db");
  std::string error;
  ASSERT_TRUE(store.connect(error)) << error;
  const MatchRecord before = match("00000000-0000-4000-8000-000000000401", "2027-01-02T00:00:00Z",
                                   {{"Ann", 0, 5, 1, 0, 60, true}});
  ASSERT_EQ(store.writeMatch(before, error), WriteOutcome::written) << error;
  MatchRecord inPlay = match("00000000-0000-4000-8000-000000000402", "2027-01-02T00:10:00Z",
                             {{"Ann", 0, 3, 0, 0, 30, true}, {"Bob", 0, 9, 3, 1, 30, true}});
  for (int checkpoint = 0; checkpoint < 3; ++checkpoint) {
    // Bob has 9, 10 and then 11 kills, a new state each time under the same id.
    inPlay.players[1].kills = 9 + checkpoint;
    ASSERT_EQ(store.writeCheckpoint(checkpointOf(inPlay), error), WriteOutcome::written) << error;
  }
  // Three writes leave one row: a checkpoint replaces the one before it.
  EXPECT_EQ(valueOf("SELECT count(*) || ' ' || min(server) FROM match_checkpoints"), "1 arena:6789");
  StatsBoard board;
  ASSERT_TRUE(store.readBoard("2027-01-01T00:00:00Z", board, error)) << error;
  ASSERT_EQ(board.allTime.size(), 1u);
  EXPECT_EQ(board.allTime[0].name, "Ann");
  // The finished match alone. With the checkpoint's 3 kills it would be 8.
  EXPECT_EQ(board.allTime[0].kills, 5);
  ASSERT_EQ(board.lastWeek.size(), 1u);
  EXPECT_EQ(board.lastWeek[0].matches, 1);
  ASSERT_EQ(board.lastMatches.size(), 1u);
  EXPECT_EQ(board.lastMatches[0].id, before.id);
  PlayerTotals bob;
  ASSERT_TRUE(store.readPlayer("Bob", bob, error)) << error;
  // Bob has played only in the match still going on. The read succeeds for a player without
  // matches and gives zeros.
  EXPECT_EQ(bob.matches, 0);
  std::vector<MatchRecord> last;
  ASSERT_TRUE(store.readLastMatches(10, last, error)) << error;
  EXPECT_EQ(last.size(), 1u);

  // Its end: the match once, its checkpoint gone; a checkpoint that comes
  // late (written before the end, answered after) does not come back.
  inPlay.players[1].kills = 20;
  // The finished record has the id of its checkpoint, which is how the store finds the row to
  // remove.
  ASSERT_EQ(store.writeMatch(inPlay, error), WriteOutcome::written) << error;
  EXPECT_EQ(valueOf("SELECT count(*) FROM match_checkpoints"), "0");
  // Reported as written although nothing is stored, so the sender has no reason to try again.
  ASSERT_EQ(store.writeCheckpoint(checkpointOf(inPlay), error), WriteOutcome::written) << error;
  EXPECT_EQ(valueOf("SELECT count(*) FROM match_checkpoints"), "0");
  ASSERT_EQ(store.writeMatch(inPlay, error), WriteOutcome::written) << error;
  // Two matches under two ids: writing the end again added no row.
  EXPECT_EQ(valueOf("SELECT count(*) || ' ' || count(DISTINCT id) FROM matches"), "2 2");
  ASSERT_TRUE(store.readPlayer("Bob", bob, error)) << error;
  EXPECT_EQ(bob.matches, 1);
  // The figures of the end alone; added to the last checkpoint's 11 they would make 31.
  EXPECT_EQ(bob.kills, 20);
}

// A checkpoint nobody wrote again for the time given is kept as its match,
// ended "lost" with the checkpoint's figures, once whoever takes it; one
// written again meanwhile is not, nor one whose match is there.
TEST(SqliteStatsStore, AStaleCheckpointIsKeptAsLostOnceAndAFreshOneNot) {
  InTemporaryDirectory here;
  // Two connections to one file stand for two servers that share a database.
  SqliteStatsStore first("stats.db");
  SqliteStatsStore second("stats.db");
  std::string error;
  ASSERT_TRUE(first.connect(error)) << error;
  ASSERT_TRUE(second.connect(error)) << error;
  MatchRecord gone = match("00000000-0000-4000-8000-000000000501", "2027-01-02T00:10:00Z",
                           {{"Ann", 0, 4, 1, 0, 30, true}, {"Bob", 0, 1, 4, 0, 20, false}});
  // Another server's name, so the row that is kept can be told by it at the end.
  gone.server = "gone:6789";
  const MatchRecord live = match("00000000-0000-4000-8000-000000000502", "2027-01-02T00:10:00Z",
                                 {{"Cid", 0, 2, 0, 0, 30, true}});
  ASSERT_EQ(first.writeCheckpoint(checkpointOf(gone), error), WriteOutcome::written) << error;
  ASSERT_EQ(first.writeCheckpoint(checkpointOf(live), error), WriteOutcome::written) << error;
  // Starts with an entry so that the empty result below proves the call clears the list.
  std::vector<std::string> stale{"not read"};
  // The age is in milliseconds, so a checkpoint becomes stale after a minute. Both were written a
  // moment ago.
  ASSERT_TRUE(second.readStaleCheckpoints(60000, stale, error)) << error;
  EXPECT_TRUE(stale.empty());
  // A minute and more passes for both; then the live one is written again.
  runSql("UPDATE match_checkpoints SET written_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-61 seconds')");
  ASSERT_TRUE(second.readStaleCheckpoints(60000, stale, error)) << error;
  // Both are now 61 seconds old, one more than the limit.
  EXPECT_EQ(stale, (std::vector<std::string>{gone.id, live.id}));
  // Writing it again renews its time, though its id is still in the list read above.
  ASSERT_EQ(first.writeCheckpoint(checkpointOf(live), error), WriteOutcome::written) << error;

  std::optional<MatchRecord> kept;
  // The age is checked again when a checkpoint is taken, so an id from an old list does no harm to
  // a match that is still running. The call succeeds and leaves kept empty.
  ASSERT_EQ(second.keepLost(live.id, 60000, kept, error), WriteOutcome::written) << error;
  EXPECT_FALSE(kept.has_value());
  ASSERT_EQ(second.keepLost(gone.id, 60000, kept, error), WriteOutcome::written) << error;
  // Holds a record only for the caller that turned the checkpoint into a match.
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->endReason, "lost");
  EXPECT_FALSE(kept->inProgress);
  // The other server, a moment later, and the match's own end should it
  // come after all: nothing more.
  ASSERT_EQ(first.keepLost(gone.id, 60000, kept, error), WriteOutcome::written) << error;
  // It still held the record from the call before, so keepLost has to reset it when there is
  // nothing to take.
  EXPECT_FALSE(kept.has_value());
  MatchRecord end = gone;
  // A number that differs from the checkpoint's 4, to show below which of the two records stayed.
  end.players[0].kills = 99;
  ASSERT_EQ(first.writeMatch(end, error), WriteOutcome::written) << error;
  // One row, ended when the checkpoint says and not when it was taken over. The late end with its
  // 99 kills changed nothing.
  EXPECT_EQ(valueOf("SELECT group_concat(server || ' ' || end_reason || ' ' || ended_at) FROM matches"),
            "gone:6789 lost 2027-01-02T00:10:00Z");
  // The last figure is whether the player was there at the end; it comes over from the checkpoint,
  // so Bob keeps his 0.
  EXPECT_EQ(valueOf("SELECT group_concat(name || ' ' || kills || ' ' || at_end, ',') FROM match_players"),
            "Ann 4 1,Bob 1 0");
  // The lost match took its checkpoint away, and the one still written stays.
  EXPECT_EQ(valueOf("SELECT group_concat(id) FROM match_checkpoints"), live.id);

  // A checkpoint that is not one (a hand, a damaged file) is dropped.
  runSql("INSERT INTO match_checkpoints VALUES ('x', 's', 'm', 'deathmatch', '', '2000-01-01T00:00:00.000Z', "
         "'garbage')");
  // The row is old enough to be taken, but its content cannot be read as a record, so the outcome
  // is refused.
  EXPECT_EQ(second.keepLost("x", 60000, kept, error), WriteOutcome::refused);
  EXPECT_FALSE(kept.has_value());
  // Had the row stayed, it would still count as stale and be tried again.
  EXPECT_EQ(valueOf("SELECT count(*) FROM match_checkpoints WHERE id = 'x'"), "0");
}

}  // namespace
}  // namespace zindle::testing
