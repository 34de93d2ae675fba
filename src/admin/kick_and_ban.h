// The commands that take a player off the server and keep an address off
// it: kick, ban (of a slot, or of an address, for good or for a time), and
// the ban list's "bans" and "unban".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "admin/command.h"

namespace zindle {

void runKick(Command& command);
void runBan(Command& command);
void runBans(Command& command);
void runUnban(Command& command);

// How long a ban lasts: a whole number and a unit, s, m, h or d ("30s",
// "10m", "2h", "7d"), or several of them ("1h30m"). Milliseconds; nothing
// for any other text, for no time at all and beyond kLongestBanMs.
std::optional<int64_t> parseBanDuration(std::string_view text);

// What "ban" was given: a slot number (as it always has been), or an address
// ("ban 10.1.2.3", "ban 10.1.2.3 1h", "ban 10.1.2.3 2d spamming"). The
// argument names an address when its first word holds a "."; what is wrong
// with it then is in problem.
struct BanArguments {
  bool byAddress = false;
  std::string address;
  int64_t durationMs = 0;  // 0: for good
  std::string reason;
  Text problem;
};
BanArguments parseBanArguments(TextView argument);

// A player taken off by kickBannedPlayers.
struct KickedPlayer {
  int64_t slot = 0;
  Text name;
  std::string address;
};

// For bans that came while players are on (a ban by address, the ban file
// read again, the fleet's): every slot whose TCP connection comes from a
// banned address is kicked as "kick" does it (every player told, the slot
// freed), and that connection is closed once what it was sent has left; a
// connection from such an address that holds no slot is closed at once.
std::vector<KickedPlayer> kickBannedPlayers(Server& server);

// SIGHUP: the ban file again, as the operator edited it. When the bans
// changed, the log says so, the players from an address now banned are
// kicked (kickBannedPlayers), and one taken out is let in.
void readBansAgain(Server& server);

}  // namespace zindle
