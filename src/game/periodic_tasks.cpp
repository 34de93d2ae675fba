#include "game/periodic_tasks.h"
#include "game/player_limits.h"
#include "game/join_notices.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/numbers.h"
#include "net/send.h"
#include "protocol/connection_guard.h"
#include "state/player_table.h"

namespace zindle {

namespace {

constexpr int64_t kSilenceLimitMs = 180000;
// A client sends its handshake as soon as it has connected; one that has
// not within this time is not a player and gives its slot back. Short, so
// that a few silent connections cannot keep the players out for long.
constexpr int64_t kHandshakeDeadlineMs = 10000;
constexpr int32_t kImmunityPasses = 40;
constexpr int64_t kRespawnDelayMs = 30000;
constexpr int64_t kRoundPauseMs = 10000;

// A connection that takes a slot and never joins would hold it for ever, so
// anyone could fill the server with idle sockets. Nothing is broadcast: the
// other players never saw it.
bool dropUnjoinedSlot(Server& server, int64_t slot) {
  PlayerSlot& player = server.slot(slot);
  if (player.connection == kNoConnection || player.joined == 1) return false;
  if (server.elapsedMs() - player.connectTime <= kHandshakeDeadlineMs) return false;
  logPlayerLine(server, slot, U"Server: " + clippedForLog(player.name) + U" timed out!");
  ++server.counters.timeOuts;
  // Its record goes with it, or the address would count it until the
  // guard found it without a slot.
  closeAndForget(server, player.tcpConnection);
  resetSlot(server, slot);
  return true;
}

void tickHitImmunity(PlayerSlot& player) {
  if (player.hitImmune != 1) return;
  player.hitImmuneTicks = wrappingAdd32(player.hitImmuneTicks, 1);
  if (player.hitImmuneTicks > kImmunityPasses) {
    player.hitImmuneTicks = 0;
    player.hitImmune = 0;
  }
}

// True when the player was dropped; its slot is free again.
bool timeOutSilentPlayer(Server& server, int64_t slot) {
  PlayerSlot& player = server.slot(slot);
  if (server.elapsedMs() - player.lastMessageTime <= kSilenceLimitMs) return false;
  broadcastTcpExcept(server, slot, U"*smsg*" + player.name + U" timed out!");
  logPlayerLine(server, slot, U"Server: " + clippedForLog(player.name) + U" timed out!");
  ++server.counters.timeOuts;
  // Still joined here, so the player itself hears of its own drop as well.
  broadcastTcp(server, U"*discon*" + formatInteger(slot));
  closeAndForget(server, player.tcpConnection);
  resetSlot(server, slot);
  return true;
}

void checkCamping(Server& server, int64_t slot) {
  PlayerSlot& player = server.slot(slot);
  const int64_t now = server.elapsedMs();
  if (server.settings.announceCamping != 1 || now - player.campCheckTime <= server.settings.campingInterval) return;
  player.campCheckTime = now;
  const int64_t distance = pointDistance(player.x, player.y, player.campX, player.campY);
  // A bare number in the dated line, as it always was; a JSON line says
  // what it is.
  logPlayerLine(server, slot, formatInteger(distance), {.label = "camping distance"});
  if (distance < server.settings.campingDistance) {
    broadcastTcp(server, U"*smsg*" + player.name + U" is camping at " + formatCellPosition(player.x / 1000.0f) +
                             U"," + formatCellPosition(player.y / 1000.0f));
  }
  player.campX = player.x;
  player.campY = player.y;
}

Text cellTimesThousand(int64_t cell) { return formatInteger(wrappingMultiply64(cell, 1000)); }

}  // namespace

Text formatCellPosition(float cells) {
  // An exact zero is "0.0"; anything negative that rounds to zero keeps its
  // sign, which the fixed format below does by itself.
  if (cells == 0.0f) return U"0.0";
  // The fixed format rounds the float's exact value to nearest and needs no
  // locale; every float32, however large, fits the buffer.
  char buffer[64];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(cells), std::chars_format::fixed, 1);
  if (result.ec != std::errc()) return U"0.0";
  return Text(buffer, result.ptr);
}

void slotTasks(Server& server) {
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    if (dropUnjoinedSlot(server, slot)) continue;
    if (server.slot(slot).joined != 1) continue;
    tickHitImmunity(server.slot(slot));
    sendHeldJoinNotices(server, slot);
    if (timeOutSilentPlayer(server, slot)) continue;
    checkCamping(server, slot);
  }
}

