// The transport on real loopback sockets. The kernel, not the server's clock,
// decides when bytes arrive, so each wait polls until the event shows up
// (bounded, only to fail rather than hang).
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e_harness.h"
#include "net/posix_transport.h"
#include "protocol/connection_events.h"

namespace zindle::testing {
namespace {

// Port 0 is allowed and leaves the choice to the kernel when the address is bound. The cast keeps
// just the low 16 bits, so callers pass a port from 0 to 65535.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Returns once the kernel has finished the handshake, which needs only the listening socket: the
// transport may not have accepted yet. The caller owns the descriptor and either hands it to
// clientFds or closes it. A receiveBuffer of 0 keeps the system default.
int connectTcp(int port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // This has to come before connect, because the window scale a TCP connection can offer is
  // settled in the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address = loopback(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Binding to port 0 gives each socket a port of its own straight away, so two sockets from here
// look like two different peers to the transport.
int openUdp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  return fd;
}

void sendDatagram(int fd, int port, const std::string& bytes) {
  sockaddr_in address = loopback(port);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

void resetOnClose(int fd) {
  // Linger switched on with a time of zero makes close send a reset instead of the normal end of
  // stream.
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd);
}

// With no descriptors to watch, poll is just a sleep of one millisecond.
void briefWait() { ::poll(nullptr, 0, 1); }

// Every test gets its own transport on a free port, with its log lines kept as UTF-8 in logs.
// Descriptors in clientFds are closed at the end, so a test that closes its client itself must
// take it off the list first. Otherwise the number would be closed twice, and by then it could
// belong to another file.
struct Loopback : ::testing::Test {
  Loopback() {
    port = freePort();
    transport.setLog([this](TextView text) { logs.push_back(toUtf8(text)); });
    ServerSockets sockets = transport.createServers(port);
    EXPECT_TRUE(sockets.udpCreated);
    EXPECT_TRUE(sockets.tcpCreated);
  }
  // The body runs before the members are destroyed, so the clients close while the transport still
  // exists.
  ~Loopback() override {
    for (int fd : clientFds) ::close(fd);
  }

  // Polls until an event comes, for up to five seconds. On timeout it records a failure and
  // returns a data event for connection -1, so the calling test goes on and its own checks on the
  // id fail as well.
  TransportEvent nextEvent() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::optional<TransportEvent> event = transport.pollEvent()) return *event;
      briefWait();
    }
    ADD_FAILURE() << "no transport event";
    return {EventKind::data, -1};
  }
  // Call it right after connectTcp, with no other event outstanding: it takes whatever comes next
  // and expects a connect. The returned id is the transport's name for the connection, unrelated
  // to the descriptor.
  ConnectionId accept(int fd) {
    clientFds.push_back(fd);
    TransportEvent event = nextEvent();
    EXPECT_EQ(event.kind, EventKind::connect);
    return event.connection;
  }

  int port = 0;
  PosixTransport transport;
  std::vector<std::string> logs;
  std::vector<int> clientFds;
};

TEST(PosixTransportSockets, APortOutside1To65535FailsTheTcpSocket) {
  // The large values would look valid if the port were narrowed before the range check: 70000
  // becomes 4464 in 16 bits, and -1 becomes 65535. 65536 and 2 to the 40th both turn into 0, which
  // would ask the kernel for a random port.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{70000}, int64_t{1} << 40}) {
    PosixTransport transport;
    EXPECT_FALSE(transport.createServers(port).tcpCreated) << port;
  }
}

