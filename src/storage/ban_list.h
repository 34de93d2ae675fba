// The ban list: addresses from which data is drained and ignored.
#pragma once

#include "state/server.h"

namespace zindle {

void readBanList(Server& server);
bool isBanned(const Server& server, TextView address);
// The file "ban" appends to: the ban list read at start-up, or "bans.dat"
// when no path was given for it.
std::string banFilePath(const Server& server);
// Adds the address to the list in memory (in effect at once, without limit)
// and as a new last line of the ban file.
void appendBan(Server& server, const Text& address);

}  // namespace zindle
