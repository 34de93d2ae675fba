#include "replay_summary.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace zindle::replay_tool {

using replay::Record;
using replay::RecordKind;

namespace {

bool isKind(const Record& record, RecordKind kind) { return record.kind == static_cast<uint8_t>(kind); }

// A text from the file as a terminal may show it: C0 and C1 control
// characters (an escape sequence starts with one) become "?".
std::string printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      out += '?';
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

// Game time as m:ss, or h:mm:ss from an hour; a time before the start (only
// a broken file has one) in plain ms.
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

// The start of a minute of game time, counted in minutes so that no time a
// file holds can overflow it.
std::string minuteText(int64_t minute) {
  if (minute < 0) return "minute " + std::to_string(minute);
  if (minute < 60) return std::to_string(minute) + ":00";
  return std::to_string(minute / 60) + ":" + twoDigits(minute % 60) + ":00";
}

// One check's refused and watched claims of a player, and the first of
// them with its evidence.
struct ClaimTally {
  std::string check;
  int64_t refused = 0;
  int64_t watched = 0;
  int64_t firstTime = 0;
  std::string firstEvidence;
};

// Everyone who joined, in the order they did; a slot that comes back is a
// new player.
struct Participant {
  std::string name;
  int64_t team = 0;
  int64_t joined = 0;
  int64_t kills = 0;
  int64_t deaths = 0;
  int64_t captures = 0;
  int64_t roundsWon = 0;
  bool left = false;
  int64_t leftAt = 0;
  // In the order each check first refused or watched a claim of theirs.
  std::vector<ClaimTally> claims{};
};

int64_t addCapped(int64_t total, int64_t more) { return more > INT64_MAX - total ? INT64_MAX : total + more; }

class Participants {
 public:
  void apply(const Record& record) {
    const std::vector<int64_t>& n = record.numbers;
    if (isKind(record, RecordKind::join)) {
      owner_[n[0]] = list_.size();
      list_.push_back({record.texts[0], n[1], record.time});
    } else if (isKind(record, RecordKind::player)) {
      Participant& player = at(n[0], record.time);
      player.name = record.texts[0];
      player.team = n[1];
    } else if (isKind(record, RecordKind::score)) {
      Participant& player = at(n[0], record.time);
      setScore(player, n[1], n[2], n[3]);
      player.roundsWon = n[4];
    } else if (isKind(record, RecordKind::leave)) {
      const auto found = owner_.find(n[0]);
      if (found == owner_.end()) return;
      list_[found->second].left = true;
      list_[found->second].leftAt = record.time;
      owner_.erase(found);
    } else if (isKind(record, RecordKind::refusal)) {
      std::vector<ClaimTally>& claims = at(n[0], record.time).claims;
      auto tally = std::find_if(claims.begin(), claims.end(),
                                [&](const ClaimTally& each) { return each.check == record.texts[0]; });
      if (tally == claims.end()) {
        claims.push_back({record.texts[0], 0, 0, record.time, record.texts[1]});
        tally = claims.end() - 1;
      }
      (n[1] != 0 ? tally->refused : tally->watched) += 1;
    } else if (isKind(record, RecordKind::keyframe)) {
      const size_t fieldNumbers = replay::keyFieldCount - 1;
      for (size_t i = 0; i < static_cast<size_t>(n[0]); ++i) {
        const size_t base = 1 + i * fieldNumbers;
        Participant& player = at(n[base], record.time);
        player.name = record.texts[i];
        player.team = n[base + 1];
        setScore(player, n[base + 10], n[base + 11], n[base + 12]);
        player.roundsWon = replay::keyRoundsWon(n, i);
      }
    }
  }

  // The players still in the game take their scores from the state at the
  // end, the way a viewer shows them.
  void settle(const std::vector<replay::PlayerState>& state) {
    for (const replay::PlayerState& present : state) {
      Participant& player = at(present.slot, 0);
      if (!present.name.empty()) player.name = present.name;
      player.team = present.team;
      setScore(player, present.kills, present.deaths, present.captures);
      player.roundsWon = present.roundsWon;
    }
  }

  const std::vector<Participant>& list() const { return list_; }

 private:
  static void setScore(Participant& player, int64_t kills, int64_t deaths, int64_t captures) {
    player.kills = kills;
    player.deaths = deaths;
    player.captures = captures;
  }

  // The slot's player; one the records never saw join (a file that starts
  // late, or a broken one) is added by its slot.
  Participant& at(int64_t slot, int64_t time) {
    const auto found = owner_.find(slot);
    if (found != owner_.end()) return list_[found->second];
    owner_[slot] = list_.size();
    list_.push_back({"slot " + std::to_string(slot), 0, time});
    return list_.back();
  }

