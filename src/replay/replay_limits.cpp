#include "replay/replay_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>

namespace zindle::replay {

namespace {

bool isKind(const Record& record, RecordKind kind) { return record.kind == static_cast<uint8_t>(kind); }

// The weapon row the referee holds a weapon number to: 0 to 11, or the row
// of a player holding none (any other number).
size_t weaponRow(int64_t weapon) {
  return weapon >= 0 && weapon < static_cast<int64_t>(kNoWeaponRow) ? static_cast<size_t>(weapon) : kNoWeaponRow;
}

std::string rowName(size_t row) { return row == kNoWeaponRow ? "none" : std::to_string(row); }

// a - b of two numbers from a file, which may be any: in double, so that no
// difference overflows.
double apart(int64_t a, int64_t b) { return static_cast<double>(a) - static_cast<double>(b); }

void note(LimitsPeak& peak, double value, const std::string& file, const std::string& player, int64_t time) {
  peak.seen = true;
  peak.value = value;
  peak.file = file;
  peak.player = player;
  peak.time = time;
}

void raise(LimitsPeak& peak, double value, const std::string& file, const std::string& player, int64_t time) {
  if (!peak.seen || value > peak.value) note(peak, value, file, player, time);
}

void lower(LimitsPeak& peak, double value, const std::string& file, const std::string& player, int64_t time) {
  if (!peak.seen || value < peak.value) note(peak, value, file, player, time);
}

// Consecutive shots of one player with one weapon, as the server's clock
// timed them.
struct ShotRun {
  size_t row = 0;
  std::string player;
  std::vector<int64_t> times;
};

constexpr int64_t kUnknownWeapon = std::numeric_limits<int64_t>::min();

// Which weapon each slot held when, from the `life` records and the
// keyframes. A weapon switched in the same pass as a shot is written after
// the shot (the actions come first), so a shot goes with the last change
// at or before its time, a change of the same pass included: a client
// that switches and fires at once fired the new weapon.
class WeaponTimes {
 public:
  explicit WeaponTimes(const ReplayFile& file) {
    for (const Record& record : file.records) {
      const std::vector<int64_t>& n = record.numbers;
      if (isKind(record, RecordKind::join)) {
        changes_[n[0]].emplace_back(record.time, kUnknownWeapon);
      } else if (isKind(record, RecordKind::life)) {
        changes_[n[0]].emplace_back(record.time, n[3]);
      } else if (isKind(record, RecordKind::keyframe)) {
        for (size_t i = 0, at = 1; i < static_cast<size_t>(n[0]); ++i, at += keyFieldCount - 1) {
          changes_[n[at]].emplace_back(record.time, n[at + keyWeapon - 1]);
        }
      }
    }
  }
  int64_t at(int64_t slot, int64_t time) const {
    const auto found = changes_.find(slot);
    if (found == changes_.end()) return kUnknownWeapon;
    const auto& list = found->second;
    const auto after = std::upper_bound(list.begin(), list.end(), time,
                                        [](int64_t t, const std::pair<int64_t, int64_t>& c) { return t < c.first; });
    return after == list.begin() ? kUnknownWeapon : std::prev(after)->second;
  }

 private:
  std::map<int64_t, std::vector<std::pair<int64_t, int64_t>>> changes_;
};

// One reading of one file: what each slot did, followed record by record.
class FileWalk {
 public:
  FileWalk(const ReplayFile& file, const std::string& name, LimitsFigures& figures)
      : file_(file), name_(name), figures_(figures), weapons_(file) {}

  std::vector<ShotRun> walk() {
    for (const Record& record : file_.records) step(record);
    for (auto& [slot, seen] : slots_) close(seen);
    if (!file_.records.empty()) {
      const int64_t played = std::max<int64_t>(0, file_.records.back().time);
      figures_.playMs = played > INT64_MAX - figures_.playMs ? INT64_MAX : figures_.playMs + played;
    }
    return std::move(runs_);
  }

 private:
  struct Slot {
    std::string name;
    int64_t x = -1;
    int64_t y = -1;
    bool lifeKnown = false;
    int64_t life = 0;
    int64_t health = 0;
    // The moves measured since the player last came into play: their times
    // and the path walked to each, in thousandths of a cell.
    bool tracking = false;
    std::vector<std::pair<int64_t, double>> track;
    int64_t lastPickup = -1;
    bool inRun = false;
    ShotRun run;
  };

  Slot& slot(int64_t number) {
    Slot& seen = slots_[number];
    if (seen.name.empty()) seen.name = "slot " + std::to_string(number);
    return seen;
  }

