#include "history/sqlite_stats_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <variant>

#include "history/match_spool.h"

namespace zindle {

namespace {

using Value = std::variant<std::string, int64_t>;

// A prepared statement with its values bound; finalized when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, std::initializer_list<Value> values) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) return;
    int index = 1;
    for (const Value& value : values) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        sqlite3_bind_text(statement_, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(statement_, index, std::get<int64_t>(value));
      }
      ++index;
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() { return statement_ == nullptr ? SQLITE_ERROR : sqlite3_step(statement_); }
  std::string text(int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (bytes == nullptr) return std::string();
    return std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }
  int64_t number(int column) { return sqlite3_column_int64(statement_, column); }
  bool run(std::string& error) {
    const int result = step();
    if (result == SQLITE_DONE || result == SQLITE_ROW) return true;
    error = sqlite3_errmsg(db_);
    return false;
  }
  // Reads every row through read; false with error when a step fails.
  template <typename Read>
  bool rows(Read read, std::string& error) {
    int result = SQLITE_ROW;
    while ((result = step()) == SQLITE_ROW) read(*this);
    if (result == SQLITE_DONE) return true;
    error = sqlite3_errmsg(db_);
    return false;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

bool execute(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS matches (
  id TEXT PRIMARY KEY, server TEXT NOT NULL, map TEXT NOT NULL, map_sha3 TEXT NOT NULL, mode TEXT NOT NULL,
  started_at TEXT NOT NULL, ended_at TEXT NOT NULL, end_reason TEXT NOT NULL, team_kills INTEGER NOT NULL,
  winner TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS matches_ended_at ON matches (ended_at);
CREATE TABLE IF NOT EXISTS match_players (
  match_id TEXT NOT NULL REFERENCES matches (id), name TEXT NOT NULL, team INTEGER NOT NULL,
  kills INTEGER NOT NULL, deaths INTEGER NOT NULL, captures INTEGER NOT NULL, seconds_played INTEGER NOT NULL,
  at_end INTEGER NOT NULL, rounds_won INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (match_id, name));
CREATE INDEX IF NOT EXISTS match_players_name ON match_players (name);
CREATE TABLE IF NOT EXISTS match_rounds (
  match_id TEXT NOT NULL REFERENCES matches (id), number INTEGER NOT NULL, ended_at TEXT NOT NULL,
  winner_name TEXT NOT NULL, winner_team INTEGER NOT NULL, PRIMARY KEY (match_id, number));
CREATE TABLE IF NOT EXISTS match_unlisted (
  match_id TEXT PRIMARY KEY REFERENCES matches (id), players INTEGER NOT NULL, kills INTEGER NOT NULL,
  deaths INTEGER NOT NULL, captures INTEGER NOT NULL, seconds_played INTEGER NOT NULL, rounds INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS match_refusals (
  match_id TEXT NOT NULL REFERENCES matches (id), name TEXT NOT NULL, check_name TEXT NOT NULL,
  refused INTEGER NOT NULL, PRIMARY KEY (match_id, name, check_name));
)";

// The match in play, one row a match with the whole record as a spool line
// (record), so that a checkpoint is one statement. Apart from the matches,
// which every rank and list reads: a checkpoint is never counted, and older
// servers, which neither know nor need the table, are not disturbed by it
// (it came later, without a version of its own). written_at is SQLite's
// clock, with milliseconds, at the write.
constexpr const char* kCheckpointSchema = R"(
CREATE TABLE IF NOT EXISTS match_checkpoints (
  id TEXT PRIMARY KEY, server TEXT NOT NULL, map TEXT NOT NULL, mode TEXT NOT NULL, started_at TEXT NOT NULL,
  written_at TEXT NOT NULL, record TEXT NOT NULL);
)";

// Columns that came later, each added to a database an older server made
// (with its default, which is what an older server's rows mean: no winner
// said, no rounds won). Older servers go on writing and reading every
// column they know; the defaults fill the rest of their rows.
struct LaterColumn {
  const char* table;
  const char* column;
  const char* addition;
};
constexpr LaterColumn kLaterColumns[] = {
    {"matches", "winner", "ALTER TABLE matches ADD COLUMN winner TEXT NOT NULL DEFAULT ''"},
    {"match_players", "rounds_won", "ALTER TABLE match_players ADD COLUMN rounds_won INTEGER NOT NULL DEFAULT 0"},
};

// The ranks sum a name's rows without reading the table. It replaces the
// index of the same purpose without rounds_won (match_players_totals),
// which the ranks no longer could be read from alone; made once, at the
// first start on a database of an older server.
constexpr const char* kRanksIndex = R"(
CREATE INDEX IF NOT EXISTS match_players_ranks ON match_players (name, kills, deaths, captures, rounds_won);
DROP INDEX IF EXISTS match_players_totals;
)";

bool addLaterColumns(sqlite3* db, std::string& error) {
  for (const LaterColumn& later : kLaterColumns) {
    bool present = false;
    Statement columns(db, (std::string("PRAGMA table_info(") + later.table + ")").c_str(), {});
    if (!columns.rows([&](Statement& row) { present = present || row.text(1) == later.column; }, error)) return false;
    if (!present && !execute(db, later.addition, error)) return false;
  }
  return execute(db, kRanksIndex, error);
}

constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// SQLite's modifier for olderThanMs before now: "-60.000 seconds".
std::string secondsBefore(int64_t milliseconds) {
  milliseconds = std::max<int64_t>(milliseconds, 0);
  char text[48];
  std::snprintf(text, sizeof text, "-%lld.%03lld seconds", static_cast<long long>(milliseconds / 1000),
                static_cast<long long>(milliseconds % 1000));
  return text;
}

// Inside a transaction: the match's rows, unless the match is there
// already (fresh false then). false with error when a statement failed;
// the connection's error code is that statement's.
bool insertMatch(sqlite3* db, const MatchRecord& match, bool& fresh, std::string& error) {
  bool ok = true;
  {
    Statement insert(db,
                     "INSERT INTO matches (id, server, map, map_sha3, mode, started_at, ended_at, end_reason, "
                     "team_kills, winner) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (id) DO NOTHING",
                     {match.id, match.server, match.map, match.mapSha3, match.mode, match.startedAt, match.endedAt,
                      match.endReason, match.teamKills, match.winner});
    ok = insert.run(error);
  }
  // Nothing new: the match was written before its answer was lost.
  fresh = ok && sqlite3_changes(db) == 1;
  for (size_t i = 0; fresh && ok && i < match.players.size(); ++i) {
    const MatchPlayer& p = match.players[i];
    Statement insert(db,
                     "INSERT INTO match_players (match_id, name, team, kills, deaths, captures, seconds_played, "
                     "at_end, rounds_won) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     {match.id, p.name, p.team, p.kills, p.deaths, p.captures, p.secondsPlayed,
                      int64_t{p.atEnd ? 1 : 0}, p.roundsWon});
    ok = insert.run(error);
  }
  for (size_t i = 0; fresh && ok && i < match.rounds.size(); ++i) {
    const MatchRound& r = match.rounds[i];
    Statement insert(db,
                     "INSERT INTO match_rounds (match_id, number, ended_at, winner_name, winner_team) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     {match.id, roundNumber(match, i), r.endedAt, r.winnerName, r.winnerTeam});
    ok = insert.run(error);
  }
  // The referee's refusals, kept with the match and read by no rank.
  for (size_t i = 0; fresh && ok && i < match.players.size(); ++i) {
    for (const auto& [check, count] : match.players[i].refused) {
      if (!ok) break;
      Statement insert(db, "INSERT INTO match_refusals (match_id, name, check_name, refused) VALUES (?1, ?2, ?3, ?4)",
                       {match.id, match.players[i].name, check, count});
      ok = insert.run(error);
    }
  }
  if (fresh && ok && match.unlisted.any()) {
    const UnlistedRows& u = match.unlisted;
    Statement insert(db,
                     "INSERT INTO match_unlisted (match_id, players, kills, deaths, captures, seconds_played, rounds) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     {match.id, u.players, u.kills, u.deaths, u.captures, u.secondsPlayed, u.rounds});
    ok = insert.run(error);
  }
  return ok;
}

bool dropCheckpoint(sqlite3* db, const std::string& id, std::string& error) {
  Statement drop(db, "DELETE FROM match_checkpoints WHERE id = ?1", {id});
  return drop.run(error);
}

// The ranks over all time need no match: the player rows alone, in the
// order of the name's index.
constexpr const char* kAllTimeRanks =
    "SELECT name, SUM(kills), SUM(deaths), COUNT(*), SUM(captures), SUM(rounds_won) FROM match_players "
    "GROUP BY name ORDER BY SUM(kills) DESC, name LIMIT ?1";
// The week's: the week's matches by their end's index, then their rows by
// the key's first column. CROSS JOIN keeps that order: left to itself the
// planner walks every row of the history by name (seconds on a few hundred
// MB) to spare a sort of the week's few.
constexpr const char* kWeekRanks =
    "SELECT p.name, SUM(p.kills), SUM(p.deaths), COUNT(*), SUM(p.captures), SUM(p.rounds_won) FROM matches m "
    "CROSS JOIN match_players p ON p.match_id = m.id WHERE m.ended_at >= ?1 "
    "GROUP BY p.name ORDER BY SUM(p.kills) DESC, p.name LIMIT ?2";

int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Called every thousand steps of a statement: non-zero interrupts it.
int pastDeadline(void* deadline) { return steadyNowMs() > *static_cast<const int64_t*>(deadline) ? 1 : 0; }

}  // namespace

bool sqliteRefusesContent(int extendedCode) {
  switch (extendedCode & 0xff) {
    case SQLITE_CONSTRAINT:  // a key twice (a name twice in a match), a value missing
    case SQLITE_TOOBIG:      // a text beyond the library's limit
    case SQLITE_MISMATCH:    // a value of the wrong type
      return true;
    default:
      // Busy, locked, full, read-only, damaged, unopenable, out of memory:
      // the same record may go in once that is over.
      return false;
  }
}

SqliteStatsStore::~SqliteStatsStore() { disconnect(); }

void SqliteStatsStore::disconnect() {
  sqlite3_close(db_);
  db_ = nullptr;
}

bool SqliteStatsStore::connect(std::string& error) {
  disconnect();
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    disconnect();
    return false;
  }
  // Another reader (the operator's sqlite3, a second connection of ours)
  // waits its turn instead of failing at once; a connection with a limit
  // of its own (an operator's command) waits that long, and its statements
  // are interrupted past it.
  sqlite3_busy_timeout(db_, readLimitMs_ > 0 ? static_cast<int>(std::min<int64_t>(readLimitMs_, INT32_MAX)) : 5000);
  if (readLimitMs_ > 0) {
    readDeadlineMs_ = steadyNowMs() + readLimitMs_;
    sqlite3_progress_handler(db_, 1000, pastDeadline, &readDeadlineMs_);
  }
  if (!execute(db_, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-256;", error) ||
      !execute(db_, "BEGIN IMMEDIATE", error)) {
    disconnect();
    return false;
  }
  bool ok = execute(db_, kSchema, error) && execute(db_, kCheckpointSchema, error) && addLaterColumns(db_, error);
  int64_t version = 0;
  if (ok) {
    Statement read(db_, "SELECT MAX(version) FROM schema_version", {});
    if (read.step() == SQLITE_ROW) version = read.number(0);
  }
  if (ok && version == 0) {
    Statement insert(db_, "INSERT INTO schema_version (version) VALUES (?1)", {kStatsSchemaVersion});
    ok = insert.run(error);
  } else if (ok && version > kStatsSchemaVersion) {
    error = "the tables are of a later version (" + std::to_string(version) + ") than this server reads";
    ok = false;
  }
  if (!ok || !execute(db_, "COMMIT", error)) {
    std::string ignored;
    execute(db_, "ROLLBACK", ignored);
    disconnect();
    return false;
  }
  return true;
}

void SqliteStatsStore::limitReads(int64_t milliseconds) {
  readLimitMs_ = milliseconds;
  if (db_ == nullptr) return;
  if (milliseconds > 0) {
    sqlite3_progress_handler(db_, 1000, pastDeadline, &readDeadlineMs_);
  } else {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
}

void SqliteStatsStore::startRead() {
  if (readLimitMs_ > 0) readDeadlineMs_ = steadyNowMs() + readLimitMs_;
}

WriteOutcome SqliteStatsStore::writeMatch(const MatchRecord& match, std::string& error) {
  if (db_ == nullptr) {
    error = "not connected";
    return WriteOutcome::unavailable;
  }
  if (!execute(db_, "BEGIN IMMEDIATE", error)) return WriteOutcome::unavailable;
  bool fresh = false;
  // Its checkpoint goes in the same transaction: never both, never neither.
  const bool ok = insertMatch(db_, match, fresh, error) && dropCheckpoint(db_, match.id, error);
  // The statement's own error class, before the rollback replaces it.
  const bool refused = !ok && sqliteRefusesContent(sqlite3_extended_errcode(db_));
  if (ok && execute(db_, "COMMIT", error)) return WriteOutcome::written;
  std::string ignored;
  execute(db_, "ROLLBACK", ignored);
  return refused ? WriteOutcome::refused : WriteOutcome::unavailable;
}

WriteOutcome SqliteStatsStore::writeCheckpoint(const MatchRecord& checkpoint, std::string& error) {
  if (db_ == nullptr) {
    error = "not connected";
    return WriteOutcome::unavailable;
  }
  // One statement: no transaction of its own needed. A match in the
  // database already (its end, or kept as lost) gets no checkpoint again.
  Statement upsert(db_,
                   (std::string("INSERT INTO match_checkpoints (id, server, map, mode, started_at, written_at, record) "
                                "SELECT ?1, ?2, ?3, ?4, ?5, ") +
                    kNow +
                    ", ?6 WHERE NOT EXISTS (SELECT 1 FROM matches WHERE id = ?1) ON CONFLICT (id) DO UPDATE SET "
                    "server = excluded.server, map = excluded.map, mode = excluded.mode, "
                    "started_at = excluded.started_at, written_at = excluded.written_at, record = excluded.record")
                       .c_str(),
                   {checkpoint.id, checkpoint.server, checkpoint.map, checkpoint.mode, checkpoint.startedAt,
                    spoolLine(checkpoint)});
  if (upsert.run(error)) return WriteOutcome::written;
  return sqliteRefusesContent(sqlite3_extended_errcode(db_)) ? WriteOutcome::refused : WriteOutcome::unavailable;
}

bool SqliteStatsStore::readStaleCheckpoints(int64_t olderThanMs, std::vector<std::string>& ids, std::string& error) {
  if (db_ == nullptr) {
    error = "not connected";
    return false;
  }
  std::vector<std::string> read;
  Statement stale(db_,
                  "SELECT id FROM match_checkpoints WHERE written_at < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?1) "
                  "ORDER BY written_at, id LIMIT ?2",
                  {secondsBefore(olderThanMs), kStaleCheckpointsRead});
  if (!stale.rows([&read](Statement& row) { read.push_back(row.text(0)); }, error)) return false;
  ids = std::move(read);
  return true;
}

WriteOutcome SqliteStatsStore::keepLost(const std::string& id, int64_t olderThanMs, std::optional<MatchRecord>& kept,
                                        std::string& error) {
  kept.reset();
  if (db_ == nullptr) {
    error = "not connected";
    return WriteOutcome::unavailable;
  }
  // IMMEDIATE: no other writer between the look and the write, so that a
  // checkpoint written again meanwhile is seen as such.
  if (!execute(db_, "BEGIN IMMEDIATE", error)) return WriteOutcome::unavailable;
  std::string record;
  bool found = false;
  bool ok = true;
  {
    Statement look(db_,
                   "SELECT record FROM match_checkpoints WHERE id = ?1 AND "
                   "written_at < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?2)",
                   {id, secondsBefore(olderThanMs)});
    ok = look.rows(
        [&](Statement& row) {
          record = row.text(0);
          found = true;
        },
        error);
  }
  MatchRecord lost;
  const bool readable = parseSpoolLine(record, lost) && lost.inProgress && lost.id == id;
  bool fresh = false;
  if (ok && found && readable) {
    lost.inProgress = false;
    lost.endReason = kLostEndReason;
    ok = insertMatch(db_, lost, fresh, error);
  }
  if (ok && found) ok = dropCheckpoint(db_, id, error);
  const bool refused = !ok && sqliteRefusesContent(sqlite3_extended_errcode(db_));
  if (ok && execute(db_, "COMMIT", error)) {
    if (found && !readable) {
      error = "its checkpoint is damaged";
      return WriteOutcome::refused;
    }
    if (fresh) kept = std::move(lost);
    return WriteOutcome::written;
  }
  std::string ignored;
  execute(db_, "ROLLBACK", ignored);
  if (!refused) return WriteOutcome::unavailable;
  // Never to go in as it is: dropped, so that it is not tried again.
  dropCheckpoint(db_, id, ignored);
  return WriteOutcome::refused;
}

bool SqliteStatsStore::readBoard(const std::string& weekStart, StatsBoard& board, std::string& error) {
  if (db_ == nullptr) {
    error = "not connected";
    return false;
  }
  startRead();
  StatsBoard read;
  const auto rank = [](std::vector<PlayerTotals>& into) {
    return [&into](Statement& row) {
      into.push_back({row.text(0), row.number(1), row.number(2), row.number(3), row.number(4), row.number(5)});
    };
  };
  Statement allTime(db_, kAllTimeRanks, {kStatsBoardRows});
  if (!allTime.rows(rank(read.allTime), error)) return false;
  Statement week(db_, kWeekRanks, {weekStart, kStatsBoardRows});
  if (!week.rows(rank(read.lastWeek), error)) return false;
  if (!readMatches(kStatsBoardRows, read.lastMatches, error)) return false;
  board = std::move(read);
  return true;
}

bool SqliteStatsStore::readLastMatches(int64_t count, std::vector<MatchRecord>& matches, std::string& error) {
  if (db_ == nullptr) {
    error = "not connected";
    return false;
  }
  startRead();
  std::vector<MatchRecord> read;
  if (!readMatches(count, read, error)) return false;
  matches = std::move(read);
  return true;
}

bool SqliteStatsStore::readMatches(int64_t count, std::vector<MatchRecord>& matches, std::string& error) {
  Statement last(db_,
                 "SELECT m.id, m.server, m.map, m.map_sha3, m.mode, m.started_at, m.ended_at, m.end_reason, "
                 "m.team_kills, u.players, u.kills, u.deaths, u.captures, u.seconds_played, u.rounds, m.winner "
                 "FROM matches m "
                 "LEFT JOIN match_unlisted u ON u.match_id = m.id ORDER BY m.ended_at DESC, m.rowid DESC LIMIT ?1",
                 {count});
  const bool ok = last.rows(
      [&](Statement& row) {
        MatchRecord m;
        m.id = row.text(0);
        m.server = row.text(1);
        m.map = row.text(2);
        m.mapSha3 = row.text(3);
        m.mode = row.text(4);
        m.startedAt = row.text(5);
        m.endedAt = row.text(6);
        m.endReason = row.text(7);
        m.teamKills = row.number(8);
        m.unlisted = {row.number(9), row.number(10), row.number(11), row.number(12), row.number(13), row.number(14)};
        m.winner = row.text(15);
        matches.push_back(std::move(m));
      },
      error);
  if (!ok) return false;
  for (MatchRecord& m : matches) {
    // The best by kills; a match of an older server may hold any number.
    Statement players(db_,
                      "SELECT name, team, kills, deaths, captures, seconds_played, at_end, rounds_won "
                      "FROM match_players WHERE match_id = ?1 ORDER BY kills DESC, name LIMIT ?2",
                      {m.id, kStatsBoardPlayers});
    const auto player = [&m](Statement& row) {
      m.players.push_back({row.text(0), row.number(1), row.number(2), row.number(3), row.number(4), row.number(5),
                           row.number(6) != 0, {}, row.number(7)});
    };
    if (!players.rows(player, error)) return false;
    if (static_cast<int64_t>(m.players.size()) < kStatsBoardPlayers) continue;
    Statement rest(db_, "SELECT COUNT(*) FROM match_players WHERE match_id = ?1", {m.id});
    if (rest.step() != SQLITE_ROW) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    m.unlisted.players += rest.number(0) - static_cast<int64_t>(m.players.size());
  }
  return true;
}

bool SqliteStatsStore::readPlayer(const std::string& name, PlayerTotals& totals, std::string& error) {
  if (db_ == nullptr) {
    error = "not connected";
    return false;
  }
  startRead();
  Statement read(db_,
                 "SELECT COALESCE(SUM(kills), 0), COALESCE(SUM(deaths), 0), COUNT(*), COALESCE(SUM(captures), 0), "
                 "COALESCE(SUM(rounds_won), 0) FROM match_players WHERE name = ?1",
                 {name});
  if (read.step() != SQLITE_ROW) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  totals = {name, read.number(0), read.number(1), read.number(2), read.number(3), read.number(4)};
  return true;
}

// The place is one more than the names with more kills over all time: the
// totals of every name are summed once (the totals index makes that a walk
// of the index, not of the table), as the board's ranks do.
bool SqliteStatsStore::readRank(const std::string& name, const std::string& weekStart, PlayerRank& rank,
                                std::string& error) {
  if (db_ == nullptr) {
    error = "not connected";
    return false;
  }
  startRead();
  PlayerRank read;
  if (!readPlayer(name, read.allTime, error)) return false;
  {
    Statement week(db_,
                   "SELECT COALESCE(SUM(p.kills), 0), COALESCE(SUM(p.deaths), 0), COUNT(*), "
                   "COALESCE(SUM(p.captures), 0) FROM matches m CROSS JOIN match_players p ON p.match_id = m.id "
                   "WHERE m.ended_at >= ?1 AND p.name = ?2",
                   {weekStart, name});
    if (week.step() != SQLITE_ROW) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    read.lastWeek = {name, week.number(0), week.number(1), week.number(2), week.number(3)};
  }
  {
    Statement rounds(db_,
                     "SELECT COUNT(*), COALESCE(SUM(m.ended_at >= ?2), 0) FROM match_rounds r "
                     "JOIN matches m ON m.id = r.match_id WHERE r.winner_name = ?1",
                     {name, weekStart});
    if (rounds.step() != SQLITE_ROW) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    read.roundsWon = rounds.number(0);
    read.roundsWonLastWeek = rounds.number(1);
  }
  {
    Statement place(db_,
                    "SELECT COALESCE(SUM(total > ?1), 0) + 1, COUNT(*) FROM "
                    "(SELECT SUM(kills) AS total FROM match_players GROUP BY name)",
                    {read.allTime.kills});
    if (place.step() != SQLITE_ROW) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    read.place = place.number(0);
    read.players = place.number(1);
  }
  rank = std::move(read);
  return true;
}

bool SqliteStatsStore::readTop(int64_t count, std::vector<PlayerTotals>& top, std::string& error) {
  if (db_ == nullptr) {
    error = "not connected";
    return false;
  }
  startRead();
  std::vector<PlayerTotals> read;
  Statement best(db_, kAllTimeRanks, {count});
  const bool ok = best.rows(
      [&read](Statement& row) {
        read.push_back({row.text(0), row.number(1), row.number(2), row.number(3), row.number(4)});
      },
      error);
  if (!ok) return false;
  top = std::move(read);
  return true;
}

}  // namespace zindle
