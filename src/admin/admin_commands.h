// The operator's command interpreter, fed by the console and by remote
// "scon" chat lines.
#pragma once

#include "state/server.h"

namespace zindle {

// Runs state.commandLine; remote is 1 for a "scon" line from senderSlot.
void runAdminCommand(Server& server, int remote);

// One answer: to the console and log (remote 0), or to the sender as
// "*smsg*" and to the log file only (remote 1).
void adminReply(Server& server, int remote, TextView text);

// Runs one line exactly as if typed on the console (its answers go to the
// console and the log as usual) and also returns those answers, for an
// operator who is not at the console. The caller holds stateLock.
std::vector<Text> runConsoleLineFor(Server& server, const Text& line);

}  // namespace zindle
