// The replay file: records and blocks written and read back, files cut at
// every byte or damaged, seeking by keyframes, and the events' JSON.
#include <gtest/gtest.h>
#include <zstd.h>

#include <limits>

#include "json_check.h"
#include "replay/replay_format.h"
#include "replay/replay_reader.h"
#include "replay_sample.h"

namespace zindle::testing {
namespace {

using replay::PlayerState;
using replay::Record;
using replay::RecordKind;
using replay::ReplayFile;

// The two ends of int64 go into fields, times and the header, so that an encoding that narrowed a
// number or lost its sign would show up as a mismatch.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Records carry their kind as a plain byte, not as the enum, so a list can also hold a number the
// enum does not name, such as the 200 used below.
constexpr uint8_t kind(RecordKind value) { return static_cast<uint8_t>(value); }

// The checks are EXPECTs, so one bad record reports its differing parts together. Numbers and
// texts sit in two separate lists, so a value's place counts only among those of its own sort.
void expectSameRecord(const Record& got, const Record& want, const std::string& where) {
  EXPECT_EQ(got.kind, want.kind) << where;
  EXPECT_EQ(got.time, want.time) << where;
  EXPECT_EQ(got.numbers, want.numbers) << where;
  EXPECT_EQ(got.texts, want.texts) << where;
}

// States are compared by position, so both sides must list the players in the same order. The
// ASSERT on the sizes keeps the loop from indexing past the end of want; it leaves only this
// helper, and the calling test goes on.
void expectSameState(const std::vector<PlayerState>& got, const std::vector<PlayerState>& want,
                     const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < got.size(); ++i) {
    const PlayerState& a = got[i];
    const PlayerState& b = want[i];
    // The fields are compared in two groups, so a failure tells which half differs, and the second
    // group is still checked when the first one fails.
    EXPECT_EQ(std::tie(a.slot, a.name, a.team, a.x, a.y, a.aim, a.move, a.speed),
              std::tie(b.slot, b.name, b.team, b.x, b.y, b.aim, b.move, b.speed))
        << where << " slot " << b.slot;
    EXPECT_EQ(std::tie(a.health, a.life, a.weapon, a.kills, a.deaths, a.captures, a.roundsWon),
              std::tie(b.health, b.life, b.weapon, b.kills, b.deaths, b.captures, b.roundsWon))
        << where << " slot " << b.slot;
  }
}

// Every kind with what it holds; texts with odd bytes and numbers at both
// ends of int64.
const std::vector<SampleRecord>& everyKind() {
  // Built once and handed out by reference, since the test walks it by index. Times are
  // deliberately out of order. The text with a zero byte needs its length of 7 spelled out, or it
  // would end at that byte. The keyframe holds a count of 3, then 14 values a player from slot to
  // captures, then three rounds won: 43 numbers and 3 texts once read. Changing the count means
  // changing both the player groups and the tail.
  static const std::vector<SampleRecord> records = {
      {kind(RecordKind::join), 0, {int64_t{1}, std::string("Ann"), int64_t{0}}},
      {kind(RecordKind::join), 5, {int64_t{2}, std::string("\0\x01\xff\xc3\xa9\"\\", 7), int64_t{1}}},
      {kind(RecordKind::move), 50, {int64_t{1}, kMax, kMin, int64_t{359}, int64_t{2}, int64_t{-1}}},
      {kind(RecordKind::life), 60, {int64_t{1}, int64_t{70}, int64_t{0}, int64_t{-1}}},
      {kind(RecordKind::score), 70, {int64_t{1}, kMax, kMin, int64_t{0}, kMax}},
      {kind(RecordKind::player), 80, {int64_t{2}, std::string(300, 'x'), int64_t{3}}},
      {kind(RecordKind::shot), 90, {int64_t{1}, int64_t{90}, int64_t{12}, int64_t{2}, int64_t{30}}},
      {kind(RecordKind::death), 91, {int64_t{2}, int64_t{1}, std::string("Bob was shot by Ann")}},
      {kind(RecordKind::pickup), 100, {int64_t{1}, int64_t{256}}},
      {kind(RecordKind::flag), 110, {int64_t{1}, int64_t{2}, int64_t{1}}},
      {kind(RecordKind::chat), 120, {int64_t{1}, std::string("Ann"), std::string()}},
      {kind(RecordKind::round), 130, {int64_t{1}, std::string("Ann"), int64_t{-1}}},
      {kind(RecordKind::keyframe),
       5000,
       {int64_t{3},
        int64_t{1}, std::string("Ann"), int64_t{0}, int64_t{4000}, int64_t{5000}, int64_t{90}, int64_t{1},
        int64_t{1000}, int64_t{70}, int64_t{0}, int64_t{-1}, int64_t{2}, int64_t{0}, int64_t{1},
        int64_t{2}, std::string(), int64_t{1}, kMin, kMax, int64_t{0}, int64_t{0}, int64_t{0}, int64_t{0},
        int64_t{1}, int64_t{3}, int64_t{0}, int64_t{1}, int64_t{0},
        int64_t{99}, std::string("\x7f\x80"), int64_t{2}, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4},
        int64_t{5}, int64_t{6}, int64_t{7}, int64_t{8}, kMax, kMax, kMax,
        // each one's rounds won, after them all
        int64_t{0}, int64_t{2}, kMax}},
      {kind(RecordKind::leave), kMax, {int64_t{2}}},
      {kind(RecordKind::end), kMin, {int64_t{3}}},
      // A kind from a later version keeps its kind and time, and no fields.
      {200, 7, {int64_t{1}, std::string("later")}},
  };
  return records;
}

