/*
 * Decides whether the sender's chat-like line or whois request goes ahead. Both checks charge the
 * slot in state.senderSlot, so it must name the message's sender before either call; each refusal
 * raises a counter.
 */
#include "game/player_limits.h"

#include "base/numbers.h"

namespace zindle {

namespace {

PlayerAllowance& allowanceOf(Server& server, int64_t slot) { return server.defences.allowances[static_cast<size_t>(slot)]; }

PlayerAllowance& senderAllowance(Server& server) { return allowanceOf(server, server.state.senderSlot); }

}  // namespace

bool admitPlayerLine(Server& server) {
  PlayerAllowance& allowance = senderAllowance(server);
  const int64_t now = server.elapsedMs();
  if (allowance.lines.take(now)) return true;
  ++server.counters.chatLinesDropped;
  // A negative limitLoggedAt lets the line be logged at once; otherwise 60000 ms must have passed
  // since the last one.
  if (allowance.limitLoggedAt < 0 || now - allowance.limitLoggedAt >= kLimitLogPeriodMs) {
    allowance.limitLoggedAt = now;
    logPlayerLine(server, server.state.senderSlot, U"Chat from " + clippedForLog(server.sender().name) + U" limited",
                  {.level = LogLevel::warning});
  }
  return false;
}

bool firstWhoisInPass(Server& server, int64_t asked) {
  PlayerAllowance& allowance = senderAllowance(server);
  if (allowance.whoisPass != server.state.passNumber) {
    allowance.whoisPass = server.state.passNumber;
    allowance.whoisAsked.reset();
  }
  // Numbers from 0 to kMaxPlayerSlots have their own bit; others, such as -1, share the one after,
  // so they get one answer a pass between them.
  const size_t bit = asked >= 0 && asked <= kMaxPlayerSlots ? static_cast<size_t>(asked) : kMaxPlayerSlots + 1;
  if (allowance.whoisAsked.test(bit)) {
    ++server.counters.repeatedRequestsDropped[static_cast<size_t>(CostlyRequest::whois)];
    return false;
  }
  allowance.whoisAsked.set(bit);
  return true;
}

}  // namespace zindle
