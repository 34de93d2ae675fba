// Movement, spawning and the messages the server only relays.
#include "protocol/handlers.h"

namespace zindle {

void handleSpawnRequest(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleMove(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleShotState(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleSwitchWeapon(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleLocation(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleStateReport(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleAim(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleDeadNotice(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleRelayR(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleRespawn(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleRelayMgj(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleHealthPack(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleJump(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleRelayQD(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleRelayP(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleVText(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleWValue(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleBump(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleMoveScalar(Server& /*server*/, const MessageFields& /*fields*/) {}

}  // namespace zindle
