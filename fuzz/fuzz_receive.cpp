// The receive path: TCP bytes and datagrams from joined players, from a
// player who has only connected and from strangers, through the connection
// events, the stream buffer, the pre-filter, the dispatcher and every
// handler, with passes of the main loop in between.
//
// The input is a program: one operation byte, then its arguments.
//   0 id addr         a new TCP connection (id 1..16, one of four addresses)
//   1 id len bytes    raw bytes on a TCP connection
//   2 peer len bytes  a datagram from a UDP peer (four peers)
//   3 id              the peer closes the connection
//   4 n               the clock moves n*n*4 ms and a pass runs
//   5 id n len bytes  the bytes n times over on a TCP connection
//   6 id len text     protocol text on a TCP connection, "*" and "$" encoded
//   7 peer len text   protocol text in a datagram, encoded the same way
// The first byte picks the game mode. Connections 1..3 are joined players,
// 4 has only connected.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_world.h"
#include "server/main_loop.h"

namespace {

using zindle::ConnectionId;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool empty() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::string bytes(size_t count) {
    const size_t take = count < size - at ? count : size - at;
    std::string out(reinterpret_cast<const char*>(data + at), take);
    at += take;
    return out;
  }
};

const char* const kAddresses[] = {"127.0.0.1", "127.0.0.2", "10.9.9.9", "192.0.2.7"};
constexpr ConnectionId kFirstPeer = 101;

ConnectionId tcpId(uint8_t b) { return 1 + b % 16; }
ConnectionId peerId(uint8_t b) { return kFirstPeer + b % 4; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  zindle::fuzz::World world;
  zindle::Server& server = world.server;
  server.settings.gameMode = 1 + in.byte() % 4;
  world.connectPlayer(1, "127.0.0.1", true);
  world.connectPlayer(2, "127.0.0.1", true);
  world.connectPlayer(3, "127.0.0.2", true);
  world.connectPlayer(4, "127.0.0.3", false);
  world.transport.addPeer(kFirstPeer, "127.0.0.1");
  world.transport.addPeer(kFirstPeer + 1, "127.0.0.2");
  world.transport.addPeer(kFirstPeer + 2, "10.1.2.3");
  world.transport.addPeer(kFirstPeer + 3, "127.0.0.3");
  zindle::fuzz::requireJoined(world, 3);
  zindle::fuzz::checkInvariants(world);

  while (!in.empty()) {
    const uint8_t op = in.byte() % 8;
    switch (op) {
      case 0: {
        const ConnectionId id = tcpId(in.byte());
        world.transport.connect(id, kAddresses[in.byte() % 4]);
        break;
      }
      case 1: {
        const ConnectionId id = tcpId(in.byte());
        world.transport.data(id, in.bytes(in.byte()));
        break;
      }
      case 2: {
        const ConnectionId peer = peerId(in.byte());
        world.transport.data(peer, in.bytes(in.byte()));
        break;
      }
      case 3:
        world.transport.disconnect(tcpId(in.byte()));
        break;
      case 4: {
        const int64_t n = in.byte();
        world.clock.advance(n * n * 4);
        zindle::runPass(server);
        break;
      }
      case 5: {
        const ConnectionId id = tcpId(in.byte());
        const int times = in.byte();
        const std::string chunk = in.bytes(in.byte());
        std::string bytes;
        for (int i = 0; i < times; ++i) bytes += chunk;
        world.transport.data(id, bytes);
        break;
      }
      case 6: {
        const ConnectionId id = tcpId(in.byte());
        world.transport.data(id, zindle::fuzz::clientBytes(in.bytes(in.byte())));
        break;
      }
      default: {
        const ConnectionId peer = peerId(in.byte());
        world.transport.data(peer, zindle::fuzz::clientBytes(in.bytes(in.byte())));
        break;
      }
    }
    world.handleEvents();
    server.exitRequested = false;
    zindle::fuzz::checkInvariants(world);
  }
  return 0;
}
