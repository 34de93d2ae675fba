// The transport on POSIX sockets: one TCP listening socket and one UDP socket
// on the same IPv4 port, both non-blocking, watched by one epoll set: one
// system call per wait or per look, whatever the number of connections. This
// is the only code of the server that touches sockets.
#pragma once

#include <functional>
#include <map>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <vector>

#include "base/transport.h"

namespace zindle {

class PosixTransport final : public Transport {
 public:
  // Datagrams with forged source addresses must not grow the peer table for
  // the minutes before an idle peer is forgotten: beyond this many peers that
  // no slot uses, the least recently heard are forgotten first, down to
  // kUnboundPeersAfterTrim so that the table is not scanned for every new one.
  static constexpr size_t kMaxUnboundPeers = 4096;
  static constexpr size_t kUnboundPeersAfterTrim = kMaxUnboundPeers - 256;
  // A message that would make one connection's send queue larger than this
  // is dropped whole.
  static constexpr size_t kSendQueueLimit = 256 * 1024;
  static constexpr size_t kMaxDatagramBytes = 2048;
  static constexpr int64_t kIdlePeerMs = 180000;
  // Datagrams taken from the UDP socket in one turn of a round: enough to
  // keep a busy socket cheap to serve, few enough that a flood of them keeps
  // a TCP connection waiting for microseconds only.
  static constexpr int kDatagramsPerTurn = 16;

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
  std::string peerAddress(ConnectionId connection) override;
  void sendText(ConnectionId connection, std::string_view bytes) override;
  void closeConnection(ConnectionId connection) override;
  void forgetIdlePeers(int64_t nowMs, const std::function<bool(ConnectionId)>& isBound) override;
  bool hasUnsentBytes(ConnectionId connection) override { return queuedBytes(connection) > 0; }
  void closeAll() override;

  size_t tcpConnectionCount() const { return tcp_.size(); }
  // Bytes of whole messages waiting for the socket of a TCP connection.
  size_t queuedBytes(ConnectionId connection) const {
    auto found = tcp_.find(connection);
    return found == tcp_.end() ? 0 : found->second.sendQueue.size();
  }
  size_t udpPeerCount() const { return udp_.size(); }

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
    std::string unread;
    int64_t lastHeardMs = 0;
  };
  using PeerKey = uint64_t;  // address << 16 | port

  // Who has something waiting, in the order one round serves them.
  enum class Source { listener, datagrams, tcp };
  struct Turn {
    Source source;
    ConnectionId id;
  };

  std::optional<TransportEvent> acceptConnection();
  std::optional<TransportEvent> receiveDatagram();
  std::optional<TransportEvent> checkConnection(ConnectionId id, TcpConnection& connection);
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
  std::map<ConnectionId, UdpPeer> udp_;
  std::map<PeerKey, ConnectionId> peerIds_;
  int epoll_ = -1;
  std::vector<epoll_event> ready_;  // what the last wait or look found
  int readyCount_ = 0;
  bool readyFresh_ = false;  // found by a wait and not yet made into a round
  std::vector<Turn> round_;
  size_t roundAt_ = 0;
  int64_t droppedMessages_ = 0;
  int datagramsThisTurn_ = 0;
  // Accepting failed for lack of descriptors: the listener is out of the
  // epoll set, or every wait would return at once, and each look tries it.
  bool listenerPaused_ = false;
  DescriptorShortage* shortage_ = nullptr;
  int64_t nowMs_ = 0;
  int64_t lastIdleSweepMs_ = 0;
  size_t peerCountAfterTrim_ = 0;
  std::function<void(TextView)> log_;
};

}  // namespace zindle