TEST(PosixTransportSockets, APortInUseFailsOnlyThatProtocolsSocket) {
  const int port = freePort();
  int tcpBlocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any = loopback(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(tcpBlocker, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ::listen(tcpBlocker, 1);
  {
    PosixTransport transport;
    ServerSockets sockets = transport.createServers(port);
    EXPECT_FALSE(sockets.tcpCreated);
    EXPECT_TRUE(sockets.udpCreated);
    EXPECT_EQ(sockets.tcpError, EADDRINUSE);
    EXPECT_EQ(sockets.udpError, 0);
  }
  ::close(tcpBlocker);

  int udpBlocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(::bind(udpBlocker, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  {
    PosixTransport transport;
    ServerSockets sockets = transport.createServers(port);
    EXPECT_TRUE(sockets.tcpCreated);
    EXPECT_FALSE(sockets.udpCreated);
    EXPECT_EQ(sockets.tcpError, 0);
    EXPECT_EQ(sockets.udpError, EADDRINUSE);
  }
  ::close(udpBlocker);
}

// The client sends three bytes and ends its side at once, so data and end of stream may both be
// waiting at the first poll. The end must not hide the bytes.
TEST_F(Loopback, DataThatWaitsIsReportedBeforeThePeersClose) {
  int client = connectTcp(port);
  ConnectionId id = accept(client);
  EXPECT_EQ(transport.peerAddress(id), "127.0.0.1");
  ::send(client, "abc", 3, 0);
  ::shutdown(client, SHUT_WR);

  TransportEvent first = nextEvent();
  EXPECT_EQ(first.kind, EventKind::data);
  EXPECT_EQ(first.connection, id);
  // Testing for data does not consume it.
  TransportEvent again = nextEvent();
  EXPECT_EQ(again.kind, EventKind::data);
  EXPECT_EQ(transport.readData(id, 4096), "abc");

  // The disconnect comes up only now that the bytes have been read. By the time it is returned the
  // connection is gone from the table, so the count is 0 and its address reads as an empty string.
  TransportEvent last = nextEvent();
  EXPECT_EQ(last.kind, EventKind::disconnect);
  EXPECT_EQ(last.connection, id);
  EXPECT_EQ(transport.tcpConnectionCount(), 0u);
  EXPECT_EQ(transport.peerAddress(id), "");
}

TEST_F(Loopback, ConnectionsWithWaitingDataAreServedInTurn) {
  // Three clients with data that is never read: each poll must move on to
  // the next one, so the first cannot keep the others waiting.
  int clients[3];
  ConnectionId ids[3];
  for (int i = 0; i < 3; ++i) {
    clients[i] = connectTcp(port);
    ids[i] = accept(clients[i]);
  }
  for (int client : clients) ::send(client, "x", 1, 0);
  // Let every byte arrive before the order is looked at.
  ::poll(nullptr, 0, 100);
  std::vector<ConnectionId> served;
  // Six polls over three connections make two full rounds. pollEvent is called directly, so a poll
  // that finds nothing shortens the list and fails the comparison instead of being retried.
  for (int poll = 0; poll < 6; ++poll) {
    std::optional<TransportEvent> event = transport.pollEvent();
    if (event && event->kind == EventKind::data) served.push_back(event->connection);
  }
  EXPECT_EQ(served, (std::vector<ConnectionId>{ids[0], ids[1], ids[2], ids[0], ids[1], ids[2]}));
}

// However many datagrams wait, a connection with data gets its turn after a
// few of them, and a new connection before them.
TEST_F(Loopback, AFloodOfDatagramsLeavesEveryOtherSourceItsTurn) {
  int tcp = connectTcp(port);
  ConnectionId tcpId = accept(tcp);
  int udp = openUdp();
  clientFds.push_back(udp);
  for (int i = 0; i < 200; ++i) sendDatagram(udp, port, "junk");
  ::send(tcp, "x", 1, 0);
  // This client connects after all 200 datagrams were sent, yet its connect must be the first
  // event.
  int later = connectTcp(port);
  clientFds.push_back(later);
  ::poll(nullptr, 0, 100);  // everything has arrived

  std::vector<EventKind> kinds;
  int tcpDataAt = -1;
  // Forty polls stay well below the 200 datagrams, so a poll without an event would mean a waiting
  // source was missed.
  for (int i = 0; i < 40; ++i) {
    std::optional<TransportEvent> event = transport.pollEvent();
    ASSERT_TRUE(event);
    if (event->kind == EventKind::data) transport.readData(event->connection, 4096);
    // Only the first turn of the TCP client counts, and i is its position among the events.
    if (event->kind == EventKind::data && event->connection == tcpId && tcpDataAt < 0) tcpDataAt = i;
    kinds.push_back(event->kind);
  }
  EXPECT_EQ(kinds.front(), EventKind::connect);
  ASSERT_GE(tcpDataAt, 0);
  // Position 0 is the new connection. At most kDatagramsPerTurn datagrams may follow at positions
  // 1 and up, which puts the TCP data at 1 + kDatagramsPerTurn at the latest.
  EXPECT_LE(tcpDataAt, 1 + PosixTransport::kDatagramsPerTurn);
}

TEST_F(Loopback, AWaitEndsWhenInputArrivesOrTheTimeIsUp) {
  // Nothing has been sent yet, so the wait runs its full time and returns false.
  EXPECT_FALSE(transport.waitForInput(20));
  int udp = openUdp();
  clientFds.push_back(udp);
  sendDatagram(udp, port, "d");
  // The 5000 is only an upper bound: the wait returns true as soon as the datagram is there. It
  // takes nothing from the socket, so the poll below still finds the event.
  EXPECT_TRUE(transport.waitForInput(5000));
  std::optional<TransportEvent> event = transport.pollEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(transport.readData(event->connection, 4096), "d");
  EXPECT_FALSE(transport.pollEvent());
}

TEST_F(Loopback, AResetConnectionIsReportedAsADisconnect) {
  int client = connectTcp(port);
  ConnectionId id = accept(client);
  // resetOnClose closes the descriptor, so the fixture must not close it again.
  clientFds.clear();
  resetOnClose(client);
  TransportEvent event = nextEvent();
  EXPECT_EQ(event.kind, EventKind::disconnect);
  EXPECT_EQ(event.connection, id);
}

TEST_F(Loopback, ReadsTakeAtMostTheBufferAndTheRestWaits) {
  int client = connectTcp(port);
  ConnectionId id = accept(client);
  // 6000 bytes cannot fit in one read of 4096, so at least two are needed, for example 4096 and
  // then 1904. TCP may split them further, which is why the loop counts bytes and not reads.
  const std::string burst(6000, 'q');
  ::send(client, burst.data(), burst.size(), 0);
  std::string got;
  while (got.size() < burst.size()) {
    EXPECT_EQ(nextEvent().kind, EventKind::data);
    std::string part = transport.readData(id, 4096);
    EXPECT_LE(part.size(), 4096u);
    got += part;
  }
  EXPECT_EQ(got, burst);
}

TEST_F(Loopback, NewArrivalsAreServedBeforeDataOnAcceptedConnections) {
  int first = connectTcp(port);
  ConnectionId firstId = accept(first);
  ::send(first, "x", 1, 0);
  // The byte is left unread on purpose, so this connection still has data waiting when the other
  // two sources arrive.
  TransportEvent waiting = nextEvent();
  EXPECT_EQ(waiting.kind, EventKind::data);
  EXPECT_EQ(waiting.connection, firstId);

  // The data is still unread when a datagram and a connection arrive.
  int udp = openUdp();
  clientFds.push_back(udp);
  sendDatagram(udp, port, "d");
  // The connection is made after the datagram was sent but is reported before it: the order
  // follows the kind of source, not the time of arrival. Accepted connections come last.
  int second = connectTcp(port);
  clientFds.push_back(second);

  TransportEvent connect = nextEvent();
  EXPECT_EQ(connect.kind, EventKind::connect);
  TransportEvent datagram = nextEvent();
  EXPECT_EQ(datagram.kind, EventKind::data);
  EXPECT_EQ(transport.readData(datagram.connection, 4096), "d");
  TransportEvent data = nextEvent();
  EXPECT_EQ(data.kind, EventKind::data);
  EXPECT_EQ(data.connection, firstId);
  EXPECT_EQ(transport.readData(firstId, 4096), "x");
}

TEST_F(Loopback, DatagramsFromOnePeerShareAnIdAndAnotherPortGetsANewOne) {
  int one = openUdp();
  int other = openUdp();
  clientFds.push_back(one);
  clientFds.push_back(other);

  sendDatagram(one, port, "first");
  TransportEvent a = nextEvent();
  EXPECT_EQ(a.kind, EventKind::data);
  EXPECT_EQ(transport.readData(a.connection, 4096), "first");
  sendDatagram(one, port, "second");
  TransportEvent b = nextEvent();
  EXPECT_EQ(b.kind, EventKind::data);
  EXPECT_EQ(b.connection, a.connection);
  EXPECT_EQ(transport.readData(b.connection, 4096), "second");

  sendDatagram(other, port, "third");
  TransportEvent c = nextEvent();
  EXPECT_NE(c.connection, a.connection);
  EXPECT_EQ(transport.peerAddress(c.connection), "127.0.0.1");
  EXPECT_EQ(transport.readData(c.connection, 4096), "third");
}

TEST_F(Loopback, ADatagramLargerThan2048BytesIsDroppedWithoutAnEvent) {
  int udp = openUdp();
  clientFds.push_back(udp);
  // One byte over the limit, and sent first: if it were cut short or reported empty, it would show
  // up as the next event in place of the datagram of exactly 2048 bytes.
  sendDatagram(udp, port, std::string(2049, 'L'));
  sendDatagram(udp, port, std::string(2048, 'k'));
  TransportEvent event = nextEvent();
  EXPECT_EQ(event.kind, EventKind::data);
  EXPECT_EQ(transport.readData(event.connection, 4096), std::string(2048, 'k'));
}

TEST_F(Loopback, SendsReachTheirPeerAndAClosedConnectionGivesNoEvent) {
  int tcp = connectTcp(port);
  ConnectionId tcpId = accept(tcp);
  int udp = openUdp();
  clientFds.push_back(udp);
  sendDatagram(udp, port, "hello");
  ConnectionId udpId = nextEvent().connection;

  transport.sendText(tcpId, "");
  transport.sendText(udpId, "");  // an empty text sends no datagram
  transport.sendText(tcpId, "over tcp$");
  transport.sendText(udpId, "over udp$");
  char buffer[64];
  EXPECT_EQ(::recv(tcp, buffer, sizeof buffer, 0), 9);
  EXPECT_EQ(std::string(buffer, 9), "over tcp$");
  // One recv takes one datagram. Had the empty text gone out as a datagram, this call would return
  // 0 instead of the 9 bytes of the second text.
  EXPECT_EQ(::recv(udp, buffer, sizeof buffer, 0), 9);
  EXPECT_EQ(std::string(buffer, 9), "over udp$");

  transport.closeConnection(tcpId);
  EXPECT_EQ(::recv(tcp, buffer, sizeof buffer, 0), 0);  // the client sees the end
  // A later arrival is the next event: nothing was reported for the close.
  int later = connectTcp(port);
  clientFds.push_back(later);
  TransportEvent event = nextEvent();
  EXPECT_EQ(event.kind, EventKind::connect);
  // The id of the closed connection is not handed to the next one, so a stale id cannot reach the
  // wrong client.
  EXPECT_NE(event.connection, tcpId);
}

// One broadcast to more peers than go out in one system call, two TCP
// connections and an id the transport does not know: every peer and
// connection gets the bytes once, after what was sent to it before and
// before what is sent after.
TEST_F(Loopback, SendingToManyReachesEveryPeerAndConnectionOnceAndInOrder) {
  std::vector<int> tcp = {connectTcp(port), connectTcp(port)};
  std::vector<ConnectionId> tcpIds = {accept(tcp[0]), accept(tcp[1])};
  std::vector<int> udp;
  std::vector<ConnectionId> udpIds;
  for (size_t i = 0; i < PosixTransport::kDatagramsPerSend + 22; ++i) {
    udp.push_back(openUdp());
    clientFds.push_back(udp.back());
    sendDatagram(udp.back(), port, "hello");
    udpIds.push_back(nextEvent().connection);
    transport.readData(udpIds.back(), kReceiveBufferBytes);
  }
  std::vector<ConnectionId> receivers = {tcpIds[0]};
  receivers.insert(receivers.end(), udpIds.begin(), udpIds.begin() + 75);
  receivers.push_back(999999);
  receivers.push_back(tcpIds[1]);
  receivers.insert(receivers.end(), udpIds.begin() + 75, udpIds.end());

  const std::string relay = "\x18m\x18" "1,2$";
  transport.sendText(tcpIds[0], "before$");
  transport.sendToMany(receivers, "");  // nothing
  transport.sendToMany(receivers, relay);
  transport.sendText(tcpIds[0], "after$");
  transport.sendText(udpIds[0], "after$");

  for (int fd : tcp) {
    std::string stream;
    const std::string expected = fd == tcp[0] ? "before$" + relay + "after$" : relay;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stream.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      char chunk[256];
      ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) stream.append(chunk, static_cast<size_t>(got));
      if (got <= 0) briefWait();
    }
    EXPECT_EQ(stream, expected);
  }
  for (size_t i = 0; i < udp.size(); ++i) {
    char datagram[64];
    ASSERT_EQ(::recv(udp[i], datagram, sizeof datagram, 0), static_cast<ssize_t>(relay.size())) << "peer " << i;
    EXPECT_EQ(std::string(datagram, relay.size()), relay) << "peer " << i;
    if (i == 0) {
      ASSERT_EQ(::recv(udp[i], datagram, sizeof datagram, 0), 6);
      EXPECT_EQ(std::string(datagram, 6), "after$");
    }
    EXPECT_LT(::recv(udp[i], datagram, sizeof datagram, MSG_DONTWAIT), 0) << "peer " << i << " got more";
  }
}

// The peer does not read: what the socket cannot take waits, whole messages
// in order, and a message that would overflow the queue is dropped whole.
TEST_F(Loopback, TheSendQueueKeepsMessagesWholeAndInOrderAndDropsWhatOverflows) {
  // The small receive buffer fills quickly, so the bytes back up into the transport's queue after
  // fewer messages.
  int client = connectTcp(port, 4096);
  ConnectionId id = accept(client);
  const std::string filler(10000, 'f');
  // Each message carries its number and a fixed length of filler, so the reader can detect both a
  // gap and a cut. Message 12 is "12:", 10000 times f and "$", 10004 bytes in all.
  auto message = [&](int n) { return std::to_string(n) + ":" + filler + "$"; };

  int sent = 0;
  while (logs.empty() && sent < 100000) transport.sendText(id, message(sent++));
  ASSERT_EQ(logs, std::vector<std::string>{"Send queue full for connection " + std::to_string(id) +
                                           ": messages dropped"});
  // The queue has already overflowed, and drops that follow add no second log line.
  for (int i = 0; i < 50; ++i) transport.sendText(id, message(sent++));
  EXPECT_EQ(logs.size(), 1u);

  // The peer reads now; the passes flush the queue.
  std::string stream;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool finalSent = false;
  while (std::chrono::steady_clock::now() < deadline) {
    char chunk[65536];
    ssize_t got = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) stream.append(chunk, static_cast<size_t>(got));
    transport.pollEvent();
    // An empty queue means the kernel has taken everything accepted so far. The final message has
    // the highest number, so it must be the last one in the stream, and its arrival ends the loop.
    if (!finalSent && transport.queuedBytes(id) == 0) {
      // Room again: a new message goes out after everything queued.
      transport.sendText(id, message(sent));
      finalSent = true;
    }
    if (stream.ends_with(message(sent))) break;
    // Sleep only when the socket had nothing to give; otherwise go straight on draining it.
    if (got <= 0) briefWait();
  }

  // Starting at -1 makes message 0 the expected first one, not a gap.
  int previous = -1;
  bool gap = false;
  size_t at = 0;
  while (at < stream.size()) {
    size_t colon = stream.find(':', at);
    ASSERT_NE(colon, std::string::npos);
    int number = std::stoi(stream.substr(at, colon - at));
    // The comparison covers the filler and its "$", 10001 characters, so a message cut short or
    // mixed with the next one fails here.
    ASSERT_EQ(stream.compare(colon + 1, filler.size() + 1, filler + "$"), 0) << "message " << number << " cut";
    EXPECT_GT(number, previous);
    // A jump in the numbers marks messages that were dropped whole. At least one is required
    // below, which proves that the overflow really happened.
    gap = gap || number != previous + 1;
    previous = number;
    at = colon + 1 + filler.size() + 1;
  }
  EXPECT_TRUE(gap);
  EXPECT_EQ(previous, sent);
}

// Once part of a message is on the wire the rest must follow, even when it
// alone is more than the queue's limit.
TEST_F(Loopback, AMessageLargerThanTheQueueLimitStillGoesOutWhole) {
  int client = connectTcp(port, 4096);
  ConnectionId id = accept(client);
  std::string big(8 * 1024 * 1024, 'b');
  big += "$";
  transport.sendText(id, big);
  // The kernel has taken the beginning, and the unsent rest alone is over the limit. It has to
  // stay queued, or the peer would receive a message without its end.
  EXPECT_GT(transport.queuedBytes(id), PosixTransport::kSendQueueLimit);
  // With the queue already over its limit this one is refused whole. It leaves one log line and
  // must not appear in the stream.
  transport.sendText(id, "dropped$");

  std::string stream;
  bool endSent = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stream.ends_with("end$") && std::chrono::steady_clock::now() < deadline) {
    char chunk[65536];
    ssize_t got = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) stream.append(chunk, static_cast<size_t>(got));
    transport.pollEvent();
    // Sent earlier, this message would be dropped like the one above, and the loop would run until
    // its deadline.
    if (!endSent && transport.queuedBytes(id) == 0) {
      transport.sendText(id, "end$");
      endSent = true;
    }
    if (got <= 0) briefWait();
  }
  EXPECT_EQ(stream.size(), big.size() + 4);
  // EXPECT_TRUE keeps a failure from printing two strings of eight megabytes.
  EXPECT_TRUE(stream == big + "end$");
  EXPECT_EQ(logs.size(), 1u);
}

