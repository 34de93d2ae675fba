// zindle-replay: reads a match's replay file.
//   summary FILE   the match for a person
//   events FILE    the header and every record as JSON, one a line
//   check FILE     whether the file is whole, or where it breaks
//   limits FILE... what honest players reached, as zindle.conf lines
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "replay/replay_limits.h"
#include "replay/replay_reader.h"
#include "replay_summary.h"
#include "storage/text_file.h"

namespace {

using zindle::replay::ReplayFile;

const char* const kUsage =
    "Usage: zindle-replay COMMAND FILE\n"
    "       zindle-replay limits FILE...\n"
    "  summary FILE     the map, mode, start, duration, players, scores at the end,\n"
    "                   the kills minute by minute and the claims fair play refused\n"
    "  events FILE      the header, then every record, one JSON object a line\n"
    "  check FILE       exit 0 when the file is whole, 1 with where it breaks\n"
    "  limits FILE...   from honest matches' replays, the highest speed, damage,\n"
    "                   range and fire rate of each weapon, and heal timing seen,\n"
    "                   as zindle.conf lines with a margin (1.5x) to set them from\n"
    "Exit codes: 0 done, 1 a broken file (check) or one without its header (limits:\n"
    "when no file could be read; one that cannot is said and skipped), 2 a usage\n"
    "error or a file that cannot be read.\n";

// Files are read whole; a replay of a long match is some megabytes, and a
// file past this is refused rather than read into memory.
constexpr int64_t kMaxFileBytes = int64_t{2} * 1024 * 1024 * 1024;

int usageError() {
  std::cerr << kUsage;
  return 2;
}

// The file's bytes, or a message and exit code 2.
bool readFile(const std::string& path, std::string& bytes) {
  const zindle::FileProblem problem = zindle::readFileBytes(path, kMaxFileBytes, bytes);
  if (problem == zindle::FileProblem::none) return true;
  std::cerr << "zindle-replay: " << path << ": " << zindle::describe(problem)
            << (problem == zindle::FileProblem::tooLarge ? " (the limit is 2 GiB)" : "") << "\n";
  return false;
}

std::string stopText(const ReplayFile& file) {
  return "bad block at offset " + std::to_string(file.badOffset) + ": " + file.error;
}

// For summary and events: what was read is printed, and where reading
// stopped is said on standard error; without a header nothing can be.
bool readable(const std::string& path, const ReplayFile& file) {
  if (!file.hasHeader) {
    std::cerr << "zindle-replay: " << path << ": no replay header: " << stopText(file) << "\n";
    return false;
  }
  if (!file.whole) std::cerr << "zindle-replay: " << path << ": reading stopped: " << stopText(file) << "\n";
  return true;
}

int summary(const std::string& path, const ReplayFile& file) {
  if (!readable(path, file)) return 1;
  std::cout << zindle::replay_tool::summaryText(file);
  return 0;
}

int events(const std::string& path, const ReplayFile& file) {
  if (!readable(path, file)) return 1;
  std::string out = zindle::replay::headerJson(file.header) + "\n";
  for (const zindle::replay::Record& record : file.records) {
    out += zindle::replay::recordJson(record);
    out += '\n';
    // Written as it goes: a long match's lines are not all held at once.
    if (out.size() >= 1 << 16) {
      std::cout << out;
      out.clear();
    }
  }
  std::cout << out << std::flush;
  return std::cout ? 0 : 2;
}

// Every file read twice, one at a time: the bursts are counted against
// the fire intervals the first reading suggests. A file that cannot be read
// is said and skipped; what a damaged one held before the damage is used.
int limits(const std::vector<std::string>& paths) {
  zindle::replay::LimitsReading reading;
  std::vector<std::string> usable;
  for (const std::string& path : paths) {
    std::string bytes;
    if (!readFile(path, bytes)) continue;
    const ReplayFile file = zindle::replay::readReplay(bytes);
    if (!file.hasHeader) {
      std::cerr << "zindle-replay: " << path << ": no replay header: " << stopText(file) << "; skipped\n";
      continue;
    }
    if (!file.whole) {
      std::cerr << "zindle-replay: " << path << ": reading stopped: " << stopText(file)
                << "; what came before is used\n";
    }
    reading.measure(file, path);
    usable.push_back(path);
  }
  if (usable.empty()) {
    std::cerr << "zindle-replay: no replay could be read\n";
    return 1;
  }
  for (const std::string& path : usable) {
    std::string bytes;
    if (!readFile(path, bytes)) continue;
    reading.measureBursts(zindle::replay::readReplay(bytes), path);
  }
  std::cout << reading.text() << std::flush;
  return std::cout ? 0 : 2;
}

int check(const ReplayFile& file) {
  if (!file.whole) {
    std::cout << stopText(file) << "\n";
    return 1;
  }
  // The header block counts among the blocks; the header among the records does not.
  std::cout << "whole: " << file.blocks.size() + 1 << " blocks, " << file.records.size() << " records\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "help")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc < 3) return usageError();
  const std::string command = argv[1];
  if (command == "limits") return limits(std::vector<std::string>(argv + 2, argv + argc));
  if (command != "summary" && command != "events" && command != "check") {
    std::cerr << "zindle-replay: unknown command " << command << "\n";
    return usageError();
  }
  if (argc != 3) return usageError();
  const std::string path = argv[2];
  std::string bytes;
  if (!readFile(path, bytes)) return 2;
  const ReplayFile file = zindle::replay::readReplay(bytes);
  if (command == "summary") return summary(path, file);
  if (command == "events") return events(path, file);
  return check(file);
}
