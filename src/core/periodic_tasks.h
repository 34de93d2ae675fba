// What the main loop does each pass without any message: hit immunity,
// time-outs, camping, object respawn and the round control of the two
// round-based modes.
#pragma once

#include "core/server.h"

namespace zindle {

void slotTasks(Server& server);
void respawnObjects(Server& server);
void flagRoundControl(Server& server);
void standingRoundControl(Server& server);

}  // namespace zindle