TEST_F(Loopback, WritingToAClosedPeerNeverRaisesSigpipe) {
  // The default action of SIGPIPE ends the process, so a write that raised the signal would stop
  // the whole test program here.
  std::signal(SIGPIPE, SIG_DFL);
  int client = connectTcp(port);
  ConnectionId id = accept(client);
  clientFds.clear();
  ::close(client);
  // One send would not be enough: the first write after the peer's close can still succeed. Only
  // after the peer's reset has come back do further writes fail with a broken pipe.
  for (int i = 0; i < 20; ++i) transport.sendText(id, std::string(100000, 'p'));
  TransportEvent event = nextEvent();
  EXPECT_EQ(event.kind, EventKind::disconnect);
}

// A beat's messages in one call: one write, and a message that would
// overflow the queue is still dropped whole, counted on its own, as when
// each came alone.
TEST_F(Loopback, MessagesWrittenTogetherAreStillKeptWholeAndDroppedOneByOne) {
  int client = connectTcp(port, 4096);
  ConnectionId id = accept(client);
  const std::string filler(1000, 'f');
  int made = 0;
  auto beat = [&] {
    std::string bytes;
    std::vector<uint32_t> ends;
    for (int i = 0; i < 40; ++i) {
      bytes += std::to_string(made++) + ":" + filler + "$";
      ends.push_back(static_cast<uint32_t>(bytes.size()));
    }
    transport.sendMessages(id, bytes, ends);
  };
  // Beats of 40 messages of about 1 KB until the queue has overflowed, and
  // two more.
  for (int beats = 0; beats < 2000 && logs.empty(); ++beats) beat();
  beat();
  beat();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_GE(transport.droppedMessages(), 40);
  EXPECT_LE(transport.queuedBytes(id), PosixTransport::kSendQueueLimit + filler.size() + 16);

  std::string stream;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Read until a last message, sent once the queue has drained, arrives:
  // the queue can be empty while the kernel still holds bytes it took.
  bool endSent = false;
  while (!stream.ends_with("end$") && std::chrono::steady_clock::now() < deadline) {
    char chunk[65536];
    ssize_t got = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) stream.append(chunk, static_cast<size_t>(got));
    transport.pollEvent();
    if (!endSent && transport.queuedBytes(id) == 0) {
      const std::vector<uint32_t> endAt{4};
      transport.sendMessages(id, "end$", endAt);
      endSent = true;
    }
    if (got <= 0) briefWait();
  }
  ASSERT_TRUE(stream.ends_with("end$")) << stream.size() << " bytes read";
  stream.resize(stream.size() - 4);
  int previous = -1;
  int received = 0;
  size_t at = 0;
  while (at < stream.size()) {
    size_t colon = stream.find(':', at);
    ASSERT_NE(colon, std::string::npos);
    const int number = std::stoi(stream.substr(at, colon - at));
    ASSERT_EQ(stream.compare(colon + 1, filler.size() + 1, filler + "$"), 0) << "message " << number << " cut";
    EXPECT_GT(number, previous);
    previous = number;
    ++received;
    at = colon + 1 + filler.size() + 1;
  }
  EXPECT_EQ(received + transport.droppedMessages(), made);
}

