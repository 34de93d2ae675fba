// The server's hot paths, without sockets: a transport that hands out one
// prepared text and swallows every send, so what is timed is the server's own
// work.
//
//   DispatchMove            one "*m*" read, pre-filtered, dispatched and
//                           relayed to 99 other joined players
//   ShotTraceFullLength     a shot across a free 4095 x 4095 map with 100
//                           players, none in its way (every step looks at all)
//   PassIdle100             one pass of the main loop with 100 idle players
//   BroadcastUdp100         one relay text to 100 joined players
//   MapLoad4095             loading a 4095 x 4095 map file (50 MB)
//   MapNameRequest4095      "*CP*" for that map while the file is unchanged
//
// The map file is ZINDLE_BENCH_MAP when set (bench/run.sh writes one), or
// written to the temporary directory first.
#include <benchmark/benchmark.h>

#include "bench_doubles.h"
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "game/combat.h"
#include "game/handlers.h"
#include "game/tag_table.h"
#include "net/send.h"
#include "protocol/connection_events.h"
#include "server/main_loop.h"
#include "state/player_table.h"
#include "storage/map_files.h"
#include "storage/map_fingerprint.h"

namespace zindle {
namespace {

// 100 joined players, each with its own connection; the tag table connected.
struct FullServer : BenchServer {
  FullServer() {
    server.settings.echo = 0;
    server.settings.logging = 0;
    server.upper.messages = &messageTable();
    for (int64_t slot = 1; slot <= 100; ++slot) {
      PlayerSlot& player = server.slot(slot);
      player.tcpConnection = slot;
      player.lifeState = 0;
      player.health = 100;
    }
  }
};

std::string clientBytes(const std::string& text) {
  std::string bytes;
  for (char c : text) bytes += c == '*' ? '\x18' : (c == '$' ? '\x19' : c);
  return bytes;
}

void DispatchMove(benchmark::State& state) {
  FullServer full;
  full.transport.input = clientBytes("*m*3,14500,22000$");
  for (auto _ : state) handleEvent(full.server, TransportEvent{EventKind::data, 1});
  benchmark::DoNotOptimize(full.transport.sentBytes);
}
BENCHMARK(DispatchMove);

void ShotTraceFullLength(benchmark::State& state) {
  FullServer full;
  Server& server = full.server;
  server.mapGrid.reset(4095 + 6, 4095 + 6);
  for (int64_t y = 0; y <= 4095; ++y) {
    for (int64_t x = 0; x <= 4095; ++x) server.mapGrid.set(x, y, 1);
  }
  // The shooter in one corner aiming along the diagonal; the others in a
  // row along the far edge, out of its way.
  server.slot(1).x = 1000.0f;
  server.slot(1).y = 1000.0f;
  server.slot(1).aimAngle = 45;
  for (int64_t slot = 2; slot <= 100; ++slot) {
    server.slot(slot).x = static_cast<float>(slot * 40000);
    server.slot(slot).y = 4000000.0f;
  }
  int64_t hit = 0;
  for (auto _ : state) hit += traceShot(server, 1, 10000);
  if (hit != 0) state.SkipWithError("the trace met a player");
}
BENCHMARK(ShotTraceFullLength)->Unit(benchmark::kMicrosecond);

// One 16 ms pass of an idle full server: the cost the clock alone causes.
void PassIdle100(benchmark::State& state) {
  FullServer full;
  for (auto _ : state) {
    full.clock.advance(16);
    runPass(full.server);
  }
}
BENCHMARK(PassIdle100);

void BroadcastUdp100(benchmark::State& state) {
  FullServer full;
  for (auto _ : state) broadcastUdp(full.server, U"*m*3,1,14500,22000");
  benchmark::DoNotOptimize(full.transport.sentBytes);
}
BENCHMARK(BroadcastUdp100);

// The 4095 x 4095 map, every cell free, in the working directory.
const std::string& bigMapName() {
  static const std::string name = [] {
    const char* given = std::getenv("ZINDLE_BENCH_MAP");
    std::filesystem::path path = given != nullptr ? std::filesystem::path(given)
                                                  : std::filesystem::temp_directory_path() / "zindle-bench-4095.dat";
    if (!std::filesystem::exists(path)) {
      std::ofstream out(path, std::ios::binary);
      out << "Big\r\n4095\r\n4095\r\n0\r\n";
      const std::string row = [] {
        std::string cells;
        for (int x = 0; x <= 4095; ++x) cells += "1\r\n";
        return cells;
      }();
      for (int y = 0; y <= 4095; ++y) out << row;
    }
    std::filesystem::current_path(path.parent_path());
    return path.stem().string();
  }();
  return name;
}

void MapLoad4095(benchmark::State& state) {
  const Text name = fromUtf8(bigMapName());
  FullServer full;
  for (auto _ : state) {
    if (!loadMap(full.server, name)) state.SkipWithError("the map was refused");
  }
}
BENCHMARK(MapLoad4095)->Unit(benchmark::kMillisecond)->Iterations(3);

void MapNameRequest4095(benchmark::State& state) {
  const Text name = fromUtf8(bigMapName());
  FullServer full;
  loadMap(full.server, name);
  // A stamp counts once the file had been left alone a few seconds when it
  // was taken; a map written just now waits for that first.
  const auto written = std::filesystem::last_write_time(mapFilePath(name));
  const auto settle = written + std::chrono::seconds(4) - std::filesystem::file_time_type::clock::now();
  if (settle > settle.zero()) std::this_thread::sleep_for(settle);
  loadMap(full.server, name);
  full.server.state.currentMap = name;
  full.server.state.senderSlot = 1;
  const MessageFields none{};
  for (auto _ : state) handleMapNameRequest(full.server, none);
  if (full.server.state.mapFingerprint.size() != 64) state.SkipWithError("no fingerprint");
}
BENCHMARK(MapNameRequest4095)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zindle

BENCHMARK_MAIN();
