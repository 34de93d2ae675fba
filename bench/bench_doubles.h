// The stand-ins the socket-less benchmarks share: a console that prints
// nothing and a transport that hands out one fixed input and counts the
// bytes it is given to send.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/server_log.h"
#include "base/transport.h"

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

}  // namespace zindle
