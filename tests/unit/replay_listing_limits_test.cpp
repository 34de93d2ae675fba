// The status server's reading of replay files that anyone who can write to
// the folder may have put there: a file of blocks that decompress to 16 MiB
// of zeros each costs a listing no more than the reader's own limits and is
// listed as unreadable, a file that takes too long is given up on and
// remembered, a listing reads for a bounded time, and a file's events stop
// where the reader stops.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_harness.h"
#include "replay/replay_folder.h"
#include "replay/replay_reader.h"
#include "replay_maker.h"

namespace zindle::testing {
namespace {

const std::string kId = "0d6f3c2e-5b1a-4c8e-9f00-123456789abc";

std::string nameOf(int day) { return "202701" + std::to_string(10 + day) + "T000000Z_Arena_" + kId + ".zrp"; }

// A header, then count blocks of the same payload.
std::string fileOfBlocks(const std::string& payload, int count) {
  std::string bytes = ReplayMaker("match-z", "Zeros", "").bytes();
  std::string block;
  EXPECT_TRUE(replay::appendBlock(block, 0, 0, 0, payload));
  for (int i = 0; i < count; ++i) bytes += block;
  return bytes;
}

// The planted file: 16 MiB of zeros a block (each zero pair a record of an
// unknown kind), 40 blocks, some kilobytes on disk.
const std::string& zeroBlocks() {
  static const std::string bytes = fileOfBlocks(std::string(replay::kMaxBlockBytes, '\0'), 40);
  return bytes;
}

// A clock that moves on each time it is read, as if every step took long.
class TickingClock final : public Clock {
 public:
  explicit TickingClock(int64_t step) : step_(step) {}
  int64_t elapsedMs() override { return now_ += step_; }
  void sleepMs(int64_t) override {}

