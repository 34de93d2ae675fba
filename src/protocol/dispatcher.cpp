#include "protocol/dispatcher.h"

#include "base/numbers.h"
#include "protocol/fields.h"
#include "game/handlers.h"

namespace zindle {

namespace {

using enum Consumption;

// The order of this table is the order of the tests. No tag is a prefix of
// another, so the order only fixes which handler is tried first.
constexpr TagEntry kTags[] = {
    {U"*spa*$", fixedChars, 6, handleSpawnRequest},
    {U"*C*", tagAndFields, 1, handleChat},
    {U"*me*", tagAndFields, 1, handleRename},
    {U"*m*", tagAndFields, 3, handleMove},
    {U"*s*", tagAndFields, 2, handleShotState},
    {U"*SW*", tagAndFields, 1, handleSwitchWeapon},
    {U"*UL*", tagAndFields, 2, handleLocation},
    {U"*H*", tagAndFields, 4, handleShot},
    {U"*U*", throughDollar, 0, handleStateReport},
    {U"*A*", tagAndFields, 1, handleAim},
    {U"*D*", fixedChars, 4, handleDeadNotice},
    {U"*K*", tagAndFields, 2, handleKillReport},
    {U"*R*", tagAndFields, 1, handleRelayR},
    {U"*X*", tagAndFields, 2, handleRespawn},
    {U"*mgj*", tagAndFields, 1, handleRelayMgj},
    {U"*Q*", tagAndFields, 1, handleHealthPack},
    {U"*who*", fixedChars, 6, handleStatistics},
    {U"*CP*", fixedChars, 5, handleMapNameRequest},
    {U"*havemap*", fixedChars, 10, handleHaveMap},
    {U"*sendmap*", fixedChars, 10, handleSendMap},
    {U"*mapok*", fixedChars, 8, handleMapOk},
    {U"*T*", tagAndFields, 1, handleTeamChange},
    {U"*connected*", fixedChars, 12, handleConnected},
    {U"*GF*", fixedChars, 5, handleTakeFlag},
    {U"*FD*", fixedChars, 5, handleDropFlag},
    {U"*HF*", fixedChars, 5, handleFlagHolder},
    {U"*FA*", fixedChars, 5, handleCaptureFlag},
    {U"*J*", fixedChars, 4, handleJump},
    {U"*QD*", fixedChars, 5, handleRelayQD},
    {U"*RO*", tagAndFields, 1, handleObjectPickup},
    {U"*P*", tagAndFields, 2, handleRelayP},
    {U"*V*", tagAndFields, 1, handleVText},
    {U"*W*", tagAndFields, 1, handleWValue},
    {U"*UPTIME*", fixedChars, 9, handleUptime},
    {U"*DISCON*", fixedChars, 9, handleLeave},
    {U"*reqhealth*", fixedChars, 12, handleHealthRequest},
    {U"*bump*", tagAndFields, 1, handleBump},
    {U"*whois*", tagAndFields, 1, handleWhois},
    {U"*WS*", tagAndFields, 1, handleMoveScalar},
};

const TagEntry* findTag(const Text& remaining) {
  for (const TagEntry& entry : kTags) {
    if (startsWith(remaining, entry.tag)) return &entry;
  }
  return nullptr;
}

}  // namespace

std::span<const TagEntry> tagTable() { return kTags; }

MessageFields consumeMessage(const TagEntry& entry, Text& remaining) {
  MessageFields fields;
  switch (entry.consumption) {
    case fixedChars:
      dropChars(remaining, entry.count);
      break;
    case throughDollar:
      dropMessage(remaining);
      break;
    case tagAndFields:
      dropChars(remaining, entry.tag.size());
      for (size_t i = 0; i + 1 < entry.count; ++i) fields.values[i] = cutField(remaining);
      fields.values[entry.count - 1] = cutLastField(remaining);
      fields.count = entry.count;
      break;
  }
  return fields;
}

void dispatchText(Server& server, const Text& received) {
  if (received.empty()) return;
  if (received.back() != U'$') {
    // A read that split a message: the whole text is dropped, complete
    // messages before the cut included.
    server.logLine(U"unterminated string " + received + U". Possible hack attempt by " +
                   formatInteger(server.state.senderSlot));
    return;
  }
  server.sender().lastMessageTime = server.elapsedMs();
  Text remaining = received;
  while (!remaining.empty() && !server.exitRequested) {
    // Checked for every message: a handler may have reset the sender's slot.
    if (server.sender().joined != 1) {
      if (startsWith(remaining, U"*VC*")) handleHandshake(server, remaining);
      return;
    }
    const TagEntry* entry = findTag(remaining);
    if (entry == nullptr) {
      dropMessage(remaining);
      continue;
    }
    MessageFields fields = consumeMessage(*entry, remaining);
    entry->handler(server, fields);
  }
}

}  // namespace zindle
