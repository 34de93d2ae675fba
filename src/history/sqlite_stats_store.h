// The matches in an SQLite file: works with no set-up at all.
#pragma once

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
  bool writeMatch(const MatchRecord& match, std::string& error) override;
  bool readBoard(const std::string& weekStart, StatsBoard& board, std::string& error) override;
  bool readPlayer(const std::string& name, PlayerTotals& totals, std::string& error) override;

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace zindle
