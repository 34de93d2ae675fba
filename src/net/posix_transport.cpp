#include "net/posix_transport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "base/numbers.h"

namespace zindle {

namespace {

bool makeNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The socket, bound and non-blocking; -1 with error set to the errno of the
// call that failed.
int openSocket(int type, uint16_t port, bool reuseAddress, int& error) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (reuseAddress) {
    // Lets a restart bind while old connections linger in TIME_WAIT. Only on
    // TCP: on UDP it would let a second server share a port in use.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !makeNonBlocking(fd)) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every player's datagrams share one socket, and so do the relays to all of
// them: with the kernel's default buffers a few milliseconds without the
// CPU (or a burst of junk from strangers) are enough to drop players'
// datagrams. Forced beyond the system's limit where the process may, else
// as large as the limit allows.
void enlargeBuffers(int fd) {
  constexpr int kBytes = 4 * 1024 * 1024;
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &kBytes, sizeof kBytes) != 0) {
      ::setsockopt(fd, SOL_SOCKET, plain, &kBytes, sizeof kBytes);
    }
  }
}

std::string addressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return std::string();
  return text;
}

// What the epoll set reports for the two server sockets; a TCP connection is
// reported by its ConnectionId, which is never this large.
constexpr uint64_t kListenerKey = ~uint64_t{0};
constexpr uint64_t kDatagramKey = ~uint64_t{0} - 1;
constexpr uint64_t kWakeKey = ~uint64_t{0} - 2;

// A wake-up only has to end one wait: what it counted is read away.
void drainWake(int fd) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
  }
}

uint64_t peerKey(const sockaddr_in& address) {
  return (static_cast<uint64_t>(ntohl(address.sin_addr.s_addr)) << 16) | ntohs(address.sin_port);
}

}  // namespace

PosixTransport::~PosixTransport() { closeAll(); }

void PosixTransport::log(TextView text) {
  if (log_) log_(text);
}

ServerSockets PosixTransport::createServers(int64_t port) {
  ServerSockets result;
  // A port outside 1..65535 cannot be bound; it counts as two failed sockets.
  if (port < 1 || port > 65535) {
    result.udpError = result.tcpError = EINVAL;
    return result;
  }
  const auto portNumber = static_cast<uint16_t>(port);
  udpServer_ = openSocket(SOCK_DGRAM, portNumber, false, result.udpError);
  result.udpCreated = udpServer_ >= 0;
  if (udpServer_ >= 0) enlargeBuffers(udpServer_);
  tcpServer_ = openSocket(SOCK_STREAM, portNumber, true, result.tcpError);
  if (tcpServer_ >= 0 && ::listen(tcpServer_, 100) != 0) {
    result.tcpError = errno;
    ::close(tcpServer_);
    tcpServer_ = -1;
  }
  result.tcpCreated = tcpServer_ >= 0;
  if (epoll_ < 0) epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  ready_.resize(256);
  watch(udpServer_, kDatagramKey, EPOLLIN, EPOLL_CTL_ADD);
  watch(tcpServer_, kListenerKey, EPOLLIN, EPOLL_CTL_ADD);
  if (wake_.load() < 0) {
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    watch(wake, kWakeKey, EPOLLIN, EPOLL_CTL_ADD);
    wake_.store(wake);
  }
  return result;
}

void PosixTransport::watch(int fd, uint64_t key, uint32_t events, int operation) {
  if (epoll_ < 0 || fd < 0) return;
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  ::epoll_ctl(epoll_, operation, fd, &event);
}

