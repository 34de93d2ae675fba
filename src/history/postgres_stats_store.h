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
  // Inside a transaction: the match's rows unless it is there already
  // (fresh false then), and its checkpoint dropped; false with the failed
  // statement's error and SQLSTATE.
  bool insertMatch(const MatchRecord& match, bool& fresh, std::string& error, std::string& sqlstate);
  bool commit(std::string& error, std::string& sqlstate);
  int64_t readLimitMs_ = 0;
  std::string connection_;  // may hold the password: never logged
  std::string target_;
  pg_conn* db_ = nullptr;
};

// Whether a SQLSTATE says that the record itself is what PostgreSQL refuses:
// class 22 (a value it cannot take: a text that is no UUID or no time, bytes
// that are not UTF-8, a number out of range), 23 (a constraint: a name twice
// in a match) or 54 (a limit of the program: a row or key too large).
// Everything else (a connection lost, a server shutting down, a statement
// timed out, a disk full, no permission, a table missing) is the database's
// state, and the same record may go in later.
bool sqlstateRefusesContent(const std::string& sqlstate);

}  // namespace zindle
