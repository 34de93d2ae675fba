#include "game/player_limits.h"

namespace zindle {

namespace {

PlayerAllowance& senderAllowance(Server& server) {
  return server.defences.allowances[static_cast<size_t>(server.state.senderSlot)];
}

}  // namespace

bool firstInPass(Server& server, CostlyRequest request) {
  const auto index = static_cast<size_t>(request);
  int64_t& answeredInPass = senderAllowance(server).answeredInPass[index];
  if (answeredInPass == server.state.passNumber) {
    ++server.counters.repeatedRequestsDropped[index];
    return false;
  }
  answeredInPass = server.state.passNumber;
  return true;
}

bool admitPlayerLine(Server& server) {
  PlayerAllowance& allowance = senderAllowance(server);
  const int64_t now = server.elapsedMs();
  if (allowance.lines.take(now)) return true;
  ++server.counters.chatLinesDropped;
  if (allowance.limitLoggedAt < 0 || now - allowance.limitLoggedAt >= kLimitLogPeriodMs) {
    allowance.limitLoggedAt = now;
    server.logLine(U"Chat from " + clippedForLog(server.sender().name) + U" limited");
  }
  return false;
}

}  // namespace zindle
