// zindle-status-attack: what a stranger can do to the status server
// (--status) of a running server, for bench/run.sh. While it attacks, a
// well-behaved client at 127.0.0.1 asks for /status.json five times a second
// and times each answer; the server's resident memory is read as it goes.
//
//   --attack=flood  four connections (from 127.0.0.2 and 127.0.0.3) send
//                   "GET /metrics" and then 8 KB header lines without end,
//                   each reconnecting as soon as the server closes it
//   --attack=slow   twelve connections from 127.0.0.2 each send a request
//                   one byte a second, reconnecting when closed
//   --attack=none   only the well-behaved client: the yardstick, run side
//                   by side against a second server
//
// Usage: zindle-status-attack --port=P --server-pid=PID --attack=MODE --seconds=S
// Prints key=value lines, the server's CPU share over the run among them.
// Every connection goes to 127.0.0.1; it stops by itself after the given
// seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int port = 0;

int connectFrom(const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<uint16_t>(port));
  // A connect the server leaves waiting gives up, so the tool stops in time.
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int64_t residentKib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// The process's user and system time so far, in clock ticks.
int64_t cpuTicks(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t afterName = text.rfind(')');
  if (afterName == std::string::npos) return 0;
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  int64_t utime = 0;
  int64_t stime = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Milliseconds until /status.json was answered whole with 200; -1 when it
// was not within 5 s.
double timedRequest() {
  const auto start = Clock::now();
  const int fd = connectFrom("127.0.0.1");
  if (fd < 0) return -1;
  const std::string request = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string answer;
  char buffer[8192];
  const auto until = start + 5s;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd wait{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || answer.back() != '}') return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::atomic<bool> stopping{false};
std::atomic<int64_t> attackBytes{0};
std::atomic<int64_t> attackConnections{0};

void flood(const char* source) {
  const std::string line = "X-Flood: " + std::string(8180, 'a') + "\r\n";
  const std::string start = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const timeval sendLimit{0, 200000};
  while (!stopping.load()) {
    const int fd = connectFrom(source);
    if (fd < 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    ++attackConnections;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    while (!stopping.load()) {
      const ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      attackBytes += sent;
    }
    ::close(fd);
  }
}

// Twelve connections, a byte of a request each second each.
void trickle() {
  const std::string request = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 's');
  std::vector<int> fds(12, -1);
  size_t next = 0;
  while (!stopping.load()) {
    for (int& fd : fds) {
      char byte = 0;
      if (fd >= 0 && (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0 ||
                      ::send(fd, &request[next % request.size()], 1, MSG_NOSIGNAL) < 0)) {
        ::close(fd);
        fd = -1;
      } else if (fd >= 0) {
        ++attackBytes;
      }
      if (fd < 0) {
        fd = connectFrom("127.0.0.2");
        if (fd >= 0) ++attackConnections;
      }
    }
    ++next;
    for (int i = 0; i < 10 && !stopping.load(); ++i) std::this_thread::sleep_for(100ms);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string given = argv[i];
    if (given.rfind("--" + name + "=", 0) == 0) return given.substr(name.size() + 3);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  port = std::atoi(option(argc, argv, "port", "0").c_str());
  const std::string pid = option(argc, argv, "server-pid", "");
  const std::string attack = option(argc, argv, "attack", "none");
  const double seconds = std::atof(option(argc, argv, "seconds", "10").c_str());
  if (port <= 0 || pid.empty() || (attack != "none" && attack != "flood" && attack != "slow")) {
    std::fprintf(stderr,
                 "usage: zindle-status-attack --port=P --server-pid=PID --attack=none|flood|slow --seconds=S\n");
    return 2;
  }
  // The server's memory once it has answered a request.
  timedRequest();
  const int64_t before = residentKib(pid);
  const int64_t ticksBefore = cpuTicks(pid);
  const auto startedAt = Clock::now();

  std::vector<std::thread> attackers;
  if (attack == "flood") {
    for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
      attackers.emplace_back(flood, source);
    }
  } else if (attack == "slow") {
    attackers.emplace_back(trickle);
  }
  std::vector<double> times;
  int failed = 0;
  int64_t most = before;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const auto started = Clock::now();
    const double ms = timedRequest();
    if (ms < 0) {
      ++failed;
    } else {
      times.push_back(ms);
    }
    most = std::max(most, residentKib(pid));
    std::this_thread::sleep_until(started + 200ms);
  }
  stopping = true;
  for (std::thread& attacker : attackers) attacker.join();
  most = std::max(most, residentKib(pid));
  const int64_t after = residentKib(pid);

  std::sort(times.begin(), times.end());
  const auto at = [&](double share) {
    if (times.empty()) return -1.0;
    const auto index = static_cast<size_t>(share * static_cast<double>(times.size()));
    return times[std::min(times.size() - 1, index)];
  };
  std::printf("attack=%s\n", attack.c_str());
  std::printf("requests=%zu\n", times.size() + static_cast<size_t>(failed));
  std::printf("requests_failed=%d\n", failed);
  std::printf("request_median_ms=%.2f\n", at(0.5));
  std::printf("request_max_ms=%.2f\n", times.empty() ? -1.0 : times.back());
  std::printf("rss_before_kib=%lld\n", static_cast<long long>(before));
  std::printf("rss_most_kib=%lld\n", static_cast<long long>(most));
  std::printf("rss_after_kib=%lld\n", static_cast<long long>(after));
  std::printf("rss_growth_mib=%.2f\n", static_cast<double>(most - before) / 1024.0);
  std::printf("attack_connections=%lld\n", static_cast<long long>(attackConnections.load()));
  // Bytes the kernel took from the attacker, not all read by the server.
  std::printf("attack_bytes=%lld\n", static_cast<long long>(attackBytes.load()));
  std::printf("server_cpu_percent=%.2f\n",
              100.0 * static_cast<double>(cpuTicks(pid) - ticksBefore) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                  std::chrono::duration<double>(Clock::now() - startedAt).count());
  return 0;
}
