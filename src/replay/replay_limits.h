// What honest players reached, read from their matches' replays, for the
// limits of zindle.conf: the fastest they moved, the most damage and the
// longest shot of each weapon, how fast they fired and how many shots came
// together, and how long after a pick-up they healed. `zindle-replay limits`
// prints it as zindle.conf lines with a margin.
//
// Read from what the file says, which is the server's table sampled once a
// pass: a figure may be off by a pass (16 ms) at each end of what it times,
// which the margin covers. Weak spots, named: a pick-up record does not say
// what kind of object it was, so a heal is timed from the player's last
// pick-up of any object; a first spawn is known by the player's coming from
// nowhere (a position below 0, as a slot not yet spawned has), so a client
// that reports a position before its first spawn makes its spawn look like
// a move; and the replays read are taken to be of honest play: a cheat that
// the server let through is read as a player's real figure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "replay/replay_reader.h"
#include "state/fair_play.h"

namespace zindle::replay {

// Suggested values are the highest seen times kLimitsMargin (fire
// intervals: the shortest seen divided by it); the heal window gets
// kHealSlackMs more, for the passes that can fall between a pick-up and
// its heal.
inline constexpr double kLimitsMargin = 1.5;
inline constexpr int64_t kHealSlackMs = 100;
// Speeds and fire rates are measured over stretches at least this long:
// the movement budget (fairplay.move_budget_ms, 1000 by default) and the
// shot burst take up what is faster for less.
inline constexpr int64_t kLimitsStretchMs = 1000;

// The highest (or shortest) value of a kind seen, and where.
struct LimitsPeak {
  bool seen = false;
  double value = 0;
  std::string file;
  std::string player;
  int64_t time = 0;
};

struct WeaponFigures {
  int64_t shots = 0;
  LimitsPeak damage;    // the most claimed in one shot
  LimitsPeak range;     // the longest trace, in cells
  // The shortest time between shots, ms: over a stretch of kLimitsStretchMs
  // at least (sustained), or, when the weapon was never fired that long,
  // over a whole run of shots; and between two shots.
  LimitsPeak interval;
  bool intervalOverStretch = false;
  LimitsPeak closest;
  // The most shots fired ahead of the suggested interval (the second reading).
  LimitsPeak burst;
};

struct LimitsFigures {
  int64_t files = 0;
  int64_t players = 0;   // joins
  int64_t moves = 0;     // move records measured
  int64_t playMs = 0;    // the files' durations together
  // Cells a second: over a stretch of kLimitsStretchMs at least, and between
  // two move records.
  LimitsPeak speed;
  LimitsPeak speedBetweenRecords;
  std::array<WeaponFigures, kWeaponRows> weapons{};
  int64_t shotsOfUnknownWeapon = 0;
  // ms from a player's last pick-up to its health rising by 25 or more.
  LimitsPeak heal;
  int64_t heals = 0;
  int64_t healsWithoutPickup = 0;
};

// Reads replays in two readings: measure() each file, then measureBursts()
// each again (the burst is counted against the suggested fire intervals,
// which are known once every file is measured), then text().
class LimitsReading {
 public:
  void measure(const ReplayFile& file, const std::string& name);
  void measureBursts(const ReplayFile& file, const std::string& name);
  const LimitsFigures& figures() const { return figures_; }
  // The zindle.conf lines, each with a comment on what it comes from; a
  // check the files cannot tell is said in a comment and has no line.
  std::string text() const;

  // The suggested values, as text() gives them; 0 or less when not told.
  double suggestedSpeed() const;
  int64_t suggestedDamage(size_t row) const;
  int64_t suggestedRange(size_t row) const;
  int64_t suggestedInterval(size_t row) const;  // -1 when not told
  int64_t suggestedBurst() const;
  int64_t suggestedHealWindow() const;  // -1 when not told

 private:
  LimitsFigures figures_;
};

}  // namespace zindle::replay
