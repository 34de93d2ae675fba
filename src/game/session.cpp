// Handshake and session messages: joining, the game state on entry, uptime,
// leaving and health.
#include "base/numbers.h"
#include "game/handlers.h"
#include "game/join_notices.h"
#include "game/player_limits.h"
#include "net/send.h"
#include "protocol/connection_events.h"
#include "protocol/stranger_log.h"
#include "state/player_table.h"

namespace zindle {

namespace {

// Both divisions drop the remainder, so only full minutes count: 119,999 ms gives 119 s and then 1
// minute.
Text minutesSince(Server& server, int64_t since) { return formatInteger((server.elapsedMs() - since) / 1000 / 60); }

}  // namespace

void handleHandshake(Server& server, RemainingText& remaining) {
  ServerState& state = server.state;
  remaining.dropChars(4);
  const TextView token = remaining.cutLastField();
  if (token != state.versionToken) {
    // The console only: a wrong token is routine for old clients, and the
    // token itself is no secret.
    printStrangerLine(server, state.versionToken + U"    " + clippedForLog(token),
                      {.slot = state.senderSlot >= 1 ? std::optional<int64_t>(state.senderSlot) : std::nullopt,
                       .address = server.transport.peerAddress(state.eventConnection),
                       .label = "handshake token refused"});
    server.sender().joined = 1;
    sendTcp(server, state.senderSlot, U"OLD");
    resetSlot(server, state.senderSlot);
    remaining.clear();
    return;
  }
  if (remaining.startsWith(U"*uid*")) {
    remaining.dropChars(5);
    bindUdpPeer(server, state.eventConnection, parseInteger(remaining.cutLastField()));
    remaining.clear();
    return;
  }
  remaining.clear();
  // Slot 0 stands for a connection bound to no slot; it never joins.
  if (state.senderSlot == 0) return;
  PlayerSlot& player = server.sender();
  player.joined = 1;
  // Not spawned yet, as in a slot never used: a reset leaves a slot alive
  // (lifeState 0) near cell (0, 0), where shots would find the newcomer
  // before its first "*X*" put it anywhere.
  player.lifeState = -1;
  state.matchHadPlayer = true;
  player.campCheckTime = server.elapsedMs();
  server.journal.noteJoin(server.elapsedMs(), state.senderSlot, player.name);
  sendTcp(server, state.senderSlot,
          U"*hi*$*max*" + formatInteger(server.settings.maxPlayers) + U"$*gamemode*" +
              formatInteger(server.settings.gameMode));
  announceJoin(server, state.senderSlot);
}

// Base and flag positions are broadcast to the whole server, while the map objects and the
// greeting go to the sender alone.
void handleConnected(Server& server, const MessageFields& /*fields*/) {
  // Every map object to the sender and, in a running flag round, the bases
  // and the flag to everyone.
  ServerState& state = server.state;
  if (server.settings.gameMode == 4 && state.roundState == 2) {
    // Team 0 is skipped, and the second bound keeps a large team count from reading past the base
    // table.
    for (int64_t team = 1; team <= state.teamCount && team < kTeamBaseRows; ++team) {
      const TeamTables::Base& base = server.teams.base[static_cast<size_t>(team)];
      // Bases are held in cells and sent in thousandths, so x = 12 goes out as 12000. The flag
      // below is sent without scaling.
      broadcastTcp(server, U"*teampos*" + formatInteger(team) + U"," + formatInteger(wrappingMultiply64(base.x, 1000)) +
                               U"," + formatInteger(wrappingMultiply64(base.y, 1000)));
    }
    broadcastTcp(server, U"*FP*" + formatInteger(state.flagX) + U"," + formatInteger(state.flagY));
  }
  for (int64_t row = 1; row <= 255; ++row) {
    const MapObject& object = server.mapObjects[static_cast<size_t>(row)];
    // A row with state -1 is not sent. The client gets the row number with each object, so gaps do
    // no harm.
    if (object.state == -1) continue;
    sendTcp(server, state.senderSlot,
            U"*CO*" + formatInteger(row) + U"," + formatInteger(object.kind) + U"," + formatInteger(object.variant) +
                U"," + formatInteger(object.x) + U"," + formatInteger(object.y));
  }
  // The operator's texts are sent safe: a "$" in them would end the line.
  sendTcp(server, state.senderSlot,
          U"*smsg*Successfully connected to " + escapedOperatorText(server.settings.serverName) +
              U" - Playing on map " + escapedOperatorText(state.mapTitle) + U" - Message of the day: " +
              escapedOperatorText(server.settings.motd));
}

void handleUptime(Server& server, const MessageFields& /*fields*/) {
  PlayerSlot& player = server.sender();
  sendTcp(server, server.state.senderSlot,
          U"*smsg*You, " + player.name + U", have been connected for " + minutesSince(server, player.connectTime) +
              U" Minutes. The server has been up for " + minutesSince(server, server.state.startTime) + U" minutes");
}

void handleLeave(Server& server, const MessageFields& /*fields*/) {
  const int64_t slot = server.state.senderSlot;
  PlayerSlot& player = server.sender();
  const Text score = formatInteger(player.kills) + U" kills and " + formatInteger(player.deaths) + U" deaths";
  broadcastTcpExcept(server, slot, U"*discon*" + formatInteger(slot));
  broadcastTcpExcept(server, slot, U"*smsg*" + player.name + U" has left with " + score);
  logPlayerLine(server, slot, U"Server :: " + clippedForLog(player.name) + U" left with " + score);
  resetSlot(server, slot);
}

// The answer goes by UDP, unlike the other replies here.
void handleHealthRequest(Server& server, const MessageFields& /*fields*/) {
  sendUdp(server, server.state.senderSlot, U"*say*" + formatInteger(server.sender().health));
}

}  // namespace zindle