  std::vector<Participant> list_;
  std::map<int64_t, size_t> owner_;
};

void appendKillsPerMinute(std::string& out, const std::vector<Record>& records) {
  std::map<int64_t, int64_t> kills;
  for (const Record& record : records) {
    if (!isKind(record, RecordKind::death)) continue;
    // Minutes counted down from the start, so a time before it falls in the minute before.
    ++kills[record.time / 60000 - (record.time % 60000 < 0 ? 1 : 0)];
  }
  out += "kills over time (deaths in each minute):\n";
  if (kills.empty()) {
    out += "  none\n";
    return;
  }
  const auto line = [&out](int64_t minute, int64_t count) {
    out += "  " + minuteText(minute) + "-" + minuteText(minute + 1) + ": " + std::to_string(count) + "\n";
  };
  // Quiet minutes show as 0 within a day's span; a longer one (a broken file's
  // times) only lists the minutes that had kills.
  const int64_t first = kills.begin()->first;
  const int64_t last = kills.rbegin()->first;
  if (last - first > 24 * 60) {
    for (const auto& [minute, count] : kills) line(minute, count);
    return;
  }
  for (int64_t minute = first; minute <= last; ++minute) {
    const auto found = kills.find(minute);
    line(minute, found == kills.end() ? 0 : found->second);
  }
}

// Each player's refused and watched claims by check, with the first one's
// evidence; nothing at all when the file holds none.
void appendClaims(std::string& out, const std::vector<Participant>& players) {
  const bool any = std::any_of(players.begin(), players.end(), [](const Participant& p) { return !p.claims.empty(); });
  if (!any) return;
  out += "refused and watched claims (fair play):\n";
  for (const Participant& player : players) {
    if (player.claims.empty()) continue;
    out += "  " + printable(player.name) + (player.left ? " (left)" : "") + ":\n";
    for (const ClaimTally& tally : player.claims) {
      out += "    " + printable(tally.check) + ": ";
      if (tally.refused > 0) out += std::to_string(tally.refused) + " refused";
      if (tally.refused > 0 && tally.watched > 0) out += ", ";
      if (tally.watched > 0) out += std::to_string(tally.watched) + " watched";
      out += "; the first at " + clockText(tally.firstTime) + ": " + printable(tally.firstEvidence) + "\n";
    }
  }
}

}  // namespace

std::string summaryText(const replay::ReplayFile& file) {
  const replay::ReplayHeader& header = file.header;
  std::string out;
  out += "map: " + printable(header.map) + "\n";
  out += "mode: " + replay::replayModeName(header.mode) + "\n";
  out += "match: " + printable(header.match) + "\n";
  const std::string start = replay::replayIsoTime(header.startedMs);
  out += "start: " + (start.empty() ? "out of range (" + std::to_string(header.startedMs) + " ms)" : start) + "\n";
  const int64_t duration = file.records.empty() ? 0 : file.records.back().time;
  out += "duration: " + clockText(duration) + " (" + std::to_string(duration) + " ms)\n";
  // A file closed at its bound says so: what the match did after is not in it.
  if (!file.records.empty() && isKind(file.records.back(), RecordKind::end) &&
      file.records.back().numbers[0] == replay::kEndCut) {
    out += "cut: the file reached its size bound at " + clockText(duration) +
           "; the rest of the match was not recorded\n";
  }
  int64_t dropped = 0;
  int64_t droppedClaims = 0;
  for (const Record& record : file.records) {
    if (!isKind(record, RecordKind::dropped)) continue;
    if (record.numbers[1] > 0) dropped = addCapped(dropped, record.numbers[1]);
    if (record.numbers[2] > 0) droppedClaims = addCapped(droppedClaims, record.numbers[2]);
  }
  if (dropped > 0) {
    out += "dropped: " + std::to_string(dropped) +
           " shots, pick-ups and flag actions past their players' budget (a flood) are not in the file\n";
  }
  if (droppedClaims > 0) {
    out += "dropped: " + std::to_string(droppedClaims) +
           " refused or watched claims past their players' budget (a flood) are not in the file\n";
  }

  Participants participants;
  for (const Record& record : file.records) participants.apply(record);
  participants.settle(replay::stateAt(file, std::numeric_limits<int64_t>::max()));

  out += "players: " + std::to_string(participants.list().size()) + "\n";
  for (const Participant& player : participants.list()) {
    out += "  " + printable(player.name) + ", team " + std::to_string(player.team);
    if (player.joined > 0) out += ", joined at " + clockText(player.joined);
    if (player.left) out += ", left at " + clockText(player.leftAt);
    out += "\n";
  }
  out += "scores at the end:\n";
  for (const Participant& player : participants.list()) {
    out += "  " + printable(player.name) + (player.left ? " (left)" : "") + ": " + std::to_string(player.kills) +
           " kills, " + std::to_string(player.deaths) + " deaths, " + std::to_string(player.captures) + " captures" +
           (header.mode == 2 ? ", " + std::to_string(player.roundsWon) + " rounds won" : std::string()) + "\n";
  }
  appendKillsPerMinute(out, file.records);
  appendClaims(out, participants.list());
  return out;
}

}  // namespace zindle::replay_tool
