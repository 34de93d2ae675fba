#include "admin/kick_and_ban.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/numbers.h"
#include "net/send.h"
#include "protocol/connection_guard.h"
#include "state/player_table.h"
#include "storage/ban_list.h"
#include "storage/file_check.h"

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

// Who ran the command, for the fleet's database: the console, the control
// socket, or a player by the remote console.
std::string author(Command& command) {
  Server& server = command.server;
  if (command.source == CommandSource::console) return "console";
  if (command.source == CommandSource::controlSocket) return "control socket";
  const PlayerSlot& sender = server.sender();
  return "remote console (" + toUtf8(clippedForLog(withoutControlCharacters(sender.name))) + ", " +
         server.transport.peerAddress(sender.tcpConnection) + ")";
}

// Kick and ban of a slot differ only in the ban itself.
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
  const BanNote note{author(command), "slot " + std::to_string(*slot) + " (" +
                                          toUtf8(clippedForLog(withoutControlCharacters(name))) + ")"};
  const std::string failure = appendBan(server, address, note);
  // The ban holds in memory; the operator must know it will not survive a
  // restart.
  if (!failure.empty()) command.refuse(U"Could not save the ban: " + fromUtf8(failure));
}

void runAddressBan(Command& command, const BanArguments& ban) {
  Server& server = command.server;
  if (!ban.problem.empty()) {
    command.refuse(ban.problem);
    return;
  }
  const std::string failure = banAddress(server, ban.address, ban.durationMs, {author(command), ban.reason});
  for (const KickedPlayer& kicked : kickBannedPlayers(server)) {
    command.reply(kicked.name + U" has been kicked ... And banned!");
  }
  Text answer = U"Banned " + fromUtf8(ban.address);
  if (ban.durationMs > 0) {
    const auto timed = server.state.bans.timed.find(ban.address);
    if (timed != server.state.bans.timed.end()) answer += U" until " + fromUtf8(isoTime(timed->second.untilUnixMs));
  }
  command.reply(answer);
  if (!failure.empty()) command.refuse(U"Could not save the ban: " + fromUtf8(failure));
}

// Blanks around the address are dropped: no address holds one, and a blank
// typed after it would otherwise make the line match no ban.
Text withoutSurroundingBlanks(const Text& text) {
  const size_t first = text.find_first_not_of(U' ');
  if (first == Text::npos) return Text();
  return text.substr(first, text.find_last_not_of(U' ') - first + 1);
}

// The first word of the text, blanks before it skipped; the text is left
// with what follows the word.
Text takeWord(TextView& text) {
  while (!text.empty() && text.front() == U' ') text.remove_prefix(1);
  const size_t blank = std::min(text.find(U' '), text.size());
  const Text word(text.substr(0, blank));
  text.remove_prefix(blank);
  return word;
}

bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The end of a ban as "bans" shows it.
Text untilText(int64_t untilUnixMs) {
  return untilUnixMs > 0 ? U" until " + fromUtf8(isoTime(untilUnixMs)) : Text();
}

}  // namespace

std::optional<int64_t> parseBanDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t total = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = at;
    int64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9) {
      value = value * 10 + (text[at++] - '0');
    }
    if (at == start || at >= text.size()) return std::nullopt;
    int64_t unitMs = 0;
    switch (text[at++]) {
      case 's': unitMs = 1000; break;
      case 'm': unitMs = 60 * 1000; break;
      case 'h': unitMs = 3600 * 1000; break;
      case 'd': unitMs = 24 * 3600 * 1000; break;
      default: return std::nullopt;
    }
    // Nine digits times a day stays far inside 64 bits, and the sum is
    // tested before each addition.
    total += value * unitMs;
    if (total > kLongestBanMs) return std::nullopt;
  }
  if (total == 0) return std::nullopt;
  return total;
}