// Datagrams of different bytes in one call, two for one peer among them:
// each peer gets its own, in order, and a TCP connection among them its
// bytes on the stream.
TEST_F(Loopback, DatagramsOfABeatGoOutTogetherEachWithItsOwnBytes) {
  int tcp = connectTcp(port);
  const ConnectionId tcpId = accept(tcp);
  std::vector<int> udp;
  std::vector<ConnectionId> ids;
  for (size_t i = 0; i < PosixTransport::kDatagramsPerSend + 10; ++i) {
    udp.push_back(openUdp());
    clientFds.push_back(udp.back());
    sendDatagram(udp.back(), port, "hello");
    ids.push_back(nextEvent().connection);
    transport.readData(ids.back(), kReceiveBufferBytes);
  }
  EXPECT_EQ(transport.channelKind(ids[0]), ChannelKind::udpPeer);
  EXPECT_EQ(transport.channelKind(tcpId), ChannelKind::tcp);
  EXPECT_EQ(transport.channelKind(999999), ChannelKind::none);
  std::vector<std::string> bytes;
  for (size_t i = 0; i < ids.size(); ++i) bytes.push_back("to " + std::to_string(i) + "$");
  std::vector<OutgoingBytes> sends;
  sends.push_back({ids[0], "first$"});
  for (size_t i = 0; i < ids.size(); ++i) sends.push_back({ids[i], bytes[i]});
  sends.push_back({tcpId, "stream$"});
  transport.sendEach(sends);
  for (size_t i = 0; i < udp.size(); ++i) {
    char datagram[64];
    if (i == 0) {
      ASSERT_EQ(::recv(udp[i], datagram, sizeof datagram, 0), 6);
      EXPECT_EQ(std::string(datagram, 6), "first$");
    }
    const ssize_t got = ::recv(udp[i], datagram, sizeof datagram, 0);
    ASSERT_GT(got, 0) << i;
    EXPECT_EQ(std::string(datagram, static_cast<size_t>(got)), bytes[i]) << i;
  }
  char chunk[16];
  EXPECT_EQ(::recv(tcp, chunk, sizeof chunk, 0), 7);
}