void respawnObjects(Server& server) {
  for (int64_t row = 1; row <= server.state.mapObjectCount && row < kMapObjectRows; ++row) {
    MapObject& object = server.mapObjects[static_cast<size_t>(row)];
    const int64_t now = server.elapsedMs();
    if (object.state != -1 || now - object.changedAt <= kRespawnDelayMs) continue;
    object.changedAt = now;
    object.state = 1;
    const Cell cell = randomFreeCell(server);
    object.kind = server.randomUpTo(1) + 1;
    object.variant = object.kind == 1 ? 1 : server.randomUpTo(11);
    object.x = wrappingMultiply64(cell.x, 1000);
    object.y = wrappingMultiply64(cell.y, 1000);
    broadcastTcp(server, U"*CO*" + formatInteger(row) + U"," + formatInteger(object.kind) + U"," +
                             formatInteger(object.variant) + U"," + formatInteger(object.x) + U"," +
                             formatInteger(object.y));
  }
}

int64_t nextUnattendedTaskMs(Server& server) {
  int64_t due = kNoTaskDue;
  // The tests are "more than the delay has passed", so each is due one
  // millisecond after its delay.
  for (int64_t row = 1; row <= server.state.mapObjectCount && row < kMapObjectRows; ++row) {
    const MapObject& object = server.mapObjects[static_cast<size_t>(row)];
    if (object.state == -1) due = std::min(due, object.changedAt + kRespawnDelayMs + 1);
  }
  if (server.state.roundOver == 1) due = std::min(due, server.state.roundEndTime + kRoundPauseMs + 1);
  return due;
}

void flagRoundControl(Server& server) {
  ServerState& state = server.state;
  if (state.roundOver == 1 && server.elapsedMs() - state.roundEndTime > kRoundPauseMs) {
    state.roundState = 0;
    state.roundOver = 0;
  }
  if (state.roundState != 0) return;
  const Cell flag = randomFreeCell(server);
  for (int64_t team = 1; team <= state.teamCount && team < kTeamBaseRows; ++team) {
    const Cell base = randomFreeCell(server);
    server.teams.base[static_cast<size_t>(team)] = {base.x, base.y};
    broadcastTcp(server, U"*teampos*" + formatInteger(team) + U"," + cellTimesThousand(base.x) + U"," +
                             cellTimesThousand(base.y));
  }
  state.roundState = 2;
  state.flagCarrier = 0;
  broadcastTcp(server, U"*smsg*All teams, go after the flag!");
  state.flagX = wrappingMultiply64(flag.x, 1000);
  state.flagY = wrappingMultiply64(flag.y, 1000);
  broadcastTcp(server, U"*FP*" + formatInteger(state.flagX) + U"," + formatInteger(state.flagY));
}

void standingRoundControl(Server& server) {
  ServerState& state = server.state;
  if (state.roundOver == 1 && server.elapsedMs() - state.roundEndTime > kRoundPauseMs) {
    state.roundState = 0;
    state.roundOver = 0;
  }
  if (state.roundState == 2) {
    int64_t survivors = 0;
    int64_t survivor = 0;
    for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
      const PlayerSlot& player = server.slot(slot);
      if (player.joined == 1 && player.deaths < kDeathsOutOfRound) {
        ++survivors;
        survivor = slot;
      }
    }
    // Nobody left (all out in the same pass) decides nothing.
    if (survivors == 1) {
      PlayerSlot& winner = server.slot(survivor);
      state.roundState = 1;
      broadcastTcp(server, U"*smsg*" + winner.name + U" won the round!");
      winner.roundsWon = wrappingAdd32(winner.roundsWon, 1);
      server.journal.noteRoundWon(server.elapsedMs(), survivor, winner.name, winner.team);
      state.roundOver = 1;
      state.roundEndTime = server.elapsedMs();
      broadcastTcp(server, U"*ST*");
    }
  }
  if (state.roundState == 0) {
    countJoinedPlayers(server);
    if (state.joinedCount > 1) {
      for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
        if (server.slot(slot).joined == 1) server.slot(slot).deaths = 0;
      }
      broadcastTcp(server, U"*smsg*Let's see who is the last man standing!");
      state.roundState = 2;
      broadcastTcp(server, U"*go*");
    }
  }
}

}  // namespace zindle
