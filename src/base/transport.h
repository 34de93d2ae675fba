// What the game logic needs of the network: one event per poll, a wait for
// input, reads, sends of ready bytes and the peer's address. The POSIX sockets behind it
// live in posix_transport.h; tests use a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/descriptor_shortage.h"
#include "base/text.h"

namespace zindle {

// The transport's handle of one TCP connection or one UDP peer; -1 is none.
using ConnectionId = int64_t;
constexpr ConnectionId kNoConnection = -1;

enum class EventKind : int { connect = 1, data = 2, disconnect = 4 };

struct TransportEvent {
  EventKind kind;
  ConnectionId connection;
};

// What a ConnectionId names: a TCP connection, a UDP peer, the source of a
// datagram that got no peer (valid until the next poll), or nothing known.
enum class ChannelKind { none, tcp, udpPeer, oneOffDatagram };

// Bytes for one connection: one datagram for a UDP peer, a write for TCP.
struct OutgoingBytes {
  ConnectionId connection;
  std::string_view bytes;
};

struct ServerSockets {
  bool udpCreated = false;
  bool tcpCreated = false;
  // The errno of the socket, bind or listen call that failed, so that the
  // operator learns why (a privileged port, a port in use); 0 otherwise.
  int udpError = 0;
  int tcpError = 0;
};

constexpr size_t kReceiveBufferBytes = 4096;

// What the layers above tell the transport about UDP sources: it knows
// nothing of the game, so it cannot tell a player's datagram from junk.
struct UdpPeerRules {
  // Whether a datagram from a source without a peer may begin one. One that
  // may not is still reported, as data from a ConnectionId that is valid
  // until the next poll and then forgotten with its bytes: a stranger's
  // datagram costs nothing lasting. Unset: every source gets a peer.
  std::function<bool(std::string_view datagram)> opensPeer;
  // Whether a slot uses the peer: such a peer is never forgotten.
  std::function<bool(ConnectionId peer)> isBound;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The UDP socket first, then the TCP listening socket, on the same port.
  virtual ServerSockets createServers(int64_t port) = 0;
  // One event from the sources that have input, taken in turn: a new
  // connection, a few datagrams, then each TCP connection with data, so that
  // no source holds the others back however much it sends. Nothing once no
  // source has anything waiting.
  virtual std::optional<TransportEvent> pollEvent() = 0;
  // Waits at most timeoutMs for input on any socket; true when some may wait
  // (or a signal cut the wait short). A transport that cannot wait returns
  // false at once and the caller sleeps on its clock instead.
  virtual bool waitForInput(int64_t /*timeoutMs*/) { return false; }
  // At most maxBytes of what waits on the connection or UDP peer.
  virtual std::string readData(ConnectionId connection, size_t maxBytes) = 0;
  // The same into a buffer the caller keeps from one read to the next, so
  // that steady reading allocates nothing.
  virtual void readDataInto(ConnectionId connection, size_t maxBytes, std::string& bytes) {
    bytes = readData(connection, maxBytes);
  }
  // The peer's IPv4 address as four decimal numbers joined by ".".
  virtual std::string peerAddress(ConnectionId connection) = 0;
  // Sends exactly these bytes; an empty text sends nothing.
  virtual void sendText(ConnectionId connection, std::string_view bytes) = 0;
  // The same bytes to each of the connections, in their order, as sendText
  // to each would. A transport may hand them to the system in fewer calls
  // (one broadcast's datagrams together), as long as every connection gets
  // what sendText would have given it, in the same order as its other sends.
  virtual void sendToMany(std::span<const ConnectionId> connections, std::string_view bytes) {
    for (ConnectionId connection : connections) sendText(connection, bytes);
  }
  // Each in turn, as sendText of each would. A transport may hand the
  // datagrams among them to the system together.
  virtual void sendEach(std::span<const OutgoingBytes> sends) {
    for (const OutgoingBytes& send : sends) sendText(send.connection, send.bytes);
  }
  // Messages back to back for one connection, message i ending at offset
  // messageEnds[i]: as sendText of each in turn would, so a message that
  // would overflow a TCP connection's send queue is dropped whole, alone. A
  // transport may write them to a TCP socket in one call.
  virtual void sendMessages(ConnectionId connection, std::string_view bytes, std::span<const uint32_t> messageEnds) {
    size_t from = 0;
    for (uint32_t end : messageEnds) {
      sendText(connection, bytes.substr(from, end - from));
      from = end;
    }
  }
  // What a ConnectionId names now. Unset: every one is taken for a TCP
  // connection.
  virtual ChannelKind channelKind(ConnectionId /*connection*/) const { return ChannelKind::tcp; }
  // A transport that holds messages back to send a beat's worth together
  // sends them now; others have nothing held. Every message held leaves in
  // the order it was sent, before anything sent to the same connection later
  // and before the connection is closed.
  virtual void sendHeldMessages() {}
  virtual bool holdsMessages() const { return false; }
  // Closes a TCP connection; no disconnect event follows for it.
  virtual void closeConnection(ConnectionId connection) = 0;
  // Whether bytes sent on a TCP connection still wait for its socket.
  virtual bool hasUnsentBytes(ConnectionId /*connection*/) { return false; }
  // Handed once, before the first poll.
  virtual void setUdpPeerRules(UdpPeerRules /*rules*/) {}
  // Forgets UDP peers silent for longer than the limit that no slot uses.
  virtual void forgetIdlePeers(int64_t /*nowMs*/) {}
  // UDP peers known now.
  virtual size_t udpPeerCount() const { return 0; }
  // Closes every connection and both sockets.
  virtual void closeAll() = 0;
  // Gives what waits unsent on the TCP connections at most timeoutMs to
  // leave, before the connections are closed at the end of the process.
  virtual void flushSends(int64_t /*timeoutMs*/) {}
  // Ends a waitForInput in progress, or makes the next one return at once.
  // Safe from any thread and from a signal handler.
  virtual void wakeUp() {}
  // Whether the transport holds nothing at all: no connection, nothing
  // waiting to be served, nothing held to send. An idle server may sleep
  // until its next timed task, since only input can give it work before
  // then. UDP peers do not count: one that no slot uses needs no pass, and
  // the passes an idle server still runs (every few seconds) forget it in
  // time.
  virtual bool isIdle() const { return waitingSources() == 0 && !holdsMessages(); }
  // Messages dropped whole because a connection's send queue was full, since
  // start-up; and the sources found with input not yet served.
  virtual int64_t droppedMessages() const { return 0; }
  virtual int64_t waitingSources() const { return 0; }
  // Where the transport reports its own trouble (the server's log).
  virtual void setLog(std::function<void(TextView)> /*log*/) {}
  // Where it notes that no descriptor was free for a new connection.
  virtual void setDescriptorShortage(DescriptorShortage* /*shortage*/) {}
};

}  // namespace zindle
