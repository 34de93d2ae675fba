/*
 * Plays out a small invented match and gives it both as the bytes of a replay file and as the
 * records, scores and offsets a reader should find in it. sampleMatch() steps through time,
 * SamplePlay turns each event into a record while it keeps the players' state, and
 * ReplayFileBuilder encodes the finished blocks. encodeRecord() and expectedRecord() are the two
 * sides of a comparison, what is written and what should be read back. The match depends on its
 * length alone, so the same call gives the same bytes.
 */
#include "replay_sample.h"

#include <stdexcept>

namespace zindle::testing {

using replay::PlayerState;
using replay::RecordKind;

namespace {

constexpr uint8_t kindByte(RecordKind kind) { return static_cast<uint8_t>(kind); }

// The little yard of the map tool's tests: 5 x 4 cells, five of them free.
const char* const kYardMap =
    "Little Yard\r\n4\r\n3\r\n2\r\n"
    "0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n1\r\n1\r\n0\r\n0\r\n0\r\n1\r\n1\r\n1\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n";

// Control bytes, a byte that is no UTF-8, a whole two-byte letter, a quote
// and a backslash: what the JSON of the events must escape or replace.
const char* const kOddLine = "gg \x01\x7f\xff \xc3\xa9\"\\";

}  // namespace

std::string encodeRecord(const SampleRecord& record) {
  replay::RecordWriter writer;
  // The writer takes a kind it knows; an unknown one is written by hand the
  // same way, kind, length and fields.
  const bool known = replay::kindLayout(record.kind) != nullptr;
  writer.begin(known ? static_cast<RecordKind>(record.kind) : RecordKind::join, record.time);
  for (const auto& field : record.fields) {
    if (const auto* number = std::get_if<int64_t>(&field)) {
      writer.number(*number);
    } else {
      writer.text(std::get<std::string>(field));
    }
  }
  std::string out;
  writer.end(out);
  // out was empty before end() appended to it, so its first byte is this record's kind.
  if (!known) out[0] = static_cast<char>(record.kind);
  return out;
}

// Numbers and texts go to separate lists, each in field order: a join of {1, "Ann", 0} becomes
// numbers {1, 0} and texts {"Ann"}.
replay::Record expectedRecord(const SampleRecord& record) {
  replay::Record expected;
  expected.kind = record.kind;
  // A header is expected at time 0 whatever the sample says.
  expected.time = record.kind == kindByte(RecordKind::header) ? 0 : record.time;
  // Of an unknown kind only the kind and the time are expected back, since without a layout its
  // fields cannot be told apart.
  if (replay::kindLayout(record.kind) == nullptr) return expected;
  for (const auto& field : record.fields) {
    if (const auto* number = std::get_if<int64_t>(&field)) {
      expected.numbers.push_back(*number);
    } else {
      expected.texts.push_back(std::get<std::string>(field));
    }
  }
  return expected;
}

ReplayFileBuilder::ReplayFileBuilder(const replay::ReplayHeader& header) {
  bytes_ = replay::kFileMagic;
  const SampleRecord record{kindByte(RecordKind::header),
                            0,
                            {header.format, header.serverVersion, header.match, header.map, header.mode,
                             header.startedMs, header.mapFile, header.mapFingerprint}};
  // Throws so that a test stops where the file is made and not later, at a puzzling read.
  if (!replay::appendBlock(bytes_, replay::kHeaderBlock, 0, 0, encodeRecord(record))) {
    throw std::runtime_error("the header block was not made");
  }
}

// The block's time range is taken from its first and last record, so the records must come in time
// order. An empty block gets the range 0 to 0.
void ReplayFileBuilder::addBlock(const std::vector<SampleRecord>& records, bool keyframe) {
  std::string payload;
  for (const SampleRecord& record : records) payload += encodeRecord(record);
  const auto first = records.empty() ? 0u : static_cast<uint32_t>(records.front().time);
  const auto last = records.empty() ? 0u : static_cast<uint32_t>(records.back().time);
  // Taken before the append, so it is the offset of the block's first byte. The header block is
  // not in this list.
  blockStarts_.push_back(bytes_.size());
  if (!replay::appendBlock(bytes_, keyframe ? replay::kKeyframeBlock : 0, first, last, payload)) {
    throw std::runtime_error("a data block was not made");
  }
}

replay::ReplayHeader sampleHeader() {
  replay::ReplayHeader header;
  header.format = replay::kFormatVersion;
  header.serverVersion = "3000";
  header.match = "0f8fad5b-d9cb-469f-a165-70867728950e";
  header.map = "yard";
  header.mode = 1;
  header.startedMs = 1799010000000;  // 2027-01-03T21:00:00Z
  // The map's own bytes, not a path to them.
  header.mapFile = kYardMap;
  header.mapFingerprint = "5d41402abc4b2a76b9719d911017c592";
  return header;
}

namespace {

// Plays the match out, keeping the players' state as a reader should find it
// so that each keyframe holds exactly that state.
class SamplePlay {
 public:
  explicit SamplePlay(SampleMatch& match) : match_(match) {}

