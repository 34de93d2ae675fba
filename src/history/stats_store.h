// A database that keeps the matches: SQLite in a file, or PostgreSQL for a
// fleet of servers sharing one. Used by one thread at a time. Every value
// goes in as a bound parameter, never into the SQL text: names are players'
// own words.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "history/match_record.h"

namespace zindle {

// The version of the tables this release creates and reads.
constexpr int64_t kStatsSchemaVersion = 1;

struct PlayerTotals {
  std::string name;
  int64_t kills = 0;
  int64_t deaths = 0;
  int64_t matches = 0;
  int64_t captures = 0;
};

// What the pages show: the ranks over all matches and over the last 7 days,
// and the last matches with their players.
struct StatsBoard {
  std::vector<PlayerTotals> allTime;
  std::vector<PlayerTotals> lastWeek;
  std::vector<MatchRecord> lastMatches;
};

constexpr int64_t kStatsBoardRows = 20;

class StatsStore {
 public:
  virtual ~StatsStore() = default;
  // Where the matches go, without credentials, for the log.
  virtual std::string target() const = 0;
  // Connects (again) and creates the tables when missing.
  virtual bool connect(std::string& error) = 0;
  virtual void disconnect() = 0;
  // One transaction; a match already there (a retry after a lost answer) is
  // left as it is and counts as written.
  virtual bool writeMatch(const MatchRecord& match, std::string& error) = 0;
  // Ranks since weekStart (ISO 8601, UTC) and over all time.
  virtual bool readBoard(const std::string& weekStart, StatsBoard& board, std::string& error) = 0;
  // A player's totals over all matches; matches 0 for a name never seen.
  virtual bool readPlayer(const std::string& name, PlayerTotals& totals, std::string& error) = 0;
};

// --stats=...: "off", "sqlite:PATH" or a PostgreSQL connection string
// ("postgresql://..." or "postgres://...").
struct StatsTarget {
  enum class Kind { off, sqlite, postgresql };
  Kind kind = Kind::sqlite;
  std::string location = "stats.db";  // the path, or the connection string
};

// false with error for a value that names no database.
bool parseStatsTarget(const std::string& value, StatsTarget& target, std::string& error);
// The same, where "@FILE" reads the value from the file's first line.
bool resolveStatsTarget(const std::string& option, StatsTarget& target, std::string& error);
std::unique_ptr<StatsStore> makeStatsStore(const StatsTarget& target);

}  // namespace zindle
