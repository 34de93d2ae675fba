/*
 * Runs a whole server in one process without sockets: a transport that queues events in memory, a
 * folder of small maps and lists, and the checks that must hold between steps. Building a World
 * enters that folder, wires the server and loads the first map. Bytes and connections given to the
 * transport only wait in its queue; handleEvents passes them to the server and sends what it held
 * back. checkInvariants belongs after that, as it compares the server's tables with the
 * transport's own record of open connections and aborts at the first mismatch.
 */
#include "fuzz_world.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "net/posix_transport.h"
#include "protocol/connection_events.h"
#include "protocol/connection_guard.h"
#include "server/run_server.h"
#include "state/player_table.h"
#include "storage/map_files.h"

namespace zindle::fuzz {

void FuzzTransport::connect(ConnectionId connection, const std::string& address) {
  // Closing a connection leaves both maps alone, so a second connect with a closed id does nothing
  // too.
  if (tcp_.count(connection) > 0 || addresses_.count(connection) > 0) return;  // ids are never reused
  addresses_[connection] = address;
  tcp_.insert(connection);
  open_.insert(connection);
  queue_.push_back({EventKind::connect, connection});
}

void FuzzTransport::data(ConnectionId connection, std::string_view bytes) {
  // A TCP id has to be open and any other id a known peer, or the bytes are dropped. Bytes given
  // after a disconnect that is still queued pass this test, but pollEvent skips their event.
  if (isTcp(connection) ? !isOpen(connection) : !isPeer(connection)) return;
  // The real sockets are read in pieces of at most a buffer: so is this.
  unread_[connection].append(bytes);
  // Each call queues its own event while the bytes share one buffer, so a read for the first event
  // can take the second's bytes too and leave that one an empty read.
  queue_.push_back({EventKind::data, connection});
}

void FuzzTransport::disconnect(ConnectionId connection) {
  if (!isOpen(connection)) return;
  // The connection stays open until pollEvent reaches this entry, so events queued before it are
  // still delivered. Of two queued disconnects only the first is reported.
  queue_.push_back({EventKind::disconnect, connection});
}

std::optional<TransportEvent> FuzzTransport::pollEvent() {
  while (next_ < queue_.size()) {
    // A copy, not a reference: the clear() below destroys the element before the return reads it.
    const Queued event = queue_[next_++];
    // A connection the server closed reports nothing more.
    if (isTcp(event.connection) && !isOpen(event.connection)) continue;
    // Closed before the event is returned, so the server handles a disconnect with the connection
    // already reported as closed.
    if (event.kind == EventKind::disconnect) open_.erase(event.connection);
    if (next_ == queue_.size()) {
      queue_.clear();
      next_ = 0;
    }
    return TransportEvent{event.kind, event.connection};
  }
  // Reached when nothing is left or the last entries were all skipped; resetting next_ with the
  // queue keeps the index valid for the next push.
  queue_.clear();
  next_ = 0;
  return std::nullopt;
}

std::string FuzzTransport::readData(ConnectionId connection, size_t maxBytes) {
  auto found = unread_.find(connection);
  if (found == unread_.end()) return {};
  // What exceeds maxBytes stays for the next read, with no new event. Ten bytes read with maxBytes
  // 4 come out as 4, 4, 2 and then an empty string, which is also the answer for an id that never
  // had data.
  std::string bytes = found->second.substr(0, maxBytes);
  found->second.erase(0, bytes.size());
  return bytes;
}

std::string FuzzTransport::peerAddress(ConnectionId connection) {
  if (isTcp(connection) && !isOpen(connection)) return {};
  auto found = addresses_.find(connection);
  return found == addresses_.end() ? std::string() : found->second;
}

void FuzzTransport::sendText(ConnectionId /*connection*/, std::string_view bytes) {
  // The bytes themselves are dropped; the largest size is kept for the send queue check in
  // checkInvariants.
  if (bytes.size() > largestSend) largestSend = bytes.size();
}

void FuzzTransport::closeConnection(ConnectionId connection) {
  open_.erase(connection);
  unread_.erase(connection);
}

ChannelKind FuzzTransport::channelKind(ConnectionId connection) const {
  if (isTcp(connection)) return isOpen(connection) ? ChannelKind::tcp : ChannelKind::none;
  return isPeer(connection) ? ChannelKind::udpPeer : ChannelKind::none;
}

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A small map: title, width, height, object count, then one cell a line,
// free except for a wall along x == 2.
std::string smallMap(const std::string& title, int width, int height) {
  std::string text = title + "\r\n" + std::to_string(width) + "\r\n" + std::to_string(height) + "\r\n3\r\n";
  // Both bounds are inclusive, so a map of 12 by 10 has 13 * 11 = 143 cells. The wall starts at y
  // == 2, which leaves the first two rows open from side to side.
  for (int y = 0; y <= height; ++y) {
    for (int x = 0; x <= width; ++x) text += (x == 2 && y > 1 ? "0\r\n" : "1\r\n");
  }
  return text;
}

[[noreturn]] void violated(const char* what, int64_t value) {
  std::fprintf(stderr, "INVARIANT VIOLATED: %s (%lld)\n", what, static_cast<long long>(value));
  std::abort();
}

void require(bool holds, const char* what, int64_t value = 0) {
  if (!holds) violated(what, value);
}

}  // namespace

