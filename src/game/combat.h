// The shot trace, the death sequence and the kill credit, apart from their
// handlers so that each can be driven on its own.
#pragma once

#include "state/server.h"

namespace zindle {

// Follows the shooter's aim from its stored position in steps of one cell
// and returns the first player met (lowest slot first at one point, the
// shooter never), or 0 when a blocked cell or the end of the trace comes
// first. A point outside the map is blocked.
int64_t traceShot(Server& server, int64_t shooter, int64_t steps);

// Kill notice, counters, weapon drop, death text and kill credit, in that
// order, for a fatal hit.
void deathSequence(Server& server, int64_t victim, int64_t shooter);

// The kill credit of the current game mode: below 2 like Death match, 2
// nobody, 3 and above the team rule.
void creditKill(Server& server, int64_t shooter, int64_t victim);

}  // namespace zindle
