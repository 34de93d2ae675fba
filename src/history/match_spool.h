// The matches not yet in the database, one line each in a file of the
// working folder. A match is appended and flushed to disk before the
// database is tried, and the file goes once the database has every match it
// holds, so a crash or a killed process loses nothing: the next start
// writes what the file still holds, in order (a match written already is
// left as it is, its UUID being the key). Each line carries a checksum; a
// line cut short by a crash (or damaged) is skipped, never fatal, and never
// takes the line after it along: an append first cuts off a torn end,
// whoever left it, and a write that fails is cut off again at once, so a
// full disk leaves whole lines only.
//
// A line is bounded as its record is (match_record.h): a thousand players
// and a thousand rounds of the longest names come to about 400 KB.
//
// The file also holds checkpoints of the match in play, lines of a tag of
// their own ("zindle-checkpoint-1") after the ended matches' ones. A later
// checkpoint of the match supersedes an earlier one, and its end supersedes
// them all; one left unsuperseded at a start is the match its server was
// killed in, kept as ended at that checkpoint (settleCheckpoints). The
// writer keeps superseded ones from piling up (history_service.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/match_record.h"

namespace zindle {

// One match as a spool line, newline included, and back; false for a line
// that is torn or damaged.
// A record inProgress makes a checkpoint line, and reads back as one.
std::string spoolLine(const MatchRecord& match);
bool parseSpoolLine(const std::string& line, MatchRecord& match);

// The file's lines as the matches they stand for, in order: a checkpoint
// superseded by a later line of its match (a later checkpoint, or its end)
// goes; the last of a match that never ended becomes that match, ended at
// the checkpoint's time with end reason "lost", in the checkpoint's place.
std::vector<MatchRecord> settleCheckpoints(std::vector<MatchRecord> lines);

// Writes these matches as spool lines to a file that replaces path
// atomically (through path.new), flushed to disk.
bool writeSpoolFile(const std::string& path, const std::vector<MatchRecord>& matches, std::string& error);
bool writeSpoolBytes(const std::string& path, const std::string& lines, std::string& error);

class MatchSpool {
 public:
  explicit MatchSpool(std::string path) : path_(std::move(path)) {}

  // The lines the file holds (matches and checkpoints), in order; skipped
  // counts the lines that could not be read. A missing file holds none.
  std::vector<MatchRecord> load(int64_t& skipped) const;
  // Appends and flushes to disk; false with error when it cannot.
  bool append(const MatchRecord& match, std::string& error) const;
  // The same for a line spoolLine made.
  bool appendLine(const std::string& line, std::string& error) const;
  // Replaces the file by these matches (none: removes it), atomically.
  bool rewrite(const std::vector<MatchRecord>& matches, std::string& error) const;
  // The same with lines spoolLine made, joined.
  bool rewriteLines(const std::string& lines, std::string& error) const;
  // Where a match the database refused for its content is put aside, next
  // to the spool: PATH.refused-ID (an ID that would not make a plain file
  // name is replaced by a checksum of it).
  std::string refusedPath(const MatchRecord& match) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zindle
