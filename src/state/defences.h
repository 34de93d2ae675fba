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
#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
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

// The requests the server answers one for one. Each is answered at most once
// a pass per player; the pass's further copies are consumed and counted. A
// client that asks more often than it draws its frames gains nothing, and
// one that floods them cannot make the server answer (or read the disk, for
// "*CP*") as fast as it can send. "*whois*" is answered once a pass for each
// slot asked about, so a newcomer asking for every name at once gets them
// all; its repeats are counted under its own tag.
enum class CostlyRequest : size_t {
  stateReport,
  statistics,
  connected,
  mapName,
  haveMap,
  sendMap,
  uptime,
  spawnPoint,
  health,
  flagHolder,
  whois,
  none,  // not limited
};
constexpr size_t kCostlyRequests = static_cast<size_t>(CostlyRequest::none);
constexpr std::array<TextView, kCostlyRequests> kCostlyRequestTags{
    U"*U*",      U"*who*", U"*connected*", U"*CP*", U"*havemap*", U"*sendmap*", U"*UPTIME*",
    U"*spa*$",   U"*reqhealth*", U"*HF*", U"*whois*"};

// Lines that reach the log and every player, per player: a second's worth
// of typing at once, then a steady few.
constexpr int64_t kPlayerLinesPerSecond = 5;
constexpr int64_t kPlayerLineBurst = 10;

// Every line one player can make the log hold, whatever its cause (chat,
// renames, team changes, kill reports, the deaths it dealt, its leave or
// time-out, a wrong remote password), draws on one budget: kPlayerLogLineBurst
// at once, then kPlayerLogLinesPerSecond. Each such line quotes at most
// kLoggedClientTextLength characters of the client's text and names of at
// most that length, so a player adds at most about 5 lines of under 500
// characters a second to the log (and as much to the console when echo is
// on), whatever it sends. The budget is kept by address across the slot's
// reset, so leaving and joining again does not refill it.
constexpr int64_t kPlayerLogLinesPerSecond = 5;
constexpr int64_t kPlayerLogLineBurst = 20;

struct PlayerLogBudget {
  TokenBucket lines{kPlayerLogLinesPerSecond, kPlayerLogLineBurst};
  int64_t noticeAtMs = -1;  // when "Log lines from NAME limited" was last written
  int64_t droppedSinceNotice = 0;
};

// A "*U*" answer grows with every player's stored texts: what one player
// may be sent in answers is at most this many bytes a second (an answer
// beyond the burst is still sent whole, once, and then waits for the debt).
constexpr int64_t kStateReportBytesPerSecond = 256 * 1024;

// What one player may still ask of everyone; reset with its slot.
struct PlayerAllowance {
  // The pass in which each costly request was last answered; -1: never.
  std::array<int64_t, kCostlyRequests> answeredInPass = [] {
    std::array<int64_t, kCostlyRequests> never{};
    never.fill(-1);
    return never;
  }();
  // "*whois*": the slots asked about in whoisPass (the last bit for any
  // number that is no slot).
  std::bitset<kMaxPlayerSlots + 2> whoisAsked;
  int64_t whoisPass = -1;
  TokenBucket stateReportBytes{kStateReportBytesPerSecond, kStateReportBytesPerSecond};
  // Lines that reach the log and every player (chat, renames, team changes).
  TokenBucket lines{kPlayerLinesPerSecond, kPlayerLineBurst};
  int64_t limitLoggedAt = -1;  // when "Chat from NAME limited" was last written
  // The address of the connection that took the slot, and the log budget,
  // which the address keeps when the slot is reset.
  std::string address;
  PlayerLogBudget log;
};

constexpr size_t kOperatorAddresses = 64;

struct Defences {
  // --max-per-address; 0 is no limit.
  int64_t maxConnectionsPerAddress = 4;
  std::map<ConnectionId, OpenConnection> openConnections;
  std::map<std::string, int64_t> connectionsPerAddress;
  // New connections an address may still open: as many as it may hold at
  // once, twice over, then that many a second (see connection_guard.h).
  std::map<std::string, TokenBucket> connectRates;
  std::map<std::string, int64_t> refusalLoggedAt;
  LogLimiter strangerLines;
  std::map<std::string, RemoteConsoleRecord> remoteConsole;
  // The addresses that used the remote console with the right password in
  // this run: an operator's, which no vote may kick. Only the password's
  // holders add to it; kept below kOperatorAddresses all the same.
  std::set<std::string> operatorAddresses;
  std::array<PlayerAllowance, kMaxPlayerSlots + 1> allowances{};
  // The log budgets of slots reset lately, by address, until they are full
  // again; the next slot taken from the address starts with its budget.
  std::map<std::string, PlayerLogBudget> logBudgetsByAddress;
};

}  // namespace zindle
