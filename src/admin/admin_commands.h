// The operator's command interpreter, fed by the console and by remote
// "scon" chat lines.
#pragma once

#include "state/server.h"

namespace zindle {

// Runs state.commandLine; remote is 1 for a "scon" line from senderSlot. A
// line that is no command is ignored without an answer on both paths.
void runAdminCommand(Server& server, int remote);

// One answer: to the console and log (remote 0), or to the sender as
// "*smsg*" and to the log file only (remote 1).
void adminReply(Server& server, int remote, TextView text);

// What a line from the control socket did: its answers, and whether the
// operator was answered a failure (a line that is no command, a slot that
// holds no player, a map that cannot be played, a change that could not be
// saved).
struct CommandResult {
  std::vector<Text> answers;
  bool failed = false;
};

// Runs one line from the control socket as if typed on the console (its
// answers go to the console and the log as usual), logged first as "Control
// command: LINE"; unlike the console, a line that is no command is answered
// "Unknown command: WORD". An empty line runs nothing and logs nothing. The
// caller holds stateLock.
CommandResult runControlCommand(Server& server, const Text& line);

}  // namespace zindle
