// The transport on POSIX sockets: one TCP listening socket and one UDP socket
// on the same IPv4 port, both non-blocking, polled with one system call per
// pass. This is the only code of the server that touches sockets.
#pragma once

#include <functional>
#include <map>
#include <netinet/in.h>
#include <poll.h>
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

  PosixTransport() = default;
  ~PosixTransport() override;
  PosixTransport(const PosixTransport&) = delete;
  PosixTransport& operator=(const PosixTransport&) = delete;

  // A full send queue and running out of file descriptors are reported here.
  void setLog(std::function<void(TextView)> log) override { log_ = std::move(log); }

  ServerSockets createServers(int64_t port) override;
  std::optional<TransportEvent> pollEvent() override;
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
  };
  struct UdpPeer {
    sockaddr_in address{};
    std::string unread;
    int64_t lastHeardMs = 0;
  };
  using PeerKey = uint64_t;  // address << 16 | port

  std::optional<TransportEvent> acceptConnection();
  std::optional<TransportEvent> receiveDatagram();
  std::optional<TransportEvent> checkConnection(ConnectionId id, TcpConnection& connection);
  void flush(TcpConnection& connection);
  void log(TextView text);

  int tcpServer_ = -1;
  int udpServer_ = -1;
  ConnectionId nextId_ = 1;
  ConnectionId lastServedTcp_ = 0;
  std::map<ConnectionId, TcpConnection> tcp_;
  std::map<ConnectionId, UdpPeer> udp_;
  std::map<PeerKey, ConnectionId> peerIds_;
  std::vector<::pollfd> pollSet_;
  bool outOfDescriptorsReported_ = false;
  int64_t nowMs_ = 0;
  int64_t lastIdleSweepMs_ = 0;
  size_t peerCountAfterTrim_ = 0;
  std::function<void(TextView)> log_;
};

}  // namespace zindle
