#include "admin/kick_and_ban.h"

#include <optional>
#include <set>

#include "base/numbers.h"
#include "net/send.h"
#include "state/player_table.h"
#include "storage/ban_list.h"

namespace zindle {

namespace {

// The slot a kick or ban names, when a player holds it. Otherwise the
// operator is told why not, and nothing is sent to anyone: a number that is
// no player slot must not reach the table, and a kick of nobody announced to
// everyone would only confuse them.
std::optional<int64_t> heldSlot(Command& command) {
  Server& server = command.server;
  const int64_t slot = parseInteger(command.argument);
  if (!server.isPlayerSlot(slot)) {
    command.refuse(U"No player slot " + clippedForLog(command.argument));
    return std::nullopt;
  }
  if (server.slot(slot).connection == kNoConnection) {
    command.refuse(U"Slot " + formatInteger(slot) + U" is free");
    return std::nullopt;
  }
  return slot;
}

// Kick and ban differ only in the ban itself.
void kickOrBan(Command& command, bool ban) {
  Server& server = command.server;
  const std::optional<int64_t> slot = heldSlot(command);
  if (!slot) return;
  const PlayerSlot& player = server.slot(*slot);
  const Text address = ban ? fromUtf8(server.transport.peerAddress(player.connection)) : Text();
  const Text name = player.name;
  broadcastTcp(server, escapedOperatorText(name) + U" has been kicked.");
  broadcastTcp(server, U"*discon*" + formatInteger(*slot));
  command.reply(ban ? name + U" has been kicked ... And banned!" : name + U" has been kicked.");
  resetSlot(server, *slot);
  ++(ban ? server.counters.bans : server.counters.kicks);
  // A peer whose address the transport cannot tell leaves nothing to ban.
  if (address.empty()) return;
  const std::string failure = appendBan(server, address);
  // The ban holds in memory; the operator must know it will not survive a
  // restart.
  if (!failure.empty()) command.refuse(U"Could not save the ban: " + fromUtf8(failure));
}

// Blanks around the address are dropped: no address holds one, and a blank
// typed after it would otherwise make the line match no ban.
Text withoutSurroundingBlanks(const Text& text) {
  const size_t first = text.find_first_not_of(U' ');
  if (first == Text::npos) return Text();
  return text.substr(first, text.find_last_not_of(U' ') - first + 1);
}

}  // namespace

void runKick(Command& command) { kickOrBan(command, false); }
void runBan(Command& command) { kickOrBan(command, true); }

// Each banned address once, in the order they were banned; an empty entry
// (an empty line of the file) bans nothing and is left out.
void runBans(Command& command) {
  const ServerState& state = command.server.state;
  std::set<Text> listed;
  for (int64_t entry = 1; entry <= state.banCount; ++entry) {
    const Text& address = state.banList[static_cast<size_t>(entry)];
    if (!address.empty() && listed.insert(address).second) command.reply(U"Banned: " + address);
  }
  if (listed.empty()) command.reply(U"No address is banned");
}

void runUnban(Command& command) {
  const Text address = withoutSurroundingBlanks(command.argument);
  if (address.empty()) {
    command.refuse(U"Usage: unban ADDRESS");
    return;
  }
  const BanRemoval removal = removeBan(command.server, address);
  if (removal.wasBanned) {
    command.reply(U"Unbanned " + address);
  } else if (removal.failure.empty()) {
    command.refuse(address + U" is not banned");
  }
  // Lifted in memory only: the operator must know that the ban may be back
  // at the next start.
  if (!removal.failure.empty()) command.refuse(U"Could not save the bans: " + fromUtf8(removal.failure));
}

}  // namespace zindle