// Room to write is asked for only while bytes are queued, or every wait
// would return at once.
void PosixTransport::watchWrites(TcpConnection& connection, ConnectionId id) {
  const bool wanted = !connection.sendQueue.empty();
  if (wanted == connection.writeWatched) return;
  connection.writeWatched = wanted;
  watch(connection.fd, static_cast<uint64_t>(id), wanted ? EPOLLIN | EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
}

bool PosixTransport::waitForInput(int64_t timeoutMs) {
  if (roundAt_ < round_.size() || readyFresh_ || batchAt_ < batchCount_) return true;
  if (epoll_ < 0) return false;
  // An idle server waits for seconds; a minute at a time is as good as more.
  const int timeout = static_cast<int>(std::clamp<int64_t>(timeoutMs, 0, 60000));
  readyCount_ = ::epoll_wait(epoll_, ready_.data(), static_cast<int>(ready_.size()), timeout);
  // A signal ends the wait early, so the caller can look at why.
  if (readyCount_ < 0) {
    readyCount_ = 0;
    return errno == EINTR;
  }
  // A wake-up is no input: it is taken out here, and the wait still ends so
  // that the caller looks at why.
  bool woken = false;
  for (int i = 0; i < readyCount_; ++i) {
    if (ready_[static_cast<size_t>(i)].data.u64 != kWakeKey) continue;
    drainWake(wake_.load());
    ready_[static_cast<size_t>(i)] = ready_[static_cast<size_t>(readyCount_ - 1)];
    --readyCount_;
    woken = true;
    break;
  }
  readyFresh_ = readyCount_ > 0;
  return readyFresh_ || woken;
}

// One look at the epoll set (or what the last wait found) becomes a round:
// the listener, the UDP socket, then the TCP connections with input, starting
// after the one served last. Each gets one turn before anyone gets a second.
bool PosixTransport::startRound() {
  round_.clear();
  roundAt_ = 0;
  datagramsThisTurn_ = 0;
  if (!readyFresh_) {
    readyCount_ = epoll_ < 0 ? 0 : ::epoll_wait(epoll_, ready_.data(), static_cast<int>(ready_.size()), 0);
    if (readyCount_ < 0) readyCount_ = 0;
  }
  readyFresh_ = false;
  bool listener = listenerPaused_;
  bool datagrams = batchAt_ < batchCount_;
  std::vector<ConnectionId>& ready = readyTcp_;
  ready.clear();
  for (int i = 0; i < readyCount_; ++i) {
    const epoll_event& event = ready_[static_cast<size_t>(i)];
    if (event.data.u64 == kListenerKey) {
      listener = true;
    } else if (event.data.u64 == kDatagramKey) {
      datagrams = true;
    } else if (event.data.u64 == kWakeKey) {
      drainWake(wake_.load());
    } else {
      const auto id = static_cast<ConnectionId>(event.data.u64);
      auto found = tcp_.find(id);
      if (found == tcp_.end()) continue;
      // Queued bytes go out first, so later messages never overtake them.
      if (event.events & EPOLLOUT) {
        flush(found->second);
        watchWrites(found->second, id);
      }
      if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ready.push_back(id);
    }
  }
  readyCount_ = 0;
  if (listener) round_.push_back({Source::listener, 0});
  if (datagrams) round_.push_back({Source::datagrams, 0});
  std::sort(ready.begin(), ready.end());
  auto start = std::upper_bound(ready.begin(), ready.end(), lastServedTcp_);
  std::rotate(ready.begin(), start, ready.end());
  for (ConnectionId id : ready) round_.push_back({Source::tcp, id});
  return !round_.empty();
}

// The turn's event, or nothing when the source has nothing after all (its
// input was taken earlier in the round, or the readiness was stale).
std::optional<TransportEvent> PosixTransport::serveTurn(const Turn& turn) {
  switch (turn.source) {
    case Source::listener:
      return acceptConnection();
    case Source::datagrams:
      return receiveDatagram();
    case Source::tcp: {
      auto found = tcp_.find(turn.id);
      if (found == tcp_.end()) return std::nullopt;
      std::optional<TransportEvent> event = checkConnection(turn.id, found->second);
      if (event) lastServedTcp_ = turn.id;
      return event;
    }
  }
  return std::nullopt;
}

std::optional<TransportEvent> PosixTransport::pollEvent() {
  // The last one-off datagram has been handled: nothing of it is kept.
  oneOff_.id = kNoConnection;
  oneOff_.bytes.clear();
  bool looked = false;
  while (true) {
    while (roundAt_ < round_.size()) {
      const Turn turn = round_[roundAt_];
      std::optional<TransportEvent> event = serveTurn(turn);
      // The UDP socket keeps its turn for a few datagrams; every other
      // source gives one event a turn.
      if (event && turn.source == Source::datagrams && ++datagramsThisTurn_ < kDatagramsPerTurn) return event;
      ++roundAt_;
      datagramsThisTurn_ = 0;
      if (event) return event;
    }
    // A round that a fresh look found empty means nothing waits.
    if (looked) return std::nullopt;
    looked = true;
    if (!startRound()) return std::nullopt;
  }
}

std::optional<TransportEvent> PosixTransport::acceptConnection() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int fd = ::accept(tcpServer_, reinterpret_cast<sockaddr*>(&address), &length);
  if (fd < 0) {
    if (DescriptorShortage::isShortage(errno)) {
      // Said by the main loop once a minute while it lasts, with the other
      // places that meet it; a line here at every fall would flood the log
      // when descriptors run out and free up by turns.
      if (shortage_ != nullptr) shortage_->note();
      // The pending connection keeps the listener ready: out of the epoll
      // set it cannot make every wait return at once.
      if (!listenerPaused_) watch(tcpServer_, kListenerKey, 0, EPOLL_CTL_DEL);
      listenerPaused_ = true;
    }
    return std::nullopt;
  }
  if (listenerPaused_) watch(tcpServer_, kListenerKey, EPOLLIN, EPOLL_CTL_ADD);
  listenerPaused_ = false;
  makeNonBlocking(fd);
  // Answers go out at once: held back for the ACK of the previous small
  // message, a reply waits for the client's delayed ACK (40 ms here).
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ConnectionId id = nextId_++;
  TcpConnection& connection = tcp_[id];
  connection.fd = fd;
  connection.address = address;
  watch(fd, static_cast<uint64_t>(id), EPOLLIN, EPOLL_CTL_ADD);
  return TransportEvent{EventKind::connect, id};
}

