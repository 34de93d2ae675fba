/*
 * Keeps one record per slot: whether it was told its own number, when it joined, and a bit for
 * each slot whose notice waits. announceJoin resets the newcomer's record, then sends to the
 * others or sets a bit in theirs; noteOwnSlotTold opens the gate and sendHeldJoinNotices empties
 * the bits.
 */
#include "game/join_notices.h"

#include "base/numbers.h"
#include "net/send.h"

namespace zindle {

void announceJoin(Server& server, int64_t slot) {
  JoinNotices& own = server.joinNotices[static_cast<size_t>(slot)];
  own.ownSlotTold = false;
  own.joinedAt = server.elapsedMs();
  own.held.reset();
  const Text notice = U"*connect*" + formatInteger(slot);
  for (int64_t other = 1; other <= server.settings.maxPlayers; ++other) {
    if (other == slot || server.slot(other).joined != 1) continue;
    JoinNotices& theirs = server.joinNotices[static_cast<size_t>(other)];
    if (theirs.ownSlotTold) {
      sendTcp(server, other, notice);
    } else {
      // One bit per slot, so a slot that joins twice during the hold is announced once.
      theirs.held.set(static_cast<size_t>(slot));
    }
  }
}

void noteOwnSlotTold(Server& server, int64_t slot) {
  if (!server.isPlayerSlot(slot)) return;
  server.joinNotices[static_cast<size_t>(slot)].ownSlotTold = true;
}

void sendHeldJoinNotices(Server& server, int64_t slot) {
  JoinNotices& own = server.joinNotices[static_cast<size_t>(slot)];
  // Strictly more: at 10000 ms the notices still wait, at 10001 ms they go.
  if (!own.ownSlotTold && server.elapsedMs() - own.joinedAt > kJoinNoticeHoldMs) own.ownSlotTold = true;
  if (!own.ownSlotTold || own.held.none()) return;
  // In slot order, not in the order of the joins; a slot that was left
  // since is not announced (its "*discon*" has come already).
  for (int64_t other = 1; other <= server.settings.maxPlayers; ++other) {
    if (!own.held.test(static_cast<size_t>(other)) || server.slot(other).joined != 1) continue;
    sendTcp(server, slot, U"*connect*" + formatInteger(other));
  }
  own.held.reset();
}

}  // namespace zindle
