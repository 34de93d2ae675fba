/*
 * Fills a history database with many matches for tests that need a large one. The store creates
 * the schema first, then a second, plain connection inserts the rows with generated SQL in one
 * transaction.
 */
#include "history_maker.h"

#include <sqlite3.h>

#include "history/sqlite_stats_store.h"

namespace zindle::testing {

bool makeLargeHistory(const std::string& path, int64_t matches, int64_t playersPerMatch, int64_t distinctNames,
                      std::string& error) {
  {
    // The server's own tables and indexes.
    SqliteStatsStore store(path);
    if (!store.connect(error)) return false;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    // A failed open can still leave a handle that has to be closed; closing null does nothing.
    sqlite3_close(db);
    return false;
  }
  // Matches lie 600 seconds apart and last 590; the newest ended 10 seconds ago. Names run on from
  // match to match: with 8 players and 100 names, rowid 1 gets Player9 to Player16.
  const std::string sql =
      "PRAGMA synchronous = OFF; BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(matches) + ") "
      "INSERT INTO matches (id, server, map, map_sha3, mode, started_at, ended_at, end_reason, team_kills) "
      "SELECT printf('00000000-0000-4000-8000-%012d', i), 'big:6789', 'dust', "
      "'0000000000000000000000000000000000000000000000000000000000000000', 'deathmatch', "
      "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', printf('-%d seconds', (" + std::to_string(matches) +
      " - i) * 600 + 600)), strftime('%Y-%m-%dT%H:%M:%SZ', 'now', printf('-%d seconds', (" +
      std::to_string(matches) + " - i) * 600 + 10)), 'kills', 0 FROM n;"
      "WITH RECURSIVE j(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM j WHERE k < " + std::to_string(playersPerMatch) +
      ") INSERT INTO match_players (match_id, name, team, kills, deaths, captures, seconds_played, at_end) "
      "SELECT m.id, 'Player' || ((m.rowid * " + std::to_string(playersPerMatch) +
      " + k) % " + std::to_string(distinctNames) + "), k % 3, (m.rowid + k) % 20, (m.rowid * k) % 17, k % 2, 590, 1 "
      "FROM matches m, j;"
      "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
  char* message = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  // Copied before the message is freed below.
  if (!ok) error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  sqlite3_close(db);
  return ok;
}

}  // namespace zindle::testing
