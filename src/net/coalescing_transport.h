// A transport in front of another that holds what the server sends during a
// beat and sends it together when the beat ends (sendHeldMessages): each UDP
// peer gets as few datagrams as its messages fit in, each TCP connection one
// write. Nearly all the cost of a relay is the kernel's work for each
// datagram, not the system call, so fewer datagrams is what lets one core
// carry more players; a client already reads every "$"-ended message of a
// datagram.
//
// Nothing else changes for a receiver: the same bytes, in the same order,
// and never a message cut in two. A datagram holds at most
// kDatagramPayloadBytes (so no link on the way has to fragment it); a larger
// message goes alone, as it always did; a text without a terminator (the raw
// "OLD") goes alone too, since a client could not tell where it ends. A
// connection's held bytes leave before it is closed, and everything held
// leaves before every connection is closed at the end.
//
// Sends to the source of a one-off datagram go at once: it is forgotten at
// the next poll, long before the beat ends.
#pragma once

#include <unordered_map>
#include <vector>

#include "base/transport.h"

namespace zindle {

class CoalescingTransport final : public Transport {
 public:
  // An IPv6 path's minimum (1280) less its headers, with room to spare.
  static constexpr size_t kDatagramPayloadBytes = 1200;
  // What a TCP connection may hold before it is written without waiting for
  // the beat: a burst of answers then goes out in pieces of this size.
  static constexpr size_t kStreamHoldBytes = 64 * 1024;

  explicit CoalescingTransport(Transport& inner) : inner_(inner) {}
  CoalescingTransport(const CoalescingTransport&) = delete;
  CoalescingTransport& operator=(const CoalescingTransport&) = delete;

  void sendText(ConnectionId connection, std::string_view bytes) override;
  void sendToMany(std::span<const ConnectionId> connections, std::string_view bytes) override;
  void sendHeldMessages() override;
  bool holdsMessages() const override { return !heldOrder_.empty(); }
  // Its held bytes are sent first.
  void closeConnection(ConnectionId connection) override;
  // Everything held is sent first.
  void closeAll() override;
  void flushSends(int64_t timeoutMs) override;
  bool isIdle() const override { return heldOrder_.empty() && inner_.isIdle(); }
  // Held bytes leave before any close, so only the socket's own backlog
  // keeps a connection from being closed once it has been answered.
  bool hasUnsentBytes(ConnectionId connection) override { return inner_.hasUnsentBytes(connection); }

  // Everything else is the inner transport's.
  ServerSockets createServers(int64_t port) override { return inner_.createServers(port); }
  std::optional<TransportEvent> pollEvent() override { return inner_.pollEvent(); }
  bool waitForInput(int64_t timeoutMs) override { return inner_.waitForInput(timeoutMs); }
  std::string readData(ConnectionId connection, size_t maxBytes) override {
    return inner_.readData(connection, maxBytes);
  }
  void readDataInto(ConnectionId connection, size_t maxBytes, std::string& bytes) override {
    inner_.readDataInto(connection, maxBytes, bytes);
  }
  std::string peerAddress(ConnectionId connection) override { return inner_.peerAddress(connection); }
  ChannelKind channelKind(ConnectionId connection) const override { return inner_.channelKind(connection); }
  void sendEach(std::span<const OutgoingBytes> sends) override;
  void sendMessages(ConnectionId connection, std::string_view bytes, std::span<const uint32_t> messageEnds) override;
  void setUdpPeerRules(UdpPeerRules rules) override { inner_.setUdpPeerRules(std::move(rules)); }
  void forgetIdlePeers(int64_t nowMs) override { inner_.forgetIdlePeers(nowMs); }
  size_t udpPeerCount() const override { return inner_.udpPeerCount(); }
  void wakeUp() override { inner_.wakeUp(); }
  int64_t droppedMessages() const override { return inner_.droppedMessages(); }
  int64_t waitingSources() const override { return inner_.waitingSources(); }
  void setLog(std::function<void(TextView)> log) override { inner_.setLog(std::move(log)); }
  void setDescriptorShortage(DescriptorShortage* shortage) override { inner_.setDescriptorShortage(shortage); }

  // Connections with a buffer kept (bytes held or not), for tests.
  size_t bufferCount() const { return held_.size(); }

 private:
  // One connection's bytes of this beat. Kept from beat to beat with their
  // capacity, so that steady sending allocates nothing; those of connections
  // that are gone are swept now and then.
  struct Held {
    ChannelKind kind = ChannelKind::none;
    // A peer: the datagram being filled. TCP: the beat's messages, back to
    // back, message i ending at ends[i].
    std::string bytes;
    std::vector<uint32_t> ends;
    bool listed = false;  // in heldOrder_
  };

  void hold(ConnectionId connection, std::string_view bytes);
  Held* bufferFor(ConnectionId connection);
  void sendNow(ConnectionId connection, Held& held);
  void list(ConnectionId connection, Held& held);
  void sweep();

  Transport& inner_;
  std::unordered_map<ConnectionId, Held> held_;
  // Connections with bytes held, in the order they first got some this beat.
  std::vector<ConnectionId> heldOrder_;
  // The beat's datagrams, handed over in one call.
  std::vector<OutgoingBytes> datagrams_;
  std::vector<Held*> sentDatagrams_;
  int64_t beats_ = 0;
  size_t sweepThreshold_ = 8192;
};

}  // namespace zindle
