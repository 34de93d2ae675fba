// The configuration file: 17 lines, one setting a line, in a fixed order.
#pragma once

#include "state/server.h"

namespace zindle {

// Reads configPath into the settings, announcing each value as it is stored.
// False when the file cannot be opened (the failure line is logged; start-up
// then waits for Enter and ends).
bool readConfiguration(Server& server);

}  // namespace zindle
