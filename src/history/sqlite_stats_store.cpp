#include "history/sqlite_stats_store.h"

#include <sqlite3.h>

#include <initializer_list>
#include <variant>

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
  started_at TEXT NOT NULL, ended_at TEXT NOT NULL, end_reason TEXT NOT NULL, team_kills INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS matches_ended_at ON matches (ended_at);
CREATE TABLE IF NOT EXISTS match_players (
  match_id TEXT NOT NULL REFERENCES matches (id), name TEXT NOT NULL, team INTEGER NOT NULL,
  kills INTEGER NOT NULL, deaths INTEGER NOT NULL, captures INTEGER NOT NULL, seconds_played INTEGER NOT NULL,
  at_end INTEGER NOT NULL, PRIMARY KEY (match_id, name));
CREATE INDEX IF NOT EXISTS match_players_name ON match_players (name);
CREATE TABLE IF NOT EXISTS match_rounds (
  match_id TEXT NOT NULL REFERENCES matches (id), number INTEGER NOT NULL, ended_at TEXT NOT NULL,
  winner_name TEXT NOT NULL, winner_team INTEGER NOT NULL, PRIMARY KEY (match_id, number));
)";

constexpr const char* kRanks =
    "SELECT p.name, SUM(p.kills), SUM(p.deaths), COUNT(*), SUM(p.captures) FROM match_players p "
    "JOIN matches m ON m.id = p.match_id WHERE m.ended_at >= ?1 "
    "GROUP BY p.name ORDER BY SUM(p.kills) DESC, p.name LIMIT ?2";

}  // namespace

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
  // waits its turn instead of failing at once.
  sqlite3_busy_timeout(db_, 5000);
  if (!execute(db_, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-256;", error) ||
      !execute(db_, "BEGIN IMMEDIATE", error)) {
    disconnect();
    return false;
  }
  bool ok = execute(db_, kSchema, error);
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

bool SqliteStatsStore::writeMatch(const MatchRecord& match, std::string& error) {
  if (db_ == nullptr) {
    error = "not connected";
    return false;
  }
  if (!execute(db_, "BEGIN IMMEDIATE", error)) return false;
  bool ok = true;
  {
    Statement insert(db_,
                     "INSERT INTO matches (id, server, map, map_sha3, mode, started_at, ended_at, end_reason, "
                     "team_kills) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (id) DO NOTHING",
                     {match.id, match.server, match.map, match.mapSha3, match.mode, match.startedAt, match.endedAt,
                      match.endReason, match.teamKills});
    ok = insert.run(error);
  }
  // Nothing new: the match was written before its answer was lost.
  const bool fresh = ok && sqlite3_changes(db_) == 1;
  for (size_t i = 0; fresh && ok && i < match.players.size(); ++i) {
    const MatchPlayer& p = match.players[i];
    Statement insert(db_,
                     "INSERT INTO match_players (match_id, name, team, kills, deaths, captures, seconds_played, "
                     "at_end) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     {match.id, p.name, p.team, p.kills, p.deaths, p.captures, p.secondsPlayed,
                      int64_t{p.atEnd ? 1 : 0}});
    ok = insert.run(error);
  }
  for (size_t i = 0; fresh && ok && i < match.rounds.size(); ++i) {
    const MatchRound& r = match.rounds[i];
    Statement insert(db_,
                     "INSERT INTO match_rounds (match_id, number, ended_at, winner_name, winner_team) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     {match.id, static_cast<int64_t>(i + 1), r.endedAt, r.winnerName, r.winnerTeam});
    ok = insert.run(error);
  }
  if (ok && execute(db_, "COMMIT", error)) return true;
  std::string ignored;
  execute(db_, "ROLLBACK", ignored);
  return false;
}

bool SqliteStatsStore::readBoard(const std::string& weekStart, StatsBoard& board, std::string& error) {
  if (db_ == nullptr) {
    error = "not connected";
    return false;
  }
  StatsBoard read;
  for (auto [since, into] : {std::pair{std::string(), &read.allTime}, std::pair{weekStart, &read.lastWeek}}) {
    Statement ranks(db_, kRanks, {since, kStatsBoardRows});
    int result = SQLITE_ROW;
    while ((result = ranks.step()) == SQLITE_ROW) {
      into->push_back({ranks.text(0), ranks.number(1), ranks.number(2), ranks.number(3), ranks.number(4)});
    }
    if (result != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      return false;
    }
  }
  {
    Statement matches(db_,
                      "SELECT id, server, map, map_sha3, mode, started_at, ended_at, end_reason, team_kills "
                      "FROM matches ORDER BY ended_at DESC, rowid DESC LIMIT ?1",
                      {kStatsBoardRows});
    int result = SQLITE_ROW;
    while ((result = matches.step()) == SQLITE_ROW) {
      MatchRecord m;
      m.id = matches.text(0);
      m.server = matches.text(1);
      m.map = matches.text(2);
      m.mapSha3 = matches.text(3);
      m.mode = matches.text(4);
      m.startedAt = matches.text(5);
      m.endedAt = matches.text(6);
      m.endReason = matches.text(7);
      m.teamKills = matches.number(8);
      read.lastMatches.push_back(std::move(m));
    }
    if (result != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      return false;
    }
  }
  for (MatchRecord& m : read.lastMatches) {
    Statement players(db_,
                      "SELECT name, team, kills, deaths, captures, seconds_played, at_end FROM match_players "
                      "WHERE match_id = ?1 ORDER BY kills DESC, name",
                      {m.id});
    int result = SQLITE_ROW;
    while ((result = players.step()) == SQLITE_ROW) {
      m.players.push_back({players.text(0), players.number(1), players.number(2), players.number(3),
                           players.number(4), players.number(5), players.number(6) != 0});
    }
    if (result != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      return false;
    }
  }
  board = std::move(read);
  return true;
}

bool SqliteStatsStore::readPlayer(const std::string& name, PlayerTotals& totals, std::string& error) {
  if (db_ == nullptr) {
    error = "not connected";
    return false;
  }
  Statement read(db_,
                 "SELECT COALESCE(SUM(kills), 0), COALESCE(SUM(deaths), 0), COUNT(*), COALESCE(SUM(captures), 0) "
                 "FROM match_players WHERE name = ?1",
                 {name});
  if (read.step() != SQLITE_ROW) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  totals = {name, read.number(0), read.number(1), read.number(2), read.number(3)};
  return true;
}

}  // namespace zindle
