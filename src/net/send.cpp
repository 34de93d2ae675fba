#include "net/send.h"

#include <algorithm>
#include <array>
#include <span>

namespace zindle {

namespace {

enum class Channel { tcp, udp };

// A new connection fills both fields, so fast traffic goes over TCP until bindUdpPeer puts a
// datagram peer in player.connection.
ConnectionId receiverConnection(const PlayerSlot& player, Channel channel) {
  return channel == Channel::tcp ? player.tcpConnection : player.connection;
}

bool canReceive(const PlayerSlot& player, Channel channel) {
  ConnectionId connection = receiverConnection(player, channel);
  return player.joined == 1 && connection != kNoConnection && connection > 0;
}

// The message is encoded once, into the server's reusable buffer, and the
// receivers are handed to the transport together, so that it can send a
// broadcast's datagrams in one system call. Each receiver still counts as
// one message sent.
void broadcast(Server& server, Channel channel, int64_t exceptSlot, TextView text) {
  std::string& bytes = server.buffers.wireBytes;
  encodeMessageInto(text, bytes);
  std::array<ConnectionId, kMaxPlayerSlots> receivers;
  size_t count = 0;
  const int64_t lastSlot = std::min(server.settings.maxPlayers, kMaxPlayerSlots);
  for (int64_t slot = 1; slot <= lastSlot; ++slot) {
    if (slot == exceptSlot) continue;
    const PlayerSlot& player = server.slot(slot);
    if (!canReceive(player, channel)) continue;
    receivers[count++] = receiverConnection(player, channel);
  }
  server.transport.sendToMany(std::span<const ConnectionId>(receivers.data(), count), bytes);
  server.counters.countOut(text, static_cast<int64_t>(bytes.size()), static_cast<int64_t>(count));
}

void sendOne(Server& server, Channel channel, int64_t slot, TextView text) {
  if (slot < 0 || slot > kMaxPlayerSlots) return;
  const PlayerSlot& player = server.slot(slot);
  if (!canReceive(player, channel)) return;
  std::string& bytes = server.buffers.wireBytes;
  encodeMessageInto(text, bytes);
  server.transport.sendText(receiverConnection(player, channel), bytes);
  server.counters.countOut(text, static_cast<int64_t>(bytes.size()));
}

}  // namespace

std::string encodeMessage(TextView text) {
  std::string wire;
  encodeMessageInto(text, wire);
  return wire;
}

// In UTF-8 the byte of "*" stands for that character alone (every byte of a
// longer sequence is 0x80 or above), so it is replaced after the conversion.
void encodeMessageInto(TextView text, std::string& wire) {
  wire.clear();
  appendUtf8(text, wire);
  std::replace(wire.begin(), wire.end(), '*', '\x18');
  wire.push_back('$');
}

void sendTcp(Server& server, int64_t slot, TextView text) { sendOne(server, Channel::tcp, slot, text); }
void sendUdp(Server& server, int64_t slot, TextView text) { sendOne(server, Channel::udp, slot, text); }
// Slots start at 1, so -1 skips nobody.
void broadcastTcp(Server& server, TextView text) { broadcast(server, Channel::tcp, -1, text); }
void broadcastUdp(Server& server, TextView text) { broadcast(server, Channel::udp, -1, text); }
void broadcastTcpExcept(Server& server, int64_t exceptSlot, TextView text) {
  broadcast(server, Channel::tcp, exceptSlot, text);
}
void broadcastUdpExcept(Server& server, int64_t exceptSlot, TextView text) {
  broadcast(server, Channel::udp, exceptSlot, text);
}

}  // namespace zindle
