// Teams and the statistics text. Every decision that depends on the game
// mode is made in one place per concern: whether "*T*" is taken here, the
// statistics text here, the kill credit in combat.cpp.
#include "game/scores.h"

#include "base/numbers.h"
#include "game/handlers.h"
#include "game/player_limits.h"
#include "game/teams.h"
#include "net/send.h"

namespace zindle {

namespace {

Text number(int64_t value) { return formatInteger(value); }

Text playerStats(const PlayerSlot& player) {
  return player.name + U", " + number(player.kills) + U"/" + number(player.deaths);
}

}  // namespace

bool acceptsTeamChange(int64_t gameMode) { return gameMode >= 2; }

Text statsText(const Server& server) {
  const int64_t mode = server.settings.gameMode;
  const int64_t last = server.settings.maxPlayers;
  auto slot = [&](int64_t number) -> const PlayerSlot& { return server.players[static_cast<size_t>(number)]; };
  // Entries follow each other with no separator.
  Text text;
  if (mode == 1 || mode == 2) {
    text = mode == 1 ? U"Death match stats: " : U"Last Man Standing stats: ";
    for (int64_t i = 1; i <= last; ++i) {
      const PlayerSlot& player = slot(i);
      // Occupied slots, joined or not.
      if (player.connection == kNoConnection) continue;
      text += playerStats(player);
      if (mode == 2) text += U", " + number(player.roundsWon) + U" rounds won";
    }
  } else if (mode == 3 || mode == 4) {
    text = U"Team Death Match stats: ";
    for (int64_t team = 1; team <= 2; ++team) {
      text += U"Team " + teamName(server, team) + U", composed of ";
      for (int64_t i = 1; i <= last; ++i) {
        if (slot(i).team == team) text += slot(i).name + U", ";
      }
      text += U"with " + number(server.teams.kills[static_cast<size_t>(team)]) + U" kills";
    }
  }
  return text;
}

void handleTeamChange(Server& server, const MessageFields& fields) {
  if (!acceptsTeamChange(server.settings.gameMode)) return;
  const int64_t team = parseInteger(fields[0]);
  // The team tables end at 10; a number beyond them would have no name, no
  // kill total and no base, so the change is refused.
  if (!isTeamNumber(team)) return;
  // Announced to everyone and logged, like a chat line.
  if (!admitPlayerLine(server)) return;
  PlayerSlot& player = server.sender();
  player.team = lowBits32(team);
  const Text slot = number(server.state.senderSlot);
  const Text announcement = player.name + U" changed team to " + teamName(server, team);
  broadcastTcp(server, U"*T*" + slot + U"," + number(player.team));
  broadcastTcp(server, U"*smsg*" + announcement);
  logPlayerLine(server, server.state.senderSlot, U"Server: " + clippedForLog(announcement));
}

void handleStatistics(Server& server, const MessageFields& /*fields*/) {
  sendTcp(server, server.state.senderSlot, U"*smsg*" + statsText(server));
}

}  // namespace zindle
