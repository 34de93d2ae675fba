// "zindle-server --check": what start-up would read and open, tried the same
// way, with nothing started: every file, the game port, the control socket
// and the status address.
#pragma once

#include <string>

#include "server/command_line.h"

namespace zindle {

// Honours the command line as start-up does: its paths (none: the four
// defaults; given ones replace all four, a path not given is empty; the ban
// file is then bans.dat, as for the server), --port, --control, --status and
// --seed-from, and the settings the options and variables give. The port is
// bound for TCP and UDP, the control socket made and the status address
// bound, all as the user running the check, held together as start-up
// holds them and closed again. Returns the report: one finding a line, then
// "Settings in effect:" and each setting's value and where it came from,
// one a line ("mode = 4 (from --mode)"; never the password), then the
// closing verdict; and sets wouldStart: false exactly when start-up would
// end with a failure.
std::string checkFiles(const CommandLine& commandLine, bool& wouldStart);

}  // namespace zindle