 private:
  int64_t step_;
  int64_t now_ = 0;
};

// The entry of one file in a listing, up to its end.
std::string entryOf(const std::string& listing, const std::string& name) {
  const size_t at = listing.find("{\"file\":\"" + name + "\"");
  if (at == std::string::npos) return "";
  const size_t next = listing.find(",{\"file\":", at);
  return listing.substr(at, (next == std::string::npos ? listing.size() - 2 : next) - at);
}

TEST(ReplayListingLimits, APlantedFileOfZeroBlocksCostsNoMoreThanTheReadersLimitsAndIsListedAsUnreadable) {
  TempDirectory folder;
  ASSERT_LT(zeroBlocks().size(), 200u * 1024);
  folder.write(nameOf(2), zeroBlocks());
  const std::string honest = ReplayMaker("match-1", "Arena", "").join(100, 1, "Ann").end(900, 1).block().bytes();
  folder.write(nameOf(1), honest);
  ManualClock frozen;  // no time limit: only the limits stop the reading
  replay::ReplayCatalog catalog(folder.path(), {}, &frozen);
  const std::string listing = catalog.listJson();

  EXPECT_EQ(entryOf(listing, nameOf(2)), "{\"file\":\"" + nameOf(2) + "\",\"size\":" +
                                             std::to_string(zeroBlocks().size()) +
                                             ",\"whole\":false,\"error\":\"the file holds more records than a reader "
                                             "keeps\"}");
  EXPECT_NE(entryOf(listing, nameOf(1)).find("\"whole\":true,\"ended\":\"minutes\""), std::string::npos) << listing;
  // What it cost: the reader's limits at most, never the 640 MiB the file
  // says it holds. Two blocks' records fill the limit; the third is counted,
  // not read.
  const replay::ReadLimits limits;
  const replay::SummaryCosts costs = catalog.costs();
  EXPECT_LE(costs.decompressedBytes, limits.recordBytes);
  EXPECT_LE(costs.decompressedBytes, 3u * replay::kMaxBlockBytes + 1024);
  EXPECT_LE(costs.records, limits.records + 100);
  // The reader stops at the same block.
  const replay::ReplayFile read = replay::readReplay(zeroBlocks());
  EXPECT_FALSE(read.whole);
  EXPECT_EQ(read.error, "the file holds more records than a reader keeps");
  EXPECT_EQ(read.blocks.size(), 2u);
  // Remembered: the next listing does not read it again.
  const int64_t readSoFar = catalog.filesRead();
  EXPECT_EQ(entryOf(catalog.listJson(), nameOf(2)), entryOf(listing, nameOf(2)));
  EXPECT_EQ(catalog.filesRead(), readSoFar);
}

TEST(ReplayListingLimits, AFileTakingLongerThanItsTimeIsListedAsUnreadableAndRemembered) {
  TempDirectory folder;
  ReplayMaker maker("match-1", "Arena", "");
  maker.join(10, 1, "Ann").block();
  for (int64_t t = 100; t < 5000; t += 100) maker.move(t, 1, t, t).block();
  folder.write(nameOf(1), maker.bytes());
  // Each look at the clock a third of a second later: a file of 50 blocks
  // is past its second long before its end.
  TickingClock clock(300);
  replay::ReplayCatalog catalog(folder.path(), {}, &clock);
  const std::string listing = catalog.listJson();
  EXPECT_EQ(entryOf(listing, nameOf(1)), "{\"file\":\"" + nameOf(1) + "\",\"size\":" +
                                             std::to_string(maker.bytes().size()) +
                                             ",\"whole\":false,\"error\":\"the file took too long to read\"}");
  EXPECT_EQ(catalog.filesRead(), 1);
  EXPECT_EQ(entryOf(catalog.listJson(), nameOf(1)), entryOf(listing, nameOf(1)));
  EXPECT_EQ(catalog.filesRead(), 1);
  // With time enough it is a match like any other.
  ManualClock frozen;
  replay::ReplayCatalog patient(folder.path(), {}, &frozen);
  EXPECT_NE(entryOf(patient.listJson(), nameOf(1)).find("\"players\":[\"Ann\"]"), std::string::npos);
}

TEST(ReplayListingLimits, AListingReadsForItsTimeAndLeavesTheRestToTheNext) {
  TempDirectory folder;
  for (int day = 0; day < 6; ++day) {
    folder.write(nameOf(day),
                 ReplayMaker("match-" + std::to_string(day), "Arena", "").join(10, 1, "Ann").block().bytes());
  }
  TickingClock clock(400);
  replay::ReplayCatalog catalog(folder.path(), {}, &clock);
  int listings = 0;
  std::string listing;
  int notYetAtFirst = 0;
  do {
    listing = catalog.listJson();
    ++listings;
    int notYet = 0;
    for (size_t at = listing.find("not read yet"); at != std::string::npos; at = listing.find("not read yet", at + 1)) {
      ++notYet;
    }
    if (listings == 1) notYetAtFirst = notYet;
  } while (listing.find("not read yet") != std::string::npos && listings < 10);
  // Not all in the first: the time ran out. Each file read once in all: a
  // file not read yet is not remembered as such.
  EXPECT_GT(notYetAtFirst, 0);
  EXPECT_LT(notYetAtFirst, 6);
  EXPECT_GT(listings, 1);
  EXPECT_EQ(listing.find("not read yet"), std::string::npos) << listing;
  EXPECT_EQ(catalog.filesRead(), 6);
  for (int day = 0; day < 6; ++day) EXPECT_NE(entryOf(listing, nameOf(day)).find("\"whole\":true"), std::string::npos);
}

// All of a file's event lines, or what came before the decode was cut.
std::string eventsOf(replay::ReplayEventLines& lines, bool* cut = nullptr) {
  std::string out;
  std::string piece;
  while (true) {
    if (!lines.next(piece)) {
      if (cut != nullptr) *cut = true;
      return out;
    }
    if (piece.empty()) return out;
    out += piece;
  }
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(ReplayListingLimits, AFilesEventsStopWhereTheReaderStopsAndADecodeEndsInItsTime) {
  TempDirectory folder;
  // Blocks of 500 records of an unknown kind: two pass a limit of 1000
  // records, or of 1500 bytes.
  const std::string bytes = fileOfBlocks(std::string(1000, '\0'), 5);
  folder.write(nameOf(1), bytes);
  const struct {
    replay::ReadLimits limits;
    size_t records;
  } cases[] = {
      {{1000, 256 * 1024 * 1024}, 1000},
      {{16 * 1024 * 1024, 1500}, 500},
      {{}, 2500},
  };
  for (const auto& c : cases) {
    replay::ReplayEventLines lines;
    ASSERT_EQ(lines.open(folder.file(nameOf(1)), UINT64_MAX, c.limits), replay::ReplayBlocks::Opened::opened);
    const std::string events = eventsOf(lines);
    EXPECT_EQ(lineCount(events), c.records + 1) << c.limits.records << " " << c.limits.recordBytes;
    EXPECT_EQ(replay::readReplay(bytes, c.limits).records.size(), c.records);
  }
  // A second a block: the decode is given up on (the answer cut) after its time.
  TickingClock clock(1000);
  const std::string planted = fileOfBlocks(std::string(1000, '\0'), 100);
  folder.write(nameOf(2), planted);
  replay::ReplayEventLines many;
  ASSERT_EQ(many.open(folder.file(nameOf(2)), UINT64_MAX, {}, &clock), replay::ReplayBlocks::Opened::opened);
  bool cut = false;
  const std::string events = eventsOf(many, &cut);
  EXPECT_TRUE(cut);
  EXPECT_LE(lineCount(events), 1u + 500u * (replay::ReplayEventLines::kDecodeMs / 1000 + 1));
}

}  // namespace
}  // namespace zindle::testing
