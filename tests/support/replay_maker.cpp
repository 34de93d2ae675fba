/*
 * Builds a replay file in memory, one record for each call. A record method first passes its time
 * to note(), then appends the encoded record to records_; block() wraps what has gathered there
 * into one block, adds it to bytes_ and starts afresh. Records not yet closed by block() are
 * absent from bytes(), so a test calls it last. The methods do not compare slots or times with
 * earlier records, so a test can write sequences no real match would give.
 */
#include "replay_maker.h"

#include "replay/replay_format.h"

namespace zindle::testing {

using replay::RecordKind;
using replay::RecordWriter;

ReplayMaker::ReplayMaker(const std::string& matchId, const std::string& map, const std::string& mapFile,
                         int64_t startedMs, int64_t mode) {
  bytes_ = replay::kFileMagic;
  RecordWriter writer;
  std::string header;
  writer.begin(RecordKind::header, 0);
  // These eight fields go out in the same order as in ReplayFileBuilder, and a reader tells them
  // apart by that order alone. The version and the fingerprint are fixed texts.
  writer.number(replay::kFormatVersion);
  writer.text("1.4.0");
  writer.text(matchId);
  writer.text(map);
  writer.number(mode);
  writer.number(startedMs);
  writer.text(mapFile);
  writer.text("fingerprint");
  writer.end(header);
  replay::appendBlock(bytes_, replay::kHeaderBlock, 0, 0, header);
}

// A negative firstTime_ means that the block has no record yet, so times must be 0 or more. Only
// the first record decides whether the block counts as starting with a keyframe; one added later
// leaves the flag off.
void ReplayMaker::note(int64_t time, bool keyframe) {
  if (firstTime_ < 0) {
    firstTime_ = time;
    startsWithKeyframe_ = keyframe;
  }
  lastTime_ = time;
}

namespace {

// A field of a record, a number or a text; made implicitly, so that a
// record's fields read as one list in the kind's order.
struct Field {
  Field(int64_t value) : number(value) {}
  Field(const std::string& value) : isText(true), text(value) {}
  bool isText = false;
  int64_t number = 0;
  std::string text;
};

// The fields are written just as given, so the caller answers for their number, order and types.
void write(std::string& out, RecordKind kind, int64_t time, const std::vector<Field>& fields) {
  RecordWriter writer;
  writer.begin(kind, time);
  for (const Field& field : fields) {
    if (field.isText) {
      writer.text(field.text);
    } else {
      writer.number(field.number);
    }
  }
  writer.end(out);
}

}  // namespace

ReplayMaker& ReplayMaker::join(int64_t time, int64_t slot, const std::string& name, int64_t team) {
  note(time, false);
  write(records_, RecordKind::join, time, {slot, name, team});
  return *this;
}

ReplayMaker& ReplayMaker::round(int64_t time, int64_t slot, const std::string& name, int64_t team) {
  note(time, false);
  write(records_, RecordKind::round, time, {slot, name, team});
  return *this;
}

ReplayMaker& ReplayMaker::flagState(int64_t time, int64_t x, int64_t y, int64_t carrier, int64_t round,
                                    const std::vector<std::pair<int64_t, int64_t>>& bases) {
  note(time, false);
  // The count comes before the bases, so that a reader can tell a base at cell (0, 0) from one
  // that is not there.
  std::vector<Field> fields{x, y, carrier, round, static_cast<int64_t>(bases.size())};
  // Pairs are written for all kFlagStateBases teams, which keeps the record's length fixed. With
  // the single base {4, 7} the count is 1, team 1 gets 4 and 7, and any further team gets zeros.
  // bases must not hold more than kFlagStateBases entries.
  for (int64_t team = 1; team <= replay::kFlagStateBases; ++team) {
    const bool has = static_cast<size_t>(team) <= bases.size();
    fields.emplace_back(has ? bases[static_cast<size_t>(team - 1)].first : 0);
    fields.emplace_back(has ? bases[static_cast<size_t>(team - 1)].second : 0);
  }
  write(records_, RecordKind::flagState, time, fields);
  return *this;
}

ReplayMaker& ReplayMaker::leave(int64_t time, int64_t slot) {
  note(time, false);
  write(records_, RecordKind::leave, time, {slot});
  return *this;
}

ReplayMaker& ReplayMaker::move(int64_t time, int64_t slot, int64_t x, int64_t y, int64_t aim) {
  note(time, false);
  // The last two fields, which SamplePlay fills from a player's move and speed, are fixed at 1 and
  // 1000 here and in keyframe().
  write(records_, RecordKind::move, time, {slot, x, y, aim, 1, 1000});
  return *this;
}

ReplayMaker& ReplayMaker::life(int64_t time, int64_t slot, int64_t health, int64_t life, int64_t weapon) {
  note(time, false);
  write(records_, RecordKind::life, time, {slot, health, life, weapon});
  return *this;
}

ReplayMaker& ReplayMaker::pickup(int64_t time, int64_t slot, int64_t row) {
  note(time, false);
  write(records_, RecordKind::pickup, time, {slot, row});
  return *this;
}

ReplayMaker& ReplayMaker::refusal(int64_t time, int64_t slot, const std::string& check, bool refused,
                                  const std::string& evidence) {
  note(time, false);
  // A record holds only numbers and texts, so the flag goes out as 1 or 0.
  write(records_, RecordKind::refusal, time, {slot, check, int64_t{refused ? 1 : 0}, evidence});
  return *this;
}

ReplayMaker& ReplayMaker::dropped(int64_t time, int64_t slot, int64_t count, int64_t refusals) {
  note(time, false);
  // The older shape is shorter by one field; it does not hold a 0 or -1 in its place.
  if (refusals < 0) {
    write(records_, RecordKind::dropped, time, {slot, count});
  } else {
    write(records_, RecordKind::dropped, time, {slot, count, refusals});
  }
  return *this;
}

ReplayMaker& ReplayMaker::score(int64_t time, int64_t slot, int64_t kills, int64_t deaths, int64_t captures) {
  note(time, false);
  write(records_, RecordKind::score, time, {slot, kills, deaths, captures});
  return *this;
}

ReplayMaker& ReplayMaker::shot(int64_t time, int64_t shooter, int64_t aim, int64_t steps, int64_t victim,
                               int64_t damage) {
  note(time, false);
  write(records_, RecordKind::shot, time, {shooter, aim, steps, victim, damage});
  return *this;
}

ReplayMaker& ReplayMaker::death(int64_t time, int64_t victim, int64_t shooter, const std::string& text) {
  note(time, false);
  write(records_, RecordKind::death, time, {victim, shooter, text});
  return *this;
}

ReplayMaker& ReplayMaker::chat(int64_t time, int64_t slot, const std::string& name, const std::string& line) {
  note(time, false);
  write(records_, RecordKind::chat, time, {slot, name, line});
  return *this;
}

// Writes the number of players and then 14 fields for each, so two players make 1 + 2 * 14 = 29
// fields. Call block() first if the keyframe is to open a block.
ReplayMaker& ReplayMaker::keyframe(int64_t time, const std::vector<KeyPlayer>& players) {
  note(time, true);
  std::vector<Field> fields{static_cast<int64_t>(players.size())};
  for (const KeyPlayer& p : players) {
    // This is the record's order, not that of KeyPlayer: weapon stands before kills here but last
    // in the struct.
    for (const Field& field : std::vector<Field>{p.slot, p.name, p.team, p.x, p.y, p.aim, 1, 1000, p.health, p.life,
                                                 p.weapon, p.kills, p.deaths, p.captures}) {
      fields.push_back(field);
    }
  }
  write(records_, RecordKind::keyframe, time, fields);
  return *this;
}

// Adds the record only; block() must still follow for it to reach the file.
ReplayMaker& ReplayMaker::end(int64_t time, int64_t reason) {
  note(time, false);
  write(records_, RecordKind::end, time, {reason});
  return *this;
}

ReplayMaker& ReplayMaker::block() {
  // With nothing gathered no block is made, so calling this twice in a row adds only one.
  if (records_.empty()) return *this;
  // A block keeps its times in 32 bits, so they must not pass 4294967295.
  replay::appendBlock(bytes_, startsWithKeyframe_ ? replay::kKeyframeBlock : 0, static_cast<uint32_t>(firstTime_),
                      static_cast<uint32_t>(lastTime_), records_);
  records_.clear();
  // The other two fields need no reset, as note() sets both at the next record.
  firstTime_ = -1;
  return *this;
}

}  // namespace zindle::testing