TEST(ReplayFormat, EveryKindOfRecordReadsBackFieldByField) {
  replay::ReplayHeader header = sampleHeader();
  // The explicit length of 3 keeps the leading zero byte; without it the string would be empty and
  // the test would not show that such bytes survive.
  header.serverVersion = std::string("\0v\xff", 3);
  header.startedMs = kMin;
  header.mode = kMax;
  ReplayFileBuilder builder(header);
  // The flag is what the caller says, not what the block holds: this block contains a keyframe
  // record and is still written as an ordinary one, while the next is flagged and holds only a
  // leave.
  builder.addBlock(everyKind(), false);
  // A record may hold fields a later version added: they are skipped.
  SampleRecord longer{kind(RecordKind::leave), 9, {int64_t{4}, int64_t{77}, std::string("more")}};
  builder.addBlock({longer}, true);

  const ReplayFile file = replay::readReplay(builder.bytes());
  // The header fields compared below mean something only once a header was read, so this one stops
  // the test, while a file that is not whole still gets its other checks.
  ASSERT_TRUE(file.hasHeader);
  EXPECT_TRUE(file.whole) << file.error;
  EXPECT_EQ(file.header.format, header.format);
  EXPECT_EQ(file.header.serverVersion, header.serverVersion);
  EXPECT_EQ(file.header.match, header.match);
  EXPECT_EQ(file.header.map, header.map);
  EXPECT_EQ(file.header.mode, header.mode);
  EXPECT_EQ(file.header.startedMs, header.startedMs);
  EXPECT_EQ(file.header.mapFile, header.mapFile);
  EXPECT_EQ(file.header.mapFingerprint, header.mapFingerprint);

  // The one extra record is the longer leave from the second block.
  ASSERT_EQ(file.records.size(), everyKind().size() + 1);
  for (size_t i = 0; i < everyKind().size(); ++i) {
    expectSameRecord(file.records[i], expectedRecord(everyKind()[i]), "record " + std::to_string(i));
  }
  // A leave has one number and no text, so of 4, 77 and "more" only the slot 4 is expected back.
  // The block is still whole: the surplus is passed over by the record's length and is no error.
  Record shorter = expectedRecord(longer);
  shorter.numbers.resize(1);
  shorter.texts.clear();
  expectSameRecord(file.records.back(), shorter, "the longer leave");

  ASSERT_EQ(file.blocks.size(), 2u);
  EXPECT_EQ(file.blocks[0].offset, builder.blockStarts()[0]);
  // firstRecord is an index into the records of the whole file, not of the block: the first block
  // holds 16, so the second starts at index 16.
  EXPECT_EQ(file.blocks[1].firstRecord, everyKind().size());
  EXPECT_EQ(file.blocks[1].frame.flags, replay::kKeyframeBlock);
  // The frame carries the times of the block's first and last records as written, 0 and 7, and not
  // the least and greatest: the same block also holds 5000 and both ends of int64.
  EXPECT_EQ(file.blocks[0].frame.firstTime, 0u);
  EXPECT_EQ(file.blocks[0].frame.lastTime, static_cast<uint32_t>(7));
}

