// What the fuzz targets share: a server on a transport without sockets, a
// clock that moves only when told, scripted random draws and a console that
// only counts, set up in a working folder of its own with a few small maps;
// and the check of the records' invariants that runs after every input.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/random.h"
#include "base/server_log.h"
#include "net/coalescing_transport.h"
#include "state/server.h"

namespace zindle::fuzz {

// The fuzzer's stand-in for the sockets: events are queued by the target,
// sends are measured and forgotten.
class FuzzTransport final : public Transport {
 public:
  void connect(ConnectionId connection, const std::string& address);
  void data(ConnectionId connection, std::string_view bytes);
  void disconnect(ConnectionId connection);
  // A UDP peer is only an address; its datagrams arrive with data().
  void addPeer(ConnectionId peer, const std::string& address) { addresses_[peer] = address; }
  bool isOpen(ConnectionId connection) const { return open_.count(connection) > 0; }
  bool isPeer(ConnectionId connection) const { return addresses_.count(connection) > 0 && !isTcp(connection); }
  bool isTcp(ConnectionId connection) const { return tcp_.count(connection) > 0; }

  ServerSockets createServers(int64_t /*port*/) override { return {true, true}; }
  std::optional<TransportEvent> pollEvent() override;
  std::string readData(ConnectionId connection, size_t maxBytes) override;
  std::string peerAddress(ConnectionId connection) override;
  void sendText(ConnectionId connection, std::string_view bytes) override;
  void closeConnection(ConnectionId connection) override;
  void closeAll() override {}
  ChannelKind channelKind(ConnectionId connection) const override;

  // The largest single send seen.
  size_t largestSend = 0;

 private:
  std::map<ConnectionId, std::string> addresses_;
  std::map<ConnectionId, std::string> unread_;
  std::set<ConnectionId> tcp_;
  std::set<ConnectionId> open_;
  std::map<ConnectionId, int> pendingEvents_;
  struct Queued {
    EventKind kind;
    ConnectionId connection;
  };
  std::vector<Queued> queue_;
  size_t next_ = 0;
};

class CountingConsole final : public ConsoleOutput {
 public:
  void writeLine(const std::string& /*utf8*/) override { ++lines; }
  int64_t lines = 0;
};

class FixedLocalTime final : public LocalTimeSource {
 public:
  std::tm now() override { return std::tm{9, 7, 14, 5, 2, 124, 0, 0, 0, 0, nullptr}; }
};

// Makes a working folder under /tmp with two small maps ("alpha", "beta"), a
// map list, a configuration and an empty ban list, and moves into it. Once
// per process.
void enterWorkingFolder();

// A started server: the configuration, the map list and the first map read
// from the working folder, as at start-up, without a log file.
struct World {
  World();
  ManualClock clock;
  ScriptedRandom random;
  FuzzTransport transport;
  // In front of it, as a server runs by default: what a beat makes is held
  // and sent together.
  CoalescingTransport coalescing{transport};
  CountingConsole console;
  FixedLocalTime localTime;
  Server server;

  // Handles every queued event, as the network step would, and sends what
  // that held, as the beat then would.
  void handleEvents();
  // A client that connects and sends the right handshake (joined), or only
  // connects; returns its slot.
  int64_t connectPlayer(ConnectionId connection, const std::string& address, bool join);
};

// The records' invariants; on a violation, says which and aborts.
void checkInvariants(World& world);

// Aborts unless exactly this many slots hold a joined player: a target
// whose set-up no longer joins its players (a changed handshake) would
// otherwise go on fuzzing a server with nobody on it, and find nothing.
void requireJoined(World& world, int64_t players);

// Client bytes for protocol text: "*" as U+0018, "$" as U+0019, in UTF-8.
std::string clientBytes(std::string_view protocolText);

}  // namespace zindle::fuzz
