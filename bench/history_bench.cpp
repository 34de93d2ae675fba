// What the match history costs, without sockets:
//
//   HistoryPass100          the loop's share of a pass with 100 players: the
//                           journal read since the last pass (two kills)
//   HistoryMatchEnd100      the loop's share of a match's end: the end and
//                           100 standings journalled, read and handed over
//   HistoryCheckpoint100    the loop's share of a checkpoint of the match in
//                           play with 100 players (every 10 s): the copy of
//                           its record taken from the recorder
//   SpoolAppend100          the writer's append of a 100-player match to the
//                           spool, flushed to disk
//   SpoolCheckpoint100      the spool thread's share of a checkpoint of a
//                           100-player match: its line made and appended,
//                           flushed to disk
//   SqliteWriteCheckpoint100, PostgresWriteCheckpoint100
//                           the database thread's write of that checkpoint
//   SqliteWriteMatch100     the writer's transaction of a 100-player match
//                           in SQLite (WAL, synchronous FULL)
//   PostgresWriteMatch100   the same in PostgreSQL, when ZINDLE_BENCH_POSTGRES
//                           holds a connection string; skipped otherwise
//
// Everything is written under a temporary directory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "bench_doubles.h"
#include "game/map_rotation.h"
#include "history/history_service.h"
#include "history/match_record.h"
#include "history/match_spool.h"
#include "history/postgres_stats_store.h"
#include "history/sqlite_stats_store.h"

