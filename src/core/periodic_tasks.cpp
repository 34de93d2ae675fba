#include "core/periodic_tasks.h"

#include "core/numbers.h"
#include "core/player_table.h"
#include "core/send.h"

namespace zindle {

namespace {

constexpr int64_t kSilenceLimitMs = 180000;

// A connection that takes a slot and never joins would hold it for ever, so
// anyone could fill the server with idle sockets. Nothing is broadcast: the
// other players never saw it.
bool dropUnjoinedSlot(Server& server, int64_t slot) {
  PlayerSlot& player = server.slot(slot);
  if (player.connection == kNoConnection || player.joined == 1) return false;
  if (server.elapsedMs() - player.connectTime <= kSilenceLimitMs) return false;
  server.logLine(U"Server: " + player.name + U" timed out!");
  server.transport.closeConnection(player.tcpConnection);
  resetSlot(server, slot);
  return true;
}

}  // namespace

void slotTasks(Server& server) {
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    if (dropUnjoinedSlot(server, slot)) continue;
  }
}

void respawnObjects(Server& /*server*/) {}
void flagRoundControl(Server& /*server*/) {}
void standingRoundControl(Server& /*server*/) {}

}  // namespace zindle