  // A position a player stands on; a slot not yet spawned stands at -1.
  static bool placed(int64_t x, int64_t y) { return x >= 0 && y >= 0; }

  void startTrack(Slot& seen, int64_t time) {
    seen.track.clear();
    seen.tracking = seen.lifeKnown && seen.life == 0 && placed(seen.x, seen.y);
    if (seen.tracking) seen.track.emplace_back(time, 0.0);
  }

  // The fastest stretch of at least kLimitsStretchMs of the track: for each
  // move, the shortest such stretch from it. Path over time, in
  // thousandths of a cell a millisecond, is cells a second.
  void endTrack(Slot& seen) {
    const auto& track = seen.track;
    size_t j = 0;
    for (size_t i = 0; i < track.size(); ++i) {
      j = std::max(j, i);
      while (j < track.size() && apart(track[j].first, track[i].first) < kLimitsStretchMs) ++j;
      if (j == track.size()) break;
      const double speed = (track[j].second - track[i].second) / apart(track[j].first, track[i].first);
      raise(figures_.speed, speed, name_, seen.name, track[i].first);
    }
    seen.track.clear();
    seen.tracking = false;
  }

  void closeRun(Slot& seen) {
    if (!seen.inRun) return;
    seen.inRun = false;
    ShotRun& run = seen.run;
    WeaponFigures& weapon = figures_.weapons[run.row];
    const std::vector<int64_t>& times = run.times;
    if (times.size() >= 2) {
      for (size_t i = 1; i < times.size(); ++i) {
        lower(weapon.closest, apart(times[i], times[i - 1]), name_, run.player, times[i - 1]);
      }
      bool stretched = false;
      size_t j = 0;
      for (size_t i = 0; i < times.size(); ++i) {
        j = std::max(j, i);
        while (j < times.size() && apart(times[j], times[i]) < kLimitsStretchMs) ++j;
        if (j == times.size()) break;
        if (!weapon.intervalOverStretch) weapon.interval = LimitsPeak();
        weapon.intervalOverStretch = true;
        stretched = true;
        lower(weapon.interval, apart(times[j], times[i]) / static_cast<double>(j - i), name_,
              run.player, times[i]);
      }
      // Never fired for a second on end: the run as a whole says the rate.
      if (!stretched && !weapon.intervalOverStretch) {
        lower(weapon.interval, apart(times.back(), times.front()) / static_cast<double>(times.size() - 1), name_,
              run.player, times.front());
      }
    }
    runs_.push_back(std::move(run));
    run = ShotRun();
  }

  void close(Slot& seen) {
    endTrack(seen);
    closeRun(seen);
  }

  void move(Slot& seen, int64_t time, int64_t x, int64_t y) {
    if (!seen.lifeKnown || seen.life != 0 || !placed(x, y)) {
      // Dead, or not yet in play: where it stands is no move.
      endTrack(seen);
    } else if (seen.tracking && placed(seen.x, seen.y)) {
      const double step = std::hypot(apart(x, seen.x), apart(y, seen.y));
      const double since = apart(time, seen.track.back().first);
      if (since > 0) raise(figures_.speedBetweenRecords, step / since, name_, seen.name, time);
      seen.track.emplace_back(time, seen.track.back().second + step);
      ++figures_.moves;
    } else {
      // Came into play here: a spawn, or the first move after a keyframe
      // that did not agree with the moves before it.
      seen.x = x;
      seen.y = y;
      startTrack(seen, time);
    }
    seen.x = x;
    seen.y = y;
  }

  void life(Slot& seen, int64_t time, int64_t health, int64_t state) {
    const bool wasAlive = seen.lifeKnown && seen.life == 0;
    const bool respawn = seen.lifeKnown && seen.life == 1 && state == 0;
    if (wasAlive && state == 0 && apart(health, seen.health) >= 25) {
      ++figures_.heals;
      if (seen.lastPickup >= 0) {
        raise(figures_.heal, apart(time, seen.lastPickup), name_, seen.name, time);
        seen.lastPickup = -1;
      } else {
        ++figures_.healsWithoutPickup;
      }
    }
    seen.lifeKnown = true;
    seen.life = state;
    seen.health = health;
    if (state != 0) {
      endTrack(seen);
    } else if (respawn) {
      // The spawn's move came first in its pass: the player is measured
      // from where it came back.
      endTrack(seen);
      startTrack(seen, time);
    }
  }

