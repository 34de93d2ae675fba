// zindle-replay: reads a match's replay file.
//   summary FILE   the match for a person
//   events FILE    the header and every record as JSON, one a line
//   check FILE     whether the file is whole, or where it breaks
#include <cstdint>
#include <iostream>
#include <string>

#include "replay/replay_reader.h"
#include "replay_summary.h"
#include "storage/text_file.h"

namespace {

using zindle::replay::ReplayFile;

const char* const kUsage =
    "Usage: zindle-replay COMMAND FILE\n"
    "  summary FILE   the map, mode, start, duration, players, scores at the end and\n"
    "                 the kills minute by minute\n"
    "  events FILE    the header, then every record, one JSON object a line\n"
    "  check FILE     exit 0 when the file is whole, 1 with where it breaks\n"
    "Exit codes: 0 done, 1 a broken file (check) or one without its header, 2 a\n"
    "usage error or a file that cannot be read.\n";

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
  if (argc != 3) return usageError();
  const std::string command = argv[1];
  const std::string path = argv[2];
  if (command != "summary" && command != "events" && command != "check") {
    std::cerr << "zindle-replay: unknown command " << command << "\n";
    return usageError();
  }
  std::string bytes;
  if (!readFile(path, bytes)) return 2;
  const ReplayFile file = zindle::replay::readReplay(bytes);
  if (command == "summary") return summary(path, file);
  if (command == "events") return events(path, file);
  return check(file);
}