// A UDP peer that no slot uses gives an empty server no work: it may sleep.
TEST_F(Loopback, AnUnboundUdpPeerLeavesTheTransportIdle) {
  int stranger = openUdp();
  clientFds.push_back(stranger);
  transport.setUdpPeerRules({nullptr, [](ConnectionId) { return false; }});
  EXPECT_TRUE(transport.isIdle());
  sendDatagram(stranger, port, "hello");
  const ConnectionId peer = nextEvent().connection;
  transport.readData(peer, kReceiveBufferBytes);
  while (transport.pollEvent()) {
  }
  EXPECT_EQ(transport.udpPeerCount(), 1u);
  EXPECT_TRUE(transport.isIdle());
  int tcp = connectTcp(port);
  accept(tcp);
  EXPECT_FALSE(transport.isIdle());
}

TEST_F(Loopback, IdleUnboundUdpPeersAreForgottenAndBoundOnesKept) {
  int bound = openUdp();
  int idle = openUdp();
  clientFds.push_back(bound);
  clientFds.push_back(idle);
  ConnectionId boundId = kNoConnection;
  transport.setUdpPeerRules({nullptr, [&boundId](ConnectionId id) { return id == boundId; }});
  transport.forgetIdlePeers(0);
  sendDatagram(bound, port, "b");
  boundId = nextEvent().connection;
  sendDatagram(idle, port, "i");
  ConnectionId idleId = nextEvent().connection;
  transport.readData(boundId, 4096);
  transport.readData(idleId, 4096);

  transport.forgetIdlePeers(180000);
  EXPECT_EQ(transport.udpPeerCount(), 2u);
  transport.forgetIdlePeers(181001);
  EXPECT_EQ(transport.udpPeerCount(), 1u);
  EXPECT_EQ(transport.peerAddress(idleId), "");
  EXPECT_EQ(transport.peerAddress(boundId), "127.0.0.1");

  sendDatagram(bound, port, "b");
  EXPECT_EQ(nextEvent().connection, boundId);
  sendDatagram(idle, port, "i");
  ConnectionId renewed = nextEvent().connection;
  EXPECT_NE(renewed, idleId);
  EXPECT_NE(renewed, boundId);
}