  void shot(int64_t shooter, int64_t time, int64_t steps, int64_t damage) {
    Slot& seen = slot(shooter);
    const int64_t weapon = weapons_.at(shooter, time);
    if (weapon == kUnknownWeapon) {
      ++figures_.shotsOfUnknownWeapon;
      return;
    }
    const size_t row = weaponRow(weapon);
    WeaponFigures& figures = figures_.weapons[row];
    ++figures.shots;
    raise(figures.damage, static_cast<double>(damage), name_, seen.name, time);
    raise(figures.range, static_cast<double>(steps), name_, seen.name, time);
    if (seen.inRun && seen.run.row != row) closeRun(seen);
    if (!seen.inRun) {
      seen.inRun = true;
      seen.run.row = row;
      seen.run.player = seen.name;
    }
    seen.run.times.push_back(time);
  }

  void keyframe(const Record& record) {
    const std::vector<int64_t>& n = record.numbers;
    for (size_t i = 0, at = 1; i < static_cast<size_t>(n[0]); ++i, at += keyFieldCount - 1) {
      Slot& seen = slot(n[at]);
      seen.name = record.texts[i];
      const int64_t x = n[at + keyX - 1];
      const int64_t y = n[at + keyY - 1];
      // A keyframe holds what the records before it said: one that differs
      // follows records that were lost, and the next move starts anew.
      if (x != seen.x || y != seen.y) endTrack(seen);
      seen.x = x;
      seen.y = y;
      const int64_t state = n[at + keyLife - 1];
      if (seen.lifeKnown && state != seen.life) endTrack(seen);
      seen.lifeKnown = true;
      seen.life = state;
      seen.health = n[at + keyHealth - 1];
    }
  }

  void step(const Record& record) {
    const std::vector<int64_t>& n = record.numbers;
    const int64_t t = record.time;
    switch (static_cast<RecordKind>(record.kind)) {
      case RecordKind::join: {
        auto found = slots_.find(n[0]);
        if (found != slots_.end()) close(found->second);
        slots_[n[0]] = Slot();
        slot(n[0]).name = record.texts[0];
        ++figures_.players;
        return;
      }
      case RecordKind::leave: {
        auto found = slots_.find(n[0]);
        if (found == slots_.end()) return;
        close(found->second);
        slots_.erase(found);
        return;
      }
      case RecordKind::player:
        slot(n[0]).name = record.texts[0];
        return;
      case RecordKind::move:
        move(slot(n[0]), t, n[1], n[2]);
        return;
      case RecordKind::life:
        life(slot(n[0]), t, n[1], n[2]);
        return;
      case RecordKind::death:
        // The next move is a spawn, even when the victim came back within
        // the pass it died in and no `life` record shows it dead.
        endTrack(slot(n[0]));
        return;
      case RecordKind::pickup:
        slot(n[0]).lastPickup = t;
        return;
      case RecordKind::shot:
        shot(n[0], t, n[2], n[4]);
        return;
      case RecordKind::keyframe:
        keyframe(record);
        return;
      default:
        return;
    }
  }