// An older server's score has no rounds won: it reads as 0, and the state
// takes the later records' figures.
TEST(ReplayFormat, AScoreWithoutRoundsWonReadsAsNone) {
  ReplayFileBuilder builder(sampleHeader());
  builder.addBlock({{kind(RecordKind::join), 0, {int64_t{1}, std::string("Ann"), int64_t{0}}},
                    {kind(RecordKind::score), 10, {int64_t{1}, int64_t{3}, int64_t{2}, int64_t{1}}},
                    {kind(RecordKind::score), 20, {int64_t{1}, int64_t{3}, int64_t{4}, int64_t{1}, int64_t{2}}}},
                   false);
  const ReplayFile file = replay::readReplay(builder.bytes());
  ASSERT_EQ(file.records.size(), 3u);
  // The first score was written with four numbers, yet reads back with five, the last one filled
  // in as 0. Code that takes the fifth number need not ask which server wrote the file.
  EXPECT_EQ(file.records[1].numbers, (std::vector<int64_t>{1, 3, 2, 1, 0}));
  EXPECT_EQ(replay::recordJson(file.records[1]),
            R"({"t":10,"type":"score","slot":1,"kills":3,"deaths":2,"captures":1,"rounds_won":0})");
  // With no starting index given, the state is built from the first record on.
  const std::vector<PlayerState> atTen = replay::stateAt(file, 10);
  ASSERT_EQ(atTen.size(), 1u);
  EXPECT_EQ(atTen[0].roundsWon, 0);
  // A record at exactly the asked time counts: the score at 20 is what brings the deaths to 4 and
  // the rounds won to 2.
  const std::vector<PlayerState> atEnd = replay::stateAt(file, 20);
  ASSERT_EQ(atEnd.size(), 1u);
  EXPECT_EQ(atEnd[0].deaths, 4);
  EXPECT_EQ(atEnd[0].roundsWon, 2);
}

// The records of the whole blocks before `end` bytes, by the builder's starts.
size_t recordsBefore(const SampleMatch& match, size_t end) {
  size_t count = 0;
  for (size_t i = 0; i < match.blocks.size(); ++i) {
    // Blocks lie end to end, so one ends where the next starts, and the last ends with the file. A
    // block ending exactly at the cut counts as whole, hence the comparison with <=.
    const size_t blockEnd = i + 1 < match.blockStarts.size() ? match.blockStarts[i + 1] : match.bytes.size();
    if (blockEnd <= end) count += match.blocks[i].size();
  }
  return count;
}