void enterWorkingFolder() {
  static bool entered = false;
  if (entered) return;
  entered = true;
  // Static because mkdtemp writes the final name into it and the exit handler, which captures
  // nothing, reads it at the end of the process.
  static char folder[] = "/tmp/zindle-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) {
    std::perror("zindle fuzz: working folder");
    std::abort();
  }
  // Gone when the fuzzer ends its run; a crash leaves it, with the files of
  // the input that crashed.
  std::atexit([] {
    // The overload with an error code does not throw; an exception leaving an exit handler would
    // terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  writeFile("alpha.dat", smallMap("Alpha", 12, 10));
  writeFile("beta.dat", smallMap("Beta", 7, 7));
  writeFile("maps.list", "alpha\r\nbeta\r\n");
  writeFile("bans.dat", "");
}

World::World() : server(Platform{clock, random, coalescing, console, localTime}) {
  enterWorkingFolder();
  // Written again for each World, so bans left in the file by an earlier input do not carry over.
  // The relative name needs the working folder entered first.
  writeFile("bans.dat", "10.9.9.9\r\n");
  connectLayers(server);
  initializeTables(server);
  ServerState& state = server.state;
  state.versionToken = U"fuzz-token";
  state.configPath = "config.dat";
  state.mapListPath = "maps.list";
  state.banListPath = "bans.dat";
  server.settings.password = U"secret";
  server.settings.echo = 0;
  server.settings.logging = 0;
  // The list counts from 1, so this loads alpha. The paths set above have to be in place before
  // the list is read.
  if (!readMapList(server) || !loadMap(server, state.mapList[1])) violated("the fuzz maps do not load", 0);
  for (int64_t slot = 0; slot <= kMaxPlayerSlots; ++slot) server.slot(slot).connection = kNoConnection;
  server.defences.maxConnectionsPerAddress = 4;
  state.sendIntervalMs = 16;
}

void World::handleEvents() {
  while (std::optional<TransportEvent> event = transport.pollEvent()) handleEvent(server, *event);
  // Sent before the caller checks anything, so largestSend covers the messages this round
  // produced.
  server.transport.sendHeldMessages();
}

int64_t World::connectPlayer(ConnectionId connection, const std::string& address, bool join) {
  transport.connect(connection, address);
  handleEvents();
  if (join) {
    // The token equals the versionToken set by the constructor. If the server closed the
    // connection while handling the connect, data() drops this message and the player does not
    // join.
    transport.data(connection, clientBytes("*VC*fuzz-token$"));
    handleEvents();
  }
  return slotOfConnection(server, connection);
}

std::string clientBytes(std::string_view protocolText) {
  std::string bytes;
  // "*VC*fuzz-token$" becomes 0x18, VC, 0x18, fuzz-token, 0x19. A literal "*" or "$" therefore
  // cannot be sent through here.
  for (char c : protocolText) bytes += c == '*' ? '\x18' : (c == '$' ? '\x19' : c);
  return bytes;
}

void requireJoined(World& world, int64_t players) {
  int64_t joined = 0;
  for (int64_t slot = 1; slot <= kMaxPlayerSlots; ++slot) joined += world.server.slot(slot).joined;
  // Without this, a set-up that no longer joins its players would leave the fuzzer running against
  // a nearly empty server unnoticed.
  require(joined == players, "the set-up's players have joined", joined);
}

void checkInvariants(World& world) {
  Server& server = world.server;
  const ServerState& state = server.state;
  const int64_t maxPlayers = server.settings.maxPlayers;
  require(maxPlayers >= 1 && maxPlayers <= kMaxPlayerSlots, "maxPlayers within the player table", maxPlayers);
  require(state.senderSlot >= 0 && state.senderSlot <= maxPlayers, "senderSlot is a slot or none", state.senderSlot);
  require(state.lastConnectSlot >= -1 && state.lastConnectSlot <= maxPlayers, "lastConnectSlot", state.lastConnectSlot);
  require(state.flagCarrier >= 0 && state.flagCarrier <= maxPlayers, "flagCarrier is a slot or none", state.flagCarrier);
  require(state.mapCount >= 1 && state.mapCount <= kMaxMaps, "mapCount within the map list", state.mapCount);
  require(state.mapListPosition >= 1 && state.mapListPosition <= state.mapCount, "mapListPosition within the list",
          state.mapListPosition);
  require(state.mapObjectCount >= 0 && state.mapObjectCount < kMapObjectRows, "mapObjectCount within the rows",
          state.mapObjectCount);
  require(state.mapWidth >= 0 && state.mapWidth <= kMaxMapSide, "mapWidth usable", state.mapWidth);
  require(state.mapHeight >= 0 && state.mapHeight <= kMaxMapSide, "mapHeight usable", state.mapHeight);
  // The grid is six cells larger than the map each way: alpha, 12 by 10, needs 18 columns and 16
  // rows.
  require(server.mapGrid.columns() == state.mapWidth + 6 && server.mapGrid.rows() == state.mapHeight + 6,
          "the grid matches the map's size", server.mapGrid.columns());
  require(state.joinedCount >= 0 && state.joinedCount <= maxPlayers, "joinedCount", state.joinedCount);
  // The list holds one element more than there are bans: one ban means a size of 2, and a list
  // with no element at all fails.
  require(state.banCount >= 0 && state.banCount == static_cast<int64_t>(state.banList.size()) - 1,
          "banCount matches the ban list", state.banCount);
  require(state.teamCount >= 0 && state.teamCount < kTeamRows, "teamCount within the team tables", state.teamCount);

  // Slots: a TCP connection and a channel belong to one slot at most, and a
  // slot in use is bound to a connection the transport still has open.
  std::map<ConnectionId, int64_t> owner;
  for (int64_t slot = 1; slot <= kMaxPlayerSlots; ++slot) {
    const PlayerSlot& player = server.slot(slot);
    require(player.joined == 0 || player.joined == 1, "joined is 0 or 1", player.joined);
    // Slots above maxPlayers must be free, so lowering the player count requires clearing them
    // before this check.
    if (slot > maxPlayers) {
      require(player.joined == 0 && player.connection == kNoConnection, "no player beyond maxPlayers", slot);
      continue;
    }
    if (player.connection == kNoConnection) {
      require(player.joined == 0, "a joined slot has a connection", slot);
      continue;
    }
    require(world.transport.isTcp(player.tcpConnection), "a slot in use has a TCP connection", slot);
    require(world.transport.isOpen(player.tcpConnection), "a slot in use holds an open connection", slot);
    require(player.connection == player.tcpConnection || world.transport.isPeer(player.connection),
            "a slot's channel is its TCP connection or a UDP peer", slot);
    for (ConnectionId id : {player.tcpConnection, player.connection}) {
      // A slot that talks over TCP alone gives the same id twice, and the second try finds its own
      // slot, which passes. If slot 2 holds peer 101 and slot 3 holds it as well, the owner found
      // is 2 and the check fails.
      auto [found, isNew] = owner.try_emplace(id, slot);
      require(isNew || found->second == slot, "no connection bound to two slots", id);
    }
    require(server.defences.openConnections.count(player.tcpConnection) == 1, "a slot's connection is recorded", slot);
  }

  // Accepted connections: open in the transport, counted once per address,
  // and their unfinished message within its bound.
  std::map<std::string, int64_t> perAddress;
  for (const auto& [id, open] : server.defences.openConnections) {
    require(world.transport.isOpen(id), "a recorded connection is open", id);
    require(open.partialMessage.size() <= kMaxPartialMessageBytes, "partial message within its bound", id);
    ++perAddress[open.address];
  }
  // The maps must be equal entry by entry, so an address whose last connection closed has to be
  // erased; a count left at 0 fails.
  require(perAddress == server.defences.connectionsPerAddress, "connections counted per address",
          static_cast<int64_t>(server.defences.connectionsPerAddress.size()));
  for (const auto& [address, record] : server.defences.remoteConsole) {
    require(record.badPasswordTimes.size() <= 64, "bad passwords kept within bounds",
            static_cast<int64_t>(record.badPasswordTimes.size()));
  }
  // A message larger than a connection's send queue could never be sent.
  require(world.transport.largestSend <= PosixTransport::kSendQueueLimit, "every message fits a send queue",
          static_cast<int64_t>(world.transport.largestSend));
}

}  // namespace zindle::fuzz
