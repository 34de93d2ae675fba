// The whole life of the server process on the given platform: start-up, the
// console thread, the main loop and teardown.
#pragma once

#include <functional>

#include "server/command_line.h"
#include "state/server.h"

namespace zindle {

// Hands the lower layers the parts above them that they call: the dispatcher
// the game's tag table, the chat the operator's interpreter.
void connectLayers(Server& server);

// Returns the exit code (always 0: every end of the server is a clean one).
int runServer(const CommandLine& commandLine, const Platform& platform, ConsoleInput& console,
              const std::function<bool()>& stopRequested);

}  // namespace zindle