  // Adds to the open block, which reaches the file only after closeBlock(). Calls must come with
  // times that never fall, as addBlock() and lastTime rely on it.
  void record(RecordKind kind, int64_t time, std::vector<std::variant<int64_t, std::string>> fields) {
    block_.push_back({kindByte(kind), time, std::move(fields)});
    match_.lastTime = time;
  }

  void join(int64_t time, int64_t slot, const std::string& name, int64_t team) {
    record(RecordKind::join, time, {slot, name, team});
    PlayerState& player = players_[slot];
    // A slot that is used again starts from a fresh state, with nothing left of its former player.
    player = PlayerState();
    player.slot = slot;
    player.name = name;
    player.team = team;
    // The index is taken before the push, so it is that of the row added next. Rows are never
    // removed, which keeps the indexes valid.
    scoreOf_[slot] = match_.scores.size();
    match_.scores.push_back({name, team, 0, 0, 0, false});
    // A join thus makes two records, and the state must already exist as life() writes into it.
    life(time, slot, 100, 0);
  }
  void leave(int64_t time, int64_t slot) {
    record(RecordKind::leave, time, {slot});
    players_.erase(slot);
    // The player goes from the state, and so from later keyframes, but the score row stays and is
    // marked.
    match_.scores[scoreOf_[slot]].left = true;
  }
  void rename(int64_t time, int64_t slot, const std::string& name, int64_t team) {
    record(RecordKind::player, time, {slot, name, team});
    players_[slot].name = name;
    players_[slot].team = team;
    match_.scores[scoreOf_[slot]].name = name;
    match_.scores[scoreOf_[slot]].team = team;
  }
  void life(int64_t time, int64_t slot, int64_t health, int64_t state) {
    record(RecordKind::life, time, {slot, health, state, int64_t{0}});
    players_[slot].health = health;
    players_[slot].life = state;
  }
  // Position and aim follow from time and slot alone. At 1000 ms slot 1 has step 4: x = 1000 + 648
  // = 1648, y = 1000 + 912 = 1912, aim = 60 + 90 = 150, move = 1. The remainders keep x within
  // 1000 to 3999 and y within 1000 to 2999.
  void move(int64_t time, int64_t slot) {
    const int64_t step = time / 250;
    PlayerState& player = players_[slot];
    player.x = 1000 + (step * 37 + slot * 500) % 3000;
    player.y = 1000 + (step * 53 + slot * 700) % 2000;
    player.aim = (step * 15 + slot * 90) % 360;
    player.move = step % 3;
    player.speed = 1000;
    record(RecordKind::move, time, {slot, player.x, player.y, player.aim, player.move, player.speed});
  }
  // Takes increments but records totals: a player's second kill is passed as 1 and written as 2.
  void score(int64_t time, int64_t slot, int64_t kills, int64_t deaths, int64_t captures) {
    PlayerState& player = players_[slot];
    player.kills += kills;
    player.deaths += deaths;
    player.captures += captures;
    record(RecordKind::score, time, {slot, player.kills, player.deaths, player.captures});
    SampleScore& tally = match_.scores[scoreOf_[slot]];
    tally.kills = player.kills;
    tally.deaths = player.deaths;
    tally.captures = player.captures;
  }
  // One kill makes five records at the same time: shot, life, death and the two scores. The names
  // are looked up now, so a later rename does not change the death text.
  void kill(int64_t time, int64_t shooter, int64_t victim) {
    record(RecordKind::shot, time, {shooter, int64_t{90}, int64_t{12}, victim, int64_t{100}});
    life(time, victim, 0, 1);
    record(RecordKind::death, time,
           {victim, shooter, players_[victim].name + " was shot by " + players_[shooter].name});
    score(time, shooter, 1, 0, 0);
    score(time, victim, 0, 1, 0);
    // Whole minutes from the start: a kill at 59500 counts in minute 0, one at 66500 in minute 1.
    ++match_.killsPerMinute[time / 60000];
  }