namespace zindle {
namespace {

// A match in play with 100 joined players.
struct RecordedServer : BenchServer {
  RecordedServer() {
    server.journal.noteMatchStart(0, U"arena", Text(64, U'a'), 1);
    for (int64_t slot = 1; slot <= 100; ++slot) {
      server.slot(slot).name = U"Player " + fromUtf8(std::to_string(slot));
      server.journal.noteJoin(0, slot, server.slot(slot).name);
    }
    recorder.read(server.journal, 0);
  }
  MatchRecorder recorder{"bench:6789", randomUuid};
};

MatchRecord hundredPlayers() {
  MatchRecord m;
  m.server = "bench:6789";
  m.map = "arena";
  m.mapSha3 = std::string(64, 'a');
  m.mode = "deathmatch";
  m.startedAt = "2027-01-03T12:00:00Z";
  m.endedAt = "2027-01-03T12:00:30Z";
  m.endReason = "kills";
  for (int i = 1; i <= 100; ++i) m.players.push_back({"Player " + std::to_string(i), 0, i % 7, i % 5, 0, 30, true});
  return m;
}

std::string benchFolder() {
  const std::string folder = std::filesystem::temp_directory_path() / ("zindle-history-bench-" + randomUuid());
  std::filesystem::create_directories(folder);
  return folder;
}

void HistoryPass100(benchmark::State& state) {
  RecordedServer recorded;
  for (auto _ : state) {
    recorded.server.journal.noteKill(0, 2, U"Player 2", 1, U"Player 1", U"Was killed by");
    recorded.server.journal.noteKill(0, 3, U"Player 3", 1, U"Player 1", U"Was killed by");
    recorded.recorder.read(recorded.server.journal, 0);
    benchmark::DoNotOptimize(recorded.recorder.takeFinished());
  }
}
BENCHMARK(HistoryPass100);

void HistoryMatchEnd100(benchmark::State& state) {
  RecordedServer recorded;
  for (auto _ : state) {
    journalMatchEnd(recorded.server, MatchEndReason::kills);
    recorded.recorder.read(recorded.server.journal, 0);
    benchmark::DoNotOptimize(recorded.recorder.takeFinished());
    state.PauseTiming();
    // The next match, with the same 100 players.
    recorded.server.journal.noteMatchStart(0, U"arena", Text(64, U'a'), 1);
    for (int64_t slot = 1; slot <= 100; ++slot) {
      recorded.server.journal.noteJoin(0, slot, recorded.server.slot(slot).name);
    }
    recorded.recorder.read(recorded.server.journal, 0);
    state.ResumeTiming();
  }
}
BENCHMARK(HistoryMatchEnd100)->Unit(benchmark::kMicrosecond);

void HistoryCheckpoint100(benchmark::State& state) {
  RecordedServer recorded;
  for (int64_t slot = 1; slot <= 100; ++slot) {
    recorded.server.slot(slot).joined = 1;
    recorded.server.slot(slot).kills = static_cast<int32_t>(slot % 7);
  }
  const MatchRecorder::Standing standing = standingIn(recorded.server);
  for (auto _ : state) {
    std::optional<MatchRecord> checkpoint = recorded.recorder.checkpoint(standing, 30000, 0);
    if (!checkpoint || checkpoint->players.size() != 100) state.SkipWithError("no checkpoint of 100 players");
    benchmark::DoNotOptimize(checkpoint);
  }
}
BENCHMARK(HistoryCheckpoint100)->Unit(benchmark::kMicrosecond);

void SpoolCheckpoint100(benchmark::State& state) {
  const std::string folder = benchFolder();
  MatchSpool spool(folder + "/stats.spool");
  MatchRecord checkpoint = hundredPlayers();
  checkpoint.id = randomUuid();
  checkpoint.inProgress = true;
  std::string error;
  for (auto _ : state) {
    if (!spool.appendLine(spoolLine(checkpoint), error)) state.SkipWithError(error.c_str());
    // The file as the writer keeps it: the latest checkpoint and the one
    // before, at most.
    state.PauseTiming();
    if (!spool.rewrite({checkpoint}, error)) state.SkipWithError(error.c_str());
    state.ResumeTiming();
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(SpoolCheckpoint100)->Unit(benchmark::kMillisecond);

void SpoolAppend100(benchmark::State& state) {
  const std::string folder = benchFolder();
  MatchSpool spool(folder + "/stats.spool");
  MatchRecord match = hundredPlayers();
  std::string error;
  for (auto _ : state) {
    match.id = randomUuid();
    if (!spool.append(match, error)) state.SkipWithError(error.c_str());
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(SpoolAppend100)->Unit(benchmark::kMillisecond);

void writeMatches(benchmark::State& state, StatsStore& store) {
  std::string error;
  if (!store.connect(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  MatchRecord match = hundredPlayers();
  for (auto _ : state) {
    match.id = randomUuid();
    if (store.writeMatch(match, error) != WriteOutcome::written) state.SkipWithError(error.c_str());
  }
}

void writeCheckpoints(benchmark::State& state, StatsStore& store) {
  std::string error;
  if (!store.connect(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  MatchRecord checkpoint = hundredPlayers();
  checkpoint.id = randomUuid();
  checkpoint.inProgress = true;
  for (auto _ : state) {
    if (store.writeCheckpoint(checkpoint, error) != WriteOutcome::written) state.SkipWithError(error.c_str());
  }
}

void SqliteWriteCheckpoint100(benchmark::State& state) {
  const std::string folder = benchFolder();
  {
    SqliteStatsStore store(folder + "/stats.db");
    writeCheckpoints(state, store);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(SqliteWriteCheckpoint100)->Unit(benchmark::kMillisecond);

void PostgresWriteCheckpoint100(benchmark::State& state) {
  const char* connection = std::getenv("ZINDLE_BENCH_POSTGRES");
  if (connection == nullptr) {
    state.SkipWithError("ZINDLE_BENCH_POSTGRES is not set");
    return;
  }
  PostgresStatsStore store(connection);
  writeCheckpoints(state, store);
}
BENCHMARK(PostgresWriteCheckpoint100)->Unit(benchmark::kMillisecond);

void SqliteWriteMatch100(benchmark::State& state) {
  const std::string folder = benchFolder();
  {
    SqliteStatsStore store(folder + "/stats.db");
    writeMatches(state, store);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(SqliteWriteMatch100)->Unit(benchmark::kMillisecond);

void PostgresWriteMatch100(benchmark::State& state) {
  const char* connection = std::getenv("ZINDLE_BENCH_POSTGRES");
  if (connection == nullptr) {
    state.SkipWithError("ZINDLE_BENCH_POSTGRES is not set");
    return;
  }
  PostgresStatsStore store(connection);
  writeMatches(state, store);
}
BENCHMARK(PostgresWriteMatch100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zindle

BENCHMARK_MAIN();
