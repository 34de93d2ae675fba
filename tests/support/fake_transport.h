// A transport without sockets: tests queue events and read back every send.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/transport.h"

namespace zindle::testing {

// Splits what the server sent into messages as a client reads them: U+0018
// back to "*", split at each "$" (the terminator is dropped).
std::vector<Text> splitServerMessages(const std::string& bytes);

class FakeTransport final : public Transport {
 public:
  struct Sent {
    ConnectionId connection;
    std::string bytes;
  };

  // Queues events as the real transport would report them.
  void queueConnect(ConnectionId connection, const std::string& address = "127.0.0.1");
  void queueData(ConnectionId connection, const std::string& bytes);
  void queueDisconnect(ConnectionId connection);
  // A UDP peer: only its address is known; data arrives with queueData.
  void addPeer(ConnectionId connection, const std::string& address) {
    addresses_[connection] = address;
    kinds_[connection] = ChannelKind::udpPeer;
  }

  ServerSockets createServers(int64_t port) override;
  std::optional<TransportEvent> pollEvent() override;
  // Never blocks: true while events are queued, so the loop's clock does the
  // waiting otherwise.
  bool waitForInput(int64_t /*timeoutMs*/) override { return !events_.empty(); }
  size_t queuedEventCount() const { return events_.size(); }
  bool isIdle() const override { return events_.empty(); }
  std::string readData(ConnectionId connection, size_t maxBytes) override;
  std::string peerAddress(ConnectionId connection) override;
  void sendText(ConnectionId connection, std::string_view bytes) override;
  // Noted in batches, then sent as the transport's default does: one
  // sendText to each, so `sent` reads as it would without the batch.
  void sendToMany(std::span<const ConnectionId> connections, std::string_view bytes) override;
  void closeConnection(ConnectionId connection) override;
  void closeAll() override {
    closedAll = true;
    sentBeforeCloseAll = sent.size();
  }
  // One write of them all, noted as one send, as a socket would get it.
  void sendMessages(ConnectionId connection, std::string_view bytes, std::span<const uint32_t> messageEnds) override;
  // A connected id is TCP, one added by addPeer a UDP peer; a closed or
  // disconnected one, or any other, is nothing.
  ChannelKind channelKind(ConnectionId connection) const override;

  // Every message sent to a connection since the last clear, decoded.
  std::vector<Text> messagesTo(ConnectionId connection) const;
  // Raw bytes of every send to a connection, concatenated.
  std::string bytesTo(ConnectionId connection) const;
  void clearSent() {
    sent.clear();
    batches.clear();
    messageWrites.clear();
  }

  ServerSockets sockets{true, true};
  int64_t createdPort = 0;
  std::vector<Sent> sent;
  // The receivers of each sendToMany since the last clear.
  std::vector<std::vector<ConnectionId>> batches;
  std::vector<ConnectionId> closed;
  // For each close, how many sends came before it.
  std::vector<size_t> sentBeforeClose;
  // The message ends of each sendMessages since the last clear.
  std::vector<std::vector<uint32_t>> messageWrites;
  bool closedAll = false;
  size_t sentBeforeCloseAll = 0;

 private:
  std::deque<TransportEvent> events_;
  std::map<ConnectionId, std::string> unread_;
  std::map<ConnectionId, std::string> addresses_;
  std::map<ConnectionId, ChannelKind> kinds_;
};

}  // namespace zindle::testing