BanArguments parseBanArguments(TextView argument) {
  BanArguments ban;
  TextView rest = argument;
  const Text first = takeWord(rest);
  if (first.find(U'.') == Text::npos) return ban;
  ban.byAddress = true;
  const std::string address = toUtf8(first);
  if (!isServerWrittenIpv4(address)) {
    ban.problem = U"Not an IPv4 address: " + clippedForLog(first) + U" (ban ADDRESS [DURATION] [REASON], as ban "
                  U"10.1.2.3 2h)";
    return ban;
  }
  ban.address = address;
  TextView afterAddress = rest;
  const Text second = takeWord(rest);
  if (!second.empty() && isDigit(second.front())) {
    const std::optional<int64_t> duration = parseBanDuration(toUtf8(second));
    if (!duration) {
      ban.problem = U"Not a duration: " + clippedForLog(second) +
                    U" (a number and s, m, h or d, as 30m, 2h, 7d or 1h30m; at most 3650d)";
      return ban;
    }
    ban.durationMs = *duration;
  } else {
    rest = afterAddress;
  }
  // The reason goes to other servers and their operators: one clipped line.
  ban.reason = toUtf8(clippedForLog(withoutControlCharacters(withoutSurroundingBlanks(Text(rest)))));
  return ban;
}

std::vector<KickedPlayer> kickBannedPlayers(Server& server) {
  std::set<ConnectionId> inSlots;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    inSlots.insert(server.slot(slot).tcpConnection);
    inSlots.insert(server.slot(slot).connection);
  }
  // A connection still without a slot has nothing to be told.
  std::vector<ConnectionId> strays;
  for (const auto& [id, open] : server.defences.openConnections) {
    if (inSlots.count(id) == 0 && isBanned(server, std::string_view(open.address))) strays.push_back(id);
  }
  for (const ConnectionId id : strays) closeAndForget(server, id);
  std::vector<KickedPlayer> kicked;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.slot(slot);
    if (player.connection == kNoConnection || player.tcpConnection == kNoConnection) continue;
    const std::string address = server.transport.peerAddress(player.tcpConnection);
    if (address.empty() || !isBanned(server, std::string_view(address))) continue;
    const ConnectionId connection = player.tcpConnection;
    kicked.push_back({slot, player.name, address});
    broadcastTcp(server, escapedOperatorText(player.name) + U" has been kicked.");
    broadcastTcp(server, U"*discon*" + formatInteger(slot));
    resetSlot(server, slot);
    // Counted as the operator's ban of a slot is, wherever the ban came from.
    ++server.counters.bans;
    closeOnceSent(server, connection);
  }
  return kicked;
}

// The ban file again, as the operator edited it: an address added is
// refused from now on and its players are kicked, one taken out is let in.
void readBansAgain(Server& server) {
  if (!readBanListAgain(server)) return;
  server.logLine(U"Ban list read again: " + formatInteger(server.state.banCount) + U" line(s) for good, " +
                 formatInteger(static_cast<int64_t>(server.state.bans.timed.size())) + U" with an end");
  for (const KickedPlayer& kicked : kickBannedPlayers(server)) {
    server.logLine(clippedForLog(kicked.name) + U" (slot " + formatInteger(kicked.slot) + U", " +
                   fromUtf8(kicked.address) + U") kicked: the address is banned");
  }
}

void runKick(Command& command) { kickOrBan(command, false); }

void runBan(Command& command) {
  const BanArguments ban = parseBanArguments(command.argument);
  if (ban.byAddress) {
    runAddressBan(command, ban);
  } else {
    kickOrBan(command, true);
  }
}

// Each banned address once: the ban file's in the order they were banned
// (an empty entry, an empty line of the file, bans nothing and is left
// out), then those with an end and the fleet's, by address.
void runBans(Command& command) {
  Server& server = command.server;
  const ServerState& state = server.state;
  const int64_t now = server.elapsedMs();
  std::set<Text> listed;
  for (int64_t entry = 1; entry <= state.banCount; ++entry) {
    const Text& address = state.banList[static_cast<size_t>(entry)];
    if (!address.empty() && listed.insert(address).second) command.reply(U"Banned: " + address);
  }
  for (const auto& [address, ban] : state.bans.timed) {
    if (ban.untilMs > now && listed.insert(fromUtf8(address)).second) {
      command.reply(U"Banned: " + fromUtf8(address) + untilText(ban.untilUnixMs));
    }
  }
  for (const auto& [address, ban] : state.bans.fleet) {
    if (ban.untilMs <= now || !listed.insert(fromUtf8(address)).second) continue;
    Text from = fromUtf8(ban.by, InvalidUtf8::questionMark);
    if (!ban.reason.empty()) from += U": " + fromUtf8(ban.reason, InvalidUtf8::questionMark);
    command.reply(U"Banned: " + fromUtf8(address) + untilText(ban.untilUnixMs) + U" (fleet: " +
                  clippedForLog(withoutControlCharacters(from)) + U")");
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
