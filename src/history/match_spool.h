// The matches not yet in the database, one line each in a file of the
// working folder. A match is appended and flushed to disk before the
// database is tried, and the file is rewritten without it once the database
// has it, so a crash or a killed process loses nothing: the next start
// writes what the file still holds, in order. Each line carries a checksum;
// a line cut short by a crash (or damaged) is skipped, never fatal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/match_record.h"

namespace zindle {

// One match as a spool line, newline included, and back; false for a line
// that is torn or damaged.
std::string spoolLine(const MatchRecord& match);
bool parseSpoolLine(const std::string& line, MatchRecord& match);

class MatchSpool {
 public:
  explicit MatchSpool(std::string path) : path_(std::move(path)) {}

  // The matches the file holds, in order; skipped counts the lines that
  // could not be read. A missing file holds none.
  std::vector<MatchRecord> load(int64_t& skipped) const;
  // Appends and flushes to disk; false with error when it cannot.
  bool append(const MatchRecord& match, std::string& error) const;
  // Replaces the file by these matches (none: removes it), atomically.
  bool rewrite(const std::vector<MatchRecord>& matches, std::string& error) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zindle