// One socket speaks from many loopback addresses, as a forger would from
// many: the source address of each datagram is chosen with IP_PKTINFO.
void sendDatagramFrom(int fd, const std::string& source, int port, const std::string& bytes) {
  sockaddr_in to = loopback(port);
  // iovec has no const form, but sendmsg only reads the bytes.
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  // CMSG_SPACE counts the header, the data and the padding, and the alignment is needed because
  // the buffer is accessed as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  // CMSG_LEN leaves out the padding at the end, unlike CMSG_SPACE, which sizes the buffer.
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  // When sending, ipi_spec_dst is the source address. The interface index stays 0, which leaves
  // the choice of interface to routing.
  in_pktinfo info{};
  ::inet_pton(AF_INET, source.c_str(), &info.ipi_spec_dst);
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  EXPECT_EQ(::sendmsg(fd, &message, 0), static_cast<ssize_t>(bytes.size()));
}

// Datagrams are taken from the socket several at a time: those taken but not
// yet reported are reported all the same, in order, with a too large one
// among them dropped.
TEST_F(Loopback, DatagramsTakenTogetherAreReportedOneByOneInOrder) {
  int client = openUdp();
  clientFds.push_back(client);
  std::vector<std::string> sent;
  for (int i = 0; i < 3 * PosixTransport::kDatagramsPerTurn + 5; ++i) {
    // In the last batch: the two after it wait in the batch, not on the socket.
    if (i == 3 * PosixTransport::kDatagramsPerTurn + 2) {
      sendDatagram(client, port, std::string(PosixTransport::kMaxDatagramBytes + 1, 'x'));
    }
    sent.push_back(std::to_string(i) + "th");
    sendDatagram(client, port, sent.back());
  }
  std::vector<std::string> received;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    if (!transport.waitForInput(100)) continue;
    while (std::optional<TransportEvent> event = transport.pollEvent()) {
      EXPECT_EQ(event->kind, EventKind::data);
      received.push_back(transport.readData(event->connection, 4096));
    }
  }
  EXPECT_EQ(received, sent);
  EXPECT_FALSE(transport.pollEvent().has_value());
}

