/*
 * Appends numbered entries to a deque and lets old ones go from the front. Each note method fills
 * the entry append returns; readers fetch entries by number and report progress through markRead,
 * which together with append triggers release. Numbers stay consecutive across the deque, and the
 * lookup by number depends on that.
 */
#include "state/game_journal.h"

#include <algorithm>

namespace zindle {

std::string modeName(int64_t gameMode) {
  switch (gameMode) {
    case 2:
      return "last-man-standing";
    case 3:
      return "team-deathmatch";
    case 4:
      return "capture-the-flag";
    default:
      // Every number other than 2, 3 and 4 lands here, so the name is never empty.
      return "deathmatch";
  }
}

std::string endReasonName(MatchEndReason reason) {
  switch (reason) {
    case MatchEndReason::kills:
      return "kills";
    case MatchEndReason::minutes:
      return "minutes";
    case MatchEndReason::operatorCommand:
      return "operator";
    case MatchEndReason::shutdown:
      return "shutdown";
  }
  return "shutdown";
}


// The id is an index into readThrough_, which only grows, so ids stay valid. A reader that never
// calls markRead holds back every entry appended after it registered.
GameJournal::ReaderId GameJournal::addReader() {
  readThrough_.push_back(last_);
  return readThrough_.size() - 1;
}

void GameJournal::markRead(ReaderId reader, int64_t throughNumber) {
  if (reader >= readThrough_.size()) return;
  int64_t& through = readThrough_[reader];
  // Progress never moves back and never passes last_: with last_ at 10, marking 20 stores 10, and
  // marking 5 afterwards changes nothing. Without the upper clamp, entries not yet written would
  // count as read.
  through = std::max(through, std::min(throughNumber, last_));
  release();
}

void GameJournal::release() {
  // Starting from last_ means that with no readers only kKept limits the deque. With entries 1 to
  // 600 held and the slowest reader at 50, the first 50 go and 550 remain; with no reader, 88 go
  // and 512 remain.
  int64_t slowest = last_;
  for (const int64_t through : readThrough_) slowest = std::min(slowest, through);
  while (static_cast<int64_t>(held_.size()) > kKept && held_.front().number <= slowest) held_.pop_front();
}

JournalEntry& GameJournal::append(int64_t time, JournalKind kind) {
  ++last_;
  held_.emplace_back();
  release();
  // Taken after release has trimmed the front; the new entry is at the back and survives, since
  // more than kKept entries must be held before one is dropped.
  JournalEntry& entry = held_.back();
  entry.number = last_;
  entry.time = time;
  entry.kind = kind;
  return entry;
}

void GameJournal::noteKill(int64_t time, int64_t victim, TextView victimName, int64_t shooter, TextView shooterName,
                           TextView deathText) {
  JournalEntry& entry = append(time, JournalKind::kill);
  entry.slot = victim;
  entry.name = Text(victimName);
  entry.otherSlot = shooter;
  entry.otherName = Text(shooterName);
  entry.text = Text(deathText);
}

void GameJournal::noteChat(int64_t time, int64_t slot, TextView name, TextView line) {
  JournalEntry& entry = append(time, JournalKind::chat);
  entry.slot = slot;
  entry.name = Text(name);
  // A line can be as long as a read; the ring must stay small.
  entry.text = clippedForLog(line);
}

void GameJournal::noteCapture(int64_t time, int64_t slot, TextView name, int64_t team, TextView teamName) {
  JournalEntry& entry = append(time, JournalKind::capture);
  entry.slot = slot;
  entry.name = Text(name);
  entry.team = team;
  entry.text = Text(teamName);
}

void GameJournal::noteJoin(int64_t time, int64_t slot, TextView name) {
  JournalEntry& entry = append(time, JournalKind::join);
  entry.slot = slot;
  entry.name = Text(name);
}

void GameJournal::notePlayer(int64_t time, JournalKind kind, int64_t slot, TextView name, int64_t team,
                             int64_t kills, int64_t deaths, int64_t captures,
                             const std::array<int64_t, kClaims>& refused, int64_t roundsWon) {
  JournalEntry& entry = append(time, kind);
  entry.slot = slot;
  entry.name = Text(name);
  entry.team = team;
  entry.kills = kills;
  entry.deaths = deaths;
  entry.captures = captures;
  entry.roundsWon = roundsWon;
  entry.refused = refused;
}

void GameJournal::noteTeamKill(int64_t time, int64_t shooter, TextView shooterName) {
  JournalEntry& entry = append(time, JournalKind::teamKill);
  entry.slot = shooter;
  entry.name = Text(shooterName);
}

void GameJournal::noteRoundWon(int64_t time, int64_t slot, TextView name, int64_t team) {
  JournalEntry& entry = append(time, JournalKind::roundWon);
  entry.slot = slot;
  entry.name = Text(name);
  entry.team = team;
}

void GameJournal::noteMatchStart(int64_t time, TextView map, TextView fingerprint, int64_t mode,
                                 TextView matchId) {
  JournalEntry& entry = append(time, JournalKind::matchStart);
  // Cleared here and set again by noteMatchEnd, so matchEndNoted speaks of the latest match only.
  matchEndNoted_ = false;
  entry.name = Text(matchId);
  entry.text = Text(map);
  entry.otherName = Text(fingerprint);
  entry.mode = mode;
}

void GameJournal::noteMatchEnd(int64_t time, MatchEndReason reason, TextView winner) {
  JournalEntry& entry = append(time, JournalKind::matchEnd);
  matchEndNoted_ = true;
  entry.reason = reason;
  entry.text = Text(winner);
}

const JournalEntry* GameJournal::entry(int64_t number) const {
  // The number of the front entry: with last_ at 600 and 512 held it is 89, found at index 0. When
  // nothing has been appended it is 1, above last_, so every number gives null. The pointer
  // returned is good only until release drops that entry.
  const int64_t first = last_ - static_cast<int64_t>(held_.size()) + 1;
  if (number < first || number > last_) return nullptr;
  return &held_[static_cast<size_t>(number - first)];
}

}  // namespace zindle
