// The players' votes: the next map, a map of the list, or a griefer off the
// server. One vote at a time, on the server's clock:
// - a joined player calls it ("/vote map NAME", "/vote next", "/vote kick
//   SLOT [REASON]"), which counts as the caller's yes; it is announced to
//   every player and logged;
// - every joined player may say "/yes" or "/no" (a later ballot replaces an
//   earlier one); a ballot counts while the same player holds the slot;
// - it passes when more players voted yes than no and the yes votes reach
//   minYesPercent of all joined players; it ends at its time, or as soon as
//   the ballots still missing could not change the outcome;
// - a caller waits callerCooldownMs before calling another; a
//   kick needs 3 joined players, may not name the caller (nor the caller's
//   address, which its ban would take too) nor an operator's address (one
//   that used the remote console in this run);
// - a passed map vote changes the map as the operator's "map" does, a next
//   vote as rotation does; a passed kick kicks the player and bans its
//   address for kickBanMs through the operator's ban list (a target that
//   left in the meantime is banned all the same, so that leaving is no way
//   out); kickBanMs 0 kicks without a ban.
// The operator ends a vote with "vote cancel" (cancelVote).
#pragma once

#include "state/server.h"

namespace zindle {

constexpr int64_t kKickVoteMinPlayers = 3;

// "map NAME", "next" or "kick SLOT [REASON]" from senderSlot; the caller is
// answered when it is refused.
void callVote(Server& server, TextView arguments);
// "/yes" (yes true) or "/no" from senderSlot.
void castBallot(Server& server, bool yes);
// After each pass: ends the vote in progress when its time is up or its
// outcome is certain, and runs what it passed.
void voteTick(Server& server);
// The operator's "vote cancel": what the vote was about, or empty when none
// runs.
Text cancelVote(Server& server);

// The ballots of the vote in progress as they count now.
struct VoteCount {
  int64_t yes = 0;
  int64_t no = 0;
  int64_t joined = 0;
  int64_t needed = 0;  // yes votes it needs at least
};
VoteCount countVote(Server& server);

}  // namespace zindle
