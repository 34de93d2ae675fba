// What the status page, the status query and the metrics show: a copy of the
// figures of one pass, taken by the main loop under stateLock and published
// for the HTTP thread, which reads only this copy and never the live records.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "state/server.h"

namespace zindle {

struct PlayerStatus {
  int64_t slot = 0;
  Text name;
  int64_t kills = 0;
  int64_t deaths = 0;
  int64_t team = 0;
  bool alive = false;
  // Thousandths of a cell, as the game keeps them.
  double x = 0.0;
  double y = 0.0;
  int64_t connectedMs = 0;  // since its connection was accepted
  int64_t fairPlayLevel = 0;  // the referee's violation level now
  int64_t captures = 0;
  int64_t roundsWon = 0;
  // Last Man Standing: out of the round in play or just decided (its
  // deaths reached the round's limit), until the next round starts.
  bool out = false;
};

// The free cells of the current map, shared by every snapshot until the map
// changes: copied once per map load, not once per pass.
struct MapStatus {
  int64_t generation = 0;  // the count of map loads when it was copied
  int64_t columns = 0;     // width + 1
  int64_t rows = 0;        // height + 1
  MapGrid grid;
};

// The last entries of the game's journal since the match in play started,
// oldest first.
constexpr int64_t kStatusFeedEntries = 24;
using StatusFeed = std::vector<JournalEntry>;

// Durations are as of takenAtMs; whoever shows one later adds the time since
// (an empty server's loop sleeps for seconds between snapshots).
struct StatusSnapshot {
  int64_t takenAtMs = 0;  // elapsedMs when it was taken
  int64_t uptimeMs = 0;
  Text serverName;
  Text serverVersion;  // the protocol's, which the version check compares
  Text buildVersion;   // the build's own (base/build_version.h)
  Text mapName;
  Text mapTitle;
  int64_t gameMode = 0;
  int64_t roundState = 0;
  int64_t maxPlayers = 0;
  // The coming rotation: whether the list rotates at all, to which map, in
  // how long by minutes (-1: not by time), after how many more kills of the
  // leading player (-1: not by kills), and how long the guard after a map
  // start still holds it back.
  bool rotates = false;
  Text nextMap;
  int64_t rotationInMs = -1;
  int64_t rotationKillsLeft = -1;
  int64_t rotationGuardMs = 0;
  // The players' vote in progress (active false: none), as last counted;
  // voteMsLeft as of takenAtMs.
  VoteState vote;
  int64_t voteMsLeft = 0;
  int64_t flagX = 0;  // thousandths of a cell
  int64_t flagY = 0;
  int64_t flagCarrier = 0;
  int64_t teamCount = 0;
  std::array<Text, kTeamRows> teamNames{};
  std::array<int64_t, kTeamRows> teamKills{};  // this match's
  std::array<int64_t, kTeamRows> teamCaptures{};
  // Capture the flag: the bases of the round (whole cells), by team.
  std::array<TeamTables::Base, kTeamBaseRows> bases{};
  int64_t playersConnected = 0;  // slots taken, joined or not
  std::vector<PlayerStatus> players;  // joined players, by slot
  Counters counters;
  int64_t droppedMessages = 0;
  int64_t suppressedLogLines = 0;
  int64_t waitingSources = 0;
  int64_t udpPeers = 0;
  std::shared_ptr<const MapStatus> map;
  // Shared, like the map, until the journal has a new entry.
  std::shared_ptr<const StatusFeed> feed;
  int64_t feedThrough = 0;  // the journal's last number when the feed was copied
};

// The copy of one pass. The map is taken from previous while no map has been
// loaded since, the feed while the journal has no new entry; previous may be
// null. Call with stateLock held.
std::shared_ptr<const StatusSnapshot> takeStatusSnapshot(Server& server,
                                                         const std::shared_ptr<const StatusSnapshot>& previous);

// The slot of the latest snapshot: the main loop puts, the HTTP thread takes.
// Its own mutex is held only to swap or copy the pointer.
class StatusBoard {
 public:
  void publish(std::shared_ptr<const StatusSnapshot> snapshot);
  std::shared_ptr<const StatusSnapshot> latest() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const StatusSnapshot> latest_;
};

}  // namespace zindle
