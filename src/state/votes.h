// Chat commands and the players' votes: their settings (zindle.conf) and the
// vote in progress. Plain records; the rules are chatcommands/'s, and the
// status page reads the vote from here.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "base/transport.h"
#include "state/state.h"

namespace zindle {

enum class VoteKind : int32_t { map, next, kick };
constexpr size_t kVoteKinds = 3;

struct ChatCommandSettings {
  // Off unless zindle.conf turns it on: a line beginning with "/" is then
  // chat like any other, as it always was.
  bool enabled = false;
  // Which votes players may call, by VoteKind.
  std::array<bool, kVoteKinds> kinds{true, true, true};
  int64_t voteDurationMs = 30000;
  // The share of all joined players that must vote yes, in percent.
  int64_t minYesPercent = 50;
  // How long a player waits after calling a vote before calling another.
  int64_t callerCooldownMs = 120000;
  // How long a passed kick vote bans the target's address.
  int64_t kickBanMs = 600000;
  bool allows(VoteKind kind) const { return kinds[static_cast<size_t>(kind)]; }
};

// Who cast a ballot in a slot: a ballot counts only while the same player
// holds the slot (the same connection, joined at the same time).
struct Ballot {
  int32_t choice = 0;  // 1 yes, -1 no, 0 none
  ConnectionId connection = kNoConnection;
  int64_t connectTime = 0;
};

// The vote in progress, if any.
struct VoteState {
  bool active = false;
  VoteKind kind = VoteKind::map;
  Text subject;  // what passes it does, as said to the players: "change the map to arena"
  Text mapName;  // VoteKind::map
  int64_t targetSlot = 0;  // VoteKind::kick
  Text targetName;
  std::string targetAddress;
  Text reason;
  int64_t callerSlot = 0;
  Text callerName;
  int64_t startedAtMs = 0;
  int64_t endsAtMs = 0;
  std::array<Ballot, kMaxPlayerSlots + 1> ballots{};
  // The ballots as last counted (after each ballot and each pass), for the
  // status page.
  int64_t yes = 0;
  int64_t no = 0;
  int64_t needed = 0;
  int64_t joined = 0;
};

// The name of a kind, as the status page and the log say it.
inline const char* voteKindName(VoteKind kind) {
  switch (kind) {
    case VoteKind::map:
      return "map";
    case VoteKind::next:
      return "next";
    case VoteKind::kick:
      return "kick";
  }
  return "map";
}

// When the player in a slot last called a vote, for the cool-down: it holds
// while the same player holds the slot. Per player rather than per address,
// so that players behind one router do not wait for each other; a player
// who leaves and joins again to call sooner is bounded by the connection
// limits, and still waits for the vote in progress.
struct VoteCall {
  ConnectionId connection = kNoConnection;
  int64_t connectTime = 0;
  int64_t atMs = 0;
};
using VoteCalls = std::array<VoteCall, kMaxPlayerSlots + 1>;

}  // namespace zindle
