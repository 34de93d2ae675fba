#include "protocol/connection_events.h"

#include "base/numbers.h"
#include "net/send.h"
#include "protocol/connection_guard.h"
#include "protocol/dispatcher.h"
#include "protocol/stranger_log.h"
#include "referee/claims.h"
#include "state/player_table.h"
#include "storage/ban_list.h"

namespace zindle {

namespace {

// The text of the unterminated-string line for bytes that never ended:
// enough of them for the logged 200 characters.
Text unterminatedText(std::string_view bytes) {
  constexpr size_t kEnoughBytes = 4 * kLoggedClientTextLength + 4;
  return clippedForLog(prefilter(fromUtf8(bytes.substr(0, kEnoughBytes))));
}

// An out-of-date client's first text need not end like this protocol's
// messages: it is answered as soon as it begins the way it does.
bool beginsOutOfDate(const std::string& bytes) { return bytes.rfind("\x18" "Connect\x18", 0) == 0; }

// TCP may cut a message anywhere: what follows the last terminator of a
// read waits for the rest. Leaves in bytes what is complete now.
void completeBytes(Server& server, ConnectionId connection, std::string& bytes) {
  auto open = server.defences.openConnections.find(connection);
  if (open == server.defences.openConnections.end()) return;  // a UDP peer: each read stands alone
  std::string& partial = open->second.partialMessage;
  StreamRead read = appendToStream(partial, bytes);
  if (!read.dropped.empty()) {
    const int64_t slot = server.state.senderSlot;
    logStrangerLine(server,
                    U"unterminated string " + unterminatedText(read.dropped) + U". Possible hack attempt by " +
                        formatInteger(slot),
                    {.level = LogLevel::warning,
                     .slot = slot >= 1 ? std::optional<int64_t>(slot) : std::nullopt,
                     .address = server.transport.peerAddress(connection)});
  }
  if (read.complete.empty() && beginsOutOfDate(partial)) {
    read.complete = std::move(partial);
    partial.clear();
  }
  bytes = std::move(read.complete);
}

void handleConnect(Server& server, ConnectionId connection) {
  ServerState& state = server.state;
  if (!admitConnection(server, connection)) return;
  state.lastConnectSlot = findFreeSlot(server);
  const std::string address = server.transport.peerAddress(connection);
  // The name is the one the slot is given below, which the player keeps
  // until it renames itself.
  const Text name = U"Player " + formatInteger(state.lastConnectSlot);
  LogFields about{.address = address};
  if (state.lastConnectSlot >= 1) {
    about.slot = state.lastConnectSlot;
    about.name = name;
  }
  logStrangerLine(server,
                  U"Incoming Connection: Client " + formatInteger(state.lastConnectSlot) + U" ID " +
                      formatInteger(connection) + U" IP " + fromUtf8(address),
                  about);
  if (state.lastConnectSlot == -1) {
    // Bound to no slot, the connection would only hold a file descriptor.
    server.transport.sendText(connection, "Overload$");
    logStrangerLine(server, U"Overflowing", {.level = LogLevel::warning, .address = address});
    closeOnceSent(server, connection);
    return;
  }
  PlayerSlot& player = server.slot(state.lastConnectSlot);
  const int64_t now = server.elapsedMs();
  startAllowance(server, state.lastConnectSlot, server.transport.peerAddress(connection));
  player.tcpConnection = connection;
  player.connection = connection;
  player.connectTime = now;
  player.health = 100;
  player.lastMessageTime = now;
  player.name = name;
  player.joined = 0;
}

// Read into the server's reusable buffers: a datagram from a bound peer is
// read, decoded and pre-filtered without a new string.
void handleData(Server& server, ConnectionId connection) {
  ServerState& state = server.state;
  std::string& bytes = server.buffers.receivedBytes;
  if (isBanned(server, std::string_view(server.transport.peerAddress(connection)))) {
    server.transport.readDataInto(connection, kReceiveBufferBytes, bytes);
    return;
  }
  server.transport.readDataInto(connection, kReceiveBufferBytes, bytes);
  server.counters.bytesIn += static_cast<int64_t>(bytes.size());
  // A slot's bound peer keeps its binding while it is heard.
  const PlayerSlot& sender = server.sender();
  if (state.senderSlot != 0 && connection == sender.connection && connection != sender.tcpConnection) {
    notePeerHeard(server, state.senderSlot);
  }
  // The receive buffer is zeroed before each read: the text ends at the
  // first zero byte.
  size_t zero = bytes.find('\0');
  if (zero != std::string::npos) bytes.resize(zero);
  completeBytes(server, connection, bytes);
  if (bytes.empty()) return;
  Text& decoded = server.buffers.decodedText;
  decoded.clear();
  appendFromUtf8(bytes, decoded);
  Text& text = state.receivedText;
  prefilterInto(decoded, text);

  if (startsWith(text, U"*Connect*")) {
    // An out-of-date client: told so, its slot freed, its connection kept.
    server.transport.sendText(connection, "OLD");
    server.sender().joined = 0;
    resetSlot(server, state.senderSlot);
  } else if (startsWith(text, U"*uid*")) {
    size_t dollar = text.find(U'$');
    int64_t slot = dollar == Text::npos ? 0 : parseInteger(TextView(text).substr(5, dollar - 5));
    bindUdpPeer(server, connection, slot);
    text.clear();
  }
  dispatchText(server, text);
}

void handleDisconnect(Server& server, ConnectionId connection) {
  forgetConnection(server, connection);
  const int64_t slot = server.state.senderSlot;
  server.slot(slot).connection = kNoConnection;
  broadcastTcpExcept(server, slot, U"*discon*" + formatInteger(slot));
  resetSlot(server, slot);
}

}  // namespace

// Shared by "*uid*" alone and "*uid*" after the handshake token. An empty
// address (a connection already gone) matches nothing.
void bindUdpPeer(Server& server, ConnectionId peer, int64_t slot) {
  if (!server.isPlayerSlot(slot)) return;
  PlayerSlot& player = server.slot(slot);
  if (player.connection == kNoConnection) return;
  // Only a datagram peer can become the channel: another client's TCP
  // connection from the same address would take this slot's fast traffic.
  if (peer != player.tcpConnection && server.defences.openConnections.count(peer) > 0) return;
  const std::string tcpAddress = server.transport.peerAddress(player.tcpConnection);
  if (tcpAddress.empty() || server.transport.peerAddress(peer) != tcpAddress) return;
  // The address alone would let a neighbour behind the same NAT take the
  // slot: a peer that is bound and heard keeps it.
  if (!admitUdpBinding(server, peer, slot)) return;
  // A peer is one client: bound here, it leaves the slot it had, whose fast
  // traffic goes back to that slot's TCP connection.
  for (int64_t other = 1; other <= server.settings.maxPlayers; ++other) {
    PlayerSlot& previous = server.slot(other);
    if (other != slot && previous.connection == peer) previous.connection = previous.tcpConnection;
  }
  player.connection = peer;
  // Its binding is its first word.
  notePeerHeard(server, slot);
}

// One pass, equal to the four replacements in their order: none of them
// brings in a character that a later one replaces.
Text prefilter(TextView decoded) {
  Text text;
  prefilterInto(decoded, text);
  return text;
}

void prefilterInto(TextView decoded, Text& text) {
  text.clear();
  text.reserve(decoded.size());
  for (char32_t c : decoded) {
    switch (c) {
      case U'*':
        text.append(U" Star ");
        break;
      case U'$':
        text.append(U" Dollar ");
        break;
      case U'\u0018':
        text.push_back(U'*');
        break;
      case U'\u0019':
        text.push_back(U'$');
        break;
      default:
        text.push_back(c);
    }
  }
}

bool mayBindUdpPeer(std::string_view datagram) {
  return datagram.starts_with("\x18" "uid\x18") || datagram.starts_with("\x18" "VC\x18");
}

UdpPeerRules udpPeerRules(Server& server) {
  UdpPeerRules rules;
  rules.opensPeer = mayBindUdpPeer;
  rules.isBound = [&server](ConnectionId peer) {
    for (int64_t slot = 1; slot <= kMaxPlayerSlots; ++slot) {
      if (server.slot(slot).connection == peer) return true;
    }
    return false;
  };
  return rules;
}

void handleEvent(Server& server, const TransportEvent& event) {
  server.state.eventConnection = event.connection;
  server.state.senderSlot = slotOfConnection(server, event.connection);
  switch (event.kind) {
    case EventKind::connect:
      handleConnect(server, event.connection);
      break;
    case EventKind::data:
      handleData(server, event.connection);
      break;
    case EventKind::disconnect:
      handleDisconnect(server, event.connection);
      break;
  }
}

}  // namespace zindle
