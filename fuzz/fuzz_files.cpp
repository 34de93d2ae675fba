// The files the server reads, each from bytes; the first byte picks which:
//   0 config.dat, 1 maps.list, 2 a map file, 3 bans.dat.
// After a file is read the server is used as it would be next: the first map
// of a list is loaded, a player joins and spawns on a map, a banned address
// connects.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_world.h"
#include "server/main_loop.h"
#include "state/player_table.h"
#include "storage/ban_list.h"
#include "storage/configuration.h"
#include "storage/map_files.h"

namespace {

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void playOneRound(zindle::fuzz::World& world) {
  world.connectPlayer(1, "127.0.0.1", true);
  world.connectPlayer(2, "127.0.0.2", true);
  world.transport.data(1, zindle::fuzz::clientBytes("*spa*$*m*1,2,3$"));
  world.handleEvents();
  world.clock.advance(20000);
  zindle::runPass(world.server);
  world.handleEvents();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  zindle::fuzz::World world;
  zindle::Server& server = world.server;
  zindle::ServerState& state = server.state;
  const uint8_t which = data[0] % 4;
  ++data;
  --size;
  switch (which) {
    case 0:
      writeFile("fuzz-config.dat", data, size);
      state.configPath = "fuzz-config.dat";
      if (zindle::readConfiguration(server)) {
        // The configuration is read before any slot is used: the slots
        // start over for the new player count, as at start-up.
        for (int64_t slot = 0; slot <= zindle::kMaxPlayerSlots; ++slot) {
          server.slot(slot).connection = zindle::kNoConnection;
        }
        server.settings.echo = 0;
        server.settings.logging = 0;
        zindle::fuzz::checkInvariants(world);
        playOneRound(world);
      }
      break;
    case 1:
      writeFile("fuzz.list", data, size);
      state.mapListPath = "fuzz.list";
      // A list that is refused ends start-up: there is no server left to check.
      if (!zindle::readMapList(server) || !zindle::loadMap(server, state.mapList[1])) return 0;
      playOneRound(world);
      break;
    case 2:
      writeFile("fuzzmap.dat", data, size);
      if (zindle::checkMap(U"fuzzmap") == zindle::MapUsability::usable && zindle::loadMap(server, U"fuzzmap")) {
        playOneRound(world);
      }
      break;
    default:
      writeFile("fuzz-bans.dat", data, size);
      state.banListPath = "fuzz-bans.dat";
      zindle::readBanList(server);
      world.connectPlayer(1, "127.0.0.1", true);
      world.connectPlayer(2, "10.9.9.9", true);
      world.connectPlayer(3, "192.0.2.7", true);
      world.transport.data(1, zindle::fuzz::clientBytes("*C*scon secret ban 3$"));
      world.handleEvents();
      break;
  }
  zindle::fuzz::checkInvariants(world);
  return 0;
}
