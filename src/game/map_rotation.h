// Map rotation: after enough kills by one player or enough minutes the
// players are told to reconnect, every slot is freed and the next map loads.
#pragma once

#include "state/server.h"

namespace zindle {

// Called once per pass: rotates to the next map of the list when due.
void checkRotation(Server& server);

// Moves to the next map of the list that can be loaded, wrapping at its end,
// and sets mapStartTime. Maps that cannot be loaded are logged and skipped;
// when none can, nothing is sent, the current map stays and only
// mapStartTime is set, so the next try comes one rotation period later.
void changeMap(Server& server);

// The change-over to the named map, shared by rotation and the operator's
// "map" command: "*RECONNECT*" to everyone, a pause of 1000 ms, every slot
// freed, the map loaded, a pause of 7000 ms, with its three log lines. The
// caller has checked that the map can be loaded. Touches neither
// mapListPosition nor mapStartTime.
void changeOver(Server& server, const Text& name);

}  // namespace zindle
