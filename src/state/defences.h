// What the server keeps to defend itself against strangers: the TCP
// connections it has accepted (their address, whether they still hold a
// slot, and the start of a message that has not fully arrived), the
// connections per address, when a refusal was last logged, the limiter of
// lines strangers can cause, and the remote console's bad-password counts.
// And against its own players: what each slot may still ask of everyone.
// Plain records; the rules that use them live in protocol/connection_guard.h,
// admin/remote_console.h and game/player_limits.h.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "base/log_limiter.h"
#include "base/token_bucket.h"
#include "base/transport.h"
#include "state/state.h"

namespace zindle {

struct OpenConnection {
  std::string address;
  // When it was first seen without a slot; -1 while it holds one.
  int64_t unboundSinceMs = -1;
  // Answered "Overload$": closed as soon as that has left.
  bool closeOnceSent = false;
  // Bytes after the last terminator read so far: a message TCP has cut.
  std::string partialMessage;
};

struct RemoteConsoleRecord {
  std::deque<int64_t> badPasswordTimes;  // within the counting period only
  int64_t lockedUntilMs = -1;
};

// The requests whose answer grows with the server (with its players or its
// map objects): each is answered at most once a pass per player.
enum class CostlyRequest : size_t { stateReport, statistics, connected };
constexpr size_t kCostlyRequests = 3;
constexpr std::array<TextView, kCostlyRequests> kCostlyRequestTags{U"*U*", U"*who*", U"*connected*"};

// Lines that reach the log and every player, per player: a second's worth
// of typing at once, then a steady few.
constexpr int64_t kPlayerLinesPerSecond = 5;
constexpr int64_t kPlayerLineBurst = 10;

// What one player may still ask of everyone; reset with its slot.
struct PlayerAllowance {
  // The pass in which each costly request was last answered; -1: never.
  std::array<int64_t, kCostlyRequests> answeredInPass{-1, -1, -1};
  // Lines that reach the log and every player (chat, renames, team changes).
  TokenBucket lines{kPlayerLinesPerSecond, kPlayerLineBurst};
  int64_t limitLoggedAt = -1;  // when "Chat from NAME limited" was last written
};

struct Defences {
  // --max-per-address; 0 is no limit.
  int64_t maxConnectionsPerAddress = 4;
  std::map<ConnectionId, OpenConnection> openConnections;
  std::map<std::string, int64_t> connectionsPerAddress;
  std::map<std::string, int64_t> refusalLoggedAt;
  LogLimiter strangerLines;
  std::map<std::string, RemoteConsoleRecord> remoteConsole;
  std::array<PlayerAllowance, kMaxPlayerSlots + 1> allowances{};
};

}  // namespace zindle
