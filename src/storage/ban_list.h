// The ban list: addresses from which data is drained and ignored.
#pragma once

#include "state/server.h"

namespace zindle {

void readBanList(Server& server);
bool isBanned(const Server& server, TextView address);
// Adds the address to the list in memory (in effect at once, without limit)
// and as a new last line of "bans.dat".
void appendBan(Server& server, const Text& address);

}  // namespace zindle
