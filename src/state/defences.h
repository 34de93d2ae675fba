// What the server keeps to defend itself against strangers: the TCP
// connections it has accepted (their address, whether they still hold a
// slot, and the start of a message that has not fully arrived), the
// connections per address, when a refusal was last logged, the limiter of
// lines strangers can cause, and the remote console's bad-password counts.
// Plain records; the rules that use them live in protocol/connection_guard.h
// and admin/remote_console.h.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "base/log_limiter.h"
#include "base/transport.h"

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

struct Defences {
  // --max-per-address; 0 is no limit.
  int64_t maxConnectionsPerAddress = 8;
  std::map<ConnectionId, OpenConnection> openConnections;
  std::map<std::string, int64_t> connectionsPerAddress;
  std::map<std::string, int64_t> refusalLoggedAt;
  LogLimiter strangerLines;
  std::map<std::string, RemoteConsoleRecord> remoteConsole;
};

}  // namespace zindle
