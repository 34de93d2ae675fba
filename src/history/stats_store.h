// A database that keeps the matches: SQLite in a file, or PostgreSQL for a
// fleet of servers sharing one. Used by one thread at a time. Every value
// goes in as a bound parameter, never into the SQL text: names are players'
// own words.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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
  int64_t roundsWon = 0;
};

// A player's place in the history, for the chat's "/rank": the totals
// over all time and since the week's start, the rounds won in each (Last
// Man Standing and Capture the flag), and the place by kills over all time
// among every name the history holds (names with as many kills share it).
struct PlayerRank {
  PlayerTotals allTime;  // matches 0: a name never seen
  PlayerTotals lastWeek;
  int64_t roundsWon = 0;
  int64_t roundsWonLastWeek = 0;
  int64_t place = 0;
  int64_t players = 0;  // names in the history
};

// What the pages show: the ranks over all matches and over the last 7 days,
// and the last matches with their players. Bounded whatever the history
// holds, since the live page fetches it every few seconds: kStatsBoardRows
// ranks each and matches, each match with its kStatsBoardPlayers best by
// kills; a match's unlisted.players then counts every player not shown
// (beyond those, or left out of the record itself), with their figures
// where the record summed them.
struct StatsBoard {
  std::vector<PlayerTotals> allTime;
  std::vector<PlayerTotals> lastWeek;
  std::vector<MatchRecord> lastMatches;
};

constexpr int64_t kStatsBoardRows = 20;
// Stale checkpoints taken at a time: a fleet's servers each have one match
// in play, and what is left over is taken at the next look.
constexpr int64_t kStaleCheckpointsRead = 16;
constexpr int64_t kStatsBoardPlayers = 20;

// How a write went: written (or there before), the database unavailable
// (down, slow, full, locked, refusing us: the same record may go in later),
// or the record refused for its content (it never will as it is: later
// matches must not wait behind it). Only the database's own error class
// tells the last: a constraint or a value it cannot take.
enum class WriteOutcome { written, unavailable, refused };

class StatsStore {
 public:
  virtual ~StatsStore() = default;
  // Where the matches go, without credentials, for the log.
  virtual std::string target() const = 0;
  // Connects (again) and creates the tables when missing.
  virtual bool connect(std::string& error) = 0;
  virtual void disconnect() = 0;
  // One transaction; a match already there (a retry after a lost answer, or
  // kept as lost by a server that found its checkpoint stale) is left as it
  // is and counts as written. Its checkpoint goes with it.
  virtual WriteOutcome writeMatch(const MatchRecord& match, std::string& error) = 0;
  // The match in play (a checkpoint: match.inProgress), in a table of its
  // own that no rank and no list of matches reads: it replaces the match's
  // last checkpoint, stamped by the database's clock (the same for every
  // server of a fleet). Nothing once the match is in the database.
  virtual WriteOutcome writeCheckpoint(const MatchRecord& checkpoint, std::string& error) = 0;
  // The ids of the checkpoints not written again for olderThanMs by the
  // database's clock, the oldest first, at most kStaleCheckpointsRead.
  virtual bool readStaleCheckpoints(int64_t olderThanMs, std::vector<std::string>& ids, std::string& error) = 0;
  // One transaction: the checkpoint of that id, if it is still that old,
  // goes, and its match is kept as ended at the checkpoint with end reason
  // "lost" (kept holds it; nothing when the checkpoint was written again
  // meanwhile, is gone, or its match is there already). A checkpoint
  // refused for its content, or damaged, is dropped (refused), so that it
  // is not tried again.
  virtual WriteOutcome keepLost(const std::string& id, int64_t olderThanMs, std::optional<MatchRecord>& kept,
                                std::string& error) = 0;
  // Ranks since weekStart (ISO 8601, UTC) and over all time, and the last
  // matches.
  virtual bool readBoard(const std::string& weekStart, StatsBoard& board, std::string& error) = 0;
  // The last matches alone, as the board has them (the operator's
  // "matches", which needs no ranks).
  virtual bool readLastMatches(int64_t count, std::vector<MatchRecord>& matches, std::string& error) = 0;
  // A player's totals over all matches; matches 0 for a name never seen.
  virtual bool readPlayer(const std::string& name, PlayerTotals& totals, std::string& error) = 0;
  // A player's totals, rounds won and place (weekStart: ISO 8601, UTC).
  virtual bool readRank(const std::string& name, const std::string& weekStart, PlayerRank& rank,
                        std::string& error) = 0;
  // The best count players by kills over all time, in the board's order
  // (kills, then name).
  virtual bool readTop(int64_t count, std::vector<PlayerTotals>& top, std::string& error) = 0;
  // From now on each read on this connection gives up after about this
  // long (the operator's commands, which have a time limit of their own and
  // must not leave a query behind for long). 0: the store's usual limits.
  virtual void limitReads(int64_t milliseconds) = 0;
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