TEST(ReplayFormat, AFileCutAtAnyByteReadsItsWholeBlocksAndNamesTheCutOne) {
  const SampleMatch match = sampleMatch(19);
  // Several blocks are needed for the cuts to fall before, inside and after blocks that are
  // already complete.
  ASSERT_EQ(match.blocks.size(), 4u);
  const ReplayFile whole = replay::readReplay(match.bytes);
  ASSERT_TRUE(whole.whole) << whole.error;
  const size_t headerEnd = match.blockStarts.front();
  // The upper bound is included, so the last round reads the uncut file.
  for (size_t cut = 0; cut <= match.bytes.size(); ++cut) {
    const std::string where = "cut at " + std::to_string(cut);
    const ReplayFile file = replay::readReplay(std::string_view(match.bytes).substr(0, cut));
    if (cut < headerEnd) {
      EXPECT_FALSE(file.hasHeader) << where;
      EXPECT_FALSE(file.whole) << where;
      // Short of the full magic the fault lies at 0. Once the magic is there, the fault lies in
      // the header behind it, even when the cut leaves no byte after the magic.
      EXPECT_EQ(file.badOffset, cut < replay::kFileMagic.size() ? 0 : replay::kFileMagic.size()) << where;
      EXPECT_TRUE(file.records.empty()) << where;
      continue;
    }
    ASSERT_TRUE(file.hasHeader) << where;
    // The start of the block the cut falls in, or the cut itself between blocks.
    size_t cutBlock = headerEnd;
    // The starts ascend, so the last one not past the cut wins. A cut one byte after the second
    // start gives that start, and the records of the first block alone are expected.
    for (const size_t start : match.blockStarts) {
      if (start <= cut) cutBlock = start;
    }
    // A file ending exactly between two blocks reads as whole, because nothing in it tells of
    // blocks that should follow. That includes the header alone, which is whole with no records.
    const bool between = cut == cutBlock || cut == match.bytes.size();
    EXPECT_EQ(file.whole, between) << where;
    if (!between) {
      EXPECT_EQ(file.badOffset, cutBlock) << where << ": " << file.error;
    }
    const size_t expected = recordsBefore(match, cut);
    // This has to stop the test on a mismatch, since the loop below indexes both lists up to the
    // expected count.
    ASSERT_EQ(file.records.size(), expected) << where;
    for (size_t i = 0; i < expected; ++i) expectSameRecord(file.records[i], whole.records[i], where);
  }
}

TEST(ReplayFormat, AFlippedByteInAPayloadStopsReadingAtItsBlock) {
  const SampleMatch match = sampleMatch(19);
  for (size_t block = 0; block < match.blockStarts.size(); ++block) {
    const size_t start = match.blockStarts[block];
    const size_t end = block + 1 < match.blockStarts.size() ? match.blockStarts[block + 1] : match.bytes.size();
    // Past zstd's own frame header, inside the compressed data.
    for (const size_t at : {start + replay::kFrameBytes + 12, (start + replay::kFrameBytes + end) / 2, end - 5}) {
      // Each flip works on a fresh copy, so there is only one damaged byte at a time. Of the three
      // places, end - 5 is the last byte before zstd's four-byte checksum, so the flip hits data
      // and not the checksum itself.
      std::string bytes = match.bytes;
      bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
      const ReplayFile file = replay::readReplay(bytes);
      const std::string where = "block " + std::to_string(block) + " byte " + std::to_string(at);
      EXPECT_FALSE(file.whole) << where;
      // The offset names the start of the damaged block, wherever in it the flip was. Blocks
      // before it keep their records, and those after it are not read even though they are
      // undamaged.
      EXPECT_EQ(file.badOffset, start) << where;
      EXPECT_EQ(file.records.size(), recordsBefore(match, start)) << where;
    }
  }
  // Bytes zstd cannot compress are stored as they are: a flip among them
  // still decompresses, and only the checksum sees it.
  std::string noise;
  // A fixed seed gives the same bytes on every run. The top byte of each draw is taken because the
  // low eight bits of such a generator repeat every 256 draws, which zstd would find and compress.
  uint32_t draw = 1;
  for (int i = 0; i < 2000; ++i) {
    draw = draw * 1664525u + 1013904223u;
    noise.push_back(static_cast<char>(draw >> 24));
  }
  ReplayFileBuilder builder(sampleHeader());
  builder.addBlock({{kind(RecordKind::chat), 1, {int64_t{1}, std::string("Ann"), noise}}}, false);
  std::string bytes = builder.bytes();
  // Finding 100 bytes of the noise unchanged in the file proves that zstd stored them raw. If it
  // had compressed them, the search would fail and the ASSERT would stop the test before it
  // flipped the wrong kind of byte.
  const size_t stored = bytes.find(noise.substr(900, 100));
  ASSERT_NE(stored, std::string::npos);
  // The undamaged file must read as whole first, or the failure below would prove nothing about
  // the flip.
  ASSERT_TRUE(replay::readReplay(bytes).whole);
  bytes[stored + 50] = static_cast<char>(bytes[stored + 50] ^ 0x10);
  const ReplayFile file = replay::readReplay(bytes);
  EXPECT_FALSE(file.whole);
  EXPECT_EQ(file.badOffset, builder.blockStarts()[0]);
  EXPECT_TRUE(file.records.empty());
}

