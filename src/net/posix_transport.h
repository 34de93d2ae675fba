// The transport on POSIX sockets: one TCP listening socket and one UDP socket
// on the same IPv4 port, both non-blocking, watched by one epoll set: one
// system call per wait or per look, whatever the number of connections. This
// is the only code of the server that touches sockets.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

#include "base/transport.h"

namespace zindle {

class PosixTransport final : public Transport {
 public:
  // Datagrams with forged source addresses must not grow the peer table for
  // the minutes before an idle peer is forgotten: the table holds at most
  // this many peers, and a new one takes the place of the least recently
  // heard that no slot uses. Most junk never gets that far (see
  // UdpPeerRules).
  static constexpr size_t kMaxUdpPeers = 4096;
  // A message that would make one connection's send queue larger than this
  // is dropped whole.
  static constexpr size_t kSendQueueLimit = 256 * 1024;
  static constexpr size_t kMaxDatagramBytes = 2048;
  static constexpr int64_t kIdlePeerMs = 180000;
  // Datagrams taken from the UDP socket in one turn of a round: enough to
  // keep a busy socket cheap to serve, few enough that a flood of them keeps
  // a TCP connection waiting for microseconds only.
  static constexpr int kDatagramsPerTurn = 16;
  // Datagrams handed to the system in one call when the same bytes go to
  // many peers: a broadcast to every player fits in one.
  static constexpr size_t kDatagramsPerSend = 128;

  PosixTransport() = default;
  ~PosixTransport() override;
  PosixTransport(const PosixTransport&) = delete;
  PosixTransport& operator=(const PosixTransport&) = delete;

  // A full send queue is reported here.
  void setLog(std::function<void(TextView)> log) override { log_ = std::move(log); }
  // An accept that finds no descriptor free is noted here.
  void setDescriptorShortage(DescriptorShortage* shortage) override { shortage_ = shortage; }

  ServerSockets createServers(int64_t port) override;
  std::optional<TransportEvent> pollEvent() override;
  int64_t droppedMessages() const override { return droppedMessages_; }
  int64_t waitingSources() const override {
    return static_cast<int64_t>(round_.size() - roundAt_) + (readyFresh_ ? readyCount_ : 0);
  }
  bool waitForInput(int64_t timeoutMs) override;
  std::string readData(ConnectionId connection, size_t maxBytes) override;
  void readDataInto(ConnectionId connection, size_t maxBytes, std::string& bytes) override;
  std::string peerAddress(ConnectionId connection) override;
  void sendText(ConnectionId connection, std::string_view bytes) override;
  // The datagrams go out together, kDatagramsPerSend a system call; each TCP
  // connection gets its copy as sendText would give it.
  void sendToMany(std::span<const ConnectionId> connections, std::string_view bytes) override;
  // The datagrams go out together, kDatagramsPerSend a system call, each
  // with its own bytes.
  void sendEach(std::span<const OutgoingBytes> sends) override;
  // On TCP one write for them all; the send queue's limit still drops a
  // message whole, each on its own.
  void sendMessages(ConnectionId connection, std::string_view bytes, std::span<const uint32_t> messageEnds) override;
  ChannelKind channelKind(ConnectionId connection) const override;
  void closeConnection(ConnectionId connection) override;
  void setUdpPeerRules(UdpPeerRules rules) override { peerRules_ = std::move(rules); }
  void forgetIdlePeers(int64_t nowMs) override;
  bool hasUnsentBytes(ConnectionId connection) override { return queuedBytes(connection) > 0; }
  void closeAll() override;
  void flushSends(int64_t timeoutMs) override;
  void wakeUp() override;
  bool isIdle() const override;

  size_t tcpConnectionCount() const { return tcp_.size(); }
  // Bytes of whole messages waiting for the socket of a TCP connection.
  size_t queuedBytes(ConnectionId connection) const {
    auto found = tcp_.find(connection);
    return found == tcp_.end() ? 0 : found->second.sendQueue.size();
  }
  size_t udpPeerCount() const override { return udp_.size(); }

