// The command line of zindle-bots.
#pragma once

#include <string>

namespace zindle::bots {

struct Options {
  std::string host = "127.0.0.1";
  int port = 6789;
  int players = 8;
  double seconds = 10;
  double rate = 5;  // movement messages a second, each bot
  bool aim = false;
  bool shoot = false;  // a shot state with every movement, a shot report when a player is in line
  bool chat = false;
  double junkRate = 0;  // junk datagrams a second, all strangers together
  std::string token;  // the server's own when empty
  long serverPid = 0;
  int mapRequests = 0;
  int rogues = 0;  // misbehaving clients beside the players (rogues.h)  // "*CP*" in one write before the load, timed
  // Junk from this many forged loopback sources instead of four sockets
  // (forged_junk.h); 0 keeps the four.
  int junkSources = 0;
  // A joined player flooding the server with input (input_flood.h) or with
  // game messages (game_flood.h).
  std::string flood;  // "dollars", "chat", a game flood (flood_messages.h) or empty for none
  double floodRate = 1000000;  // bytes a second
  bool floodUdp = false;
  double stateFloodRate = -1;  // one more player's "*U*" a second (state_flood.h); -1: no such player
  bool machine = false;
  bool quiet = false;
  // Only the measured messages: no spawn, walk, aim or shot report (play.h).
  bool relayOnly = false;
  // More of the game (play.h): pick-ups and heals; the flag and teams.
  bool objects = false;
  bool flag = false;
  // After a map change, join again on a new connection and play on.
  bool rejoin = false;
};

extern const char* const kUsage;

// The largest process ID Linux hands out (its pid_max at most).
constexpr long kLargestPid = 4194304;

// Fills options from the arguments; false with the reason on a bad one.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

}  // namespace zindle::bots
