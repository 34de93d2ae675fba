// The door of the remote console: a joined player may run operator commands
// by chat when the line begins with the password. Guessing is made slow:
// after kBadPasswordLimit wrong passwords from one address within
// kBadPasswordPeriodMs, that address is refused for kLockOutMs without the
// password being looked at. Every wrong password and every command let in
// is logged with the player's name and address; the password never is.
// An empty password, or the example configuration's, refuses every line.
#pragma once

#include "state/server.h"

namespace zindle {

constexpr size_t kBadPasswordLimit = 5;
constexpr int64_t kBadPasswordPeriodMs = 10 * 60000;
constexpr int64_t kLockOutMs = 10 * 60000;

// The example configuration's password, which every reader of the examples
// knows.
inline constexpr TextView kExamplePassword = U"change-this-password";

// Why the remote console refuses every line, whatever is typed: the password
// is empty, or it is the example's. Empty when the password is one of the
// operator's own. Said once at start-up; the password itself never is.
Text remoteConsoleRefusal(const Text& password);

// For a remote line from senderSlot: true when it may run, the password and
// its separating character then removed from the line. Otherwise the sender
// has been answered and nothing is to run.
bool admitRemoteLine(Server& server, Text& line);

}  // namespace zindle
