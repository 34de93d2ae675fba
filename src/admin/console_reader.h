// The console thread: one operator command per line, each run under the
// state lock so that it falls between two passes of the main loop.
#pragma once

#include "state/server.h"

namespace zindle {

// Reads lines until the input ends; then the thread stops reading and the
// server goes on.
void consoleReader(Server& server, ConsoleInput& input);

}  // namespace zindle
