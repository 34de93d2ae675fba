// The game-mode rules of teams and statistics.
#pragma once

#include "state/server.h"

namespace zindle {

// Whether "*T*" changes a team in this game mode (every mode but Death match
// and the numbers below it).
bool acceptsTeamChange(int64_t gameMode);

// The "*who*" answer without its tag: per player in Death match and Last Man
// Standing, per team (1 and 2 only) in the team modes, empty otherwise.
Text statsText(const Server& server);

}  // namespace zindle
