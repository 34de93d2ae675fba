#include "options.h"

#include <cstdlib>

namespace zindle::bots {

const char* const kUsage =
    "Usage: zindle-bots [options]\n"
    "Connects players to a zindle server, joins them, binds their UDP peers and has\n"
    "them send movement for a while; checks every relay they receive and prints a\n"
    "summary. Use it only against a server you run yourself.\n"
    "\n"
    "  --host=ADDRESS     server address, on this machine: 127.0.0.0/8 (default 127.0.0.1)\n"
    "  --port=N           server port (default 6789)\n"
    "  --players=N        players to connect, 1 to 100 (default 8)\n"
    "  --seconds=S        how long they play (default 10)\n"
    "  --rate=R           movement messages a second, each player (default 5)\n"
    "  --aim              also send an aim message with every movement message\n"
    "  --shoot            also send a shot message with every movement message\n"
    "  --chat             also chat once a second, each player\n"
    "  --junk-rate=R      junk datagrams a second from four strangers' ports (default 0)\n"
    "  --junk-sources=N   send the junk from N forged addresses of 127.0.0.0/8 (127.1.0.1\n"
    "                     and up) through one socket instead of four sockets (default 0)\n"
    "  --flood=KIND       one more joined player floods the server with input: \"dollars\"\n"
    "                     (terminators only) or \"chat\" (ordinary chat messages)\n"
    "  --flood-rate=B     bytes a second of that flood (default 1000000)\n"
    "  --flood-udp        flood over the player's bound UDP peer instead of TCP\n"
    "  --token=TEXT       the version token of the handshake (default: the server's own)\n"
    "  --server-pid=PID   a server on this machine: report its CPU share and memory\n"
    "  --map-requests=N   before playing, the first player sends N \"*CP*\" in one write\n"
    "                     and times the answers\n"
    "  --rogues=N         also run N misbehaving clients, 0 to 100, from 127.0.0.10 and up:\n"
    "                     idle, vanishing, garbage, split messages, \"*CP*\" and \"*U*\"\n"
    "                     floods, password guesses, reconnect loops (default 0)\n"
    "  --flood-states=R   one more player joins and sends R \"*U*\" a second, 0 to 100000,\n"
    "                     reading what comes back; it is not measured (R = 0: it only joins)\n"
    "  --machine          print the summary as key=value lines\n"
    "  --quiet            no progress line\n"
    "  --help             this text\n"
    "\n"
    "Exit code: 0 when every TCP message arrived and nothing was malformed; 1 when\n"
    "a TCP message was lost or a message was malformed; 2 when the players could\n"
    "not join; 64 on a bad option. Lost datagrams are reported, not failed.\n";

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
    auto number = [&](double low, double high, double& out) {
      char* end = nullptr;
      out = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(out >= low && out <= high)) {
        error = name + " needs a number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
      }
      return true;
    };
    double n = 0;
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      if (!number(1, 65535, n)) return false;
      options.port = static_cast<int>(n);
    } else if (name == "--players") {
      if (!number(1, 100, n)) return false;
      options.players = static_cast<int>(n);
    } else if (name == "--seconds") {
      if (!number(0.1, 3600, options.seconds)) return false;
    } else if (name == "--rate") {
      if (!number(0, 1000, options.rate)) return false;
    } else if (name == "--junk-rate") {
      if (!number(0, 1000000, options.junkRate)) return false;
    } else if (name == "--junk-sources") {
      if (!number(0, 1000000, n)) return false;
      options.junkSources = static_cast<int>(n);
    } else if (name == "--flood") {
      if (value != "dollars" && value != "chat") {
        error = "--flood needs dollars or chat";
        return false;
      }
      options.flood = value;
    } else if (name == "--flood-rate") {
      if (!number(1, 1e9, options.floodRate)) return false;
    } else if (argument == "--flood-udp") {
      options.floodUdp = true;
    } else if (name == "--map-requests") {
      if (!number(0, 100000, n)) return false;
      options.mapRequests = static_cast<int>(n);
    } else if (name == "--rogues") {
      if (!number(0, 100, n)) return false;
      options.rogues = static_cast<int>(n);
    } else if (name == "--flood-states") {
      if (!number(0, 100000, options.stateFloodRate)) return false;
    } else if (name == "--server-pid") {
      if (!number(1, 1e9, n)) return false;
      options.serverPid = static_cast<long>(n);
    } else if (name == "--token") {
      options.token = value;
    } else if (argument == "--aim") {
      options.aim = true;
    } else if (argument == "--shoot") {
      options.shoot = true;
    } else if (argument == "--chat") {
      options.chat = true;
    } else if (argument == "--machine") {
      options.machine = true;
    } else if (argument == "--quiet") {
      options.quiet = true;
    } else {
      error = "unknown option " + argument;
      return false;
    }
  }
  return true;
}

}  // namespace zindle::bots
