// What the status server costs the game, without sockets:
//
//   StatusSnapshot100   the copy the main loop takes after every pass, with
//                       100 joined players and counters for 30 tags (under
//                       the state lock: the only part the game waits for)
//   StatusMetrics100    /metrics made from such a copy (on the HTTP thread)
//   StatusJson100       /status.json made from such a copy (on the HTTP thread)
//   StatusSnapshotNewFeed100  the copy when the journal has had a new entry
//                       since the last one (a kill or a chat line in the pass)
//   StatusProcessFigures the process_* figures read from /proc/self and
//                       written out (on the HTTP thread, for each /metrics)
//
// A pass comes every 16 ms, so the snapshot's share of one core is its time
// divided by 16 ms.
#include <benchmark/benchmark.h>

#include "bench_doubles.h"

#include "base/numbers.h"
#include "state/player_table.h"
#include "status/process_figures.h"
#include "status/status_snapshot.h"
#include "status/status_texts.h"

namespace zindle {
namespace {

// Named players spread over a 46 x 46 map, counters for 30 tags.
struct BusyServer : BenchServer {
  BusyServer() {
    server.mapGrid.reset(46, 46);
    for (int64_t slot = 1; slot <= 100; ++slot) {
      PlayerSlot& player = server.slot(slot);
      player.name = U"Player " + formatInteger(slot);
      player.x = static_cast<float>(slot * 300);
      player.y = static_cast<float>(slot * 200);
    }
    for (int64_t tag = 0; tag < 30; ++tag) {
      server.counters.countIn(U"*t" + formatInteger(tag) + U"*");
      server.counters.countOut(U"*t" + formatInteger(tag) + U"*", 20, 99);
    }
    // A full journal: the feed at its longest, chat lines of a fair length.
    for (int64_t i = 0; i < GameJournal::kKept; ++i) {
      if (i % 2 == 0) {
        server.journal.noteKill(i, 2, U"Player 2", 1, U"Player 1", U"Was owned by");
      } else {
        server.journal.noteChat(i, 3, U"Player 3", U"a line of chat that is about as long as most of them are");
      }
    }
  }
};

void StatusSnapshot100(benchmark::State& state) {
  BusyServer busy;
  std::shared_ptr<const StatusSnapshot> last = takeStatusSnapshot(busy.server, nullptr);
  for (auto _ : state) last = takeStatusSnapshot(busy.server, last);
  benchmark::DoNotOptimize(last);
}
BENCHMARK(StatusSnapshot100)->Unit(benchmark::kMicrosecond);

void StatusSnapshotNewFeed100(benchmark::State& state) {
  BusyServer busy;
  std::shared_ptr<const StatusSnapshot> last = takeStatusSnapshot(busy.server, nullptr);
  for (auto _ : state) {
    busy.server.journal.noteChat(0, 3, U"Player 3", U"gg");
    last = takeStatusSnapshot(busy.server, last);
  }
  benchmark::DoNotOptimize(last);
}
BENCHMARK(StatusSnapshotNewFeed100)->Unit(benchmark::kMicrosecond);

void StatusProcessFigures(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(processMetricsText(readProcessFigures()));
}
BENCHMARK(StatusProcessFigures)->Unit(benchmark::kMicrosecond);

void StatusMetrics100(benchmark::State& state) {
  BusyServer busy;
  const auto snapshot = takeStatusSnapshot(busy.server, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(metricsText(*snapshot));
}
BENCHMARK(StatusMetrics100)->Unit(benchmark::kMicrosecond);

void StatusJson100(benchmark::State& state) {
  BusyServer busy;
  const auto snapshot = takeStatusSnapshot(busy.server, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(statusJson(*snapshot));
}
BENCHMARK(StatusJson100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zindle

BENCHMARK_MAIN();
