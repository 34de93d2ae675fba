// The bans beyond the ban file's plain addresses (ServerState::banList):
// bans with an end, the fleet's bans as its database last gave them, and
// the changes this server made, waiting for that database.
//
// Every end is kept twice: as a wall time (milliseconds since 1970), which
// the ban file and the database store and other servers read, and on the
// game clock, by which it ends here, so that a wall clock set back or
// forward neither lengthens nor shortens a ban already in effect.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"

namespace zindle {

constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

// A ban of this server's with an end, from its ban file or its commands.
struct TimedBan {
  int64_t untilUnixMs = 0;
  int64_t untilMs = kNoEnd;  // by the game clock
};

// One ban of the fleet's database. untilUnixMs is 0 for a ban without end.
struct FleetBan {
  int64_t untilUnixMs = 0;
  int64_t untilMs = kNoEnd;
  std::string by;      // the server and who there, as that server wrote it
  std::string reason;  // may be empty
};

// A ban made or lifted here, for the fleet's database.
struct BanChange {
  bool lifted = false;
  std::string address;
  int64_t untilUnixMs = 0;  // 0: no end
  int64_t atUnixMs = 0;
  std::string by;      // who on this server: "console", "control socket", ...
  std::string reason;
};

// Who made a ban, and why: for the fleet's database only (the ban file holds
// addresses and ends).
struct BanNote {
  std::string by;
  std::string reason;
};

struct BanState {
  // Keyed by address as the transport writes it. One end an address: a
  // later ban replaces an earlier one.
  std::map<std::string, TimedBan, std::less<>> timed;
  // Bans the ban file would not take: kept when the file is read again, so
  // that a re-read never lifts them behind the operator's back.
  std::vector<Text> unsaved;
  // Set when the server shares its bans through a database; until then
  // nothing is collected in changes.
  bool shared = false;
  // Taken by the database's thread after each pass.
  std::vector<BanChange> changes;
  // The fleet's bans, by address, as last read from the database.
  std::map<std::string, FleetBan, std::less<>> fleet;
};

}  // namespace zindle