bool PosixTransport::fillDatagramBatch() {
  batchCount_ = batchAt_ = 0;
  std::array<mmsghdr, kDatagramsPerTurn> headers{};
  std::array<iovec, kDatagramsPerTurn> parts{};
  for (size_t i = 0; i < batch_.size(); ++i) {
    parts[i] = {batch_[i].bytes.data(), batch_[i].bytes.size()};
    msghdr& header = headers[i].msg_hdr;
    header.msg_name = &batch_[i].address;
    header.msg_namelen = sizeof batch_[i].address;
    header.msg_iov = &parts[i];
    header.msg_iovlen = 1;
  }
  // With MSG_TRUNC each length is the datagram's own, so one too large shows.
  const int received = ::recvmmsg(udpServer_, headers.data(), static_cast<unsigned>(batch_.size()),
                                  MSG_TRUNC | MSG_DONTWAIT, nullptr);
  if (received <= 0) return false;
  for (size_t i = 0; i < static_cast<size_t>(received); ++i) batch_[i].length = headers[i].msg_len;
  batchCount_ = static_cast<size_t>(received);
  return true;
}

std::optional<TransportEvent> PosixTransport::receiveDatagram() {
  if (batchAt_ == batchCount_ && !fillDatagramBatch()) return std::nullopt;
  const ReceivedDatagram& datagram = batch_[batchAt_++];
  // A datagram larger than 2048 bytes is dropped without an event.
  if (datagram.length > kMaxDatagramBytes) return std::nullopt;
  const sockaddr_in& address = datagram.address;
  const std::string_view bytes(datagram.bytes.data(), datagram.length);
  const PeerKey key = peerKey(address);
  auto known = peerIds_.find(key);
  if (known == peerIds_.end() && peerRules_.opensPeer && !peerRules_.opensPeer(bytes)) {
    // Handled like any datagram, but nothing of it outlives the next poll.
    oneOff_.id = nextOneOffId_++;
    oneOff_.address = address;
    oneOff_.bytes.assign(bytes);
    oneOff_.readFrom = 0;
    return TransportEvent{EventKind::data, oneOff_.id};
  }
  const ConnectionId id = known == peerIds_.end() ? addPeer(address, key) : known->second;
  UdpPeer& peer = udp_[id];
  peer.unread.append(bytes);
  heard(peer);
  return TransportEvent{EventKind::data, id};
}

