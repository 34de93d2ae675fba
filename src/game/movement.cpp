// Movement, spawning and the messages the server only relays. The server
// keeps the last value of each so that "*U*" can tell a client the state of
// every player from the server's own table. Frequent state goes over UDP
// (each receiver's bound peer, or its TCP connection until it binds one);
// events that must arrive go over TCP.
#include <initializer_list>

#include "base/numbers.h"
#include "game/handlers.h"
#include "game/player_limits.h"
#include "game/positions.h"
#include "net/send.h"
#include "state/player_table.h"

namespace zindle {

namespace {

Text senderNumber(const Server& server) { return formatInteger(server.state.senderSlot); }

Text number(int64_t value) { return formatInteger(value); }

// The movement value goes back in the thousandths the client sent it in.
int64_t moveScalarValue(const PlayerSlot& player) {
  return roundToInt64(static_cast<double>(player.moveScalar) * 1000.0);
}

Text moveScalarText(const PlayerSlot& player) { return number(moveScalarValue(player)); }

// "*L*" + slot + "," + x + "," + y: a slot's position as the others see it.
Text locationText(int64_t slot, const PlayerSlot& player) {
  return U"*L*" + number(slot) + U"," + number(roundedPosition(player.x)) + U"," +
         number(roundedPosition(player.y));
}

// The tag and then the values joined by ",", composed in the server's
// reusable outgoing text, to be sent at once: relays are most of what the
// server sends, and composing one allocates nothing.
TextView relayText(Server& server, TextView tag, std::initializer_list<int64_t> values) {
  Text& text = server.buffers.outgoingText;
  text.assign(tag);
  bool first = true;
  for (int64_t value : values) {
    if (!first) text.push_back(U',');
    appendInteger(text, value);
    first = false;
  }
  return text;
}

// locationText, composed as a relay.
TextView locationRelay(Server& server, int64_t slot, const PlayerSlot& player) {
  return relayText(server, U"*L*", {slot, roundedPosition(player.x), roundedPosition(player.y)});
}

void storePosition(PlayerSlot& player, const MessageFields& fields) {
  player.x = storedPosition(parseInteger(fields[0]));
  player.y = storedPosition(parseInteger(fields[1]));
}

}  // namespace

void handleSpawnRequest(Server& server, const MessageFields& /*fields*/) {
  // Cell numbers, not thousandths; the sender's position is left alone.
  const Cell cell = randomFreeCell(server);
  sendTcp(server, server.state.senderSlot, U"*spa*" + number(cell.x) + U"," + number(cell.y));
}

void handleLocation(Server& server, const MessageFields& fields) {
  PlayerSlot& player = server.sender();
  storePosition(player, fields);
  broadcastUdpExcept(server, server.state.senderSlot, locationRelay(server, server.state.senderSlot, player));
}

void handleMove(Server& server, const MessageFields& fields) {
  PlayerSlot& player = server.sender();
  player.moveState = lowBits32(parseInteger(fields[0]));
  player.aimAngle = lowBits32(parseInteger(fields[1]));
  player.moveScalar = toFloat32(static_cast<double>(parseDecimal(fields[2])) / 1000.0);
  // The stored 32-bit values are relayed, not the texts.
  broadcastUdpExcept(server, server.state.senderSlot,
                     relayText(server, U"*m*",
                               {server.state.senderSlot, player.moveState, player.aimAngle, moveScalarValue(player)}));
}

void handleMoveScalar(Server& server, const MessageFields& fields) {
  PlayerSlot& player = server.sender();
  player.moveScalar = toFloat32(static_cast<double>(parseInteger(fields[0])) / 1000.0);
  broadcastUdp(server, relayText(server, U"*WS*", {server.state.senderSlot, moveScalarValue(player)}));
}

void handleAim(Server& server, const MessageFields& fields) {
  PlayerSlot& player = server.sender();
  player.aimAngle = lowBits32(parseInteger(fields[0]));
  broadcastUdpExcept(server, server.state.senderSlot,
                     relayText(server, U"*A*", {server.state.senderSlot, player.aimAngle}));
}

void handleShotState(Server& server, const MessageFields& fields) {
  PlayerSlot& player = server.sender();
  const int64_t state = parseInteger(fields[0]);
  const int64_t angle = parseInteger(fields[1]);
  player.shotState = lowBits32(state);
  player.aimAngle = lowBits32(angle);
  // Relayed as parsed, before the cut to 32 bits.
  broadcastUdpExcept(server, server.state.senderSlot,
                     relayText(server, U"*s*", {server.state.senderSlot, state, angle}));
}

void handleSwitchWeapon(Server& server, const MessageFields& fields) {
  const int64_t weapon = parseInteger(fields[0]);
  server.sender().weapon = lowBits32(weapon);
  broadcastUdpExcept(server, server.state.senderSlot, relayText(server, U"*SW*", {server.state.senderSlot, weapon}));
}

void handleRespawn(Server& server, const MessageFields& fields) {
  const int64_t slot = server.state.senderSlot;
  PlayerSlot& player = server.sender();
  storePosition(player, fields);
  broadcastTcpExcept(server, slot, locationRelay(server, slot, player));
  broadcastTcpExcept(server, slot, relayText(server, U"*X*", {slot}));
  player.health = 100;
  player.lifeState = 0;
  player.weapon = -1;
}

void handleJump(Server& server, const MessageFields& /*fields*/) {
  PlayerSlot& player = server.sender();
  // Shots pass through the player until the main loop has counted its passes.
  player.hitImmune = 1;
  player.hitImmuneTicks = 0;
  broadcastUdpExcept(server, server.state.senderSlot, relayText(server, U"*J*", {server.state.senderSlot}));
}

void handleHealthPack(Server& server, const MessageFields& /*fields*/) {
  // The number the client sends is not trusted: a pack is always 25. Health
  // has no upper bound, so it wraps at the 32-bit field's limit.
  PlayerSlot& player = server.sender();
  player.health = wrappingAdd32(player.health, 25);
}

void handleDeadNotice(Server& server, const MessageFields& /*fields*/) {
  broadcastTcpExcept(server, server.state.senderSlot, relayText(server, U"*D*", {server.state.senderSlot}));
}

void handleRelayR(Server& server, const MessageFields& fields) {
  broadcastUdpExcept(server, server.state.senderSlot,
                     relayText(server, U"*R*", {server.state.senderSlot, parseInteger(fields[0])}));
}

void handleRelayMgj(Server& server, const MessageFields& fields) {
  broadcastUdpExcept(server, server.state.senderSlot,
                     relayText(server, U"*mgj*", {server.state.senderSlot, parseInteger(fields[0])}));
}

void handleRelayQD(Server& server, const MessageFields& /*fields*/) {
  broadcastUdpExcept(server, server.state.senderSlot, relayText(server, U"*QD*", {server.state.senderSlot}));
}

void handleRelayP(Server& server, const MessageFields& fields) {
  // Texts, passed on as they came.
  broadcastTcpExcept(server, server.state.senderSlot,
                     U"*P*" + senderNumber(server) + U"," + fields[0] + U"," + fields[1]);
}

void handleBump(Server& server, const MessageFields& fields) {
  // The number alone, to everyone, the sender included.
  broadcastUdp(server, relayText(server, U"*bump*", {parseInteger(fields[0])}));
}

void handleVText(Server& server, const MessageFields& fields) { server.sender().vText = fields[0]; }

void handleWValue(Server& server, const MessageFields& fields) {
  server.sender().wValue = lowBits32(parseInteger(fields[0]));
}

void handleStateReport(Server& server, const MessageFields& /*fields*/) {
  // Two messages for every joined player, with the texts each stored: at
  // most once a pass (the tag table), and within the sender's byte budget,
  // which the answer's size is taken from once it is sent.
  const int64_t sender = server.state.senderSlot;
  TokenBucket& budget = server.defences.allowances[static_cast<size_t>(sender)].stateReportBytes;
  const int64_t now = server.elapsedMs();
  if (!budget.inCredit(now)) {
    ++server.counters.stateReportsWithheld;
    return;
  }
  int64_t bytes = 0;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.slot(slot);
    if (player.joined != 1) continue;
    const Text i = number(slot);
    // The fast half: position, movement (two values here), movement value
    // and, when the player has one, its shot state.
    Text fast = locationText(slot, player) + U"$*m*" + i + U"," + number(player.moveState) + U"," +
                number(player.aimAngle) + U"$*WS*" + i + U"," + moveScalarText(player);
    if (player.shotState >= 0) {
      fast += U"$*s*" + i + U"," + number(player.shotState) + U"," + number(player.aimAngle);
    }
    sendUdp(server, sender, fast);
    const Text slow = U"*V*" + i + U"," + player.vText + U"$*Q*" + i + U"," + number(player.health) + U"$*W*" + i +
                      U"," + number(player.wValue) + U"$*T*" + i + U"," + number(player.team);
    sendTcp(server, sender, slow);
    bytes += static_cast<int64_t>(fast.size() + slow.size());
  }
  budget.spend(now, bytes);
}

}  // namespace zindle
