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

#include "base/clock.h"
#include "replay/replay_format.h"
#include "replay/replay_reader.h"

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
  // (error() empty) or at the first block that is not whole. A block whose
  // frame says it decompresses to more than maxRawBytes is neither read nor
  // decompressed: error() is then kPastLimits.
  bool next(BlockFrame& frame, std::string& payload, uint64_t maxRawBytes = kMaxBlockBytes);
  static constexpr std::string_view kPastLimits = "the file holds more records than a reader keeps";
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

// What reading a file's summary may cost: the reader's own limits, and a
// time on clock by which it must be done.
struct SummaryBounds {
  ReadLimits limits;
  Clock* clock = nullptr;  // none: no time limit
  int64_t deadlineMs = 0;
};

// What a summary's reading cost, added to: for the tests' proof that a
// hostile file costs no more than the limits.
struct SummaryCosts {
  uint64_t decompressedBytes = 0;
  uint64_t records = 0;
};

// One file's line of /replays.json, read through the file. A file past the
// limits or the time is listed as unreadable (whole false, with the error),
// as a file that is no replay is: its summary would be a part of it.
std::string replaySummaryJson(const std::string& name, ReplayBlocks& file, const SummaryBounds& bounds = {},
                              SummaryCosts* costs = nullptr);

// /replays.json: the newest files first, each summary kept while the file's
// name, size and modification time stay the same, so that a listing reads
// only the files that changed (in practice the one being recorded).
//
// A file is anyone's who can write to the folder: 16 MiB of zeros make a
// few hundred bytes of zstd, and one file of such blocks would decode for
// seconds. So a file is read under the reader's limits (what it decompresses
// to, how many records) and for at most kFileReadMs; one past them is listed
// as unreadable, and that is remembered like any summary. A listing reads
// changed files for kListingReadMs at most: those it did not reach are
// listed as not read yet, and read by the next listing.
class ReplayCatalog {
 public:
  static constexpr size_t kMaxListed = 500;
  // A larger file is listed, without its summary.
  static constexpr uint64_t kMaxFileBytes = 256ull * 1024 * 1024;
  static constexpr int64_t kFileReadMs = 1000;
  static constexpr int64_t kListingReadMs = 2000;

  // clock: the time limits' clock; null, the host's monotonic clock.
  explicit ReplayCatalog(std::string folder, ReadLimits limits = {}, Clock* clock = nullptr);
  std::string listJson();
  // How many files the last listings read through, and what they cost, for the tests.
  int64_t filesRead() const { return filesRead_; }
  SummaryCosts costs() const { return costs_; }

 private:
  struct Summary {
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    std::string json;
  };

  std::string folder_;
  ReadLimits limits_;
  SteadyClock steady_;
  Clock* clock_;
  std::mutex mutex_;
  std::map<std::string, Summary> summaries_;
  int64_t filesRead_ = 0;
  SummaryCosts costs_;
};

// A file's events as `zindle-replay events` prints them: the header's line,
// then one line a record, made a piece at a time as they are sent.
//
// The lines stop where the reader stops, at its limits too, so that they are
// zindle-replay's. A decode takes at most kDecodeMs in all: its connection
// has 5 s to take the lines anyway, and a file of many empty blocks would
// otherwise keep a thread reading for a piece that never fills.
class ReplayEventLines {
 public:
  static constexpr size_t kPieceBytes = 64 * 1024;
  static constexpr int64_t kDecodeMs = 6000;

  // notReplay too when the file has no header block. clock: the time
  // limit's; null, the host's monotonic clock.
  ReplayBlocks::Opened open(const std::string& path, uint64_t maxBytes, ReadLimits limits = {},
                            Clock* clock = nullptr);
  // Replaces piece with the next lines, about kPieceBytes of them; empty at
  // the end, which is the first record or block that does not fit. False,
  // the answer cut, once the decode has taken its time.
  bool next(std::string& piece);

 private:
  ReplayBlocks blocks_;
  ReadLimits limits_;
  SteadyClock steady_;
  Clock* clock_ = nullptr;
  int64_t deadlineMs_ = 0;
  uint64_t rawBytes_ = 0;
  size_t records_ = 0;
  std::string header_;
  std::string payload_;
  size_t at_ = 0;
  bool done_ = false;
  std::vector<Record> one_;
};

}  // namespace zindle::replay
