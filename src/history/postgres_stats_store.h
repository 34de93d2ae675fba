// The matches in PostgreSQL, where a fleet's servers share one database and
// so one leaderboard. libpq, blocking, on the writer's thread; every call
// has a time limit so an unanswering server shows as an outage.
#pragma once

#include "history/stats_store.h"

struct pg_conn;

namespace zindle {

class PostgresStatsStore final : public StatsStore {
 public:
  explicit PostgresStatsStore(std::string connection);
  ~PostgresStatsStore() override;
  std::string target() const override { return target_; }
  bool connect(std::string& error) override;
  void disconnect() override;
  bool writeMatch(const MatchRecord& match, std::string& error) override;
  bool readBoard(const std::string& weekStart, StatsBoard& board, std::string& error) override;
  bool readPlayer(const std::string& name, PlayerTotals& totals, std::string& error) override;

 private:
  std::string connection_;  // may hold the password: never logged
  std::string target_;
  pg_conn* db_ = nullptr;
};

}  // namespace zindle
