// What the sidecar is told about, as the main loop last saw it: the map, the
// mode, the slots and who is joined. Copied from the records after a pass;
// everything the sidecar is sent is made from it on the fleet's own thread.
#pragma once

#include <cstdint>
#include <vector>

#include "state/server.h"

namespace zindle {

struct FleetPlayer {
  int64_t slot = 0;
  // When the slot's connection came: a player who left and one who took the
  // slot within one pass, even under the same name, are two entries.
  int64_t connectTime = 0;
  Text name;
  bool operator==(const FleetPlayer&) const = default;
};

struct FleetView {
  Text mapName;
  int64_t gameMode = 0;
  int64_t maxPlayers = 0;
  std::vector<FleetPlayer> players;  // the joined slots, lowest first
  bool operator==(const FleetView&) const = default;
};

// Brings the view up to the records; true when anything changed. Called
// after every pass, so it compares in place and copies only on a change.
bool refreshFleetView(const Server& server, FleetView& view);

}  // namespace zindle
