// Datagrams from thousands of forged sources while players play: each is
// handled once and leaves nothing behind, and the players' relays all arrive.
// Only loopback addresses are used; the flood is bounded in count.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

const std::string kToken = kDefaultVersionToken;

// A figure of /metrics; -1 when it cannot be read.
double metric(int statusPort, const std::string& name) {
  httplib::Client client("127.0.0.1", statusPort);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(2, 0);
  httplib::Result result = client.Get("/metrics");
  if (!result || result->status != 200) return -1;
  const std::string line = "\n" + name + " ";
  const size_t at = result->body.find(line);
  return at == std::string::npos ? -1 : std::atof(result->body.c_str() + at + line.size());
}

// Waits (bounded) until the figure reads the value: the status server shows
// what the last pass published.
double waitForMetric(int statusPort, const std::string& name, double value) {
  double read = -1;
  for (int i = 0; i < 100 && read != value; ++i) {
    read = metric(statusPort, name);
    if (read != value) std::this_thread::sleep_for(20ms);
  }
  return read;
}

// Sends from any loopback address through one socket: the source of each
// datagram is chosen with IP_PKTINFO, as a forger's would be.
class Forger {
 public:
  explicit Forger(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<uint16_t>(port));
  }
  ~Forger() { ::close(fd_); }
  bool send(uint32_t source, const std::string& bytes) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to_;
    message.msg_namelen = sizeof to_;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return ::sendmsg(fd_, &message, 0) == static_cast<ssize_t>(bytes.size());
  }
  // What came back to any of the forged sources (they share the socket).
  std::string receive(std::chrono::milliseconds wait) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return std::string();
    char answer[4096];
    const ssize_t got = ::recv(fd_, answer, sizeof answer, MSG_DONTWAIT);
    return got > 0 ? std::string(answer, static_cast<size_t>(got)) : std::string();
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

TEST(ForgedSourcesEndToEnd, AFloodFromThousandsOfSourcesLeavesNoPeersAndThePlayersRelaysArrive) {
  const int statusPort = freePort();
  RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       ServerOptions{{"--status=127.0.0.1:" + std::to_string(statusPort)}});
  TestClient mover(server.port);
  TestClient watcher(server.port);
  ASSERT_EQ(mover.join(kToken, true), 1);
  ASSERT_EQ(watcher.join(kToken, true), 2);
  watcher.drainUdp(100ms);
  ASSERT_EQ(waitForMetric(statusPort, "zindle_udp_peers", 2), 2);

  // A stranger's datagram is still answered as it always was: an
  // out-of-date client gets "OLD", an unterminated text its log line.
  Forger forger(server.port);
  const uint32_t stranger = (127u << 24) | (4u << 16) | 1u;
  ASSERT_TRUE(forger.send(stranger, encodeClientText("*Connect*")));
  EXPECT_EQ(forger.receive(3s), "OLD");
  ASSERT_TRUE(forger.send(stranger, "half a message"));
  EXPECT_TRUE(server.waitForOutput("unterminated string half a message. Possible hack attempt by 0"));
  EXPECT_EQ(waitForMetric(statusPort, "zindle_udp_peers", 2), 2);

  // 6,000 sources in 127.3.0.0/16, two datagrams each, none of them a
  // message that can bind a peer; a move from the player every 100.
  constexpr int kSources = 6000;
  constexpr int kMoves = 120;
  const std::string junk[] = {encodeClientText("*m*1,2,3$"), "junk from a stranger", encodeClientText("*C*hi$$$$")};
  int moves = 0;
  for (int i = 0; i < 2 * kSources; ++i) {
    const auto source = (127u << 24) | (3u << 16) | static_cast<uint32_t>(i % kSources + 1);
    ASSERT_TRUE(forger.send(source, junk[i % 3]));
    if (i % 100 == 0) {
      mover.sendUdp("*m*" + std::to_string(moves++) + ",90,1000$");
      // The socket buffers are large, but not endless: a breath now and then.
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_EQ(moves, kMoves);

  int relays = 0;
  for (int i = 0; i < kMoves; ++i) {
    std::optional<std::string> relay = watcher.waitForUdp("*m*1," + std::to_string(i) + ",", 5s);
    if (relay) ++relays;
  }
  EXPECT_EQ(relays, kMoves);

  // Every datagram was handled, and no peer was kept for any of them.
  double handled = 0;
  for (int i = 0; i < 100 && handled < 2 * kSources + kMoves; ++i) {
    handled = metric(statusPort, "zindle_events_handled_total");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(handled, 2 * kSources + kMoves);
  EXPECT_EQ(metric(statusPort, "zindle_udp_peers"), 2);

  // "*uid*" from a new source of the player's address still binds it.
  TestClient third(server.port);
  EXPECT_EQ(third.join(kToken, true), 3);
  EXPECT_EQ(waitForMetric(statusPort, "zindle_udp_peers", 3), 3);
}

}  // namespace
}  // namespace zindle::testing