 private:
  struct TcpConnection {
    int fd = -1;
    sockaddr_in address{};
    std::string sendQueue;  // bytes not yet taken by the socket, whole messages only
    bool overflowReported = false;
    bool writeWatched = false;  // the epoll set also reports room to write
  };
  struct UdpPeer {
    sockaddr_in address{};
    // Received bytes; those before readFrom have been read. Reads move the
    // position instead of shifting the bytes that are left.
    std::string unread;
    size_t readFrom = 0;
    int64_t lastHeardMs = 0;
    std::list<ConnectionId>::iterator heardAt;  // its place in heardOrder_
  };
  // A datagram from a source that gets no peer, valid until the next poll.
  struct OneOffDatagram {
    ConnectionId id = kNoConnection;
    sockaddr_in address{};
    std::string bytes;
    size_t readFrom = 0;
  };
  // One-off datagrams are numbered apart from connections and peers, so that
  // they leave the numbering of those as it would be without them.
  static constexpr ConnectionId kFirstOneOffId = ConnectionId{1} << 62;
  using PeerKey = uint64_t;  // address << 16 | port

  // Who has something waiting, in the order one round serves them.
  enum class Source { listener, datagrams, tcp };
  struct Turn {
    Source source;
    ConnectionId id;
  };

  std::optional<TransportEvent> acceptConnection();
  std::optional<TransportEvent> receiveDatagram();
  bool fillDatagramBatch();
  ConnectionId addPeer(const sockaddr_in& address, PeerKey key);
  void heard(UdpPeer& peer);
  void forgetPeer(ConnectionId id);
  bool isBound(ConnectionId id) const { return peerRules_.isBound && peerRules_.isBound(id); }
  std::optional<TransportEvent> checkConnection(ConnectionId id, TcpConnection& connection);
  // Where a datagram to the connection goes; null for anything but a UDP
  // peer or the one-off datagram's source.
  const sockaddr_in* datagramAddress(ConnectionId id) const;
  void sendOnTcp(ConnectionId id, std::string_view bytes, std::span<const uint32_t> messageEnds);
  void sendDatagramBatch(size_t count);
  std::optional<TransportEvent> serveTurn(const Turn& turn);
  bool startRound();
  void flush(TcpConnection& connection);
  void watch(int fd, uint64_t key, uint32_t events, int operation);
  void watchWrites(TcpConnection& connection, ConnectionId id);
  void log(TextView text);

  int tcpServer_ = -1;
  int udpServer_ = -1;
  ConnectionId nextId_ = 1;
  ConnectionId lastServedTcp_ = 0;
  std::map<ConnectionId, TcpConnection> tcp_;
  std::unordered_map<ConnectionId, UdpPeer> udp_;
  std::unordered_map<PeerKey, ConnectionId> peerIds_;
  // Every peer, the least recently heard first: trimming the table and
  // forgetting idle peers look only at its front.
  std::list<ConnectionId> heardOrder_;
  UdpPeerRules peerRules_;
  OneOffDatagram oneOff_;
  // Datagrams are taken from the socket a turn's worth at a time, with one
  // system call, and reported one by one from here.
  struct ReceivedDatagram {
    sockaddr_in address{};
    size_t length = 0;  // larger than kMaxDatagramBytes: too large, dropped
    std::array<char, kMaxDatagramBytes + 1> bytes;
  };
  std::vector<ReceivedDatagram> batch_ = std::vector<ReceivedDatagram>(kDatagramsPerTurn);
  size_t batchCount_ = 0;
  size_t batchAt_ = 0;
  ConnectionId nextOneOffId_ = kFirstOneOffId;
  int epoll_ = -1;
  // An eventfd in the epoll set that wakeUp writes to; atomic because a
  // signal handler or another thread may read it while it is made.
  std::atomic<int> wake_{-1};
  std::vector<epoll_event> ready_;  // what the last wait or look found
  int readyCount_ = 0;
  bool readyFresh_ = false;  // found by a wait and not yet made into a round
  std::vector<Turn> round_;
  size_t roundAt_ = 0;
  std::vector<ConnectionId> readyTcp_;  // kept between rounds, so a round allocates nothing
  // The headers of datagrams sent together, and the one part they share.
  std::array<mmsghdr, kDatagramsPerSend> sendBatch_{};
  iovec sendPart_{};
  std::array<iovec, kDatagramsPerSend> sendParts_{};  // one a datagram, for sendEach
  int64_t droppedMessages_ = 0;
  int datagramsThisTurn_ = 0;
  // Accepting failed for lack of descriptors: the listener is out of the
  // epoll set, or every wait would return at once, and each look tries it.
  bool listenerPaused_ = false;
  DescriptorShortage* shortage_ = nullptr;
  int64_t nowMs_ = 0;
  std::function<void(TextView)> log_;
};

}  // namespace zindle
