// The relay path on real loopback sockets, with every heap allocation of the
// process counted: this binary replaces the global operator new.
//
//   RelayAllocations/TAG  100 joined players, each on a UDP peer of its own
//                         bound to its slot; player 1 sends one datagram
//                         ("*m*", "*A*", "*s*" or "*UL*"), and what is timed
//                         and counted is the server's way with it: pollEvent
//                         (recvmmsg), handleEvent (read, decode, pre-filter,
//                         dispatch, the handler) and the relay to the 99
//                         others (one sendmmsg). Counters:
//                         allocations_per_message (target 0, after a warm-up
//                         that lets the reusable buffers grow) and
//                         datagrams_per_message (99: every other player got it).
//   BroadcastDatagrams/N  the same encoded bytes to 99 peers, N = 0: one
//                         sendText (sendto) each, N = 1: one sendToMany.
//
// The receivers are drained outside the timing, so no socket buffer fills.
#include <arpa/inet.h>
#include <array>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <new>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench_doubles.h"
#include "game/tag_table.h"
#include "net/coalescing_transport.h"
#include "net/posix_transport.h"
#include "net/send.h"
#include "protocol/connection_events.h"
#include "state/player_table.h"

namespace {

// Allocations are counted only while `counting` is set, so that what the
// benchmark itself does around the timed part stays out of the figure.
bool counting = false;
int64_t allocations = 0;

void* allocate(std::size_t size) {
  if (counting) ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (counting) ++allocations;
  const auto align = static_cast<std::size_t>(alignment);
  if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

namespace zindle {
namespace {

constexpr int64_t kPlayers = 100;

// A server on a real PosixTransport on a free loopback port, with 100 joined
// players, slot N on the UDP peer of client socket N; with onTheBeat, the
// CoalescingTransport in front of it, as --send-interval has it by default.
struct SocketServer {
  explicit SocketServer(bool onTheBeat = false)
      : server(Platform{clock, random, onTheBeat ? static_cast<Transport&>(coalescing) : transport, console,
                        localTime}) {
    initializeTables(server);
    server.settings.maxPlayers = kPlayers;
    server.settings.echo = 0;
    server.settings.logging = 0;
    server.upper.messages = &messageTable();
    for (int64_t port = 42000 + ::getpid() % 1000; port < 65000; port += 7) {
      const ServerSockets sockets = transport.createServers(port);
      if (sockets.udpCreated && sockets.tcpCreated) {
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        break;
      }
      transport.closeAll();
    }
    for (int64_t slot = 1; slot <= kPlayers; ++slot) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      clients[static_cast<size_t>(slot)] = fd;
      // Its first datagram makes the peer; the slot is bound to it here.
      const std::string hello = "\x18uid\x18" + std::to_string(slot) + "$";
      ::send(fd, hello.data(), hello.size(), 0);
      const ConnectionId peer = nextEvent();
      transport.readData(peer, kReceiveBufferBytes);
      PlayerSlot& player = server.slot(slot);
      player.joined = 1;
      player.lifeState = 0;
      player.health = 100;
      player.connection = peer;
      peers.push_back(peer);
    }
  }
  ~SocketServer() {
    for (int64_t slot = 1; slot <= kPlayers; ++slot) ::close(clients[static_cast<size_t>(slot)]);
  }

  // The connection of the next data event; waits for it.
  ConnectionId nextEvent() {
    while (true) {
      if (std::optional<TransportEvent> event = transport.pollEvent()) return event->connection;
      transport.waitForInput(100);
    }
  }

  // What waits on every client but the first; the datagrams taken.
  int64_t drainReceivers() {
    int64_t taken = 0;
    std::array<char, 2048> bytes;
    for (int64_t slot = 2; slot <= kPlayers; ++slot) {
      while (::recv(clients[static_cast<size_t>(slot)], bytes.data(), bytes.size(), MSG_DONTWAIT) > 0) ++taken;
    }
    return taken;
  }

  ManualClock clock;
  SeededRandom random;
  PosixTransport transport;
  CoalescingTransport coalescing{transport};
  QuietConsole console;
  SystemLocalTime localTime;
  Server server;
  sockaddr_in address{};
  std::array<int, kPlayers + 1> clients{};
  std::vector<ConnectionId> peers;
};

std::string clientBytes(const std::string& text) {
  std::string bytes;
  for (char c : text) bytes += c == '*' ? '\x18' : (c == '$' ? '\x19' : c);
  return bytes;
}

const char* const kRelayed[] = {"*m*3,14500,1000$", "*A*90$", "*s*1,45$", "*UL*14500,22000$"};

// range(1) 1: on the beat, the beat's datagrams sent every kBeatEvery
// messages (about a beat's worth of 100 players at 5 a second), counted too.
void RelayAllocations(benchmark::State& state) {
  const bool onTheBeat = state.range(1) == 1;
  SocketServer sockets(onTheBeat);
  const std::string message = clientBytes(kRelayed[state.range(0)]);
  const std::string text = kRelayed[state.range(0)];
  state.SetLabel(text.substr(0, text.find('*', 1) + 1) + (onTheBeat ? " on the beat" : " at once"));
  constexpr int64_t kBeatEvery = 8;
  auto endBeat = [&](int64_t handled) {
    if (onTheBeat && handled % kBeatEvery == 0) sockets.server.transport.sendHeldMessages();
  };
  const int sender = sockets.clients[1];
  // Each relay reaches the 99 others; they are drained every few messages.
  constexpr int64_t kDrainEvery = 32;
  auto relayOne = [&] {
    ::send(sender, message.data(), message.size(), 0);
    sockets.transport.waitForInput(100);
  };
  // The warm-up lets every reusable buffer grow to its size.
  for (int i = 0; i < 64; ++i) {
    relayOne();
    handleEvent(sockets.server, TransportEvent{EventKind::data, sockets.nextEvent()});
    endBeat(i + 1);
    if (i % kDrainEvery == 0) sockets.drainReceivers();
  }
  sockets.drainReceivers();
  allocations = 0;
  int64_t received = 0;
  int64_t handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    relayOne();
    state.ResumeTiming();
    counting = true;
    std::optional<TransportEvent> event = sockets.transport.pollEvent();
    if (event) handleEvent(sockets.server, *event);
    handled += event ? 1 : 0;
    endBeat(handled);
    counting = false;
    if (handled % kDrainEvery == 0) {
      state.PauseTiming();
      received += sockets.drainReceivers();
      state.ResumeTiming();
    }
  }
  if (onTheBeat) sockets.server.transport.sendHeldMessages();
  received += sockets.drainReceivers();
  const auto messages = static_cast<double>(std::max<int64_t>(handled, 1));
  state.counters["allocations_per_message"] = static_cast<double>(allocations) / messages;
  state.counters["datagrams_per_message"] = static_cast<double>(received) / messages;
  if (handled != static_cast<int64_t>(state.iterations())) state.SkipWithError("a datagram was not there in time");
}
BENCHMARK(RelayAllocations)->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

void BroadcastDatagrams(benchmark::State& state) {
  SocketServer sockets;
  const std::string bytes = encodeMessage(U"*m*1,3,14500,1000");
  const std::vector<ConnectionId> receivers(sockets.peers.begin() + 1, sockets.peers.end());
  const bool together = state.range(0) == 1;
  state.SetLabel(together ? "sendToMany" : "sendText each");
  int64_t rounds = 0;
  for (auto _ : state) {
    if (together) {
      sockets.transport.sendToMany(receivers, bytes);
    } else {
      for (ConnectionId receiver : receivers) sockets.transport.sendText(receiver, bytes);
    }
    if (++rounds % 32 == 0) {
      state.PauseTiming();
      sockets.drainReceivers();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BroadcastDatagrams)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zindle

BENCHMARK_MAIN();
