// Shots, deaths and pick-ups.
#include "protocol/handlers.h"

namespace zindle {

void handleShot(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleKillReport(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleObjectPickup(Server& /*server*/, const MessageFields& /*fields*/) {}

}  // namespace zindle
