// The fleet's bans in PostgreSQL, the database the fleet keeps its matches
// in (--stats=postgresql://...). libpq, blocking, on the ban thread's own
// connection; every call has a time limit, so an unanswering server shows as
// an outage.
#pragma once

#include "bansync/ban_store.h"

struct pg_conn;

namespace zindle {

class PostgresBanStore final : public BanStore {
 public:
  explicit PostgresBanStore(std::string connection);
  ~PostgresBanStore() override;
  PostgresBanStore(const PostgresBanStore&) = delete;
  PostgresBanStore& operator=(const PostgresBanStore&) = delete;
  std::string target() const override { return target_; }
  bool connect(std::string& error) override;
  void disconnect() override;
  BanWriteOutcome write(const BanChange& change, const std::string& serverId, std::string& error) override;
  bool readActive(int64_t limit, std::vector<FleetBanRow>& rows, std::string& error) override;

 private:
  std::string connection_;  // may hold the password: never logged
  std::string target_;
  pg_conn* db_ = nullptr;
};

}  // namespace zindle
