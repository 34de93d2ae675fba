#include "admin/remote_console.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "game/player_limits.h"
#include "net/send.h"

namespace zindle {

namespace {

// The address of the player's TCP connection: a datagram's source could be
// forged, a connection's cannot.
Text senderAddress(Server& server) {
  std::string address = server.transport.peerAddress(server.sender().tcpConnection);
  if (address.empty()) address = server.transport.peerAddress(server.state.eventConnection);
  return fromUtf8(address);
}

void forgetOldFailures(RemoteConsoleRecord& record, int64_t now) {
  while (!record.badPasswordTimes.empty() && now - record.badPasswordTimes.front() >= kBadPasswordPeriodMs) {
    record.badPasswordTimes.pop_front();
  }
}

// Records that neither lock nor count any more are dropped, so the table
// holds only addresses that failed within the last minutes.
void forgetSpentRecords(Server& server, int64_t now) {
  auto& records = server.defences.remoteConsole;
  for (auto it = records.begin(); it != records.end();) {
    forgetOldFailures(it->second, now);
    if (it->second.badPasswordTimes.empty() && it->second.lockedUntilMs <= now) {
      it = records.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

Text remoteConsoleRefusal(const Text& password) {
  if (password.empty()) return U"the password is empty";
  if (password == kExamplePassword) return U"the password is the example configuration's, which anyone can read";
  return Text();
}

bool admitRemoteLine(Server& server, Text& line) {
  const int64_t now = server.elapsedMs();
  const int64_t slot = server.state.senderSlot;
  forgetSpentRecords(server, now);
  const std::string key = toUtf8(senderAddress(server));
  const Text who = clippedForLog(server.sender().name) + U" (" + fromUtf8(key) + U")";
  auto found = server.defences.remoteConsole.find(key);
  if (found != server.defences.remoteConsole.end() && found->second.lockedUntilMs > now) {
    sendTcp(server, slot, U"*smsg*Too many bad passwords, try later");
    return false;
  }
  const Text& password = server.settings.password;
  // An empty password would let anyone in, and so would the example's on a
  // public port: either refuses every remote line, the example's even when
  // typed, as a wrong one is refused.
  if (!remoteConsoleRefusal(password).empty() || !startsWith(line, password)) {
    sendTcp(server, slot, U"*smsg*Bad password!");
    logPlayerLine(server, slot, U"Bad remote password from " + who, {.level = LogLevel::warning, .address = key});
    RemoteConsoleRecord& record = server.defences.remoteConsole[key];
    record.badPasswordTimes.push_back(now);
    if (record.badPasswordTimes.size() >= kBadPasswordLimit) {
      record.badPasswordTimes.clear();
      record.lockedUntilMs = now + kLockOutMs;
      ++server.counters.remoteConsoleLockOuts;
      server.logLine(U"Remote console locked for " + fromUtf8(key), {.level = LogLevel::warning, .address = key});
    }
    return false;
  }
  if (found != server.defences.remoteConsole.end()) server.defences.remoteConsole.erase(found);
  // An operator's address from now on: no vote of the players may kick it.
  // Past the bound another one is forgotten: a handful of operators fit.
  std::set<std::string>& operators = server.defences.operatorAddresses;
  if (!key.empty() && operators.insert(key).second && operators.size() > kOperatorAddresses) {
    operators.erase(operators.begin() == operators.find(key) ? std::next(operators.begin()) : operators.begin());
  }
  line.erase(0, std::min(line.size(), password.size() + 1));
  // The password is cut off above: neither format has it.
  server.logLine(U"Remote command by " + who + U": " + clippedForLog(line),
                 {.slot = slot, .name = server.sender().name, .address = key});
  return true;
}

}  // namespace zindle
