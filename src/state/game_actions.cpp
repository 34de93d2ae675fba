/*
 * Keeps player actions in a ring of kEntries slots, each stamped with the journal's latest number
 * so a reader can merge the two streams. Until enable sizes the ring, the note methods return
 * without recording; afterwards they go through append, which overwrites the oldest entry.
 * Refusals must first pass a credit kept per slot.
 */
#include "state/game_actions.h"

#include <algorithm>

namespace zindle {

void GameActions::enable(const GameJournal& journal) {
  journal_ = &journal;
  if (ring_.empty()) ring_.resize(static_cast<size_t>(kEntries));
}

ActionEntry& GameActions::append(int64_t time, ActionKind kind, int64_t slot) {
  ++last_;
  // Entry n lives at index (n - 1) % kEntries, so number 1025 replaces number 1. The whole entry
  // is reset first, or fields of the older action would show through.
  ActionEntry& entry = ring_[static_cast<size_t>((last_ - 1) % kEntries)];
  entry = ActionEntry();
  entry.number = last_;
  entry.time = time;
  entry.kind = kind;
  entry.slot = slot;
  entry.afterJournal = journal_->lastNumber();
  return entry;
}

void GameActions::noteShot(int64_t time, int64_t shooter, int64_t angle, int64_t steps, int64_t victim,
                           int64_t damage) {
  if (ring_.empty()) return;
  ActionEntry& entry = append(time, ActionKind::shot, shooter);
  entry.angle = angle;
  entry.steps = steps;
  entry.victim = victim;
  entry.damage = damage;
}

void GameActions::notePickup(int64_t time, int64_t slot, int64_t row) {
  if (!ring_.empty()) append(time, ActionKind::pickup, slot).row = row;
}

void GameActions::noteFlag(int64_t time, ActionKind kind, int64_t slot, int64_t team) {
  if (!ring_.empty()) append(time, kind, slot).team = team;
}

void GameActions::noteRefusal(int64_t time, int64_t slot, int64_t claim, bool enforced, const std::string& evidence) {
  if (ring_.empty()) return;
  if (slot >= 0 && slot <= kMaxPlayerSlots) {
    RefusalCredit& credit = refusalCredits_[static_cast<size_t>(slot)];
    if (time > credit.at) {
      // The cap keeps the product below small after a long idle time. One millisecond earns 128
      // thousandths, so an empty credit affords a refusal after 8 ms (1024).
      const int64_t elapsed = std::min<int64_t>(time - credit.at, 1000 * kRefusalBurst);
      credit.milli = std::min(kRefusalBurst * 1000, credit.milli + elapsed * kRefusalsPerSecond);
      credit.at = time;
    }
    if (credit.milli < 1000) {
      ++credit.leftOut;
      return;
    }
    credit.milli -= 1000;
  }
  ActionEntry& entry = append(time, ActionKind::refusal, slot);
  entry.claim = claim;
  entry.enforced = enforced ? 1 : 0;
  // The evidence is the referee's own words, a line at most.
  entry.evidence = evidence.substr(0, 200);
}

int64_t GameActions::refusalsLeftOut(int64_t slot) const {
  return slot >= 0 && slot <= kMaxPlayerSlots ? refusalCredits_[static_cast<size_t>(slot)].leftOut : 0;
}

const ActionEntry* GameActions::entry(int64_t number) const {
  // With last_ at 1025, number 1 is already overwritten and gives null, while 2 is still held.
  if (ring_.empty() || number < 1 || number > last_ || number <= last_ - kEntries) return nullptr;
  return &ring_[static_cast<size_t>((number - 1) % kEntries)];
}

}  // namespace zindle
