// Map rotation: after enough kills by one player or enough minutes the
// players are told to reconnect, every slot is freed and the next map loads.
#pragma once

#include "core/server.h"

namespace zindle {

void checkRotation(Server& server);

}  // namespace zindle