// A block's frame over a payload given as it is stored.
std::string blockOf(std::string_view stored, uint32_t rawBytes) {
  // After the magic come five 32-bit numbers, low byte first: 300 is written as 2c 01 00 00 on any
  // host. The stored and raw sizes are second and third; the others stay zero. Nothing checks the
  // payload against them, so a test can pair it with a wrong raw size.
  std::string out(replay::kBlockMagic);
  for (const uint32_t value : {0u, static_cast<uint32_t>(stored.size()), rawBytes, 0u, 0u}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  out.append(stored);
  return out;
}

std::string zstdFrame(std::string_view raw, bool checksum) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  // The bound is the most zstd can need for this input, so the output fits. The resize then trims
  // the string to the size the call returns, and without it the frame would trail zero bytes.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress2(context, out.data(), out.size(), raw.data(), raw.size()));
  ZSTD_freeCCtx(context);
  return out;
}

TEST(ReplayFormat, ABlockIsWholeOnlyAsOneZstdFrameWithItsChecksum) {
  const std::string raw = encodeRecord({kind(RecordKind::leave), 1, {int64_t{1}}});
  // Skippable frames are part of the zstd format: a magic, a length of 4 and four bytes to pass
  // over. Such a frame yields no data, so the raw size of 0 given below agrees with it, and the
  // refusal must come from the kind of frame.
  std::string skippable = "\x50\x2a\x4d\x18";
  skippable += std::string("\x04\0\0\0abcd", 8);
  // The cases vary one thing at a time. The two frames are given the raw size of one, and the last
  // case is a good frame whose stated size is one byte too large.
  const struct {
    const char* what;
    std::string stored;
    uint32_t rawBytes;
    bool whole;
  } cases[] = {
      {"a frame with its checksum", zstdFrame(raw, true), static_cast<uint32_t>(raw.size()), true},
      // Without a checksum a damaged raw zstd block would read as whole.
      {"a frame without a checksum", zstdFrame(raw, false), static_cast<uint32_t>(raw.size()), false},
      {"a skippable frame", skippable, 0, false},
      {"two frames", zstdFrame(raw, true) + zstdFrame(raw, true), static_cast<uint32_t>(raw.size()), false},
      {"a size other than the frame's", zstdFrame(raw, true), static_cast<uint32_t>(raw.size() + 1), false},
  };
  ReplayFileBuilder builder(sampleHeader());
  for (const auto& c : cases) {
    // The builder has no blocks, so its bytes are the header alone, and each case is the only
    // block of its own file. A refused block must therefore be reported at the header's end.
    const std::string bytes = builder.bytes() + blockOf(c.stored, c.rawBytes);
    const ReplayFile file = replay::readReplay(bytes);
    EXPECT_EQ(file.whole, c.whole) << c.what << ": " << file.error;
    EXPECT_EQ(file.records.size(), c.whole ? 1u : 0u) << c.what;
    if (!c.whole) {
      EXPECT_EQ(file.badOffset, builder.bytes().size()) << c.what;
    }
  }
}

