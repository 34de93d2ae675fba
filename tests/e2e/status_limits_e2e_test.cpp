// The status server (--status) against clients that try to hold it or make it
// grow: endless header lines, requests trickled in a byte at a time, more
// connections than it takes, headers past its limits. The attackers speak
// from other loopback addresses than the well-behaved client (127.0.0.1), as
// strangers would, so that the per-address limit does not refuse the latter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "net/http_status_server.h"

namespace zindle::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A TCP connection to the status port from the given loopback address;
// -1 when it cannot be made.
int connectFrom(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<uint16_t>(port));
  // A connect or send that the server leaves waiting gives up: the test stays bounded.
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The status code of the answer read on fd until the server closes it, or
// 0 when none came (closed without one, or nothing within the time).
int readStatus(int fd, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  std::string answer;
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd wait{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// One request from source with the given header lines after Host; the
// status of its answer within the time, 0 for none.
int request(int port, const std::string& source, const std::string& headers = "",
            std::chrono::milliseconds within = 1000ms, const std::string& method = "GET") {
  const int fd = connectFrom(source, port);
  if (fd < 0) return 0;
  sendAll(fd, method + " /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
  const int status = readStatus(fd, within);
  ::close(fd);
  return status;
}

int64_t residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A server with --status whose first snapshot is published.
struct StatusServer {
  StatusServer()
      : statusPort(freePort()),
        server(ConfigLines(), {{"arena", mapFileText("Arena", 20, 20, 0)}},
               ServerOptions{{"--status=127.0.0.1:" + std::to_string(statusPort)}}) {
    for (int i = 0; i < 100 && request(statusPort, "127.0.0.1") != 200; ++i) std::this_thread::sleep_for(20ms);
  }
  pid_t pid() const { return server.process->pid(); }

  int statusPort;
  RunningServer server;
};

TEST(StatusLimitsEndToEnd, HeaderFloodsNeitherGrowTheServerNorKeepOthersWaiting) {
  StatusServer status;
  ASSERT_EQ(request(status.statusPort, "127.0.0.1"), 200);
  const int64_t before = residentKib(status.pid());

  // Four connections send "GET /metrics" and then 8 KB header lines without
  // end, each reconnecting when the server closes it, for 3 s.
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> sent{0};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 4; ++i) {
    flooders.emplace_back([&, i] {
      const std::string line = "X-Flood: " + std::string(8180, 'a') + "\r\n";
      const timeval sendLimit{0, 200000};
      while (!stopping.load()) {
        const int fd = connectFrom(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3", status.statusPort);
        if (fd < 0) continue;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        while (!stopping.load() && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) sent += line.size();
        ::close(fd);
      }
    });
  }
  int64_t most = before;
  int answered = 0;
  const auto end = Clock::now() + 3s;
  while (Clock::now() < end) {
    // Meanwhile a well-behaved client is answered within a second.
    EXPECT_EQ(request(status.statusPort, "127.0.0.1"), 200);
    ++answered;
    most = std::max(most, residentKib(status.pid()));
    std::this_thread::sleep_for(100ms);
  }
  stopping = true;
  for (std::thread& flooder : flooders) flooder.join();
  most = std::max(most, residentKib(status.pid()));

  EXPECT_GE(answered, 10);
  // The flood was one: far more than the server could have kept.
  EXPECT_GT(sent.load(), 64LL << 20);
  EXPECT_LE(most - before, 4 * 1024) << "resident KiB before " << before << ", at most " << most;
}

TEST(StatusLimitsEndToEnd, TricklingClientsAreEndedByTheDeadlineAndHoldNoOneElse) {
  StatusServer status;
  // Twelve clients from one address, each sending a byte of a request every
  // 250 ms: often enough for no idle time-out, too slow to finish in 5 s.
  const std::string slowRequest = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(40, 's');
  struct Slow {
    int fd;
    Clock::duration closedAfter{};
    bool closed = false;
  };
  const auto start = Clock::now();
  std::vector<Slow> slow;
  for (int i = 0; i < 12; ++i) slow.push_back({connectFrom("127.0.0.2", status.statusPort)});
  for (const Slow& s : slow) ASSERT_GE(s.fd, 0);

  size_t next = 0;
  auto lastRequest = Clock::now() - 1s;
  while (Clock::now() - start < 8s) {
    bool allClosed = true;
    for (Slow& s : slow) {
      if (s.closed) continue;
      char byte = 0;
      const bool ended = ::recv(s.fd, &byte, 1, MSG_DONTWAIT) == 0 ||
                         ::send(s.fd, &slowRequest[next % slowRequest.size()], 1, MSG_NOSIGNAL) < 0;
      if (ended) {
        s.closed = true;
        s.closedAfter = Clock::now() - start;
      }
      allClosed = allClosed && s.closed;
    }
    if (allClosed) break;
    ++next;
    if (Clock::now() - lastRequest >= 500ms) {
      // Meanwhile a well-behaved client is answered within a second.
      EXPECT_EQ(request(status.statusPort, "127.0.0.1"), 200);
      lastRequest = Clock::now();
    }
    std::this_thread::sleep_for(250ms);
  }

  int refusedAtOnce = 0;
  int endedByDeadline = 0;
  for (const Slow& s : slow) {
    EXPECT_TRUE(s.closed);
    if (s.closed && s.closedAfter < 2s) ++refusedAtOnce;
    if (s.closed && s.closedAfter >= 4s && s.closedAfter < 8s) ++endedByDeadline;
    ::close(s.fd);
  }
  EXPECT_EQ(refusedAtOnce, 12 - HttpStatusServer::kMaxConnectionsPerAddress);
  EXPECT_EQ(endedByDeadline, HttpStatusServer::kMaxConnectionsPerAddress);
}

TEST(StatusLimitsEndToEnd, ANinthConnectionFromOneAddressAndOversizeHeadersAreRefused) {
  StatusServer status;
  std::vector<int> held;
  for (int i = 0; i < HttpStatusServer::kMaxConnectionsPerAddress; ++i) {
    held.push_back(connectFrom("127.0.0.3", status.statusPort));
  }
  // Answered after the eight were accepted (the backlog is served in order).
  EXPECT_EQ(request(status.statusPort, "127.0.0.1"), 200);
  EXPECT_EQ(request(status.statusPort, "127.0.0.3"), 0);
  EXPECT_EQ(request(status.statusPort, "127.0.0.4"), 200);
  for (int fd : held) ::close(fd);

  const auto lines = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "X-Line-" + std::to_string(i) + ": a\r\n";
    return text;
  };
  // The request line, Host and Connection above take this many bytes.
  const size_t fixed = std::string("GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").size();
  const auto padTo = [&](size_t total) { return "X-Pad: " + std::string(total - fixed - 9, 'p') + "\r\n"; };
  const struct {
    const char* what;
    std::string headers;
    std::string method;
    std::vector<int> expected;
  } cases[] = {
      {"100 header lines", lines(98), "GET", {200}},
      {"101 header lines", lines(99), "GET", {431}},
      {"a head of 16 KiB", padTo(HttpStatusServer::kMaxHeaderBytes), "GET", {200}},
      {"a head of 16 KiB and a byte", padTo(HttpStatusServer::kMaxHeaderBytes + 1), "GET", {431}},
      // Past the connection's whole buffer: refused, or closed mid-request.
      {"one header line of 64 KiB", "X-Big: " + std::string(64 * 1024, 'b') + "\r\n", "GET", {431, 0}},
      {"POST", "", "POST", {405}},
      {"a GET with a body", "Content-Length: 5\r\n", "GET", {413}},
  };
  for (const auto& c : cases) {
    const int got = request(status.statusPort, "127.0.0.1", c.headers, 2000ms, c.method);
    EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), got), c.expected.end()) << c.what << ": " << got;
  }
  // And the server goes on answering.
  EXPECT_EQ(request(status.statusPort, "127.0.0.1"), 200);
}

