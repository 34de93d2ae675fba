// Replay files made for tests the way the recorder makes them: records
// written by RecordWriter, packed by appendBlock, and a small match played
// out with its own tally of what a reader should find.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "replay/replay_format.h"
#include "replay/replay_reader.h"

namespace zindle::testing {

// A record to write: its kind as a byte (so that unknown kinds can be
// written too), its time and its fields in the order of the format; a
// keyframe's fields are its count, then each player's fields.
struct SampleRecord {
  uint8_t kind = 0;
  int64_t time = 0;
  std::vector<std::variant<int64_t, std::string>> fields;
};

// The record's bytes as a payload holds them.
std::string encodeRecord(const SampleRecord& record);
// The record as readRecords should give it back.
replay::Record expectedRecord(const SampleRecord& record);

// A file built block by block; the first block is the header's.
class ReplayFileBuilder {
 public:
  explicit ReplayFileBuilder(const replay::ReplayHeader& header);
  // A data block of the records; its times are the first and the last record's.
  void addBlock(const std::vector<SampleRecord>& records, bool keyframe);
  const std::string& bytes() const { return bytes_; }
  // Where each data block starts.
  const std::vector<size_t>& blockStarts() const { return blockStarts_; }

 private:
  std::string bytes_;
  std::vector<size_t> blockStarts_;
};

// A header as the server writes one, with a small map file.
replay::ReplayHeader sampleHeader();

// One player's score as the match ended, or as it stood when they left.
struct SampleScore {
  std::string name;
  int64_t team = 0;
  int64_t kills = 0;
  int64_t deaths = 0;
  int64_t captures = 0;
  bool left = false;
};

// A Death match of four players over the given seconds: moves four times a
// second, a kill every 7 s, a capture, a chat line with odd bytes, a rename,
// one player joining late and one leaving; a block every 5 s of game time,
// every data block but the first starting with a keyframe.
struct SampleMatch {
  std::string bytes;
  std::vector<size_t> blockStarts;
  std::vector<std::vector<SampleRecord>> blocks;
  std::vector<SampleScore> scores;  // in the order the players joined
  std::map<int64_t, int64_t> killsPerMinute;
  int64_t lastTime = 0;
};
SampleMatch sampleMatch(int64_t seconds);

}  // namespace zindle::testing
