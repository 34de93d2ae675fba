// The match spool as start-up finds it on disk after a crash, a full disk or
// a hand that edited it. The first byte picks how the rest is read:
//   below 128: the rest is the file as it is;
//   128 and up: the rest is line payloads, one a line, each given a tag (a
//   match's, or from 192 on every other one a checkpoint's) and a good
//   checksum, so that the fuzzer reaches the fields themselves (a mutated
//   line rarely keeps its checksum); a last payload without a line end stays
//   torn.
// Then what the history does with what the spool gives back at start-up:
// the checkpoints settled, every match written to an SQLite database (in
// memory), each checkpoint too, the board read from it and shown as the
// pages and the operator's commands show it. What must hold whatever the
// bytes, each checked with its name on a violation:
//   - every line is either a match or a checkpoint, or counted as skipped
//     (a skipped one may hold the whole line a write appended to it after a
//     tear);
//   - a match or checkpoint read is written as a line that reads back as
//     the same;
//   - what the checkpoints settle to holds none, and no more than was read;
//   - the database takes every match read or refuses it for its content
//     (which the history then moves aside), never calls it an outage: one
//     taken for an outage would be retried for ever, and every later match
//     would wait behind it. SQLite is written to; PostgreSQL keys a match's
//     players by name as SQLite does, which the refusal covers;
//   - the board's JSON is strict JSON with no "<" in it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "history/match_spool.h"
#include "history/sqlite_stats_store.h"
#include "history/stats_texts.h"
#include "json_check.h"

namespace {

using namespace zindle;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "INVARIANT VIOLATED: %s\n", what);
  std::abort();
}

// The spool's line checksum (FNV-1a over the payload, 16 hex digits), as
// the spool writes it.
std::string checksum(std::string_view payload) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : payload) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string withChecksums(std::string_view payloads, bool checkpoints) {
  std::string file;
  bool checkpoint = false;
  while (!payloads.empty()) {
    const size_t end = payloads.find('\n');
    const std::string_view payload = payloads.substr(0, end);
    file += std::string(checkpoint ? "zindle-checkpoint-1 " : "zindle-match-1 ") + checksum(payload) + " ";
    checkpoint = checkpoints && !checkpoint;
    file += payload;
    if (end == std::string_view::npos) break;
    file += '\n';
    payloads.remove_prefix(end + 1);
  }
  return file;
}

// The lines the spool reader sees: each up to its newline, and a last one
// without it.
int64_t lineCount(std::string_view bytes) {
  int64_t lines = 0;
  for (const char c : bytes) lines += c == '\n';
  return lines + (!bytes.empty() && bytes.back() != '\n');
}

// The folder the spool file is written in: one for the process.
const std::string& spoolPath() {
  static char folder[] = "/tmp/zindle-fuzz-spool-XXXXXX";
  static const std::string path = [] {
    if (mkdtemp(folder) == nullptr) {
      std::perror("zindle fuzz: spool folder");
      std::abort();
    }
    // Gone when the fuzzer ends its run; a crash leaves it.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return std::string(folder) + "/stats.spool";
  }();
  return path;
}

void showBoard(SqliteStatsStore& store) {
  StatsBoard board;
  std::string error;
  require(store.readBoard("2000-01-01T00:00:00Z", board, error), "the board is read from the database");
  const std::string json = statsJson(&board);
  require(testing::isStrictJson(json), "the board's JSON is strict JSON");
  require(json.find('<') == std::string::npos, "the board's JSON holds no \"<\"");
  lastMatchesText(board.lastMatches);
  for (const PlayerTotals& ranked : board.allTime) {
    PlayerTotals totals;
    require(store.readPlayer(ranked.name, totals, error), "a ranked player's totals are read");
    require(totals.matches >= 1, "a ranked player has played");
    playerTotalsText(totals);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string bytes = data[0] < 128 ? std::string(rest) : withChecksums(rest, data[0] >= 192);
  {
    std::ofstream out(spoolPath(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  int64_t skipped = -1;
  const std::vector<MatchRecord> matches = MatchSpool(spoolPath()).load(skipped);
  // A line a write cut short, with a whole one appended after it, is one
  // skipped line holding a match, found by its tag.
  const int64_t lines = lineCount(bytes);
  const auto read = static_cast<int64_t>(matches.size());
  require(skipped >= 0 && read + skipped >= lines && read <= lines, "every line is a match or skipped");

  SqliteStatsStore store(":memory:");
  std::string error;
  require(store.connect(error), "the database opens");
  for (const MatchRecord& match : matches) {
    require(!match.id.empty(), "a match read has an id");
    const std::string line = spoolLine(match);
    MatchRecord again;
    require(parseSpoolLine(line, again), "a match read is written as a line that reads");
    require(spoolLine(again) == line && again.inProgress == match.inProgress, "a match read reads back the same");
    // A checkpoint as the database's thread writes it while the match plays.
    if (match.inProgress && store.writeCheckpoint(match, error) == WriteOutcome::unavailable) {
      std::fprintf(stderr, "the database called it an outage: %s\n", error.c_str());
      require(false, "the database takes or refuses every checkpoint the spool gives back");
    }
  }
  const std::vector<MatchRecord> settled = settleCheckpoints(matches);
  require(settled.size() <= matches.size(), "the checkpoints settle to no more than was read");
  for (const MatchRecord& match : settled) {
    require(!match.inProgress, "the checkpoints settle to matches");
    if (store.writeMatch(match, error) == WriteOutcome::unavailable) {
      std::fprintf(stderr, "the database called it an outage: %s\n", error.c_str());
      require(false, "the database takes or refuses every match the spool gives back");
    }
  }
  showBoard(store);
  return 0;
}
