// Benchmarks of the network layer, on real loopback sockets.
//
// (a) Broadcast cost. A real PosixTransport holds 99 accepted loopback TCP
//     connections, bound to 99 joined player slots; Broadcast99 runs one
//     broadcastTcp of a typical relay message. BareSend99 sends the same
//     encoded bytes with 99 plain ::send calls on 99 other accepted loopback
//     TCP connections. BroadcastOverBareSend interleaves the two in every
//     iteration and reports the ratio of their times in the counter "ratio".
//     Target: ratio <= 1.5. The clients are drained outside the timing, so no
//     socket buffer fills and no send is queued.
// (b) Polling cost. PollIdle/N calls pollEvent with N idle connections. The
//     counter "probes_per_poll" counts the epoll_wait, recv, accept and
//     recvfrom calls made per pollEvent (wrapped at link time): one, whatever N.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "net/posix_transport.h"
#include "net/send.h"
#include "protocol/connection_events.h"
#include "state/server.h"

namespace {

int64_t probeCalls = 0;

}  // namespace

extern "C" {
int __real_epoll_wait(int epoll, epoll_event* events, int count, int timeout);
ssize_t __real_recv(int fd, void* buffer, size_t length, int flags);
int __real_accept(int fd, sockaddr* address, socklen_t* length);
ssize_t __real_recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address, socklen_t* addressLength);

int __wrap_epoll_wait(int epoll, epoll_event* events, int count, int timeout) {
  ++probeCalls;
  return __real_epoll_wait(epoll, events, count, timeout);
}
ssize_t __wrap_recv(int fd, void* buffer, size_t length, int flags) {
  ++probeCalls;
  return __real_recv(fd, buffer, length, flags);
}
int __wrap_accept(int fd, sockaddr* address, socklen_t* length) {
  ++probeCalls;
  return __real_accept(fd, address, length);
}
ssize_t __wrap_recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address,
                        socklen_t* addressLength) {
  ++probeCalls;
  return __real_recvfrom(fd, buffer, length, flags, address, addressLength);
}
}

namespace zindle {
namespace {

constexpr int kReceivers = 99;
constexpr int kDrainEvery = 256;
constexpr const char32_t* kMessage = U"*m*3,14500,22000";

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// A listening socket on a free loopback port; returns the port.
int listenAnywhere(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 128);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

uint16_t freePort() {
  uint16_t port = 0;
  ::close(listenAnywhere(port));
  return port;
}

void drain(const std::vector<int>& clients) {
  char chunk[65536];
  for (int fd : clients) {
    while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
  }
}

class QuietConsole final : public ConsoleOutput {
 public:
  void writeLine(const std::string&) override {}
};

// The server with a real transport and the given number of clients
// connected; each took a slot and is marked joined.
struct ServerWithClients {
  explicit ServerWithClients(int clients)
      : server(Platform{clock, random, transport, console, localTime}) {
    server.settings.maxPlayers = 100;
    server.settings.echo = 0;
    server.settings.logging = 0;
    for (int64_t slot = 0; slot <= 100; ++slot) server.slot(slot).connection = kNoConnection;
    const uint16_t port = freePort();
    transport.createServers(port);
    for (int i = 0; i < clients; ++i) {
      clientFds.push_back(connectTo(port));
      while (true) {
        std::optional<TransportEvent> event = transport.pollEvent();
        if (event && event->kind == EventKind::connect) {
          handleEvent(server, *event);
          break;
        }
      }
    }
    for (int64_t slot = 1; slot <= clients; ++slot) server.slot(slot).joined = 1;
  }
  ~ServerWithClients() {
    for (int fd : clientFds) ::close(fd);
  }

  SteadyClock clock;
  SeededRandom random;
  PosixTransport transport;
  QuietConsole console;
  SystemLocalTime localTime;
  Server server;
  std::vector<int> clientFds;
};

// Accepted loopback connections without any server around them.
struct BareConnections {
  explicit BareConnections(int count) {
    uint16_t port = 0;
    listener = listenAnywhere(port);
    for (int i = 0; i < count; ++i) {
      clientFds.push_back(connectTo(port));
      serverFds.push_back(::accept(listener, nullptr, nullptr));
    }
  }
  ~BareConnections() {
    for (int fd : clientFds) ::close(fd);
    for (int fd : serverFds) ::close(fd);
    ::close(listener);
  }
  void sendAll(const std::string& bytes) const {
    for (int fd : serverFds) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  int listener = -1;
  std::vector<int> clientFds;
  std::vector<int> serverFds;
};

void Broadcast99(benchmark::State& state) {
  ServerWithClients setup(kReceivers);
  int64_t iteration = 0;
  for (auto _ : state) {
    broadcastTcp(setup.server, kMessage);
    if (++iteration % kDrainEvery == 0) {
      state.PauseTiming();
      drain(setup.clientFds);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(Broadcast99);

void BareSend99(benchmark::State& state) {
  BareConnections bare(kReceivers);
  const std::string bytes = encodeMessage(kMessage);
  int64_t iteration = 0;
  for (auto _ : state) {
    bare.sendAll(bytes);
    if (++iteration % kDrainEvery == 0) {
      state.PauseTiming();
      drain(bare.clientFds);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BareSend99);

// Both in every iteration, so that the load of the machine falls on both
// alike; "ratio" is the broadcast's time over the bare sends' time.
void BroadcastOverBareSend(benchmark::State& state) {
  ServerWithClients setup(kReceivers);
  BareConnections bare(kReceivers);
  const std::string bytes = encodeMessage(kMessage);
  using Clock = std::chrono::steady_clock;
  Clock::duration broadcastTime{}, bareTime{};
  int64_t iteration = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    broadcastTcp(setup.server, kMessage);
    Clock::time_point middle = Clock::now();
    bare.sendAll(bytes);
    Clock::time_point end = Clock::now();
    broadcastTime += middle - start;
    bareTime += end - middle;
    if (++iteration % kDrainEvery == 0) {
      state.PauseTiming();
      drain(setup.clientFds);
      drain(bare.clientFds);
      state.ResumeTiming();
    }
  }
  state.counters["ratio"] = static_cast<double>(broadcastTime.count()) / static_cast<double>(bareTime.count());
}
BENCHMARK(BroadcastOverBareSend);

void PollIdle(benchmark::State& state) {
  ServerWithClients setup(static_cast<int>(state.range(0)));
  const int64_t before = probeCalls;
  for (auto _ : state) benchmark::DoNotOptimize(setup.transport.pollEvent());
  state.counters["probes_per_poll"] =
      benchmark::Counter(static_cast<double>(probeCalls - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(PollIdle)->Arg(1)->Arg(100);

}  // namespace
}  // namespace zindle

BENCHMARK_MAIN();