  // Closes the block so far and, when asked, starts the next with a keyframe.
  void closeBlock(int64_t time, bool keyframeNext) {
    // keyframeOpen_ still tells of the block being closed, so it is used before it is set for the
    // next one.
    if (!block_.empty()) blocks_.push_back({std::move(block_), keyframeOpen_});
    block_.clear();
    keyframeOpen_ = keyframeNext;
    if (!keyframeNext) return;
    // The player count and then 14 fields for each player, in slot order as the map keeps them.
    // Three players make 43 fields.
    SampleRecord keyframe{kindByte(RecordKind::keyframe), time, {static_cast<int64_t>(players_.size())}};
    for (const auto& [slot, p] : players_) {
      keyframe.fields.insert(keyframe.fields.end(), {p.slot, p.name, p.team, p.x, p.y, p.aim, p.move, p.speed,
                                                     p.health, p.life, p.weapon, p.kills, p.deaths, p.captures});
    }
    block_.push_back(std::move(keyframe));
  }

  const std::map<int64_t, PlayerState>& players() const { return players_; }
  std::vector<std::pair<std::vector<SampleRecord>, bool>>& blocks() { return blocks_; }

 private:
  SampleMatch& match_;
  // Only the players present now; those who left are found in match_.scores alone.
  std::map<int64_t, PlayerState> players_;
  std::map<int64_t, size_t> scoreOf_;
  std::vector<SampleRecord> block_;
  bool keyframeOpen_ = false;
  std::vector<std::pair<std::vector<SampleRecord>, bool>> blocks_;
};

}  // namespace

// Events have fixed times, so a shorter match lacks the later ones: sampleMatch(10) ends before
// Dee joins at 12 s.
SampleMatch sampleMatch(int64_t seconds) {
  SampleMatch match;
  SamplePlay play(match);
  const int64_t end = seconds * 1000;
  int64_t kills = 0;
  for (int64_t t = 0; t <= end; t += 250) {
    // Runs before the step's own events, so the keyframe holds the state they start from. The
    // first block opens with joins instead: 30 seconds give seven blocks, the first without a
    // keyframe and six with one.
    if (t > 0 && t % 5000 == 0) play.closeBlock(t, true);
    if (t == 0) {
      play.join(t, 1, "Ann", 0);
      play.join(t, 2, "Bob", 1);
      play.join(t, 3, "Cy", 0);
    }
    if (t == 8000) play.record(RecordKind::pickup, t, {int64_t{2}, int64_t{3}});
    // A kind from a later version: kept, skipped by the state.
    if (t == 10000) play.record(static_cast<RecordKind>(99), t, {int64_t{5}});
    if (t == 12000) play.join(t, 4, "Dee", 1);
    if (t == 15000) play.record(RecordKind::chat, t, {int64_t{1}, std::string("Ann"), std::string(kOddLine)});
    if (t == 20000) play.leave(t, 3);
    if (t == 25000) play.rename(t, 2, "Bobby", 1);
    if (t == 29000) play.record(RecordKind::flag, t, {int64_t{1}, int64_t{0}, int64_t{1}});
    if (t == 30000) {
      play.record(RecordKind::flag, t, {int64_t{1}, int64_t{2}, int64_t{1}});
      // The 1 is added to Ann's captures, so the score record belongs to the flag record before
      // it.
      play.score(t, 1, 0, 0, 1);
    }
    if (t % 7000 == 3500) {
      // Shooter and victim are neighbours in the list of slots present, going round with the kill
      // count. At 3500 slot 1 shoots slot 2, at 10500 slot 2 shoots 3, and at 17500 slot 3 shoots
      // 4. At least three players are present, so nobody shoots himself.
      std::vector<int64_t> slots;
      for (const auto& [slot, player] : play.players()) slots.push_back(slot);
      const auto count = static_cast<int64_t>(slots.size());
      play.kill(t, slots[static_cast<size_t>(kills % count)], slots[static_cast<size_t>((kills + 1) % count)]);
      ++kills;
    }
    // One second after each kill the victim comes back with full health. life() changes an entry
    // that is already there, so the loop over the map stays valid.
    if (t % 7000 == 4500) {
      for (const auto& [slot, player] : play.players()) {
        if (player.life == 1) play.life(t, slot, 100, 0);
      }
    }
    for (const auto& [slot, player] : play.players()) play.move(t, slot);
    // Comes after the moves, so that it is the last record of the match.
    if (t == end) play.record(RecordKind::end, t, {int64_t{1}});
  }
  // Without this the open block, with the end record in it, would not reach the file.
  play.closeBlock(end, false);
  ReplayFileBuilder builder(sampleHeader());
  for (auto& [records, keyframe] : play.blocks()) {
    builder.addBlock(records, keyframe);
    // Moved only after addBlock() has encoded the records, which leaves the expected list in the
    // same order as blockStarts.
    match.blocks.push_back(std::move(records));
  }
  match.bytes = builder.bytes();
  match.blockStarts = builder.blockStarts();
  return match;
}

}  // namespace zindle::testing
