// The ban list: addresses from which data is drained and ignored.
#pragma once

#include <string>

#include "state/server.h"

namespace zindle {

// The one file bans are read from at start-up and appended to: the ban list
// path given on the command line, or "bans.dat" when none was given (also
// when other paths were). Reading one file and writing another would lose
// every ban at the next restart.
std::string banFilePath(const std::string& banListPath);
std::string banFilePath(const Server& server);

// Reads the ban file. A missing file is an empty list; one that exists but
// cannot be read is logged ("Could not read the ban list: REASON").
void readBanList(Server& server);
bool isBanned(const Server& server, TextView address);
// The same for an address as the transport gives it (ASCII), without making
// a text of it: asked for every datagram.
bool isBanned(const Server& server, std::string_view address);
// Adds the address to the list in memory (in effect at once, without limit)
// and as a new last line of the ban file. Empty when saved; otherwise why
// not, in the operator's words: the ban then holds until the server stops.
std::string appendBan(Server& server, const Text& address);

// What removeBan found and did.
struct BanRemoval {
  bool wasBanned = false;  // the list in memory or the ban file held the address
  std::string failure;     // empty when the file is saved or had nothing to change; otherwise why not
};

// Lifts every ban of the address: out of the list in memory (in effect at
// once) and out of the ban file, whose other lines stay as they are. The file
// is replaced whole (replaceFile), so a crash leaves the old or the new list.
// When it cannot be, the ban is lifted until the server stops.
BanRemoval removeBan(Server& server, const Text& address);

}  // namespace zindle
