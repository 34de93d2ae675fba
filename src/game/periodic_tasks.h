// What the main loop does each pass without any message: hit immunity,
// time-outs, camping, object respawn and the round control of the two
// round-based modes.
#pragma once

#include <cstdint>

#include "state/server.h"

namespace zindle {

void slotTasks(Server& server);
void respawnObjects(Server& server);
void flagRoundControl(Server& server);
void standingRoundControl(Server& server);

// No task is waiting for a time.
constexpr int64_t kNoTaskDue = INT64_MAX;
// The deaths at which a player is out of a Last Man Standing round.
constexpr int32_t kDeathsOutOfRound = 2;
// The first moment at which the per-pass tasks would change anything on a
// server with nobody on it: a taken object placed again, the pause after a
// decided round over. kNoTaskDue when nothing waits for a time.
int64_t nextUnattendedTaskMs(Server& server);

// A position in cells as the camping announcement writes it: one digit after
// the point, rounded to nearest; "-0.0" for a negative value that rounds to
// zero, "0.0" for an exact zero.
Text formatCellPosition(float cells);

}  // namespace zindle
