// The "*connect*" notices of players' joins, kept in an order a joining
// client can read its own slot from: the first "*connect*" it receives after
// "*hi*" is the answer to its "*mapok*".
#pragma once

#include <cstdint>

#include "state/server.h"

namespace zindle {

// How long the notices wait for a joined client that never asks for its slot.
constexpr int64_t kJoinNoticeHoldMs = 10000;

// The sender has just joined: it holds others' notices from now on, and the
// others are told of it ("*connect*" + slot), or hold the notice themselves.
void announceJoin(Server& server, int64_t slot);
// The answer to "*mapok*" went to the slot: what it holds may follow.
void noteOwnSlotTold(Server& server, int64_t slot);
// Each pass, per joined slot: what it holds goes out once it has been told
// (after the read that asked, so that the answers sent with the slot's own
// "*connect*" come right behind it), or once the hold is over.
void sendHeldJoinNotices(Server& server, int64_t slot);

}  // namespace zindle
