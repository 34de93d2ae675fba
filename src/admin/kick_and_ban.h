// The commands that take a player off the server and keep an address off
// it: kick, ban, and the ban list's "bans" and "unban".
#pragma once

#include "admin/command.h"

namespace zindle {

void runKick(Command& command);
void runBan(Command& command);
void runBans(Command& command);
void runUnban(Command& command);

}  // namespace zindle