  const ReplayFile& file_;
  const std::string& name_;
  LimitsFigures& figures_;
  WeaponTimes weapons_;
  std::map<int64_t, Slot> slots_;
  std::vector<ShotRun> runs_;
};

int64_t clampTo(double value, int64_t low, int64_t high) {
  if (!(value >= static_cast<double>(low))) return low;
  if (value >= static_cast<double>(high)) return high;
  return static_cast<int64_t>(value);
}

std::string twoDigits(int64_t value) {
  std::string text = std::to_string(value);
  if (text.size() < 2) text.insert(text.begin(), '0');
  return text;
}

std::string clockText(int64_t ms) {
  if (ms < 0) return std::to_string(ms) + " ms";
  const int64_t seconds = ms / 1000;
  if (seconds < 3600) return std::to_string(seconds / 60) + ":" + twoDigits(seconds % 60);
  return std::to_string(seconds / 3600) + ":" + twoDigits(seconds / 60 % 60) + ":" + twoDigits(seconds % 60);
}

// A name or a file name in a comment: a line of the settings file ends at
// a line break, so control characters become "?".
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return out;
}

std::string where(const LimitsPeak& peak) {
  return printable(peak.player) + " at " + clockText(peak.time) + " in " + printable(peak.file);
}

std::string decimal(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string count(double value) {
  return std::fabs(value) < 1e18 ? std::to_string(static_cast<int64_t>(std::llround(value))) : decimal(value, 0);
}

// "key = value  # comment"
void line(std::string& out, const std::string& key, const std::string& value, const std::string& comment) {
  std::string head = key + " = " + value;
  if (head.size() < 44) head.resize(44, ' ');
  out += head + "  # " + comment + "\n";
}

}  // namespace

void LimitsReading::measure(const ReplayFile& file, const std::string& name) {
  ++figures_.files;
  FileWalk(file, name, figures_).walk();
}

void LimitsReading::measureBursts(const ReplayFile& file, const std::string& name) {
  LimitsFigures scratch;
  for (const ShotRun& run : FileWalk(file, name, scratch).walk()) {
    const int64_t interval = suggestedInterval(run.row);
    if (interval <= 0) continue;
    // The referee's bucket, without its bound: each shot costs the
    // interval, and time pays it back. What it owes after a shot, in
    // intervals, is the burst that shot needs.
    double owed = 0;
    for (size_t i = 0; i < run.times.size(); ++i) {
      if (i > 0) owed = std::max(0.0, owed - apart(run.times[i], run.times[i - 1]));
      owed += static_cast<double>(interval);
      raise(figures_.weapons[run.row].burst, std::ceil(owed / static_cast<double>(interval) - 1e-9), name,
            run.player, run.times[i]);
    }
  }
}

double LimitsReading::suggestedSpeed() const {
  const LimitsPeak& peak = figures_.speed.seen ? figures_.speed : figures_.speedBetweenRecords;
  if (!peak.seen) return 0;
  return std::clamp(std::ceil(peak.value * kLimitsMargin * 10.0 - 1e-9) / 10.0, 0.1, 10000.0);
}

int64_t LimitsReading::suggestedDamage(size_t row) const {
  const LimitsPeak& peak = figures_.weapons[row].damage;
  return peak.seen ? clampTo(std::ceil(peak.value * kLimitsMargin - 1e-9), 1, 1000000000) : 0;
}

int64_t LimitsReading::suggestedRange(size_t row) const {
  const LimitsPeak& peak = figures_.weapons[row].range;
  return peak.seen ? clampTo(std::ceil(peak.value * kLimitsMargin - 1e-9), 1, 100000) : 0;
}

int64_t LimitsReading::suggestedInterval(size_t row) const {
  const LimitsPeak& peak = figures_.weapons[row].interval;
  return peak.seen ? clampTo(std::floor(peak.value / kLimitsMargin + 1e-9), 0, 60000) : -1;
}

int64_t LimitsReading::suggestedBurst() const {
  double most = 0;
  for (const WeaponFigures& weapon : figures_.weapons) {
    if (weapon.burst.seen) most = std::max(most, weapon.burst.value);
  }
  return most > 0 ? clampTo(std::ceil(most * kLimitsMargin - 1e-9), 1, 1000) : 0;
}

int64_t LimitsReading::suggestedHealWindow() const {
  if (!figures_.heal.seen) return -1;
  return clampTo(std::ceil(figures_.heal.value * kLimitsMargin - 1e-9) + static_cast<double>(kHealSlackMs), 0,
                 int64_t{24} * 3600 * 1000);
}

std::string LimitsReading::text() const {
  const LimitsFigures& f = figures_;
  std::string out;
  out += "# From " + std::to_string(f.files) + (f.files == 1 ? " replay" : " replays") + ": " +
         std::to_string(f.players) + " players joined, " + clockText(f.playMs) + " of play.\n";
  out += "# Suggested: " + decimal(kLimitsMargin, 1) +
         " times the highest value seen (a fire interval: the shortest seen divided by " + decimal(kLimitsMargin, 1) +
         ").\n# The replays are taken to be of honest play: a cheat the server let through counts as real.\n";

  out += "\n# Movement: the fastest a player went over a second or more, from one move to another (a join,\n"
         "# a spawn and a keyframe are no moves); fairplay.move_budget_ms (a second) takes up faster steps.\n";
  if (f.speed.seen || f.speedBetweenRecords.seen) {
    std::string comment;
    if (f.speed.seen) {
      comment = decimal(f.speed.value, 2) + " cells/s: " + where(f.speed);
    } else {
      comment = "no player moved for a second on end; the fastest between two moves";
    }
    if (f.speedBetweenRecords.seen) {
      comment += " (between two moves at most " + decimal(f.speedBetweenRecords.value, 2) + " cells/s)";
    }
    line(out, "fairplay.max_speed", decimal(suggestedSpeed(), 1), comment);
  } else {
    out += "# No player moved in the replays: fairplay.max_speed cannot be told from them.\n";
  }

  // The weapons seen; the lines for every weapon come first, so that the
  // lines of one weapon after them override them for that weapon.
  std::vector<size_t> rows;
  int64_t shots = 0;
  for (size_t row = 0; row < kWeaponRows; ++row) {
    if (f.weapons[row].shots > 0) rows.push_back(row);
    shots += f.weapons[row].shots;
  }
  out += "\n# Shots: per weapon held (\"none\": a player holding none), from " + std::to_string(shots) + " shots";
  if (f.shotsOfUnknownWeapon > 0) {
    out += " (and " + std::to_string(f.shotsOfUnknownWeapon) + " whose weapon the records do not say)";
  }
  out += ".\n";
  if (rows.empty()) {
    out += "# No shot in the replays: the weapons' limits cannot be told from them.\n";
  } else {
    int64_t damage = 0;
    int64_t range = 0;
    int64_t interval = -1;
    for (size_t row : rows) {
      damage = std::max(damage, suggestedDamage(row));
      range = std::max(range, suggestedRange(row));
      const int64_t own = suggestedInterval(row);
      if (own >= 0) interval = interval < 0 ? own : std::min(interval, own);
    }
    out += "# Every weapon, for those no replay shows: the most of the weapons below.\n";
    line(out, "fairplay.damage", std::to_string(damage), "the highest damage of any weapon below");
    line(out, "fairplay.range", std::to_string(range), "the longest shot of any weapon below");
    if (interval >= 0) {
      line(out, "fairplay.fire_interval_ms", std::to_string(interval), "the shortest of the weapons below");
    }
    for (size_t row : rows) {
      const WeaponFigures& weapon = f.weapons[row];
      const std::string key = "fairplay.weapon." + rowName(row) + ".";
      out += "# Weapon " + rowName(row) + ": " + std::to_string(weapon.shots) + (weapon.shots == 1 ? " shot" : " shots") +
             ".\n";
      line(out, key + "damage", std::to_string(suggestedDamage(row)),
           "highest " + count(weapon.damage.value) + ": " + where(weapon.damage));
      line(out, key + "range", std::to_string(suggestedRange(row)),
           "longest " + count(weapon.range.value) + " cells: " + where(weapon.range));
      if (weapon.interval.seen) {
        std::string comment = "one shot every " + decimal(weapon.interval.value, 0) + " ms " +
                              (weapon.intervalOverStretch ? "over a second or more" : "over its longest run") +
                              ": " + where(weapon.interval);
        if (weapon.closest.seen) comment += " (two shots " + count(weapon.closest.value) + " ms apart at the least)";
        line(out, key + "fire_interval_ms", std::to_string(suggestedInterval(row)), comment);
      } else {
        out += "# Weapon " + rowName(row) + " was never fired twice in a row: its fire interval cannot be told.\n";
      }
    }
    const int64_t burst = suggestedBurst();
    if (burst > 0) {
      size_t most = rows.front();
      for (size_t row : rows) {
        if (f.weapons[row].burst.seen &&
            (!f.weapons[most].burst.seen || f.weapons[row].burst.value > f.weapons[most].burst.value)) {
          most = row;
        }
      }
      const LimitsPeak& peak = f.weapons[most].burst;
      line(out, "fairplay.shot_burst", std::to_string(burst),
           "at most " + count(peak.value) + " shots ahead of the fire intervals above (weapon " + rowName(most) +
               "): " + where(peak));
    } else {
      out += "# No weapon was fired faster than its fire interval allows: the burst cannot be told.\n";
    }
  }

  out += "\n# Heals: the time from a player's pick-up to its health rising by 25 (a \"*Q*\"). A pick-up's\n"
         "# record does not say what the object was: the time runs from the player's last pick-up of any.\n";
  if (f.heal.seen) {
    line(out, "fairplay.heal_window_ms", std::to_string(suggestedHealWindow()),
         "longest " + count(f.heal.value) + " ms: " + where(f.heal) + "; x" + decimal(kLimitsMargin, 1) + " and " +
             std::to_string(kHealSlackMs) + " ms more");
  } else {
    out += "# No heal after a pick-up in the replays: fairplay.heal_window_ms cannot be told from them.\n";
  }
  if (f.healsWithoutPickup > 0) {
    out += "# " + std::to_string(f.healsWithoutPickup) + " of " + std::to_string(f.heals) +
           " heals came with no pick-up of the player's before them: the health check refuses such a heal.\n";
  }
  return out;
}

}  // namespace zindle::replay
