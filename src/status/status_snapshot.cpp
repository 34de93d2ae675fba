/*
 * Copies the live server's figures into one snapshot per call and keeps the newest one where
 * another thread can pick it up. The bulky parts, the map grid and the feed, sit behind shared
 * pointers and are carried over from the previous snapshot while the map-change count and the
 * journal's last number stand still. Moments are turned into durations against a single reading of
 * the clock. Publishing replaces only the board's pointer, so a reader may keep an older snapshot
 * as long as it needs.
 */
#include "status/status_snapshot.h"

#include <algorithm>

#include "base/build_version.h"
#include "game/map_rotation.h"
#include "game/periodic_tasks.h"
#include "referee/referee.h"

namespace zindle {

namespace {

// The grid counts both edges, so a mapWidth of 63 gives 64 columns. The generation is stored as
// the key by which later snapshots decide whether to reuse this copy.
std::shared_ptr<const MapStatus> copyMap(const Server& server) {
  auto map = std::make_shared<MapStatus>();
  map->generation = server.counters.mapChanges;
  map->columns = server.state.mapWidth + 1;
  map->rows = server.state.mapHeight + 1;
  map->grid = server.mapGrid;
  return map;
}

// feedEntryJson has a case for each kind let through here; one added only here would be written
// with just its number and age.
bool shownInFeed(JournalKind kind) {
  return kind == JournalKind::kill || kind == JournalKind::chat || kind == JournalKind::capture;
}

// The last entries the feed shows, back to the start of the match in play:
// a feed that ran on across a map change read as one match. The journal's
// other kinds (joins, a match's start and end) are for the match history.
std::shared_ptr<const StatusFeed> copyFeed(const GameJournal& journal) {
  auto feed = std::make_shared<StatusFeed>();
  // Walking back from the newest entry makes the limit keep the latest ones. Entries of kinds not
  // shown are passed over without counting towards it.
  for (int64_t number = journal.lastNumber(); number >= 1; --number) {
    const JournalEntry* entry = journal.entry(number);
    if (entry == nullptr || static_cast<int64_t>(feed->size()) >= kStatusFeedEntries) break;
    if (entry->kind == JournalKind::matchStart) break;
    if (shownInFeed(entry->kind)) feed->push_back(*entry);
  }
  std::reverse(feed->begin(), feed->end());
  return feed;
}

// Never negative, which leaves -1 free to mean that no time is set.
int64_t timeLeft(int64_t until, int64_t now) { return until > now ? until - now : 0; }

}  // namespace

std::shared_ptr<const StatusSnapshot> takeStatusSnapshot(Server& server,
                                                         const std::shared_ptr<const StatusSnapshot>& previous) {
  auto snapshot = std::make_shared<StatusSnapshot>();
  StatusSnapshot& s = *snapshot;
  const ServerState& state = server.state;
  const int64_t now = server.elapsedMs();
  s.takenAtMs = now;
  s.uptimeMs = now - state.startTime;
  s.serverName = server.settings.serverName;
  s.serverVersion = state.serverVersion;
  s.buildVersion = fromUtf8(buildVersion());
  s.mapName = state.currentMap;
  s.mapTitle = state.mapTitle;
  s.gameMode = server.settings.gameMode;
  s.roundState = state.roundState;
  s.maxPlayers = server.settings.maxPlayers;
  const RotationOutlook rotation = rotationOutlook(server);
  s.rotates = rotation.rotates;
  s.nextMap = rotation.nextMap;
  // INT64_MAX stands for no due time and must be caught first, or it would come out as an enormous
  // wait.
  s.rotationInMs = rotation.dueAtMs == INT64_MAX ? -1 : timeLeft(rotation.dueAtMs, now);
  s.rotationKillsLeft = rotation.killsLeft;
  s.rotationGuardMs = timeLeft(rotation.notBeforeMs, now);
  if (server.vote.active) {
    s.vote = server.vote;
    s.voteMsLeft = timeLeft(server.vote.endsAtMs, now);
  }
  s.flagX = state.flagX;
  s.flagY = state.flagY;
  s.flagCarrier = state.flagCarrier;
  s.teamCount = state.teamCount;
  s.teamNames = server.teams.names;
  // The match's own: the server run's totals ("*who*") would carry every
  // earlier match's kills onto this one's board.
  s.teamKills = server.teams.matchKills;
  s.teamCaptures = server.teams.matchCaptures;
  s.bases = server.teams.base;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.slot(slot);
    // Counted before the joined test below, so that connections still on their way into the game
    // are included.
    if (player.connection != kNoConnection) ++s.playersConnected;
    if (player.joined != 1) continue;
    // Deaths over the match, as the history keeps them (Last Man
    // Standing's own count starts again each round).
    s.players.push_back({slot, player.name, player.kills, player.matchDeaths, player.team, player.lifeState == 0,
                         static_cast<double>(player.x), static_cast<double>(player.y), now - player.connectTime,
                         violationLevel(server, slot), player.flagCaptures, player.roundsWon,
                         s.gameMode == 2 && state.roundState != 0 && player.deaths >= kDeathsOutOfRound});
  }
  s.counters = server.counters;
  s.droppedMessages = server.transport.droppedMessages();
  s.suppressedLogLines = server.defences.strangerLines.suppressedTotal();
  s.waitingSources = server.transport.waitingSources();
  s.udpPeers = static_cast<int64_t>(server.transport.udpPeerCount());
  const bool sameMap = previous && previous->map && previous->map->generation == server.counters.mapChanges;
  s.map = sameMap ? previous->map : copyMap(server);
  const bool sameFeed = previous && previous->feed && previous->feedThrough == server.journal.lastNumber();
  s.feed = sameFeed ? previous->feed : copyFeed(server.journal);
  // Stored even when the newest entry is a kind the feed leaves out; otherwise a join would make
  // each later call copy the feed again.
  s.feedThrough = server.journal.lastNumber();
  return snapshot;
}

void StatusBoard::publish(std::shared_ptr<const StatusSnapshot> snapshot) {
  std::lock_guard<std::mutex> lock(mutex_);
  latest_ = std::move(snapshot);
}

// Null until the first publish.
std::shared_ptr<const StatusSnapshot> StatusBoard::latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_;
}

}  // namespace zindle
