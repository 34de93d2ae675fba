/*
 * Each text is encoded, handed to the transport and entered in the server's counters. The public
 * functions only choose the channel and the slot to reach or skip; two shared helpers do the
 * sending and apply the same test of who can receive.
 */
#include "net/send.h"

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

void broadcast(Server& server, Channel channel, int64_t exceptSlot, TextView text) {
  const std::string bytes = encodeMessage(text);
  int64_t sent = 0;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    if (slot == exceptSlot) continue;
    const PlayerSlot& player = server.slot(slot);
    if (!canReceive(player, channel)) continue;
    server.transport.sendText(receiverConnection(player, channel), bytes);
    // Counts hand-overs, not deliveries: the transport drops a message that would overfill a send
    // queue.
    ++sent;
  }
  server.counters.countOut(text, static_cast<int64_t>(bytes.size()), sent);
}

void sendOne(Server& server, Channel channel, int64_t slot, TextView text) {
  if (slot < 0 || slot > kMaxPlayerSlots) return;
  const PlayerSlot& player = server.slot(slot);
  if (!canReceive(player, channel)) return;
  const std::string bytes = encodeMessage(text);
  server.transport.sendText(receiverConnection(player, channel), bytes);
  server.counters.countOut(text, static_cast<int64_t>(bytes.size()));
}

}  // namespace

std::string encodeMessage(TextView text) {
  // A "$" already in the text stays as it is. "*discon*3" becomes ten bytes: 0x18 for each star,
  // and the final "$".
  Text wire = replaceAll(text, U"*", U"\u0018");
  wire.push_back(U'$');
  return toUtf8(wire);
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
