// Where a fleet's servers share their bans: one table of a database they all
// reach, "bans", a row an address (its reason, who banned it, when, and until
// when; no end is NULL). A ban replaces the row of its address; an unban
// deletes it. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/bans.h"

namespace zindle {

// One row as read: the bans in effect now.
struct FleetBanRow {
  std::string address;
  int64_t untilUnixMs = 0;  // 0: no end
  std::string by;
  std::string reason;
  bool operator==(const FleetBanRow&) const = default;
};

// How a write went: done, the database unavailable (the same change may go
// in later), or the change refused for its content (it never will).
enum class BanWriteOutcome { written, unavailable, refused };

class BanStore {
 public:
  virtual ~BanStore() = default;
  // Where the bans are, without credentials, for the log.
  virtual std::string target() const = 0;
  // Connects (again) and creates the table when missing.
  virtual bool connect(std::string& error) = 0;
  virtual void disconnect() = 0;
  // A ban (its by prefixed with the server's name) or an unban.
  virtual BanWriteOutcome write(const BanChange& change, const std::string& serverId, std::string& error) = 0;
  // The bans in effect by the database's clock, at most limit of them.
  virtual bool readActive(int64_t limit, std::vector<FleetBanRow>& rows, std::string& error) = 0;
};

}  // namespace zindle
