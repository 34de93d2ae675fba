// What players did that leaves no trace in the player table: shots with the
// server's verdict, pick-ups, and the flag taken or dropped. Kept apart from
// the journal because a player decides how often they come: a flood of them
// can only push older actions out of this ring, never a join, a kill or a
// match's end out of the journal. Numbered like the journal, read the same
// way (once a pass, a gap in the numbers where a reader fell behind).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "state/game_journal.h"
#include "state/state.h"

namespace zindle {

enum class ActionKind : int32_t { shot, pickup, flagTaken, flagDropped, refusal };

struct ActionEntry {
  int64_t number = 0;
  int64_t time = 0;  // elapsedMs
  // The journal's last entry when it happened: a reader of both puts the
  // action after that entry and before the next.
  int64_t afterJournal = 0;
  ActionKind kind = ActionKind::shot;
  int64_t slot = 0;  // who did it
  // shot: the aim, the trace's steps, who it hit (0: nobody) and the damage.
  int64_t angle = 0;
  int64_t steps = 0;
  int64_t victim = 0;
  int64_t damage = 0;
  int64_t row = 0;   // pickup: the object's row
  int64_t team = 0;  // flag: the player's team
  // refusal: the check (Claim, fair_play.h), whether it was refused (1) or
  // only watched (0), and the evidence as the log words it.
  int64_t claim = 0;
  int64_t enforced = 0;
  std::string evidence;
};

class GameActions {
 public:
  // A second of 100 players shooting ten times a second; read every pass.
  static constexpr int64_t kEntries = 1024;
  // A client decides how many claims it makes, and one pass of refused
  // claims could push everyone's actions of that pass out of the ring before
  // they are read: each slot's refusals are noted at most kRefusalBurst at
  // once and kRefusalsPerSecond after that, far above what a replay keeps of
  // them (its budget takes some tens a second); the rest are only counted.
  static constexpr int64_t kRefusalBurst = 64;
  static constexpr int64_t kRefusalsPerSecond = 128;

  // Nothing is kept, and nothing held, until a reader asks for the actions;
  // they are then placed among the journal's entries.
  void enable(const GameJournal& journal);

  void noteShot(int64_t time, int64_t shooter, int64_t angle, int64_t steps, int64_t victim, int64_t damage);
  void notePickup(int64_t time, int64_t slot, int64_t row);
  void noteFlag(int64_t time, ActionKind kind, int64_t slot, int64_t team);
  void noteRefusal(int64_t time, int64_t slot, int64_t claim, bool enforced, const std::string& evidence);

  int64_t lastNumber() const { return last_; }
  const ActionEntry* entry(int64_t number) const;
  // The slot's refusals counted and not noted, since the start.
  int64_t refusalsLeftOut(int64_t slot) const;

 private:
  ActionEntry& append(int64_t time, ActionKind kind, int64_t slot);

  // Thousandths of a refusal the slot may still note, as of `at`.
  struct RefusalCredit {
    int64_t milli = kRefusalBurst * 1000;
    int64_t at = 0;
    int64_t leftOut = 0;
  };
  std::array<RefusalCredit, kMaxPlayerSlots + 1> refusalCredits_{};
  std::vector<ActionEntry> ring_;
  const GameJournal* journal_ = nullptr;
  int64_t last_ = 0;
};

}  // namespace zindle