// The status code of one answer on a kept-alive connection (read to the end
// of its body by its Content-Length), 0 for none within a second.
int readKeptAliveStatus(int fd) {
  const auto until = Clock::now() + 1s;
  std::string answer;
  char buffer[4096];
  while (Clock::now() < until) {
    const size_t headEnd = answer.find("\r\n\r\n");
    const size_t length = answer.find("Content-Length: ");
    if (headEnd != std::string::npos && length != std::string::npos &&
        answer.size() >= headEnd + 4 + std::stoul(answer.substr(length + 16))) {
      return std::stoi(answer.substr(9, 3));
    }
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) < 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) answer.append(buffer, static_cast<size_t>(n));
  }
  return 0;
}

TEST(StatusLimitsEndToEnd, AKeptAliveConnectionServesRequestsInTurnUntilIdleFiveSeconds) {
  StatusServer status;
  const int fd = connectFrom("127.0.0.4", status.statusPort);
  ASSERT_GE(fd, 0);
  for (const char* path : {"/status.json", "/metrics", "/"}) {
    sendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(readKeptAliveStatus(fd), 200) << path;
  }
  // Then closed by the server once idle for 5 s (and not before 4).
  const auto idleSince = Clock::now();
  pollfd wait{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 8000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  EXPECT_GE(Clock::now() - idleSince, 4s);
  ::close(fd);
}

TEST(StatusLimitsEndToEnd, PastSixtyFourConnectionsOneWaitsUntilTheDeadlineFreesThem) {
  StatusServer status;
  std::vector<int> held;
  for (int i = 0; i < HttpStatusServer::kMaxConnections; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i / HttpStatusServer::kMaxConnectionsPerAddress);
    held.push_back(connectFrom(source, status.statusPort));
  }
  const int waiting = connectFrom("127.0.0.1", status.statusPort);
  ASSERT_GE(waiting, 0);
  sendAll(waiting, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // Not served while the 64 silent ones are held ...
  pollfd wait{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&wait, 1, 1000), 0);
  // ... and served once their deadline has ended them.
  EXPECT_EQ(readStatus(waiting, 8000ms), 200);
  ::close(waiting);
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace zindle::testing
