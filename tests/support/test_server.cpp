/*
 * Drives the server's own event handling without sockets: a test queues a connect or some data on
 * the fake transport, and handleQueuedEvents passes it to handleEvent before the call returns, so
 * the effects can be checked straight away. The constructor connects the layers and sets up the
 * tables before it touches a slot. Console lines collect in a list that the test reads or clears
 * itself.
 */
#include "test_server.h"

#include "protocol/connection_events.h"
#include "server/run_server.h"
#include "state/player_table.h"

namespace zindle::testing {

// Running out of lines reads as the end of input and leaves the caller's string as it was.
bool ScriptedInput::readLine(std::string& line) {
  if (next >= lines.size()) return false;
  line = lines[next++];
  return true;
}

std::string clientBytes(const std::string& protocolText) {
  std::string bytes;
  for (char c : protocolText) {
    if (c == '*') {
      bytes += '\x18';
    } else if (c == '$') {
      bytes += '\x19';
    } else {
      bytes += c;
    }
  }
  return bytes;
}

TestServer::TestServer() : TestServer(0) {}

// The server is the last member declared, so the clock, transports and console it is given are
// already built. The cast gives both branches of the choice the same type, Transport.
TestServer::TestServer(int64_t sendIntervalMs)
    : server(Platform{clock, random, sendIntervalMs > 0 ? static_cast<Transport&>(coalescing) : transport, console,
                      localTime}) {
  server.state.sendIntervalMs = sendIntervalMs;
  connectLayers(server);
  initializeTables(server);
  server.state.versionToken = U"test-token";
  // Slots 0 to maxPlayers, both included, start out without a connection.
  for (int64_t slot = 0; slot <= server.settings.maxPlayers; ++slot) server.slot(slot).connection = kNoConnection;
}

std::vector<std::string> TestServer::consoleTexts() const {
  std::vector<std::string> texts;
  for (const std::string& line : console.lines) {
    size_t mark = line.find(" :: ");
    // Skips the four characters of " :: "; a line without that mark is kept whole.
    texts.push_back(mark == std::string::npos ? line : line.substr(mark + 4));
  }
  return texts;
}

bool TestServer::consoleHas(const std::string& text) const {
  for (const std::string& line : consoleTexts()) {
    if (line == text) return true;
  }
  return false;
}

void TestServer::useOpenMap(int64_t width, int64_t height) {
  server.state.mapWidth = width;
  server.state.mapHeight = height;
  // The grid gets a margin past the highest indexes, and the loops free just 0 to width and 0 to
  // height.
  server.mapGrid.reset(width + 6, height + 6);
  for (int64_t y = 0; y <= height; ++y) {
    for (int64_t x = 0; x <= width; ++x) server.mapGrid.set(x, y, 1);
  }
}

int64_t TestServer::connect(ConnectionId connection, const std::string& address) {
  transport.queueConnect(connection, address);
  handleQueuedEvents();
  return slotOfConnection(server, connection);
}

int64_t TestServer::join(ConnectionId connection, const std::string& address) {
  int64_t slot = connect(connection, address);
  send(connection, "*VC*" + toUtf8(server.state.versionToken) + "$");
  // As a client that has asked for its slot since: later joins are told to
  // it at once, not held for it (the hold has tests of its own).
  if (server.isPlayerSlot(slot)) server.joinNotices[static_cast<size_t>(slot)].ownSlotTold = true;
  return slot;
}

void TestServer::send(ConnectionId connection, const std::string& protocolText) {
  transport.queueData(connection, clientBytes(protocolText));
  handleQueuedEvents();
}

// Runs until the queue is empty, so an event queued while another is handled is taken in the same
// call.
void TestServer::handleQueuedEvents() {
  while (std::optional<TransportEvent> event = transport.pollEvent()) handleEvent(server, *event);
}

std::vector<std::string> utf8(const std::vector<Text>& texts) {
  std::vector<std::string> out;
  for (const Text& text : texts) out.push_back(toUtf8(text));
  return out;
}

}  // namespace zindle::testing
