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

// What the process's signals ask of the running server.
struct ProcessSignals {
  std::function<bool()> stopRequested;       // SIGINT, SIGTERM
  std::function<bool()> takeLogReopenRequest;  // SIGHUP; true once per signal
  // The number of the signal that asked for the stop, for the log; 0 or
  // unset: not known.
  std::function<int()> stopSignal;
};

// Returns the exit code: 1 when start-up failed, so that a service manager
// sees the failure and may retry; 0 for every end of a running server.
int runServer(const CommandLine& commandLine, const Platform& platform, ConsoleInput& console,
              const ProcessSignals& signals);

}  // namespace zindle
