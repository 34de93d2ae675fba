// The replay reader over bytes from anywhere; the first byte picks how:
//   below 128: the rest is a whole file, read as it is;
//   128 and up: the rest is record payloads split at "ZBLK", the first the
//   header block's and each next one a data block's, packed into blocks with
//   good checksums. A mutated file rarely keeps its zstd checksum, so this is
//   how the fuzzer reaches the records themselves.
// Then everything a viewer does with a file: seeking, the state at times
// from the start and from the keyframe, every record's JSON, and what
// `zindle-replay limits` reads off it. What must hold
// whatever the bytes, each checked with its name on a violation:
// every JSON line is strict JSON, the blocks and their first records lie in
// order within the file, and a stop is at or before the file's end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "json_check.h"
#include "replay/replay_format.h"
#include "replay/replay_limits.h"
#include "replay/replay_reader.h"

namespace {

using namespace zindle::replay;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "violation: %s\n", what);
  std::abort();
}

std::string packed(std::string_view payloads) {
  std::string file(kFileMagic);
  uint32_t index = 0;
  while (true) {
    const size_t end = payloads.find(kBlockMagic);
    const std::string_view payload = payloads.substr(0, end);
    uint32_t flags = index == 0 ? kHeaderBlock : (index % 2 == 0 ? kKeyframeBlock : 0);
    appendBlock(file, flags, index * 5000, index * 5000 + 4999, payload);
    if (end == std::string_view::npos) return file;
    payloads.remove_prefix(end + kBlockMagic.size());
    ++index;
  }
}

void readAll(std::string_view bytes) {
  const ReplayFile file = readReplay(bytes);
  require(file.badOffset <= bytes.size(), "a stop past the end of the file");
  require(file.whole == file.error.empty(), "a stop without its reason, or a reason without a stop");
  require(!file.whole || file.hasHeader, "a whole file without its header");
  size_t lastOffset = 0;
  size_t lastRecord = 0;
  for (const BlockPlace& block : file.blocks) {
    require(block.offset > lastOffset && block.offset < bytes.size(), "a block out of order");
    require(block.firstRecord >= lastRecord && block.firstRecord <= file.records.size(), "a block's records");
    lastOffset = block.offset;
    lastRecord = block.firstRecord;
  }
  if (!file.hasHeader) return;
  require(zindle::testing::isStrictJson(headerJson(file.header)), "the header's JSON");
  for (const Record& record : file.records) {
    require(zindle::testing::isStrictJson(recordJson(record)), "a record's JSON");
  }

  constexpr int64_t kTimes[] = {std::numeric_limits<int64_t>::min(), -1, 0, 2500, 5000, 12345,
                                std::numeric_limits<int64_t>::max()};
  for (const int64_t time : kTimes) {
    const size_t from = seekIndex(file, time);
    require(from <= file.records.size(), "a seek past the records");
    stateAt(file, time, from);
  }
  if (!file.records.empty()) {
    const int64_t last = file.records.back().time;
    stateAt(file, last, seekIndex(file, last));
    stateAt(file, last, 0);
  }
  // What zindle-replay limits makes of it, whatever its numbers.
  LimitsReading limits;
  limits.measure(file, "fuzz.zrp");
  limits.measureBursts(file, "fuzz.zrp");
  require(!limits.text().empty(), "the limits' text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] < 128) {
    readAll(rest);
  } else {
    readAll(packed(rest));
  }
  return 0;
}