TEST(ReplayFormat, ReadingStopsBeforeTheBlockThatPassesTheLimitsWithoutHoldingItsRecords) {
  ReplayFileBuilder builder(sampleHeader());
  const SampleRecord leave{kind(RecordKind::leave), 1, {int64_t{1}}};
  builder.addBlock({leave, leave}, false);
  // 64 KiB of zeros: 32,768 records of kind 0 and no length, in a block of
  // some tens of bytes (16 MiB of them would take half a gigabyte).
  std::string zeros = builder.bytes();
  ASSERT_TRUE(replay::appendBlock(zeros, 0, 0, 0, std::string(65536, '\0')));
  // The small size shows why limits on the file's size would not do: under 100 bytes here unpack
  // to 65,536.
  ASSERT_LT(zeros.size() - builder.bytes().size(), 100u);
  // The limits are records first, then unpacked bytes. The file holds 2 + 32,768 records, which
  // 40,000 allows and 1,000 does not, and the zeros alone take 65,536 bytes, which 100,000 allows
  // and 60,000 does not. Each refused case thus breaks one limit only.
  const struct {
    const char* what;
    replay::ReadLimits limits;
    bool whole;
  } cases[] = {
      {"within both", {40000, 100000}, true},
      {"past the records", {1000, 100000}, false},
      {"past the bytes", {40000, 60000}, false},
  };
  for (const auto& c : cases) {
    const ReplayFile file = replay::readReplay(zeros, c.limits);
    EXPECT_EQ(file.whole, c.whole) << c.what;
    if (c.whole) {
      EXPECT_EQ(file.records.size(), 2u + 65536 / 2) << c.what;
      continue;
    }
    EXPECT_EQ(file.badOffset, builder.bytes().size()) << c.what;
    EXPECT_EQ(file.error, "the file holds more records than a reader keeps") << c.what;
    EXPECT_EQ(file.records.size(), 2u) << c.what;
    // The size alone would not show records that were read and then dropped again. The capacity
    // does, since a vector keeps its room when it shrinks: holding the zeros' records would leave
    // it above 32,000.
    EXPECT_LT(file.records.capacity(), 1000u) << c.what;
  }
}

// The keyframe blocks split in two, the second half without a keyframe, so
// that a seek must honour the flag and not just take the last block.
std::string withHalfBlocks(const SampleMatch& match) {
  ReplayFileBuilder builder(sampleHeader());
  for (size_t i = 0; i < match.blocks.size(); ++i) {
    const std::vector<SampleRecord>& records = match.blocks[i];
    // The half rounds down: five records split into two and three. The same iterator ends one part
    // and begins the other, so no record is lost or written twice.
    const auto half = records.begin() + static_cast<std::ptrdiff_t>(records.size() / 2);
    // The match's first block is left unflagged, so for early times there is no keyframe to seek
    // to and reading starts at record 0.
    builder.addBlock({records.begin(), half}, i > 0);
    builder.addBlock({half, records.end()}, false);
  }
  return builder.bytes();
}

TEST(ReplayFormat, StateFromTheSeekedKeyframeIsTheStateFromTheStart) {
  const SampleMatch match = sampleMatch(60);
  const std::string bytes = withHalfBlocks(match);
  const ReplayFile file = replay::readReplay(bytes);
  ASSERT_TRUE(file.whole) << file.error;
  size_t seeks = 0;
  // The times run from before the first record to past the last. The step of 97 shares no factor
  // with round intervals such as 50 or 100, so the times drift across them instead of landing at
  // the same distance from a record.
  for (int64_t t = -1; t <= match.lastTime + 500; t += 97) {
    const size_t from = replay::seekIndex(file, t);
    if (from > 0) {
      ++seeks;
      EXPECT_EQ(file.records[from].kind, kind(RecordKind::keyframe)) << t;
      // A keyframe later than the asked time would put the future into the state.
      EXPECT_LE(file.records[from].time, t);
    }
    expectSameState(replay::stateAt(file, t, from), replay::stateAt(file, t, 0), "at " + std::to_string(t));
  }
  // Were seekIndex to return 0 for all times, both sides of the comparison above would be the same
  // call and the loop would pass. This count makes sure that real seeks were compared.
  EXPECT_GT(seeks, 500u);
  // At the end: Ann, Bob renamed, Dee; Cy left.
  const std::vector<PlayerState> end = replay::stateAt(file, match.lastTime);
  ASSERT_EQ(end.size(), 3u);
  EXPECT_EQ(end[1].name, "Bobby");
  EXPECT_EQ(end[2].name, "Dee");
}

