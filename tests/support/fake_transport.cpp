/*
 * Plays the network from memory: queued events go out through pollEvent() in order, and what the
 * server sends is kept in lists for the test. An event carries only the connection's id; its bytes
 * wait in unread_ until readData() fetches them. The kind of a connection lives in kinds_ and ends
 * with a close or a polled disconnect, while its address stays known.
 */
#include "fake_transport.h"

namespace zindle::testing {

std::vector<Text> splitServerMessages(const std::string& bytes) {
  Text text = fromUtf8(bytes);
  std::vector<Text> messages;
  Text current;
  for (char32_t c : text) {
    if (c == U'$') {
      messages.push_back(current);
      current.clear();
    } else {
      current.push_back(c == U'\u0018' ? U'*' : c);
    }
  }
  // A last piece without its terminator is kept too: "a$b" gives a and b, while "a$" gives only a.
  if (!current.empty()) messages.push_back(current);
  return messages;
}

void FakeTransport::queueConnect(ConnectionId connection, const std::string& address) {
  addresses_[connection] = address;
  kinds_[connection] = ChannelKind::tcp;
  events_.push_back({EventKind::connect, connection});
}

void FakeTransport::queueData(ConnectionId connection, const std::string& bytes) {
  // Bytes pile up per connection: after two calls the first read may take everything, and the
  // second event then finds nothing.
  unread_[connection] += bytes;
  events_.push_back({EventKind::data, connection});
}

void FakeTransport::queueDisconnect(ConnectionId connection) { events_.push_back({EventKind::disconnect, connection}); }

ServerSockets FakeTransport::createServers(int64_t port) {
  createdPort = port;
  return sockets;
}

std::optional<TransportEvent> FakeTransport::pollEvent() {
  if (events_.empty()) return std::nullopt;
  TransportEvent event = events_.front();
  events_.pop_front();
  // The real transport forgets a connection before it reports its end.
  if (event.kind == EventKind::disconnect) kinds_.erase(event.connection);
  return event;
}

std::string FakeTransport::readData(ConnectionId connection, size_t maxBytes) {
  std::string& unread = unread_[connection];
  std::string bytes = unread.substr(0, maxBytes);
  // What exceeds maxBytes stays for the next read, without a new event.
  unread.erase(0, bytes.size());
  return bytes;
}

std::string FakeTransport::peerAddress(ConnectionId connection) {
  auto found = addresses_.find(connection);
  return found == addresses_.end() ? std::string() : found->second;
}

void FakeTransport::sendText(ConnectionId connection, std::string_view bytes) {
  // Empty sends leave no entry, so the counts taken from sent at a close cover real output only.
  if (!bytes.empty()) sent.push_back({connection, std::string(bytes)});
}

void FakeTransport::sendToMany(std::span<const ConnectionId> connections, std::string_view bytes) {
  batches.emplace_back(connections.begin(), connections.end());
  Transport::sendToMany(connections, bytes);
}

void FakeTransport::closeConnection(ConnectionId connection) {
  closed.push_back(connection);
  // Added in step with closed: the same index in both belongs to the same close.
  sentBeforeClose.push_back(sent.size());
  kinds_.erase(connection);
}

void FakeTransport::sendMessages(ConnectionId connection, std::string_view bytes,
                                 std::span<const uint32_t> messageEnds) {
  messageWrites.emplace_back(messageEnds.begin(), messageEnds.end());
  sendText(connection, bytes);
}

ChannelKind FakeTransport::channelKind(ConnectionId connection) const {
  auto found = kinds_.find(connection);
  return found == kinds_.end() ? ChannelKind::none : found->second;
}

std::vector<Text> FakeTransport::messagesTo(ConnectionId connection) const {
  return splitServerMessages(bytesTo(connection));
}

std::string FakeTransport::bytesTo(ConnectionId connection) const {
  std::string bytes;
  for (const Sent& send : sent) {
    if (send.connection == connection) bytes += send.bytes;
  }
  return bytes;
}

}  // namespace zindle::testing
