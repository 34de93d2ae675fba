// The operator's two history commands, answered from the database on the
// control socket's thread, outside stateLock, so the game never waits on
// the database: "stats NAME" (a player's totals) and "matches" (the last
// ten).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "history/stats_store.h"
#include "net/control_socket.h"

namespace zindle {

// The answer when the line is one of them; nothing otherwise (the line is
// then an ordinary command). target off: the history is off. An answer that
// gives no totals or matches (off, unavailable, no such player, usage) is a
// failure, so that zindle-ctl exits 1.
std::optional<ControlSocket::Reply> answerHistoryCommand(const StatsTarget& target, const std::string& line);

}  // namespace zindle