std::string forgedSource(size_t i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// As the server sets them: only the messages that can bind a peer open one.
struct LoopbackWithPeerRules : Loopback {
  LoopbackWithPeerRules() {
    transport.setUdpPeerRules({mayBindUdpPeer, [this](ConnectionId id) { return id == boundId; }});
    transport.forgetIdlePeers(0);
    int bound = openUdp();
    clientFds.push_back(bound);
    sendDatagram(bound, port, "\x18uid\x18" "1\x19");
    boundId = nextEvent().connection;
    transport.readData(boundId, 4096);
    forger = ::socket(AF_INET, SOCK_DGRAM, 0);
    clientFds.push_back(forger);
  }
  ConnectionId boundId = kNoConnection;
  int forger = -1;
};

TEST_F(LoopbackWithPeerRules, DatagramsFromThousandsOfUnknownSourcesAreHandledOnceAndLeaveNoPeer) {
  ASSERT_EQ(transport.udpPeerCount(), 1u);
  for (size_t i = 0; i < 3000; ++i) {
    transport.forgetIdlePeers(static_cast<int64_t>(i) + 1);
    const std::string junk = i % 2 == 0 ? "\x18m\x18" "1,2,3\x19" : "unterminated " + std::to_string(i);
    sendDatagramFrom(forger, forgedSource(i), port, junk);
    const TransportEvent event = nextEvent();
    ASSERT_EQ(event.kind, EventKind::data);
    EXPECT_EQ(transport.peerAddress(event.connection), forgedSource(i));
    EXPECT_EQ(transport.readData(event.connection, 4096), junk);
    EXPECT_EQ(transport.readData(event.connection, 4096), "");
    if (i == 0) {
      // An answer reaches the source, as "OLD" does an out-of-date client.
      transport.sendText(event.connection, "OLD");
      char answer[8] = {};
      pollfd readable{forger, POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 5000), 1);
      EXPECT_EQ(::recv(forger, answer, sizeof answer, 0), 3);
      EXPECT_STREQ(answer, "OLD");
    }
    ASSERT_EQ(transport.udpPeerCount(), 1u) << i;
    // Gone once the next poll has begun.
    EXPECT_FALSE(transport.pollEvent().has_value());
    EXPECT_EQ(transport.peerAddress(event.connection), "");
  }
  EXPECT_EQ(transport.peerAddress(boundId), "127.0.0.1");
}

