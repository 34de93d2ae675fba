// The checks of what a joined player claims, one for each inbound tag that
// claims something, named in the tag table beside its handler and run just
// before it. Each reads what the server already holds (the map, the clock,
// the player's last accepted state, the flag, the objects) and returns
// whether the handler is to run; an unfair claim goes to the referee
// (referee.h), whose check mode decides. A claim that would change nothing
// whatever its truth (a shot whose named target is already dead, a request
// for a row the table does not have) is never held against the player.
// What the checks keep of each player lives in PlayerReferee (fair_play.h).
#pragma once

#include "state/server.h"

namespace zindle {

using ClaimCheck = bool (*)(Server& server, const MessageFields& fields);

bool checkLocation(Server& server, const MessageFields& fields);     // "*UL*"
bool checkShot(Server& server, const MessageFields& fields);         // "*H*"
bool checkJump(Server& server, const MessageFields& fields);         // "*J*"
bool checkHealthPack(Server& server, const MessageFields& fields);   // "*Q*"
bool checkRespawn(Server& server, const MessageFields& fields);      // "*X*"
bool checkKillReport(Server& server, const MessageFields& fields);   // "*K*"
bool checkTakeFlag(Server& server, const MessageFields& fields);     // "*GF*"
bool checkDropFlag(Server& server, const MessageFields& fields);     // "*FD*"
bool checkCaptureFlag(Server& server, const MessageFields& fields);  // "*FA*"
bool checkObjectPickup(Server& server, const MessageFields& fields); // "*RO*"
bool checkRename(Server& server, const MessageFields& fields);       // "*me*"

// What the checks learn from the game itself: a player killed (for the
// grace of its shots in flight) and a datagram from a slot's bound peer.
void noteDeath(Server& server, int64_t slot);
void notePeerHeard(Server& server, int64_t slot);

// "*uid*": whether peer may become slot's UDP channel. A slot's bound peer
// holds while it has been heard within bindingSilenceMs, so a neighbour on
// the same address cannot take the slot; after a silence (a NAT that moved
// the client's port) the client binds again.
bool admitUdpBinding(Server& server, ConnectionId peer, int64_t slot);

}  // namespace zindle
