#include "status/status_snapshot.h"

namespace zindle {

namespace {

std::shared_ptr<const MapStatus> copyMap(const Server& server) {
  auto map = std::make_shared<MapStatus>();
  map->generation = server.counters.mapChanges;
  map->columns = server.state.mapWidth + 1;
  map->rows = server.state.mapHeight + 1;
  map->grid = server.mapGrid;
  return map;
}

}  // namespace

std::shared_ptr<const StatusSnapshot> takeStatusSnapshot(Server& server,
                                                         const std::shared_ptr<const StatusSnapshot>& previous) {
  auto snapshot = std::make_shared<StatusSnapshot>();
  StatusSnapshot& s = *snapshot;
  const ServerState& state = server.state;
  s.uptimeMs = server.elapsedMs() - state.startTime;
  s.serverName = server.settings.serverName;
  s.serverVersion = state.serverVersion;
  s.mapName = state.currentMap;
  s.mapTitle = state.mapTitle;
  s.gameMode = server.settings.gameMode;
  s.roundState = state.roundState;
  s.maxPlayers = server.settings.maxPlayers;
  s.flagX = state.flagX;
  s.flagY = state.flagY;
  s.flagCarrier = state.flagCarrier;
  s.teamCount = state.teamCount;
  s.teamNames = server.teams.names;
  s.teamKills = server.teams.kills;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.slot(slot);
    if (player.connection != kNoConnection) ++s.playersConnected;
    if (player.joined != 1) continue;
    s.players.push_back({slot, player.name, player.kills, player.deaths, player.team, player.lifeState == 0,
                         static_cast<double>(player.x), static_cast<double>(player.y)});
  }
  s.counters = server.counters;
  s.droppedMessages = server.transport.droppedMessages();
  s.suppressedLogLines = server.defences.strangerLines.suppressedTotal();
  s.waitingSources = server.transport.waitingSources();
  s.udpPeers = static_cast<int64_t>(server.transport.udpPeerCount());
  const bool sameMap = previous && previous->map && previous->map->generation == server.counters.mapChanges;
  s.map = sameMap ? previous->map : copyMap(server);
  return snapshot;
}

void StatusBoard::publish(std::shared_ptr<const StatusSnapshot> snapshot) {
  std::lock_guard<std::mutex> lock(mutex_);
  latest_ = std::move(snapshot);
}

std::shared_ptr<const StatusSnapshot> StatusBoard::latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_;
}

}  // namespace zindle
