// The referee: the verdict on a claim a player made, and what an unfair one
// costs the player. A claim found unfair is, by its check's mode, let
// through (watch: counted and logged) or refused (enforce: counted, logged,
// not applied, and the player's violation level raised; at the operator's
// levels the player is told, kicked or banned). The log says so at most
// once a minute per player and check, with the evidence:
// "Fair play: NAME (slot N, ADDRESS) moved 43.2 cells in 0.12 s (limit 12
// cells/s): refused".
#pragma once

#include <string>

#include "state/server.h"

namespace zindle {

// The verdict on a claim of the player in slot: true when it is to be
// applied. evidence() says what was wrong, in words that follow the
// player's name; it is only asked for an unfair claim.
template <typename Evidence>
bool judge(Server& server, int64_t slot, Claim claim, bool fair, Evidence&& evidence);

// The unfair claim's consequences; true when it is still to be applied.
bool rule(Server& server, int64_t slot, Claim claim, const std::string& evidence);

// The player's violation level now, after its decay.
int64_t violationLevel(Server& server, int64_t slot);

// "level 3; refused position 2, shots 1; watched kill_reports 4", or empty
// for a player with no violation in this match.
std::string describeViolations(Server& server, int64_t slot);

template <typename Evidence>
bool judge(Server& server, int64_t slot, Claim claim, bool fair, Evidence&& evidence) {
  if (fair) return true;
  const CheckMode mode = server.fairPlay.mode(claim);
  if (mode == CheckMode::off) return true;
  return rule(server, slot, claim, evidence());
}

}  // namespace zindle
