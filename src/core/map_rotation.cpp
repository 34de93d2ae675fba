#include "core/map_rotation.h"

#include "core/player_table.h"
#include "core/send.h"
#include "storage/map_files.h"

namespace zindle {

void checkRotation(Server& /*server*/) {}

void changeOver(Server& server, const Text& name) {
  broadcastTcp(server, U"*RECONNECT*");
  server.clock.sleepMs(1000);
  // Connections stay open but are bound to no slot from now on.
  resetAllSlots(server);
  loadMap(server, name);
  server.logLine(U"Standing by for server revive");
  server.clock.sleepMs(7000);
  server.logLine(U"Reviving Servers");
  server.logLine(U"Servers revived");
}

}  // namespace zindle
