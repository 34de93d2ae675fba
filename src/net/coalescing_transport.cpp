#include "net/coalescing_transport.h"

#include <algorithm>

namespace zindle {

namespace {

// Buffers of connections that are gone are looked for about once a second,
// so that players who come and go leave at most a second's worth behind, and
// whenever there are more of them than the threshold, which then follows
// the table's size.
constexpr int64_t kSweepEveryBeats = 64;
constexpr size_t kFirstSweepThreshold = 8192;
// A buffer that a burst grew beyond this gives its memory back once sent.
constexpr size_t kKeptCapacity = 16 * 1024;

}  // namespace

CoalescingTransport::Held* CoalescingTransport::bufferFor(ConnectionId connection) {
  auto found = held_.find(connection);
  if (found != held_.end()) return &found->second;
  // ConnectionIds are never reused, so what one names never changes.
  const ChannelKind kind = inner_.channelKind(connection);
  if (kind != ChannelKind::tcp && kind != ChannelKind::udpPeer) return nullptr;
  Held& held = held_[connection];
  held.kind = kind;
  return &held;
}

void CoalescingTransport::list(ConnectionId connection, Held& held) {
  if (held.listed) return;
  held.listed = true;
  heldOrder_.push_back(connection);
}

void CoalescingTransport::sendNow(ConnectionId connection, Held& held) {
  if (held.bytes.empty()) return;
  if (held.kind == ChannelKind::udpPeer) {
    inner_.sendText(connection, held.bytes);
  } else {
    inner_.sendMessages(connection, held.bytes, held.ends);
  }
  held.bytes.clear();
  held.ends.clear();
  if (held.bytes.capacity() > kKeptCapacity) {
    std::string().swap(held.bytes);
    std::vector<uint32_t>().swap(held.ends);
  }
}

void CoalescingTransport::hold(ConnectionId connection, std::string_view bytes) {
  if (bytes.empty()) return;
  Held* held = bufferFor(connection);
  if (held == nullptr) {
    inner_.sendText(connection, bytes);
    return;
  }
  if (held->kind == ChannelKind::udpPeer) {
    // Only a terminator shows a client where a message ends: a text
    // without one is a datagram of its own, as it always was; and so is a
    // message that fills a datagram alone.
    if (bytes.back() != '$' || bytes.size() >= kDatagramPayloadBytes) {
      sendNow(connection, *held);
      inner_.sendText(connection, bytes);
      return;
    }
    // The datagram being filled leaves once the next message would not fit.
    if (!held->bytes.empty() && held->bytes.size() + bytes.size() > kDatagramPayloadBytes) sendNow(connection, *held);
    held->bytes.append(bytes);
    if (held->bytes.size() >= kDatagramPayloadBytes) {
      sendNow(connection, *held);
      return;
    }
  } else {
    if (!held->bytes.empty() && held->bytes.size() + bytes.size() > kStreamHoldBytes) sendNow(connection, *held);
    held->bytes.append(bytes);
    held->ends.push_back(static_cast<uint32_t>(held->bytes.size()));
    if (held->bytes.size() >= kStreamHoldBytes) {
      sendNow(connection, *held);
      return;
    }
  }
  list(connection, *held);
}

void CoalescingTransport::sendText(ConnectionId connection, std::string_view bytes) { hold(connection, bytes); }

void CoalescingTransport::sendToMany(std::span<const ConnectionId> connections, std::string_view bytes) {
  for (ConnectionId connection : connections) hold(connection, bytes);
}

void CoalescingTransport::sendEach(std::span<const OutgoingBytes> sends) {
  for (const OutgoingBytes& send : sends) hold(send.connection, send.bytes);
}

void CoalescingTransport::sendMessages(ConnectionId connection, std::string_view bytes,
                                       std::span<const uint32_t> messageEnds) {
  size_t from = 0;
  for (uint32_t end : messageEnds) {
    if (end < from || end > bytes.size()) break;
    hold(connection, bytes.substr(from, end - from));
    from = end;
  }
  if (from < bytes.size()) hold(connection, bytes.substr(from));
}

// The datagrams first, all in one call, then each TCP connection's write.
void CoalescingTransport::sendHeldMessages() {
  if (!heldOrder_.empty()) {
    datagrams_.clear();
    sentDatagrams_.clear();
    for (ConnectionId connection : heldOrder_) {
      auto found = held_.find(connection);
      if (found == held_.end() || found->second.kind != ChannelKind::udpPeer || found->second.bytes.empty()) continue;
      datagrams_.push_back({connection, found->second.bytes});
      sentDatagrams_.push_back(&found->second);
    }
    inner_.sendEach(datagrams_);
    for (Held* held : sentDatagrams_) held->bytes.clear();
    for (ConnectionId connection : heldOrder_) {
      auto found = held_.find(connection);
      if (found == held_.end()) continue;
      found->second.listed = false;
      if (found->second.kind == ChannelKind::tcp) sendNow(connection, found->second);
    }
    heldOrder_.clear();
    datagrams_.clear();
  }
  if (++beats_ % kSweepEveryBeats == 0 || held_.size() > sweepThreshold_) sweep();
}

// Only buffers with nothing held are dropped, and only those of connections
// the inner transport no longer knows (closed by their peer, forgotten).
void CoalescingTransport::sweep() {
  for (auto it = held_.begin(); it != held_.end();) {
    if (!it->second.listed && it->second.bytes.empty() && inner_.channelKind(it->first) == ChannelKind::none) {
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  sweepThreshold_ = std::max(kFirstSweepThreshold, 2 * held_.size());
}

void CoalescingTransport::closeConnection(ConnectionId connection) {
  auto found = held_.find(connection);
  if (found != held_.end()) {
    sendNow(connection, found->second);
    if (found->second.listed) std::erase(heldOrder_, connection);
    held_.erase(found);
  }
  inner_.closeConnection(connection);
}

void CoalescingTransport::closeAll() {
  sendHeldMessages();
  held_.clear();
  heldOrder_.clear();
  inner_.closeAll();
}

void CoalescingTransport::flushSends(int64_t timeoutMs) {
  sendHeldMessages();
  inner_.flushSends(timeoutMs);
}

}  // namespace zindle