// A full table makes room first: the least recently heard peer goes, unless a
// slot uses it; then it counts as heard now and the next one is looked at.
// Few peers are bound (one a player), so few are looked at.
ConnectionId PosixTransport::addPeer(const sockaddr_in& address, PeerKey key) {
  for (size_t looked = 0; udp_.size() >= kMaxUdpPeers && looked < kMaxUdpPeers; ++looked) {
    const ConnectionId oldest = heardOrder_.front();
    if (isBound(oldest)) {
      heard(udp_[oldest]);
    } else {
      forgetPeer(oldest);
    }
  }
  const ConnectionId id = nextId_++;
  peerIds_[key] = id;
  UdpPeer& peer = udp_[id];
  peer.address = address;
  peer.heardAt = heardOrder_.insert(heardOrder_.end(), id);
  return id;
}

void PosixTransport::heard(UdpPeer& peer) {
  peer.lastHeardMs = nowMs_;
  heardOrder_.splice(heardOrder_.end(), heardOrder_, peer.heardAt);
}

void PosixTransport::forgetPeer(ConnectionId id) {
  auto found = udp_.find(id);
  if (found == udp_.end()) return;
  peerIds_.erase(peerKey(found->second.address));
  heardOrder_.erase(found->second.heardAt);
  udp_.erase(found);
}

