// The stand-ins the socket-less benchmarks share: a console that prints
// nothing, a transport that hands out one fixed input and counts the bytes it
// is given to send, and a server on them with 100 joined players.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/random.h"
#include "base/server_log.h"
#include "base/transport.h"
#include "state/player_table.h"
#include "state/server.h"

namespace zindle {

class QuietConsole final : public ConsoleOutput {
 public:
  void writeLine(const std::string&) override {}
};

class NullTransport final : public Transport {
 public:
  ServerSockets createServers(int64_t) override { return {true, true}; }
  std::optional<TransportEvent> pollEvent() override { return std::nullopt; }
  std::string readData(ConnectionId, size_t) override { return input; }
  std::string peerAddress(ConnectionId) override { return "127.0.0.1"; }
  void sendText(ConnectionId, std::string_view bytes) override { sentBytes += bytes.size(); }
  void closeConnection(ConnectionId) override {}
  void closeAll() override {}

  std::string input;
  size_t sentBytes = 0;
};

// A server with its tables set up and 100 joined players, slot N on
// connection N; each benchmark adds what it needs.
struct BenchServer {
  BenchServer() : server(Platform{clock, random, transport, console, localTime}) {
    initializeTables(server);
    server.settings.maxPlayers = 100;
    for (int64_t slot = 1; slot <= 100; ++slot) {
      PlayerSlot& player = server.slot(slot);
      player.joined = 1;
      player.connection = slot;
    }
  }
  ManualClock clock;
  SeededRandom random;
  NullTransport transport;
  QuietConsole console;
  SystemLocalTime localTime;
  Server server;
};

}  // namespace zindle
