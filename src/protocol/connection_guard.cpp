#include "protocol/connection_guard.h"

#include <algorithm>
#include <vector>

#include "protocol/stranger_log.h"
#include "storage/ban_list.h"

namespace zindle {

namespace {

constexpr int64_t kRefusalLogPeriodMs = 60000;
constexpr size_t kRefusalTableTrimSize = 1024;
// Enough reads to take what a client may have sent before it is closed, so
// that the close is an orderly one; a flood is not read to its end.
constexpr int kDrainReads = 16;

void forgetOldRefusals(Server& server, int64_t now) {
  std::erase_if(server.defences.refusalLoggedAt,
                [now](const auto& entry) { return now - entry.second >= kRefusalLogPeriodMs; });
}

// A refusal is logged at most once a minute per address, and through the
// stranger limiter, so a client that reconnects in a loop writes little.
void refuse(Server& server, ConnectionId connection, const std::string& address, TextView why) {
  const int64_t now = server.elapsedMs();
  // Only addresses refused within the last minute matter: trimmed when it
  // grows, the table holds no more than the addresses refused in a minute.
  if (server.defences.refusalLoggedAt.size() >= kRefusalTableTrimSize) forgetOldRefusals(server, now);
  auto [logged, isNew] = server.defences.refusalLoggedAt.try_emplace(address, now);
  if (isNew || now - logged->second >= kRefusalLogPeriodMs) {
    logged->second = now;
    logStrangerLine(server, Text(why) + fromUtf8(address), {.level = LogLevel::warning, .address = address});
  }
  server.transport.closeConnection(connection);
}

// The connections that hold a slot, as its TCP connection or as its channel.
std::vector<ConnectionId> connectionsInSlots(const Server& server) {
  std::vector<ConnectionId> inSlots;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.players[static_cast<size_t>(slot)];
    inSlots.push_back(player.tcpConnection);
    inSlots.push_back(player.connection);
  }
  std::sort(inSlots.begin(), inSlots.end());
  return inSlots;
}

// Players behind one address who reconnect after a map change must not be
// refused because their old connections wait out their 10 s: the oldest
// connection of the address that holds no slot is closed early instead.
bool makeRoomFor(Server& server, const std::string& address) {
  const std::vector<ConnectionId> inSlots = connectionsInSlots(server);
  ConnectionId oldest = kNoConnection;
  for (const auto& [id, open] : server.defences.openConnections) {
    // Ids grow with every connection: the first found is the oldest.
    if (open.address == address && !std::binary_search(inSlots.begin(), inSlots.end(), id)) {
      oldest = id;
      break;
    }
  }
  if (oldest == kNoConnection) return false;
  closeAndForget(server, oldest);
  return true;
}

// Whether the address may open one more connection now. Joining and
// leaving in a loop costs everyone: each join and leave is told to every
// player, journalled and kept in the match history. An address may connect
// twice as many times at once as it may hold connections, then that many a
// second: players behind one address all reconnecting after a map change
// fit, a loop does not. The table holds the addresses that connected within
// the last seconds: a full bucket is forgotten when the table grows.
bool withinConnectRate(Server& server, const std::string& address) {
  Defences& defences = server.defences;
  const int64_t now = server.elapsedMs();
  if (defences.connectRates.size() >= kRefusalTableTrimSize) {
    std::erase_if(defences.connectRates, [now](const auto& entry) { return entry.second.fullAt(now); });
  }
  const int64_t perSecond = defences.maxConnectionsPerAddress;
  auto [rate, added] = defences.connectRates.try_emplace(address, perSecond, 2 * perSecond);
  return rate->second.take(now);
}

}  // namespace

bool admitConnection(Server& server, ConnectionId connection) {
  Defences& defences = server.defences;
  const std::string address = server.transport.peerAddress(connection);
  if (isBanned(server, fromUtf8(address))) {
    ++server.counters.refusedBanned;
    refuse(server, connection, address, U"Refused connection from banned address ");
    return false;
  }
  if (defences.maxConnectionsPerAddress > 0 && address != kUnlimitedAddress) {
    auto counted = defences.connectionsPerAddress.find(address);
    if (counted != defences.connectionsPerAddress.end() && counted->second >= defences.maxConnectionsPerAddress &&
        !makeRoomFor(server, address)) {
      ++server.counters.refusedPerAddress;
      refuse(server, connection, address, U"Too many connections from ");
      return false;
    }
  }
  // Only a connection the address may hold counts toward its rate.
  if (defences.maxConnectionsPerAddress > 0 && address != kUnlimitedAddress && !withinConnectRate(server, address)) {
    ++server.counters.refusedConnectRate;
    refuse(server, connection, address, U"Too many connections from ");
    return false;
  }
  ++defences.connectionsPerAddress[address];
  defences.openConnections[connection].address = address;
  return true;
}

void closeOnceSent(Server& server, ConnectionId connection) {
  auto found = server.defences.openConnections.find(connection);
  if (found == server.defences.openConnections.end()) return;
  found->second.closeOnceSent = true;
  found->second.unboundSinceMs = server.elapsedMs();
  if (!server.transport.hasUnsentBytes(connection)) closeAndForget(server, connection);
}

void closeAndForget(Server& server, ConnectionId connection) {
  for (int i = 0; i < kDrainReads; ++i) {
    if (server.transport.readData(connection, kReceiveBufferBytes).empty()) break;
  }
  server.transport.closeConnection(connection);
  forgetConnection(server, connection);
}

void forgetConnection(Server& server, ConnectionId connection) {
  Defences& defences = server.defences;
  auto found = defences.openConnections.find(connection);
  if (found == defences.openConnections.end()) return;
  auto counted = defences.connectionsPerAddress.find(found->second.address);
  if (counted != defences.connectionsPerAddress.end() && --counted->second <= 0) {
    defences.connectionsPerAddress.erase(counted);
  }
  defences.openConnections.erase(found);
}

void guardConnections(Server& server) {
  const int64_t now = server.elapsedMs();
  const std::vector<ConnectionId> inSlots = connectionsInSlots(server);
  std::vector<ConnectionId> due;
  for (auto& [id, open] : server.defences.openConnections) {
    if (std::binary_search(inSlots.begin(), inSlots.end(), id)) {
      open.unboundSinceMs = -1;
      continue;
    }
    // The timer starts when the connection is first seen without a slot,
    // however the slot was freed.
    if (open.unboundSinceMs < 0) open.unboundSinceMs = now;
    const bool sent = open.closeOnceSent && !server.transport.hasUnsentBytes(id);
    if (sent || now - open.unboundSinceMs >= kUnboundConnectionLifeMs) due.push_back(id);
  }
  for (ConnectionId id : due) closeAndForget(server, id);
  reportSuppressedLines(server);
}

StreamRead appendToStream(std::string& partial, std::string_view bytes) {
  StreamRead result;
  // What was kept has no terminator: only the new bytes can hold the last.
  const size_t last = bytes.rfind('\x19');
  if (last != std::string_view::npos) {
    result.complete = std::move(partial);
    result.complete.append(bytes.substr(0, last + 1));
    partial.assign(bytes.substr(last + 1));
  } else {
    partial.append(bytes);
  }
  if (partial.size() > kMaxPartialMessageBytes) {
    result.dropped = std::move(partial);
    partial.clear();
  }
  return result;
}

}  // namespace zindle
