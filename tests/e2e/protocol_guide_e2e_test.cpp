// The worked example of docs/PROTOCOL.md, replayed byte for byte: the bytes
// are read from the guide itself, so the guide cannot drift from the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "e2e_harness.h"

namespace zindle::testing {
namespace {

// One line of the guide's example. The bytes are kept with their length, so zero bytes among them
// are no trouble.
struct Step {
  bool fromClient;
  bool overUdp;
  std::string bytes;
};

// Collects the example in the order of the guide. "server tcp: 4F 4B" becomes a step from the
// server, over TCP, with the bytes "OK".
std::vector<Step> workedExample() {
  std::ifstream in(std::string(ZINDLE_SOURCE_DIR) + "/docs/PROTOCOL.md");
  const std::string guide((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Step> steps;
  // With multiline, "^" and "$" match at each line of the guide. A line with lower-case hex or
  // trailing text does not match and is passed over silently.
  const std::regex line("^(client|server) (tcp|udp): ([0-9A-F ]+)$", std::regex::multiline);
  for (std::sregex_iterator at(guide.begin(), guide.end(), line), end; at != end; ++at) {
    Step step{(*at)[1] == "client", (*at)[2] == "udp", std::string()};
    std::istringstream hex((*at)[3]);
    // Read as numbers, because reading into a char would take one character, "4", instead of the
    // byte 0x4F.
    for (unsigned value; hex >> std::hex >> value;) step.bytes.push_back(static_cast<char>(value));
    steps.push_back(step);
  }
  return steps;
}

// Connecting a datagram socket fixes its peer, so both kinds can use send and recv without an
// address. Returns -1 on failure; otherwise the caller closes the descriptor.
int connectedSocket(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Exactly count bytes from a TCP stream, or what came within the wait.
std::string readTcp(int fd, size_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    pollfd ready{fd, POLLIN, 0};
    // The 3 seconds hold for each piece that arrives, not for the whole read.
    if (::poll(&ready, 1, 3000) <= 0) break;
    char buffer[4096];
    // Never takes more than the step needs, so bytes that belong to the next step stay in the
    // socket.
    ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// One receive gives one whole datagram, so no count is needed. Nothing within 3 seconds gives an
// empty string.
std::string readDatagram(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 3000) <= 0) return {};
  char buffer[4096];
  ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

TEST(ProtocolGuideEndToEnd, TheWorkedExampleGetsTheAnswersTheGuideShows) {
  const std::vector<Step> steps = workedExample();
  // Keeps the test from passing on no steps at all if the guide's layout changes.
  ASSERT_GE(steps.size(), 10u);
  ConfigLines config;
  // These values, the map and the token have to agree with the guide, as they shape the answers it
  // shows.
  config.set(1, "Demo").set(2, "Hi").set(3, "1").set(6, "8");
  RunningServer server(config, {{"yard", mapFileText("Yard", 10, 10, 0)}},
                       ServerOptions{.arguments = {"--version-token=demo-1"}});
  const int tcp = connectedSocket(SOCK_STREAM, server.port);
  const int udp = connectedSocket(SOCK_DGRAM, server.port);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(udp, 0);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.fromClient) {
      ASSERT_EQ(::send(step.overUdp ? udp : tcp, step.bytes.data(), step.bytes.size(), 0),
                static_cast<ssize_t>(step.bytes.size()));
      continue;
    }
    // TCP is read by the expected length. Extra bytes from the server are not lost: they spoil the
    // next TCP step or show up in the last check.
    const std::string received = step.overUdp ? readDatagram(udp) : readTcp(tcp, step.bytes.size());
    EXPECT_EQ(received, step.bytes) << "step " << i + 1;
  }
  // Nothing more came over TCP: the last answer went by datagram only.
  pollfd more{tcp, POLLIN, 0};
  // Zero means that the wait ran out. A connection closed by the server would count as readable,
  // so this also shows that it is still open.
  EXPECT_EQ(::poll(&more, 1, 200), 0);
  ::close(tcp);
  ::close(udp);
}

}  // namespace
}  // namespace zindle::testing