std::optional<TransportEvent> PosixTransport::checkConnection(ConnectionId id, TcpConnection& connection) {
  char probe;
  ssize_t peeked = ::recv(connection.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return TransportEvent{EventKind::data, id};
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
  // End of stream, reset or abort: closed and forgotten before it is reported.
  closeConnection(id);
  return TransportEvent{EventKind::disconnect, id};
}

std::string PosixTransport::readData(ConnectionId id, size_t maxBytes) {
  std::string bytes;
  readDataInto(id, maxBytes, bytes);
  return bytes;
}

void PosixTransport::readDataInto(ConnectionId id, size_t maxBytes, std::string& bytes) {
  if (auto found = tcp_.find(id); found != tcp_.end()) {
    bytes.assign(maxBytes, '\0');
    ssize_t received = ::recv(found->second.fd, bytes.data(), maxBytes, MSG_DONTWAIT);
    bytes.resize(received > 0 ? static_cast<size_t>(received) : 0);
    return;
  }
  if (auto found = udp_.find(id); found != udp_.end()) {
    UdpPeer& peer = found->second;
    const size_t count = std::min(maxBytes, peer.unread.size() - peer.readFrom);
    bytes.assign(peer.unread, peer.readFrom, count);
    peer.readFrom += count;
    if (peer.readFrom == peer.unread.size()) {
      peer.unread.clear();
      peer.readFrom = 0;
    } else if (peer.readFrom > peer.unread.size() / 2) {
      // Bytes are shifted only once the read part outweighs the rest, so
      // each byte is moved at most about once.
      peer.unread.erase(0, peer.readFrom);
      peer.readFrom = 0;
    }
    return;
  }
  if (id == oneOff_.id && id != kNoConnection) {
    bytes.assign(oneOff_.bytes, oneOff_.readFrom, maxBytes);
    oneOff_.readFrom += bytes.size();
    return;
  }
  bytes.clear();
}

std::string PosixTransport::peerAddress(ConnectionId id) {
  if (auto found = tcp_.find(id); found != tcp_.end()) return addressText(found->second.address);
  if (auto found = udp_.find(id); found != udp_.end()) return addressText(found->second.address);
  if (id == oneOff_.id && id != kNoConnection) return addressText(oneOff_.address);
  return std::string();
}

const sockaddr_in* PosixTransport::datagramAddress(ConnectionId id) const {
  if (auto found = udp_.find(id); found != udp_.end()) return &found->second.address;
  if (id == oneOff_.id && id != kNoConnection) return &oneOff_.address;
  return nullptr;
}

void PosixTransport::sendText(ConnectionId id, std::string_view bytes) {
  if (bytes.empty()) return;
  if (const sockaddr_in* datagramTo = datagramAddress(id)) {
    ::sendto(udpServer_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(datagramTo), sizeof *datagramTo);
    return;
  }
  const uint32_t end = static_cast<uint32_t>(bytes.size());
  sendOnTcp(id, bytes, std::span<const uint32_t>(&end, 1));
}

ChannelKind PosixTransport::channelKind(ConnectionId id) const {
  if (tcp_.count(id) > 0) return ChannelKind::tcp;
  if (udp_.count(id) > 0) return ChannelKind::udpPeer;
  if (id == oneOff_.id && id != kNoConnection) return ChannelKind::oneOffDatagram;
  return ChannelKind::none;
}

// Every peer's datagram carries the same bytes, so one part serves them all.
// The datagrams of a batch leave when it is full and at the end; TCP copies
// go out as they come. Each connection gets one copy, so the order between
// different connections is nobody's to see.
void PosixTransport::sendToMany(std::span<const ConnectionId> ids, std::string_view bytes) {
  if (bytes.empty()) return;
  sendPart_ = {const_cast<char*>(bytes.data()), bytes.size()};
  size_t batched = 0;
  for (ConnectionId id : ids) {
    const sockaddr_in* datagramTo = datagramAddress(id);
    if (datagramTo == nullptr) {
      const uint32_t end = static_cast<uint32_t>(bytes.size());
      sendOnTcp(id, bytes, std::span<const uint32_t>(&end, 1));
      continue;
    }
    if (batched == sendBatch_.size()) {
      sendDatagramBatch(batched);
      batched = 0;
    }
    msghdr& header = sendBatch_[batched++].msg_hdr;
    header = msghdr{};
    // The system only reads the address.
    header.msg_name = const_cast<sockaddr_in*>(datagramTo);
    header.msg_namelen = sizeof *datagramTo;
    header.msg_iov = &sendPart_;
    header.msg_iovlen = 1;
  }
  sendDatagramBatch(batched);
}

// As sendToMany, with a part of its own for each datagram. A connection may
// appear more than once; its datagrams keep their order, in one batch or in
// batches sent one after the other.
void PosixTransport::sendEach(std::span<const OutgoingBytes> sends) {
  size_t batched = 0;
  for (const OutgoingBytes& send : sends) {
    if (send.bytes.empty()) continue;
    const sockaddr_in* datagramTo = datagramAddress(send.connection);
    if (datagramTo == nullptr) {
      const uint32_t end = static_cast<uint32_t>(send.bytes.size());
      sendOnTcp(send.connection, send.bytes, std::span<const uint32_t>(&end, 1));
      continue;
    }
    if (batched == sendBatch_.size()) {
      sendDatagramBatch(batched);
      batched = 0;
    }
    sendParts_[batched] = {const_cast<char*>(send.bytes.data()), send.bytes.size()};
    msghdr& header = sendBatch_[batched].msg_hdr;
    header = msghdr{};
    header.msg_name = const_cast<sockaddr_in*>(datagramTo);
    header.msg_namelen = sizeof *datagramTo;
    header.msg_iov = &sendParts_[batched];
    header.msg_iovlen = 1;
    ++batched;
  }
  sendDatagramBatch(batched);
}

void PosixTransport::sendMessages(ConnectionId id, std::string_view bytes, std::span<const uint32_t> messageEnds) {
  if (bytes.empty()) return;
  // Ends that do not cover the bytes exactly are no split at all.
  const bool wellCut = !messageEnds.empty() && messageEnds.back() == bytes.size() &&
                       std::is_sorted(messageEnds.begin(), messageEnds.end());
  const uint32_t whole = static_cast<uint32_t>(bytes.size());
  const std::span<const uint32_t> ends = wellCut ? messageEnds : std::span<const uint32_t>(&whole, 1);
  if (datagramAddress(id) != nullptr) {
    // A datagram a message, as sendText gives them.
    Transport::sendMessages(id, bytes, ends);
    return;
  }
  sendOnTcp(id, bytes, ends);
}

// As with sendto, the result is not tested: a datagram the socket refuses is
// lost, and the ones after it are still sent.
void PosixTransport::sendDatagramBatch(size_t count) {
  size_t from = 0;
  while (from < count) {
    const int sent = ::sendmmsg(udpServer_, sendBatch_.data() + from, static_cast<unsigned>(count - from),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    from += sent > 0 ? static_cast<size_t>(sent) : 1;
  }
}

// The messages are written with one call. A message goes on the wire whole
// or not at all: what the socket cannot take now waits behind the queue, and
// a message that would overflow the queue is dropped whole, the ones after it
// still given their chance, just as when each came on its own.
void PosixTransport::sendOnTcp(ConnectionId id, std::string_view bytes, std::span<const uint32_t> messageEnds) {
  auto found = tcp_.find(id);
  if (found == tcp_.end()) return;
  TcpConnection& connection = found->second;
  if (!connection.sendQueue.empty()) {
    flush(connection);
    watchWrites(connection, id);
  }
  size_t from = 0;
  size_t message = 0;
  if (connection.sendQueue.empty()) {
    ssize_t sent = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      // A broken connection loses the messages; its disconnect comes later.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      sent = 0;
    }
    const auto taken = static_cast<size_t>(sent);
    if (taken == bytes.size()) return;
    if (taken > 0) {
      // Part of a message is on the wire: the rest must follow, whatever
      // the limit, or the peer would read a cut message.
      while (messageEnds[message] <= taken) ++message;
      const size_t end = messageEnds[message++];
      connection.sendQueue.append(bytes.substr(taken, end - taken));
      from = end;
    }
  }
  for (; message < messageEnds.size(); ++message) {
    const size_t end = messageEnds[message];
    const std::string_view one = bytes.substr(from, end - from);
    from = end;
    if (connection.sendQueue.size() + one.size() > kSendQueueLimit) {
      ++droppedMessages_;
      if (!connection.overflowReported) {
        connection.overflowReported = true;
        log(U"Send queue full for connection " + formatInteger(id) + U": messages dropped");
      }
      continue;
    }
    connection.sendQueue.append(one);
  }
  watchWrites(connection, id);
}

void PosixTransport::flush(TcpConnection& connection) {
  while (!connection.sendQueue.empty()) {
    ssize_t sent = ::send(connection.fd, connection.sendQueue.data(), connection.sendQueue.size(),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0) {
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connection.sendQueue.clear();
      return;
    }
    connection.sendQueue.erase(0, static_cast<size_t>(sent));
  }
}

void PosixTransport::closeConnection(ConnectionId id) {
  auto found = tcp_.find(id);
  if (found == tcp_.end()) return;
  ::close(found->second.fd);
  tcp_.erase(found);
}

// Only the front of the order can be idle; a bound peer there counts as
// heard now, so each call looks at few peers whatever the table's size.
void PosixTransport::forgetIdlePeers(int64_t nowMs) {
  nowMs_ = nowMs;
  while (!heardOrder_.empty()) {
    const ConnectionId oldest = heardOrder_.front();
    UdpPeer& peer = udp_[oldest];
    if (nowMs - peer.lastHeardMs <= kIdlePeerMs) return;
    if (isBound(oldest)) {
      heard(peer);
    } else {
      forgetPeer(oldest);
    }
  }
}

void PosixTransport::flushSends(int64_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    std::vector<pollfd> waiting;
    for (auto& [id, connection] : tcp_) {
      flush(connection);
      if (!connection.sendQueue.empty()) waiting.push_back({connection.fd, POLLOUT, 0});
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (waiting.empty() || left.count() <= 0) return;
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return;
  }
}

void PosixTransport::wakeUp() {
  const int wake = wake_.load();
  if (wake < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the next wait; nothing else can go wrong.
  [[maybe_unused]] ssize_t written = ::write(wake, &one, sizeof one);
}

// UDP peers are left out: see Transport::isIdle.
bool PosixTransport::isIdle() const {
  return tcp_.empty() && !listenerPaused_ && roundAt_ >= round_.size() && !readyFresh_ && batchAt_ >= batchCount_;
}

void PosixTransport::closeAll() {
  for (auto& [id, connection] : tcp_) ::close(connection.fd);
  tcp_.clear();
  udp_.clear();
  peerIds_.clear();
  heardOrder_.clear();
  oneOff_ = OneOffDatagram{};
  batchCount_ = batchAt_ = 0;
  if (tcpServer_ >= 0) ::close(tcpServer_);
  if (udpServer_ >= 0) ::close(udpServer_);
  if (epoll_ >= 0) ::close(epoll_);
  tcpServer_ = udpServer_ = epoll_ = -1;
  if (const int wake = wake_.exchange(-1); wake >= 0) ::close(wake);
  round_.clear();
  roundAt_ = 0;
  readyFresh_ = false;
}

}  // namespace zindle
