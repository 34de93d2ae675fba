// The ban list: addresses from which data is drained and ignored.
//
// The ban file holds one ban a line. A line that is an address alone bans it
// for good, as it always has; a ban with an end is the line
// "10.1.2.3 until 2027-01-04T05:00:00Z" (the end in UTC). A server that
// knows nothing of ends reads such a line as an entry that matches no
// address: it bans nothing there, and the file stays readable to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/server.h"
#include "storage/ban_line.h"

namespace zindle {

// The longest ban with an end: ten years. Without a duration a ban has none.
constexpr int64_t kLongestBanMs = 3650LL * 24 * 3600 * 1000;

// The one file bans are read from at start-up and appended to: the ban list
// path given on the command line, or "bans.dat" when none was given (also
// when other paths were). Reading one file and writing another would lose
// every ban at the next restart.
std::string banFilePath(const std::string& banListPath);
std::string banFilePath(const Server& server);

// Reads the ban file, at start-up and again on SIGHUP: its plain lines into
// banList as they are, its bans with an end that has not come into
// bans.timed, and the bans the file would not take back on top. A missing
// file is an empty list; one that exists but cannot be read is logged ("Could
// not read the ban list: REASON") and, on a re-read, leaves the list as it
// was.
void readBanList(Server& server);
// The same on SIGHUP, without the start-up's line: true when the bans it
// holds changed (a nightly log rotation's signal then says nothing).
bool readBanListAgain(Server& server);
// Banned now: by a plain entry of the list, by a ban with an end that has not
// come, or by the fleet.
bool isBanned(const Server& server, TextView address);
// The same for an address as the transport gives it (ASCII), without making
// a text of it: asked for every datagram.
bool isBanned(const Server& server, std::string_view address);
// Adds the address to the list in memory (in effect at once, without limit)
// and as a new last line of the ban file; shared with the fleet when the
// server shares its bans. Empty when saved; otherwise why not, in the
// operator's words: the ban then holds until the server stops.
std::string appendBan(Server& server, const Text& address, const BanNote& note = {});
// A ban of an address by the operator: every earlier ban of it here is
// replaced (a ban for good by one with an end, or the other way round),
// in memory and in the file, and shared as appendBan does. durationMs 0:
// no end. Empty when saved, else why not.
std::string banAddress(Server& server, const std::string& address, int64_t durationMs, const BanNote& note);

// What removeBan found and did.
struct BanRemoval {
  bool wasBanned = false;  // the list in memory, the ban file or the fleet's bans held the address
  std::string failure;     // empty when the file is saved or had nothing to change; otherwise why not
};

// Lifts every ban of the address: out of the list in memory (in effect at
// once), out of the ban file, whose other lines stay as they are, and out of
// the fleet's bans (and, with share, out of the fleet's database). The file
// is replaced whole (replaceFile), so a crash leaves the old or the new list.
// When it cannot be, the ban is lifted until the server stops or reads the
// file again.
BanRemoval removeBan(Server& server, const Text& address, bool share = true);

// Takes the bans with an end that has come out of memory and out of the ban
// file, each with the log line "Ban of ADDRESS ended". Cheap while none is
// due: a pass may call it.
void endDueBans(Server& server);

}  // namespace zindle
