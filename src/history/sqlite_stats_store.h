// The matches in an SQLite file: works with no set-up at all.
#pragma once

#include <cstdint>

#include "history/stats_store.h"

struct sqlite3;

namespace zindle {

class SqliteStatsStore final : public StatsStore {
 public:
  explicit SqliteStatsStore(std::string path) : path_(std::move(path)) {}
  ~SqliteStatsStore() override;
  std::string target() const override { return "SQLite database " + path_; }
  bool connect(std::string& error) override;
  void disconnect() override;
  WriteOutcome writeMatch(const MatchRecord& match, std::string& error) override;
  WriteOutcome writeCheckpoint(const MatchRecord& checkpoint, std::string& error) override;
  bool readStaleCheckpoints(int64_t olderThanMs, std::vector<std::string>& ids, std::string& error) override;
  WriteOutcome keepLost(const std::string& id, int64_t olderThanMs, std::optional<MatchRecord>& kept,
                        std::string& error) override;
  bool readBoard(const std::string& weekStart, StatsBoard& board, std::string& error) override;
  bool readLastMatches(int64_t count, std::vector<MatchRecord>& matches, std::string& error) override;
  bool readPlayer(const std::string& name, PlayerTotals& totals, std::string& error) override;
  bool readRank(const std::string& name, const std::string& weekStart, PlayerRank& rank,
                std::string& error) override;
  bool readTop(int64_t count, std::vector<PlayerTotals>& top, std::string& error) override;
  void limitReads(int64_t milliseconds) override;

 private:
  bool readMatches(int64_t count, std::vector<MatchRecord>& matches, std::string& error);
  void startRead();

  std::string path_;
  sqlite3* db_ = nullptr;
  int64_t readLimitMs_ = 0;
  int64_t readDeadlineMs_ = INT64_MAX;  // read by SQLite's progress handler
};

// Whether SQLite's (extended) result code says that the record itself is
// what it refuses (a constraint, a value too big or of the wrong type),
// rather than that the database cannot be written now.
bool sqliteRefusesContent(int extendedCode);

}  // namespace zindle
