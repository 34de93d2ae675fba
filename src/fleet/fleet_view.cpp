/*
 * Keeps a FleetView equal to the server's records by comparing first and, on any difference,
 * rebuilding the view whole. Both walks go over slots 1 to maxPlayers in the same order with the
 * same test for joined, so a view just filled compares equal on the next call.
 */
#include "fleet/fleet_view.h"

namespace zindle {

namespace {

bool samePlayers(const Server& server, const std::vector<FleetPlayer>& players) {
  size_t next = 0;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.players[static_cast<size_t>(slot)];
    if (player.joined != 1) continue;
    // A joined slot beyond the last entry: somebody came.
    if (next == players.size()) return false;
    const FleetPlayer& seen = players[next++];
    if (seen.slot != slot || seen.connectTime != player.connectTime || seen.name != player.name) return false;
  }
  // Entries left over here belong to players who have gone.
  return next == players.size();
}

}  // namespace

bool refreshFleetView(const Server& server, FleetView& view) {
  const bool same = view.mapName == server.state.currentMap && view.gameMode == server.settings.gameMode &&
                    view.maxPlayers == server.settings.maxPlayers && samePlayers(server, view.players);
  if (same) return false;
  view.mapName = server.state.currentMap;
  view.gameMode = server.settings.gameMode;
  view.maxPlayers = server.settings.maxPlayers;
  view.players.clear();
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.players[static_cast<size_t>(slot)];
    if (player.joined == 1) view.players.push_back({slot, player.connectTime, player.name});
  }
  return true;
}

}  // namespace zindle