TEST(ReplayFormat, RecordsAsJsonNameTheirFieldsAndEscapeWhatIsNoText) {
  const std::pair<SampleRecord, std::string> cases[] = {
      {{kind(RecordKind::join), 120, {int64_t{1}, std::string("Ann"), int64_t{0}}},
       R"({"t":120,"type":"join","slot":1,"name":"Ann","team":0})"},
      {{kind(RecordKind::chat),
        5,
        {int64_t{1}, std::string("\0\x1f\"\\/\x7f", 6), std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")}},
       R"({"t":5,"type":"chat","slot":1,"name":"\u0000\u001f\"\\/\u007f","line":"é€😀"})"},
      // Bytes that are no UTF-8: a stray continuation, an overlong form, a
      // surrogate, past U+10FFFF, and a sequence cut by the end.
      {{kind(RecordKind::death),
        1,
        {int64_t{2}, int64_t{1}, std::string("\x80|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82")}},
       R"({"t":1,"type":"death","victim":2,"shooter":1,"text":"\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|)"
       R"(\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd"})"},
      {{kind(RecordKind::move), kMin, {int64_t{1}, kMax, int64_t{-5}, int64_t{90}, int64_t{1}, int64_t{1000}}},
       R"({"t":-9223372036854775808,"type":"move","slot":1,"x":9223372036854775807,"y":-5,"aim":90,"move":1,)"
       R"("speed":1000})"},
      {{kind(RecordKind::flag), 3, {int64_t{1}, int64_t{2}, int64_t{1}}},
       R"({"t":3,"type":"flag","slot":1,"event":"captured","team":1})"},
      {{kind(RecordKind::flag), 3, {int64_t{1}, int64_t{7}, int64_t{1}}},
       R"({"t":3,"type":"flag","slot":1,"event":"unknown","team":1})"},
      {{kind(RecordKind::pickup), 4, {int64_t{1}, int64_t{3}}}, R"({"t":4,"type":"pickup","slot":1,"row":3})"},
      {{kind(RecordKind::end), 9, {int64_t{2}}}, R"({"t":9,"type":"end","reason":"operator"})"},
      {{kind(RecordKind::end), 9, {int64_t{-1}}}, R"({"t":9,"type":"end","reason":"unknown"})"},
      {{kind(RecordKind::keyframe), 5000, {int64_t{0}}}, R"({"t":5000,"type":"keyframe","players":[]})"},
      {{kind(RecordKind::keyframe),
        5000,
        {int64_t{1}, int64_t{1}, std::string("Ann"), int64_t{0}, int64_t{4000}, int64_t{5000}, int64_t{90},
         int64_t{1}, int64_t{1000}, int64_t{70}, int64_t{0}, int64_t{-1}, int64_t{0}, int64_t{0}, int64_t{0}}},
       R"({"t":5000,"type":"keyframe","players":[{"slot":1,"name":"Ann","team":0,"x":4000,"y":5000,"aim":90,)"
       R"("move":1,"speed":1000,"health":70,"life":0,"weapon":-1,"kills":0,"deaths":0,"captures":0,"rounds_won":0}]})"},
      // With the rounds won after the players, as later servers write it.
      {{kind(RecordKind::keyframe),
        5000,
        {int64_t{1}, int64_t{1}, std::string("Ann"), int64_t{0}, int64_t{4000}, int64_t{5000}, int64_t{90},
         int64_t{1}, int64_t{1000}, int64_t{70}, int64_t{0}, int64_t{-1}, int64_t{0}, int64_t{0}, int64_t{0},
         int64_t{3}}},
       R"({"t":5000,"type":"keyframe","players":[{"slot":1,"name":"Ann","team":0,"x":4000,"y":5000,"aim":90,)"
       R"("move":1,"speed":1000,"health":70,"life":0,"weapon":-1,"kills":0,"deaths":0,"captures":0,"rounds_won":3}]})"},
      {{200, 7, {int64_t{1}}}, R"({"t":7,"type":"unknown","kind":200})"},
  };
  for (const auto& [record, json] : cases) {
    std::vector<Record> read;
    // Going through the encoded bytes gives recordJson a record as a reader would have it, with
    // absent fields filled in and the fields of unknown kinds dropped.
    ASSERT_TRUE(replay::readRecords(encodeRecord(record), read)) << json;
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(replay::recordJson(read[0]), json);
    // This also guards the table: an expected text that was not valid JSON would fail here even if
    // the output matched it.
    EXPECT_TRUE(isStrictJson(replay::recordJson(read[0]))) << json;
  }
}

