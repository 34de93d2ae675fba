#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "flood_messages.h"

namespace zindle::bots {

const char* const kUsage =
    "Usage: zindle-bots [options]\n"
    "Connects players to a zindle server, joins them, binds their UDP peers and has\n"
    "them play for a while: they learn the map's free cells from the server's spawn\n"
    "answers, spawn, walk from free cell to free cell and aim at the nearest player,\n"
    "sending movement at the given rate. Checks every relay they receive and prints a\n"
    "summary. Use it only against a server you run yourself.\n"
    "\n"
    "  --host=ADDRESS     server address, on this machine: 127.0.0.0/8 (default 127.0.0.1),\n"
    "                     or 198.18.0.0/15, the range of test hosts in network namespaces\n"
    "                     made on this machine (a test's delayed, lossy link)\n"
    "  --port=N           server port (default 6789)\n"
    "  --players=N        players to connect, 1 to 100 (default 8)\n"
    "  --seconds=S        how long they play (default 10)\n"
    "  --rate=R           movement messages a second, each player (default 5)\n"
    "  --aim              also send an aim message with every movement message\n"
    "  --shoot            also send a shot state with every movement message, and a\n"
    "                     shot report when another player is in line: the server\n"
    "                     traces it, six hits kill, the dead respawn a second later\n"
    "                     and shoot again a second after their spawn\n"
    "  --objects          also pick up the objects the server announces nearby,\n"
    "                     healing after a health object\n"
    "  --flag             also join teams 1 and 2 in turn and, in Capture the flag,\n"
    "                     take the flag and carry it to the team's base\n"
    "  --rejoin           after a map change, join again on a new connection, learn\n"
    "                     the new map and play on\n"
    "  --chat             also chat once a second, each player\n"
    "  --junk-rate=R      junk datagrams a second from four strangers' ports (default 0)\n"
    "  --junk-sources=N   send the junk from N forged addresses of 127.0.0.0/8 (127.1.0.1\n"
    "                     and up) through one socket instead of four sockets (default 0)\n"
    "  --flood=KIND       one more joined player floods the server with input: \"dollars\"\n"
    "                     (terminators only) or \"chat\" (ordinary chat messages); or, over\n"
    "                     TCP from 127.0.0.2, with game messages:\n"
    "                       kills     \"*K*V,K$\" kill reports naming the other players\n"
    "                       captures  \"*FA*$\" at its team's base (Capture the flag, mode 4:\n"
    "                                 it waits up to 25 s for a round's \"*teampos*\")\n"
    "                       shots     \"*A*ANGLE$*H*A,T,DAMAGE,STEPS$\", every number at random\n"
    "                       rejoin    join, \"*me*\" a new name, \"*DISCON*\", again, as fast\n"
    "                                 as the server answers (not at --flood-rate)\n"
    "                       requests  \"*CP*$*havemap*$*UPTIME*$*spa*$*whois*N$\"\n"
    "                       vtexts    four players each store a 65,000-byte \"*V*\" text and\n"
    "                                 one of them asks \"*U*$\"\n"
    "  --flood-rate=B     bytes a second of that flood (default 1000000)\n"
    "  --flood-udp        flood over the player's bound UDP peer instead of TCP (dollars\n"
    "                     and chat only)\n"
    "  --token=TEXT       the version token of the handshake (default: the server's own)\n"
    "  --server-pid=PID   the process of the server, on this machine: report its CPU\n"
    "                     share and memory. One PID: with several servers running,\n"
    "                     pick one (pgrep -n zindle-server gives the newest)\n"
    "  --map-requests=N   before playing, the first player sends N \"*CP*\" in one write\n"
    "                     and times the answer (one: the rest of a pass's copies go\n"
    "                     unanswered)\n"
    "  --rogues=N         also run N misbehaving clients, 0 to 100, from 127.0.0.10 and up:\n"
    "                     idle, vanishing, garbage, split messages, \"*CP*\" and \"*U*\"\n"
    "                     floods, password guesses, reconnect loops (default 0)\n"
    "  --flood-states=R   one more player joins and sends R \"*U*\" a second, 0 to 100000,\n"
    "                     reading what comes back; it is not measured (R = 0: it only joins)\n"
    "  --relay-only       the players only send the measured messages: no spawn, walk,\n"
    "                     aim or shot report (the traffic bench/run.sh compares with a\n"
    "                     bare relay)\n"
    "  --machine          print the summary as key=value lines\n"
    "  --quiet            no progress line\n"
    "  --help             this text\n"
    "\n"
    "Exit code: 0 when every TCP message arrived and nothing was malformed; 1 when\n"
    "a TCP message was lost or a message was malformed; 2 when the players could\n"
    "not join; 64 on a bad option. Lost datagrams are reported, not failed.\n";

namespace {

// As a person writes it: 1 and 0.1, not 1.000000 and 0.100000.
std::string plainNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

bool isWholeNumber(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// What pidof prints for several servers, "123 456", or a list.
bool namesSeveral(const std::string& text) { return text.find_first_of(" ,\t") != std::string::npos; }

std::string severalPids(const std::string& pids) {
  return "--server-pid takes one PID, not several (\"" + pids + "\"): give the PID of the one server to measure";
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  std::string previous;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
    auto number = [&](double low, double high, double& out) {
      char* end = nullptr;
      out = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(out >= low && out <= high)) {
        error = name + " needs a number from " + plainNumber(low) + " to " + plainNumber(high);
        return false;
      }
      return true;
    };
    auto whole = [&](long low, long high, long& out) {
      char* end = nullptr;
      errno = 0;
      out = std::strtol(value.c_str(), &end, 10);
      if (!isWholeNumber(value) || *end != '\0' || errno != 0 || out < low || out > high) {
        error = name + " needs a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
      }
      return true;
    };
    long n = 0;
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      if (!whole(1, 65535, n)) return false;
      options.port = static_cast<int>(n);
    } else if (name == "--players") {
      if (!whole(1, 100, n)) return false;
      options.players = static_cast<int>(n);
    } else if (name == "--seconds") {
      if (!number(0.1, 3600, options.seconds)) return false;
    } else if (name == "--rate") {
      if (!number(0, 1000, options.rate)) return false;
    } else if (name == "--junk-rate") {
      if (!number(0, 1000000, options.junkRate)) return false;
    } else if (name == "--junk-sources") {
      if (!whole(0, 1000000, n)) return false;
      options.junkSources = static_cast<int>(n);
    } else if (name == "--flood") {
      if (value != "dollars" && value != "chat" && !gameFloodKindNamed(value)) {
        error = "--flood needs dollars, chat, kills, captures, shots, rejoin, requests or vtexts";
        return false;
      }
      options.flood = value;
    } else if (name == "--flood-rate") {
      if (!number(1, 1e9, options.floodRate)) return false;
    } else if (argument == "--flood-udp") {
      options.floodUdp = true;
    } else if (name == "--map-requests") {
      if (!whole(0, 100000, n)) return false;
      options.mapRequests = static_cast<int>(n);
    } else if (name == "--rogues") {
      if (!whole(0, 100, n)) return false;
      options.rogues = static_cast<int>(n);
    } else if (name == "--flood-states") {
      if (!number(0, 100000, options.stateFloodRate)) return false;
    } else if (name == "--server-pid") {
      if (namesSeveral(value)) {
        error = severalPids(value);
        return false;
      }
      if (!whole(1, kLargestPid, n)) return false;
      options.serverPid = n;
    } else if (name == "--token") {
      options.token = value;
    } else if (argument == "--aim") {
      options.aim = true;
    } else if (argument == "--shoot") {
      options.shoot = true;
    } else if (argument == "--chat") {
      options.chat = true;
    } else if (argument == "--relay-only") {
      options.relayOnly = true;
    } else if (argument == "--objects") {
      options.objects = true;
    } else if (argument == "--flag") {
      options.flag = true;
    } else if (argument == "--rejoin") {
      options.rejoin = true;
    } else if (argument == "--machine") {
      options.machine = true;
    } else if (argument == "--quiet") {
      options.quiet = true;
    } else if (isWholeNumber(argument) && previous.rfind("--server-pid=", 0) == 0) {
      // $(pidof zindle-server) unquoted, with two servers running.
      error = severalPids(previous.substr(13) + " " + argument);
      return false;
    } else {
      error = "unknown option " + argument;
      return false;
    }
    previous = argument;
  }
  if (options.floodUdp && gameFloodKindNamed(options.flood)) {
    error = "--flood-udp goes with --flood=dollars or --flood=chat: the game floods speak TCP";
    return false;
  }
  return true;
}

}  // namespace zindle::bots
