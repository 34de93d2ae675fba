#include "game/map_rotation.h"

#include <algorithm>
#include <cstdint>

#include "base/numbers.h"
#include "game/match_winner.h"
#include "net/send.h"
#include "state/player_table.h"

namespace zindle {

namespace {

constexpr int64_t kRotationGuardMs = 60000;
constexpr int64_t kMinuteMs = 60000;

int64_t nextListPosition(const ServerState& state, int64_t position) {
  const int64_t next = position + 1;
  return next < 1 || next > state.mapCount ? 1 : next;
}

bool killsReached(Server& server) {
  const int64_t needed = server.settings.fragsTillMapChange;
  if (needed <= 0) return false;
  for (int64_t slot = 0; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.slot(slot);
    if (player.joined == 1 && player.kills >= needed) return true;
  }
  return false;
}

bool timeReached(Server& server) {
  const int64_t minutes = server.settings.timeTillMapChange;
  if (minutes <= 0) return false;
  return (server.elapsedMs() - server.state.mapStartTime) / kMinuteMs >= minutes;
}

}  // namespace

bool allMatchesPlayed(const ServerState& state) {
  return state.matchLimit > 0 && state.matchesPlayed >= state.matchLimit;
}

void checkRotation(Server& server) {
  // After the last match the server is on its way out: nothing more ends.
  if (allMatchesPlayed(server.state)) return;
  if (server.elapsedMs() - server.state.mapStartTime <= kRotationGuardMs || server.state.mapCount <= 1) return;
  // A change sets mapStartTime, so the time test cannot fire after it, nor
  // after the last match's end.
  if (killsReached(server)) endMatch(server, MatchEndReason::kills);
  if (!allMatchesPlayed(server.state) && timeReached(server)) endMatch(server, MatchEndReason::minutes);
}

void endMatch(Server& server, MatchEndReason reason) {
  ServerState& state = server.state;
  const bool counted = state.matchHadPlayer && state.matchLimit > 0;
  if (counted && state.matchesPlayed + 1 >= state.matchLimit) {
    // The last: its figures are the match's end, nobody is told to
    // reconnect, and the server ends after this pass, its players told as
    // at any stop.
    journalMatchEnd(server, reason);
    ++state.matchesPlayed;
    server.exitRequested = true;
    server.logLine(U"Match " + formatInteger(state.matchesPlayed) + U" of " + formatInteger(state.matchLimit) +
                   U" played: the server ends");
    return;
  }
  if (changeMap(server, reason) && counted) {
    ++state.matchesPlayed;
    server.logLine(U"Match " + formatInteger(state.matchesPlayed) + U" of " + formatInteger(state.matchLimit) +
                   U" played");
  }
}

int64_t nextTimedRotationMs(Server& server) {
  const int64_t minutes = server.settings.timeTillMapChange;
  if (minutes <= 0 || server.state.mapCount <= 1) return INT64_MAX;
  // Both tests must hold: more than the guard since the start, and the
  // whole minutes reached. A count of minutes no clock reaches never is.
  if (minutes > (INT64_MAX - server.state.mapStartTime) / kMinuteMs - 1) return INT64_MAX;
  return server.state.mapStartTime + std::max(kRotationGuardMs + 1, minutes * kMinuteMs);
}

RotationOutlook rotationOutlook(Server& server) {
  const ServerState& state = server.state;
  RotationOutlook outlook;
  if (state.mapCount <= 1) return outlook;
  outlook.rotates = true;
  outlook.nextMap = state.mapList[static_cast<size_t>(nextListPosition(state, state.mapListPosition))];
  outlook.dueAtMs = nextTimedRotationMs(server);
  outlook.notBeforeMs = state.mapStartTime + kRotationGuardMs + 1;
  const int64_t needed = server.settings.fragsTillMapChange;
  if (needed > 0) {
    int64_t leader = 0;
    bool anyone = false;
    for (int64_t slot = 0; slot <= server.settings.maxPlayers; ++slot) {
      const PlayerSlot& player = server.slot(slot);
      if (player.joined != 1) continue;
      leader = anyone ? std::max<int64_t>(leader, player.kills) : player.kills;
      anyone = true;
    }
    // Kills fall below 0 through team kills; a configured count near the
    // top of the range must not overflow then.
    if (leader >= needed) {
      outlook.killsLeft = 0;
    } else {
      outlook.killsLeft = leader < 0 && needed > INT64_MAX + leader ? INT64_MAX : needed - leader;
    }
  }
  return outlook;
}

bool changeMap(Server& server, MatchEndReason reason) {
  ServerState& state = server.state;
  // Every map is read before anyone is told to reconnect: the players must
  // not lose their game to a map that cannot be loaded, and what is put in
  // play is exactly what was checked. Refused maps are skipped, so the
  // position ends on the map actually played; the current entry itself
  // comes last, and reloading it is a fresh start.
  int64_t position = state.mapListPosition;
  for (int64_t tried = 0; tried < state.mapCount; ++tried) {
    position = nextListPosition(state, position);
    const Text name = state.mapList[static_cast<size_t>(position)];
    LoadedMap map;
    const MapUsability usability = readMap(name, map);
    if (usability != MapUsability::usable) {
      server.logLine(couldNotLoadMap(name, usability), {.level = LogLevel::error, .map = name});
      continue;
    }
    state.mapListPosition = position;
    changeOver(server, std::move(map), reason);
    state.mapStartTime = server.elapsedMs();
    return true;
  }
  // No map of the list can be loaded: the current one stays, nobody is
  // disturbed, and the next try comes one rotation period later.
  state.mapStartTime = server.elapsedMs();
  return false;
}

void journalMatchEnd(Server& server, MatchEndReason reason) {
  // The last of --matches has ended its match already when the stop comes:
  // a match ends, and its winner is told, once.
  if (server.journal.matchEndNoted()) return;
  // Told before anything else of the end: a change-over's "*RECONNECT*"
  // follows, and the pause's flush sends both in this order.
  const MatchWinner winner = matchWinner(server);
  if (!winner.told.empty()) broadcastTcp(server, U"*smsg*" + winner.told);
  // A map nobody joined is no match (the history keeps none): its end goes
  // unsaid, so that an idle server's stop says nothing of it.
  if (server.state.matchHadPlayer) server.logLine(winner.logged);
  server.journal.noteMatchEnd(server.elapsedMs(), reason, winner.kept);
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.slot(slot);
    if (player.joined != 1) continue;
    server.journal.notePlayer(server.elapsedMs(), JournalKind::standing, slot, player.name, player.team,
                              player.kills, player.matchDeaths, player.flagCaptures,
                              server.referee[static_cast<size_t>(slot)].refused, player.roundsWon);
  }
}

void changeOver(Server& server, LoadedMap&& map, MatchEndReason reason) {
  // The match ends as the change-over begins, not after its first pause:
  // nothing is played during the pauses, so the figures are the same, and
  // the history takes the match as the first pause begins, so that a server
  // killed during the change-over has it on disk already.
  journalMatchEnd(server, reason);
  broadcastTcp(server, U"*RECONNECT*");
  // The players are gone from the game from here on; whoever follows the
  // server from outside (the fleet's sidecar) hears it now, not after the
  // pauses.
  if (server.upper.changeOverBegins) server.upper.changeOverBegins(map.name);
  server.pauseMs(1000);
  // Connections stay open but are bound to no slot from now on.
  resetAllSlots(server);
  server.state.matchHadPlayer = false;
  // A copy: the map itself goes into play.
  const Text name = map.name;
  const LogFields about{.map = name};
  installMap(server, std::move(map));
  server.logLine(U"Standing by for server revive", about);
  server.pauseMs(7000);
  server.logLine(U"Reviving Servers", about);
  server.logLine(U"Servers revived", about);
}

}  // namespace zindle