TEST(ReplayFormat, EveryEventOfAMatchIsStrictJsonAndTheHeaderDescribesTheMap) {
  const SampleMatch match = sampleMatch(60);
  const ReplayFile file = replay::readReplay(match.bytes);
  ASSERT_TRUE(file.whole) << file.error;
  for (const Record& record : file.records) EXPECT_TRUE(isStrictJson(replay::recordJson(record))) << record.time;
  // The yard's rows 00000, 01100, 01110, 00000: four cells a hex digit.
  EXPECT_EQ(replay::headerJson(file.header),
            R"({"t":0,"type":"header","format":1,"server_version":"3000","match":"0f8fad5b-d9cb-469f-a165-)"
            R"(70867728950e","map":"yard","mode":"deathmatch","started_at":"2027-01-03T21:00:00Z",)"
            R"("started_ms":1799010000000,"map_fingerprint":"5d41402abc4b2a76b9719d911017c592","columns":5,)"
            R"("rows":4,"cells":"00607000"})");
  // A start no date can say is left empty rather than made up.
  replay::ReplayHeader odd = file.header;
  // The damage is done to a copy of a good header, so only the start and the map can account for
  // the differences. With no map file the size is 0 by 0 and the output stays strict JSON.
  odd.startedMs = kMax;
  odd.mapFile.clear();
  const std::string json = replay::headerJson(odd);
  EXPECT_TRUE(isStrictJson(json)) << json;
  EXPECT_NE(json.find(R"("started_at":"")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("columns":0,"rows":0,"cells":"")"), std::string::npos) << json;
}

// The tests above lean on isStrictJson, and a check that accepted everything would let them pass.
TEST(ReplayFormat, TheStrictJsonCheckRefusesWhatIsNotJson) {
  for (const char* good : {R"({"a":[1,-0.5e3,true,null,"\u00e9\ud83d\ude00"]})", "[]", R"("x")"}) {
    EXPECT_TRUE(isStrictJson(good)) << good;
  }
  // Raw literals cannot hold the control byte or the 0xff, so those two cases use ordinary ones.
  // The udc00 case is the second half of a surrogate pair standing without its first.
  for (const char* bad : {R"({"a":1,})", R"({"a":01})", "{\"a\":\"\x01\"}", "{\"a\":\"\xff\"}", R"({"a":"\x"})",
                          R"({"a":"\udc00"})", R"({"a":1} x)", R"({a:1})", "[1,]", ""}) {
    EXPECT_FALSE(isStrictJson(bad)) << bad;
  }
}

TEST(ReplayFormat, AStartIsADateFromNineteenSeventyToTheYearNineThousandNineHundredNinetyNine) {
  // Milliseconds are cut off, not rounded: 999 of them leave the second as it was. Both edges are
  // tested from either side: 0 has a date and -1 has none, and the last millisecond of 9999 has
  // one while the next gives an empty text.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1799010000999, "2027-01-03T21:00:00Z"},
      {-1, ""},
      {253402300799999, "9999-12-31T23:59:59Z"},
      {253402300800000, ""},
      {kMin, ""},
      {kMax, ""},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(replay::replayIsoTime(ms), text) << ms;
}

}  // namespace
}  // namespace zindle::testing