TEST_F(LoopbackWithPeerRules, ABindingMessageFromANewSourceOpensAPeerThatKeepsItsId) {
  for (const std::string& head : {std::string("\x18uid\x18" "2\x19"), std::string("\x18VC\x18token\x19")}) {
    const std::string source = head[1] == 'u' ? "127.2.0.1" : "127.2.0.2";
    sendDatagramFrom(forger, source, port, head);
    const ConnectionId opened = nextEvent().connection;
    EXPECT_LT(opened, ConnectionId{1} << 32) << "numbered as peers are";
    EXPECT_EQ(transport.readData(opened, 4096), head);
    sendDatagramFrom(forger, source, port, "x");
    EXPECT_EQ(nextEvent().connection, opened);
    EXPECT_EQ(transport.readData(opened, 4096), "x");
  }
  EXPECT_EQ(transport.udpPeerCount(), 3u);
}

// Binding messages from forged sources do open peers: the table keeps its
// size, the least recently heard unbound peer making room for each new one,
// and the bound peer (heard first of all) stays.
TEST_F(LoopbackWithPeerRules, AFullTableForgetsTheLeastRecentlyHeardUnboundPeerForEachNewOne) {
  const size_t forged = PosixTransport::kMaxUdpPeers + 100;
  std::vector<ConnectionId> ids;
  for (size_t i = 0; i < forged; ++i) {
    transport.forgetIdlePeers(static_cast<int64_t>(i) + 1);
    sendDatagramFrom(forger, forgedSource(i), port, "\x18uid\x18" "7\x19");
    ids.push_back(nextEvent().connection);
    transport.readData(ids.back(), 4096);
    ASSERT_LE(transport.udpPeerCount(), PosixTransport::kMaxUdpPeers);
  }
  EXPECT_EQ(transport.udpPeerCount(), PosixTransport::kMaxUdpPeers);
  EXPECT_EQ(transport.peerAddress(boundId), "127.0.0.1");
  // One peer (the bound one) was kept, so 101 forged peers made room.
  EXPECT_EQ(transport.peerAddress(ids[100]), "");
  EXPECT_EQ(transport.peerAddress(ids[101]), forgedSource(101));
  EXPECT_EQ(transport.peerAddress(ids.back()), forgedSource(forged - 1));
}

TEST_F(Loopback, RunningOutOfDescriptorsIsNotedForTheLogAndAcceptingResumes) {
  DescriptorShortage shortage;
  transport.setDescriptorShortage(&shortage);
  int client = connectTcp(port);
  clientFds.push_back(client);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  int lowestFree = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  for (int pass = 0; pass < 5; ++pass) transport.pollEvent();
  ::setrlimit(RLIMIT_NOFILE, &original);

  // Said by the main loop, once a minute at most, not here at every fall.
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(shortage.reportDue(0));
  TransportEvent event = nextEvent();
  EXPECT_EQ(event.kind, EventKind::connect);
  EXPECT_EQ(transport.tcpConnectionCount(), 1u);
}

}  // namespace
}  // namespace zindle::testing
