// The replay folder as the status server shows it: which names are
// replays, a file read one block at a time from its descriptor, the listing
// with a summary of each file, and a file's events as JSON lines.
//
// The files are anyone's who can write to the folder, and the one being
// recorded grows while it is read. So a file is opened without following a
// link and must be a regular file that starts with the magic; it is read up
// to the size it had when it was opened; and nothing here holds more than
// one block (16 MiB stored, 16 MiB decompressed) and one record of it at a
// time, whatever the blocks claim to decompress to in all.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "replay/replay_format.h"

namespace zindle::replay {

// Exactly START_MAP_ID.zrp as the recorder names a file:
// [0-9]{8}T[0-9]{6}Z_[A-Za-z0-9_-]{1,40}_[0-9a-f-]{36}\.zrp. Nothing else in
// the folder is ever listed or served.
bool isReplayFileName(std::string_view name);

// What follows "/replays/" in a path: NAME (the file) or NAME/events.
struct ReplayRequest {
  enum class Kind { none, file, events };
  Kind kind = Kind::none;
  std::string name;
};
ReplayRequest parseReplayRequest(std::string_view rest);

class ReplayBlocks {
 public:
  enum class Opened { opened, missing, notReplay, tooLarge };

  ReplayBlocks() = default;
  ~ReplayBlocks();
  ReplayBlocks(const ReplayBlocks&) = delete;
  ReplayBlocks& operator=(const ReplayBlocks&) = delete;

  Opened open(const std::string& path, uint64_t maxBytes);
  uint64_t size() const { return size_; }
  // The next whole block's frame and payload; false at the clean end
  // (error() empty) or at the first block that is not whole.
  bool next(BlockFrame& frame, std::string& payload);
  // The magic and the block next() returned last: a file of its own, for
  // readReplay to take the header from.
  std::string_view lastBlock() const { return block_; }
  const std::string& error() const { return error_; }
  // Replaces out with up to count bytes from offset; false when the file
  // no longer holds them (it was cut while being read).
  bool readAt(uint64_t offset, size_t count, std::string& out) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
  std::string block_;
  std::string error_;
};

// Takes the record of payload that starts at `at` into one (replacing what
// it held) and moves `at` past it; false at a record that does not fit.
bool nextRecord(std::string_view payload, size_t& at, std::vector<Record>& one);

// One file's line of /replays.json, read through the file.
std::string replaySummaryJson(const std::string& name, ReplayBlocks& file);

// /replays.json: the newest files first, each summary kept while the file's
// name, size and modification time stay the same, so that a listing reads
// only the files that changed (in practice the one being recorded).
class ReplayCatalog {
 public:
  static constexpr size_t kMaxListed = 500;
  // A larger file is listed, without its summary.
  static constexpr uint64_t kMaxFileBytes = 256ull * 1024 * 1024;

  explicit ReplayCatalog(std::string folder) : folder_(std::move(folder)) {}
  std::string listJson();
  // How many files the last listings read through, for the tests.
  int64_t filesRead() const { return filesRead_; }

 private:
  struct Summary {
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    std::string json;
  };

  std::string folder_;
  std::mutex mutex_;
  std::map<std::string, Summary> summaries_;
  int64_t filesRead_ = 0;
};

// A file's events as `zindle-replay events` prints them: the header's line,
// then one line a record, made a piece at a time as they are sent.
class ReplayEventLines {
 public:
  static constexpr size_t kPieceBytes = 64 * 1024;

  // notReplay too when the file has no header block.
  ReplayBlocks::Opened open(const std::string& path, uint64_t maxBytes);
  // Replaces piece with the next lines, about kPieceBytes of them; empty at
  // the end, which is the first record or block that does not fit.
  bool next(std::string& piece);

 private:
  ReplayBlocks blocks_;
  std::string header_;
  std::string payload_;
  size_t at_ = 0;
  bool done_ = false;
  std::vector<Record> one_;
};

}  // namespace zindle::replay
