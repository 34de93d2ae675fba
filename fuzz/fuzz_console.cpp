// The operator's interpreter: one console line at a time, as typed, against
// a server with three joined players and one that has only connected. A line
// that begins with byte 0x01 is no command: the clock moves by the next
// byte's square in seconds and a pass runs, so timers and map changes mix
// with the commands.
#include <cstddef>
#include <cstdint>
#include <string>

#include "admin/admin_commands.h"
#include "fuzz_world.h"
#include "server/main_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zindle::fuzz::World world;
  zindle::Server& server = world.server;
  world.connectPlayer(1, "127.0.0.1", true);
  world.connectPlayer(2, "127.0.0.1", true);
  world.connectPlayer(3, "127.0.0.2", true);
  world.connectPlayer(4, "127.0.0.3", false);
  zindle::fuzz::checkInvariants(world);

  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= input.size()) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line[0] == '\x01') {
      const int64_t n = line.size() > 1 ? static_cast<uint8_t>(line[1]) : 1;
      world.clock.advance(n * n * 1000);
      zindle::runPass(server);
    } else {
      zindle::runConsoleLineFor(server, zindle::fromUtf8(line));
    }
    world.handleEvents();
    server.exitRequested = false;
    zindle::fuzz::checkInvariants(world);
  }
  return 0;
}
