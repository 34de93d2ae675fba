// What one joined player may ask of everyone. Anyone can join (the token is
// public), so a single player must not be able to make the server work for
// all, or write to the log, as fast as it can send:
// - a request whose answer grows with the server (a message per player, a
//   text naming every player, every map object) is answered at most once a
//   pass; the pass's further copies are dropped and counted;
// - lines that go to the log and to every player (chat, renames, team
//   changes) are limited to kPlayerLinesPerSecond with a burst of
//   kPlayerLineBurst (state/defences.h); the rest are dropped, counted, and
//   the log says so once a minute.
// - every log line a player causes draws on its log budget (defences.h):
//   beyond it lines are dropped and counted, and the log says so once a
//   minute.
// The allowance is per slot and starts afresh when the slot is reset, so a
// player who reconnects gets a full one (the reconnection itself is bounded
// by the connection limits), except for the log budget, which its address
// keeps.
#pragma once

#include "state/player_table.h"
#include "state/server.h"

namespace zindle {

constexpr int64_t kLimitLogPeriodMs = 60000;

// For a line of the sender that would be logged and shown to everyone: true
// when its allowance has room (the line takes it); false when the line is to
// be dropped, neither shown nor logged.
bool admitPlayerLine(Server& server);

// For "*whois*" about slot `asked` from the sender: true the first time in
// this pass.
bool firstWhoisInPass(Server& server, int64_t asked);

}  // namespace zindle
