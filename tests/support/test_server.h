// A server on a fake transport, a manual clock, scripted random draws and a
// captured console, for unit tests of the game logic.
#pragma once

#include <string>
#include <vector>

#include "fake_transport.h"
#include "net/coalescing_transport.h"
#include "state/server.h"

namespace zindle::testing {

class CapturedConsole final : public ConsoleOutput {
 public:
  void writeLine(const std::string& utf8) override { lines.push_back(utf8); }
  std::vector<std::string> lines;
};

// 2024 / 03 / 05 - 14:7:9
class FixedLocalTime final : public LocalTimeSource {
 public:
  std::tm now() override { return when; }
  std::tm when{9, 7, 14, 5, 2, 124, 0, 0, 0, 0, nullptr};
};

class ScriptedInput final : public ConsoleInput {
 public:
  bool readLine(std::string& line) override;
  std::vector<std::string> lines;
  size_t next = 0;
};

// The client-side encoding: "*" as U+0018 and "$" as U+0019, in UTF-8.
std::string clientBytes(const std::string& protocolText);

struct TestServer {
  TestServer();
  // sendIntervalMs above 0: what the server sends is held in `coalescing`,
  // in front of the fake, until sendHeldMessages, as --send-interval has it.
  explicit TestServer(int64_t sendIntervalMs);

  ManualClock clock;
  ScriptedRandom random;
  FakeTransport transport;
  CoalescingTransport coalescing{transport};
  CapturedConsole console;
  FixedLocalTime localTime;
  Server server;

  // The texts of every console line (dates stripped) since the last clear.
  std::vector<std::string> consoleTexts() const;
  bool consoleHas(const std::string& text) const;

  // A map of the given highest cell indexes whose every cell is free.
  void useOpenMap(int64_t width, int64_t height);

  // Connects a client on the given connection id (its slot is the lowest
  // free one) and, with join, sends the right handshake and counts the slot
  // as told to the client, as if it had asked ("*mapok*"). Returns the slot.
  int64_t connect(ConnectionId connection, const std::string& address = "127.0.0.1");
  int64_t join(ConnectionId connection, const std::string& address = "127.0.0.1");

  // Delivers protocol text ("*m*1,2,3$") from a connection and handles it.
  void send(ConnectionId connection, const std::string& protocolText);

  // Handles every queued transport event, as passes would one by one.
  void handleQueuedEvents();

  std::vector<Text> messagesTo(ConnectionId connection) const { return transport.messagesTo(connection); }
};

// Texts as UTF-8 for readable assertions.
std::vector<std::string> utf8(const std::vector<Text>& texts);

}  // namespace zindle::testing
