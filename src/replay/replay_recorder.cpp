#include "replay/replay_recorder.h"

#include <algorithm>
#include <string_view>

#include "base/numbers.h"
#include "state/fair_play.h"

namespace zindle::replay {

namespace {

// Times in the frames are 32-bit: a match longer than 49 days keeps its
// last time.
uint32_t frameTime(int64_t time) {
  return static_cast<uint32_t>(std::clamp<int64_t>(time, 0, int64_t{UINT32_MAX}));
}

int64_t position(float stored) { return roundToInt64(stored); }

int64_t speedOf(const PlayerSlot& player) { return roundToInt64(static_cast<double>(player.moveScalar) * 1000.0); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the dotted IPv4 address at `at` (four groups of one to
// three digits), or 0.
size_t addressAt(std::string_view text, size_t at) {
  size_t end = at;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (end >= text.size() || text[end] != '.') return 0;
      ++end;
    }
    const size_t start = end;
    while (end < text.size() && isDigit(text[end]) && end - start < 3) ++end;
    if (end == start) return 0;
  }
  // Not part of a longer run of digits and dots.
  if (end < text.size() && (isDigit(text[end]) || (text[end] == '.' && end + 1 < text.size() &&
                                                   isDigit(text[end + 1])))) {
    return 0;
  }
  return end - at;
}

// The evidence as a replay keeps it: the status server serves replays to
// whoever reaches it and gives no address anywhere else, so an address in
// the referee's words (a binding's other peer) is left out. The log keeps
// it.
void withoutAddresses(std::string_view evidence, std::string& out) {
  out.clear();
  for (size_t at = 0; at < evidence.size();) {
    const bool starts = isDigit(evidence[at]) && (at == 0 || (!isDigit(evidence[at - 1]) && evidence[at - 1] != '.'));
    const size_t length = starts ? addressAt(evidence, at) : 0;
    if (length > 0) {
      out += "(address left out)";
      at += length;
    } else {
      out += evidence[at++];
    }
  }
}

}  // namespace

int64_t ReplayRecorder::sinceStart(int64_t elapsedMs) const {
  return std::max<int64_t>(0, elapsedMs - matchStartElapsed_);
}

void ReplayRecorder::begin(RecordKind kind, int64_t time) {
  lastTime_ = std::max(lastTime_, time);
  if (blockRecords_ == 0) blockFirst_ = lastTime_;
  writer_.begin(kind, lastTime_);
}

void ReplayRecorder::end() {
  writer_.end(block_);
  ++blockRecords_;
}

void ReplayRecorder::write(RecordKind kind, int64_t time, std::initializer_list<int64_t> numbers) {
  begin(kind, time);
  for (int64_t value : numbers) writer_.number(value);
  end();
}

void ReplayRecorder::writeNamed(RecordKind kind, int64_t time, int64_t slot, const Text& name, int64_t team) {
  begin(kind, time);
  writer_.number(slot);
  name_ = toUtf8(name);
  writer_.text(name_);
  writer_.number(team);
  end();
}

bool ReplayRecorder::pay(Budget& budget, bool anyway) {
  // Refilled by the match's clock: a second's worth, up to the burst.
  const int64_t now = lastTime_;
  if (now > budget.at) {
    const int64_t elapsed = std::min<int64_t>(now - budget.at, 1000 * kPlayerBurstBytes);
    budget.milli = std::min(kPlayerBurstBytes * 1000, budget.milli + elapsed * kPlayerBytesPerSecond);
    budget.at = now;
  }
  const auto cost = static_cast<int64_t>(writer_.closedSize()) * 1000;
  if (budget.milli >= cost) {
    budget.milli -= cost;
  } else if (anyway) {
    budget.milli = 0;
  } else {
    return false;
  }
  end();
  return true;
}

bool ReplayRecorder::writePaid(int64_t slot, RecordKind kind, int64_t time, std::initializer_list<int64_t> numbers,
                               bool anyway) {
  begin(kind, time);
  for (int64_t value : numbers) writer_.number(value);
  if (slot < 1 || slot > kMaxPlayerSlots) {
    end();
    return true;
  }
  return pay(seen_[static_cast<size_t>(slot)].budget, anyway);
}

bool ReplayRecorder::writeRefusal(const ActionEntry& entry, int64_t time) {
  if (entry.slot < 1 || entry.slot > kMaxPlayerSlots) return true;  // the referee notes none
  const bool known = entry.claim >= 0 && entry.claim < static_cast<int64_t>(kClaims);
  begin(RecordKind::refusal, time);
  writer_.number(entry.slot);
  writer_.text(known ? kClaimNames[static_cast<size_t>(entry.claim)] : std::string_view("unknown"));
  writer_.number(entry.enforced != 0 ? 1 : 0);
  withoutAddresses(entry.evidence, name_);
  writer_.text(name_);
  const bool strangers = known && static_cast<Claim>(entry.claim) == Claim::binding;
  return pay(strangers ? strangers_ : seen_[static_cast<size_t>(entry.slot)].budget, false);
}

void ReplayRecorder::dropAction(int64_t slot) {
  ++overBudget_;
  if (slot >= 1 && slot <= kMaxPlayerSlots) ++seen_[static_cast<size_t>(slot)].dropped;
}

void ReplayRecorder::sayDropped(int64_t slot, int64_t time, bool now) {
  Seen& seen = seen_[static_cast<size_t>(slot)];
  if ((seen.dropped == 0 && seen.droppedRefusals == 0) || (!now && time - seen.droppedAt < kDroppedIntervalMs)) {
    return;
  }
  // The refusals' count only when there are any: a file without it reads
  // as it did before refusals were kept.
  if (seen.droppedRefusals == 0) {
    write(RecordKind::dropped, time, {slot, seen.dropped});
  } else {
    write(RecordKind::dropped, time, {slot, seen.dropped, seen.droppedRefusals});
  }
  seen.dropped = 0;
  seen.droppedRefusals = 0;
  seen.droppedAt = time;
}

void ReplayRecorder::abandonFile() {
  if (!fileOpen_) return;
  fileOpen_ = false;
  fileCut_ = true;
  block_.clear();
  blockRecords_ = 0;
  blockStartsWithKeyframe_ = false;
}

void ReplayRecorder::cutBlock() {
  if (blockRecords_ == 0) return;
  ReplayChunk chunk;
  chunk.kind = ReplayChunk::Kind::block;
  chunk.payload = block_;
  chunk.flags = blockStartsWithKeyframe_ ? kKeyframeBlock : 0;
  chunk.firstTime = frameTime(blockFirst_);
  chunk.lastTime = frameTime(lastTime_);
  chunk.records = blockRecords_;
  chunks_.push_back(std::move(chunk));
  block_.clear();
  blockRecords_ = 0;
  blockStartsWithKeyframe_ = false;
}

void ReplayRecorder::keyframe(int64_t time) {
  cutBlock();
  begin(RecordKind::keyframe, time);
  int64_t count = 0;
  for (int64_t slot = 1; slot <= kMaxPlayerSlots; ++slot) count += seen_[static_cast<size_t>(slot)].joined ? 1 : 0;
  writer_.number(count);
  std::string name;
  for (int64_t slot = 1; slot <= kMaxPlayerSlots; ++slot) {
    const Seen& seen = seen_[static_cast<size_t>(slot)];
    if (!seen.joined) continue;
    writer_.number(slot);
    name = toUtf8(seen.name);
    writer_.text(name);
    for (int64_t value : {seen.team, seen.x, seen.y, seen.aim, seen.move, seen.speed, seen.health, seen.life,
                          seen.weapon, seen.kills, seen.deaths, seen.captures}) {
      writer_.number(value);
    }
  }
  // Each player's rounds won after them all, where older readers skip them.
  for (int64_t slot = 1; slot <= kMaxPlayerSlots; ++slot) {
    const Seen& seen = seen_[static_cast<size_t>(slot)];
    if (seen.joined) writer_.number(seen.roundsWon);
  }
  end();
  blockStartsWithKeyframe_ = true;
  // The flag is not a player: its state follows the keyframe, so that a
  // viewer seeking from this block has it too.
  if (flagSeen_.written) writeFlagState();
}

void ReplayRecorder::writeFlagState() {
  begin(RecordKind::flagState, lastTime_);
  for (int64_t value : flagSeen_.numbers) writer_.number(value);
  end();
}

void ReplayRecorder::sampleFlag(const Server& server) {
  if (opening_.mode != 4) return;
  const ServerState& state = server.state;
  FlagSeen now;
  now.written = true;
  const int64_t bases = std::clamp<int64_t>(state.teamCount, 0, kFlagStateBases);
  now.numbers[0] = state.flagX;
  now.numbers[1] = state.flagY;
  now.numbers[2] = state.flagCarrier;
  now.numbers[3] = state.roundState;
  now.numbers[4] = bases;
  for (int64_t team = 1; team <= bases; ++team) {
    const TeamTables::Base& base = server.teams.base[static_cast<size_t>(team)];
    now.numbers[static_cast<size_t>(3 + 2 * team)] = base.x;
    now.numbers[static_cast<size_t>(4 + 2 * team)] = base.y;
  }
  // At most one a pass, whatever the players do with the flag: the pass
  // rate bounds it, as it bounds `life` records.
  if (now == flagSeen_) return;
  flagSeen_ = now;
  writeFlagState();
}

void ReplayRecorder::startMatch(const Server& server, const JournalEntry& entry, int64_t wallOffsetMs) {
  if (inMatch_) endMatch(sinceStart(entry.time), static_cast<int64_t>(MatchEndReason::operatorCommand));
  inMatch_ = true;
  fileOpen_ = false;
  fileCut_ = false;
  matchStartElapsed_ = entry.time;
  lastTime_ = 0;
  seen_ = {};
  flagSeen_ = FlagSeen();
  strangers_ = Budget();
  opening_ = ReplayChunk();
  opening_.kind = ReplayChunk::Kind::open;
  opening_.match = toUtf8(entry.name);
  opening_.map = toUtf8(entry.text);
  opening_.fingerprint = toUtf8(entry.otherName);
  opening_.serverVersion = toUtf8(server.state.serverVersion);
  opening_.mode = entry.mode;
  opening_.startedMs = entry.time + wallOffsetMs;
}

void ReplayRecorder::endMatch(int64_t time, int64_t reason) {
  if (!inMatch_) return;
  inMatch_ = false;
  if (!fileOpen_) return;
  // What was dropped comes before the end.
  for (int64_t slot = 1; slot <= kMaxPlayerSlots; ++slot) sayDropped(slot, time, true);
  cutBlock();
  // The end goes in a block of its own with the closing, which is never
  // dropped: a file says how its match ended even after a slow disk.
  begin(RecordKind::end, time);
  writer_.number(reason);
  end();
  ReplayChunk closing;
  closing.kind = ReplayChunk::Kind::close;
  closing.payload = block_;
  closing.firstTime = frameTime(lastTime_);
  closing.lastTime = frameTime(lastTime_);
  closing.records = 1;
  chunks_.push_back(std::move(closing));
  block_.clear();
  blockRecords_ = 0;
  fileOpen_ = false;
}

void ReplayRecorder::writeScore(int64_t slot, int64_t kills, int64_t deaths, int64_t captures, int64_t roundsWon,
                                int64_t time, bool anyway) {
  if (slot < 1 || slot > kMaxPlayerSlots) return;
  Seen& seen = seen_[static_cast<size_t>(slot)];
  if (!seen.joined) return;
  if (!anyway && kills == seen.kills && deaths == seen.deaths && captures == seen.captures &&
      roundsWon == seen.roundsWon) {
    return;
  }
  seen.kills = kills;
  seen.deaths = deaths;
  seen.captures = captures;
  seen.roundsWon = roundsWon;
  write(RecordKind::score, time, {slot, kills, deaths, captures, roundsWon});
}

void ReplayRecorder::endPendingMatch() {
  if (!endPending_) return;
  endPending_ = false;
  endMatch(pendingEndTime_, pendingEndReason_);
}

void ReplayRecorder::openFile(int64_t time) {
  fileOpen_ = true;
  opening_.sequence = ++fileSequence_;
  chunks_.push_back(opening_);
  block_.clear();
  blockRecords_ = 0;
  // The file's first block starts from nobody: everyone in it comes with a
  // join record.
  keyframe(time);
  nextKeyframe_ = time + kKeyframeIntervalMs;
}

void ReplayRecorder::readJournal(const Server& server, int64_t wallOffsetMs) {
  const GameJournal& journal = server.journal;
  const int64_t last = journal.lastNumber();
  for (int64_t number = journalRead_ + 1; number <= last; ++number) {
    // What players did before this entry comes first: a flag taken and
    // brought home in one pass reads in that order.
    readActions(server, number - 1);
    const JournalEntry* entry = journal.entry(number);
    if (entry == nullptr) {
      ++missed_;
      continue;
    }
    // The standings follow their match's end in the journal: they are the
    // figures at the end, which no pass sampled when the end came in the
    // pass of the last kill (the rotation by kills).
    if (endPending_ && entry->kind == JournalKind::standing) {
      if (fileOpen_) {
        writeScore(entry->slot, entry->kills, entry->deaths, entry->captures, entry->roundsWon,
                   sinceStart(entry->time));
      }
      continue;
    }
    endPendingMatch();
    if (entry->kind == JournalKind::matchStart) {
      startMatch(server, *entry, wallOffsetMs);
      continue;
    }
    if (entry->kind == JournalKind::matchEnd) {
      if (inMatch_) {
        endPending_ = true;
        pendingEndTime_ = sinceStart(entry->time);
        pendingEndReason_ = static_cast<int64_t>(entry->reason);
      }
      continue;
    }
    if (!fileOpen_) continue;
    const int64_t time = sinceStart(entry->time);
    switch (entry->kind) {
      case JournalKind::kill:
        begin(RecordKind::death, time);
        writer_.number(entry->slot);
        writer_.number(entry->otherSlot);
        writer_.text(toUtf8(entry->text));
        end();
        break;
      case JournalKind::chat:
        begin(RecordKind::chat, time);
        writer_.number(entry->slot);
        writer_.text(toUtf8(entry->name));
        writer_.text(toUtf8(entry->text));
        end();
        break;
      case JournalKind::capture:
        write(RecordKind::flag, time, {entry->slot, 2, entry->team});
        break;
      case JournalKind::roundWon:
        writeNamed(RecordKind::round, time, entry->slot, entry->name, entry->team);
        break;
      default:
        // Joins, leaves and figures are read off the table itself.
        break;
    }
  }
  // What comes after the standings (the slots freed, the next map) comes in
  // a later entry, if at all: the end is not kept waiting past this read.
  endPendingMatch();
  journalRead_ = last;
}

void ReplayRecorder::readActions(const Server& server, int64_t throughJournal) {
  const GameActions& actions = server.actions;
  const int64_t last = actions.lastNumber();
  for (int64_t number = actionsRead_ + 1; number <= last; ++number) {
    const ActionEntry* entry = actions.entry(number);
    if (entry == nullptr) {
      ++missed_;
      actionsRead_ = number;
      continue;
    }
    if (entry->afterJournal > throughJournal) return;
    actionsRead_ = number;
    if (!fileOpen_) continue;
    const int64_t time = sinceStart(entry->time);
    // A player decides how many of these there are: each is paid out of
    // its player's budget, or dropped.
    bool paid = true;
    switch (entry->kind) {
      case ActionKind::shot:
        paid = writePaid(entry->slot, RecordKind::shot, time,
                         {entry->slot, entry->angle, entry->steps, entry->victim, entry->damage});
        break;
      case ActionKind::pickup:
        paid = writePaid(entry->slot, RecordKind::pickup, time, {entry->slot, entry->row});
        break;
      case ActionKind::flagTaken:
      case ActionKind::flagDropped:
        paid = writePaid(entry->slot, RecordKind::flag, time,
                         {entry->slot, entry->kind == ActionKind::flagTaken ? 0 : 1, entry->team});
        break;
      case ActionKind::refusal:
        if (!writeRefusal(*entry, time)) {
          ++overBudget_;
          ++seen_[static_cast<size_t>(entry->slot)].droppedRefusals;
        }
        break;
    }
    if (!paid) dropAction(entry->slot);
  }
}

void ReplayRecorder::countRefusalsLeftOut(const Server& server) {
  for (int64_t slot = 1; slot <= kMaxPlayerSlots; ++slot) {
    const int64_t total = server.actions.refusalsLeftOut(slot);
    int64_t& counted = refusalsLeftOut_[static_cast<size_t>(slot)];
    const int64_t more = total - counted;
    counted = total;
    Seen& seen = seen_[static_cast<size_t>(slot)];
    if (more <= 0 || !fileOpen_) continue;
    seen.droppedRefusals += more;
    overBudget_ += more;
  }
}

void ReplayRecorder::sampleTable(const Server& server) {
  const int64_t now = lastTime_;
  for (int64_t slot = 1; slot <= kMaxPlayerSlots; ++slot) {
    const PlayerSlot& player = server.players[static_cast<size_t>(slot)];
    Seen& seen = seen_[static_cast<size_t>(slot)];
    const bool joined = slot <= server.settings.maxPlayers && player.joined == 1;
    const bool leaving = seen.joined && (!joined || player.connectTime != seen.connectTime);
    sayDropped(slot, now, leaving);
    // A slot freed and taken again between two passes is a leave and a join.
    if (leaving) {
      write(RecordKind::leave, now, {slot});
      seen = Seen();
    }
    if (!joined) continue;
    const bool joining = !seen.joined;
    if (joining) {
      seen.joined = true;
      seen.connectTime = player.connectTime;
      seen.name = player.name;
      seen.team = player.team;
      writeNamed(RecordKind::join, now, slot, seen.name, seen.team);
    } else if (player.name != seen.name || player.team != seen.team) {
      seen.name = player.name;
      seen.team = player.team;
      writeNamed(RecordKind::player, now, slot, seen.name, seen.team);
    }
    // A joining player's state is written whole; afterwards what changed.
    const int64_t x = position(player.x);
    const int64_t y = position(player.y);
    const int64_t speed = speedOf(player);
    const bool moved = x != seen.x || y != seen.y || player.aimAngle != seen.aim || player.moveState != seen.move ||
                       speed != seen.speed;
    // Over the budget a move waits, merged into the next, for at most
    // kFloodMoveIntervalMs.
    if ((joining || (moved && now - seen.movedAt >= kMoveIntervalMs)) &&
        writePaid(slot, RecordKind::move, now, {slot, x, y, player.aimAngle, player.moveState, speed},
                  joining || now - seen.movedAt >= kFloodMoveIntervalMs)) {
      seen.x = x;
      seen.y = y;
      seen.aim = player.aimAngle;
      seen.move = player.moveState;
      seen.speed = speed;
      seen.movedAt = now;
    }
    if (joining || player.health != seen.health || player.lifeState != seen.life || player.weapon != seen.weapon) {
      seen.health = player.health;
      seen.life = player.lifeState;
      seen.weapon = player.weapon;
      write(RecordKind::life, now, {slot, seen.health, seen.life, seen.weapon});
    }
    // A joining player's score is written whatever it is.
    writeScore(slot, player.kills, player.matchDeaths, player.flagCaptures, player.roundsWon, now, joining);
  }
}

void ReplayRecorder::observe(Server& server, int64_t wallOffsetMs) {
  // Only read here, so the table says the same all through the call.
  bool anyoneJoined = false;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers && !anyoneJoined; ++slot) {
    anyoneJoined = server.slot(slot).joined == 1;
  }
  // A file is opened before this pass's entries are read, so that what a
  // player said or did in the pass they joined is kept.
  if (inMatch_ && !fileOpen_ && !fileCut_ && anyoneJoined) openFile(sinceStart(server.elapsedMs()));
  if (!journalReader_) journalReader_ = server.journal.addReader();
  readJournal(server, wallOffsetMs);
  server.journal.markRead(*journalReader_, journalRead_);
  readActions(server, server.journal.lastNumber());
  countRefusalsLeftOut(server);
  if (!inMatch_) return;
  const int64_t now = sinceStart(server.elapsedMs());
  if (!fileOpen_) {
    if (fileCut_ || !anyoneJoined) return;
    openFile(now);
  }
  lastTime_ = std::max(lastTime_, now);
  // The keyframe holds what the records so far say; this pass's changes
  // follow it.
  if (now >= nextKeyframe_) {
    keyframe(now);
    nextKeyframe_ = now + kKeyframeIntervalMs;
  }
  sampleTable(server);
  sampleFlag(server);
  // An empty server's loop sleeps: what it has must not wait for a
  // keyframe that will not come. A flood of shots makes blocks large:
  // they are cut before they near what a block may hold or the queue take.
  if (!anyoneJoined || block_.size() >= kBlockCutBytes) cutBlock();
}

void ReplayRecorder::finish(Server& server, int64_t wallOffsetMs) {
  observe(server, wallOffsetMs);
  endMatch(sinceStart(server.elapsedMs()), static_cast<int64_t>(MatchEndReason::shutdown));
}

}  // namespace zindle::replay
