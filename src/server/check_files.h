// "zindle-server --check": every file start-up reads, read the same way,
// with nothing started.
#pragma once

#include <string>
#include <vector>

namespace zindle {

// The paths as on the command line (none: the four defaults; given ones
// replace all four, a path not given is empty; the ban file is then bans.dat,
// as for the server). Returns the report, one
// finding a line and a closing verdict, and sets wouldStart.
std::string checkFiles(const std::vector<std::string>& paths, bool& wouldStart);

}  // namespace zindle
