#include "history/match_record.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>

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

std::string isoTime(int64_t unixMs) {
  const auto seconds = static_cast<time_t>(unixMs / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text.data();
}

std::string randomUuid() {
  std::array<unsigned char, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (errno != EINTR) {
      // A kernel without getrandom still has the device.
      std::ifstream device("/dev/urandom", std::ios::binary);
      device.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      break;
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char* const kDigits = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kDigits[bytes[i] >> 4];
    id += kDigits[bytes[i] & 0x0f];
  }
  return id;
}

MatchRecorder::MatchRecorder(std::string serverId, std::function<std::string()> newId)
    : serverId_(std::move(serverId)), newId_(std::move(newId)) {}

void MatchRecorder::read(const GameJournal& journal, int64_t wallOffsetMs) {
  const int64_t last = journal.lastNumber();
  for (int64_t number = readThrough_ + 1; number <= last; ++number) {
    const JournalEntry* entry = journal.entry(number);
    if (entry == nullptr) {
      ++missed_;
      continue;
    }
    apply(*entry, wallOffsetMs);
  }
  readThrough_ = last;
  // A match's end and its standings are journalled together.
  if (ending_) finish();
}

std::vector<MatchRecord> MatchRecorder::takeFinished() {
  std::vector<MatchRecord> taken;
  taken.swap(finished_);
  return taken;
}

void MatchRecorder::apply(const JournalEntry& entry, int64_t wallOffsetMs) {
  if (ending_ && entry.kind != JournalKind::standing) finish();
  switch (entry.kind) {
    case JournalKind::matchStart:
      if (open_) {
        // A map put in play without an end noted: an operator's doing.
        current_.endedAt = isoTime(entry.time + wallOffsetMs);
        current_.endReason = endReasonName(MatchEndReason::operatorCommand);
        finish();
      }
      open_ = true;
      current_ = MatchRecord();
      current_.server = serverId_;
      current_.map = toUtf8(entry.text);
      current_.mapSha3 = toUtf8(entry.otherName);
      current_.mode = modeName(entry.mode);
      current_.startedAt = isoTime(entry.time + wallOffsetMs);
      joinedAt_.clear();
      tallies_.clear();
      return;
    case JournalKind::matchEnd:
      if (!open_) return;
      current_.endedAt = isoTime(entry.time + wallOffsetMs);
      current_.endReason = endReasonName(entry.reason);
      ending_ = true;
      return;
    case JournalKind::join:
      if (open_) joinedAt_[entry.slot] = entry.time;
      return;
    case JournalKind::leave:
      if (open_) addFigures(entry, false);
      return;
    case JournalKind::standing:
      if (ending_) addFigures(entry, true);
      return;
    case JournalKind::teamKill:
      if (open_) ++current_.teamKills;
      return;
    case JournalKind::roundWon:
      if (open_) current_.rounds.push_back({isoTime(entry.time + wallOffsetMs), toUtf8(entry.name), entry.team});
      return;
    case JournalKind::capture:
      // A capture wins the flag round.
      if (open_) current_.rounds.push_back({isoTime(entry.time + wallOffsetMs), toUtf8(entry.name), entry.team});
      return;
    case JournalKind::kill:
    case JournalKind::chat:
      return;
  }
}

void MatchRecorder::addFigures(const JournalEntry& entry, bool atEnd) {
  const auto joined = joinedAt_.find(entry.slot);
  if (joined == joinedAt_.end()) return;
  const int64_t playedMs = entry.time - joined->second;
  joinedAt_.erase(joined);
  const std::string name = toUtf8(entry.name);
  Tally* tally = nullptr;
  for (Tally& each : tallies_) {
    if (each.player.name == name) tally = &each;
  }
  if (tally == nullptr) {
    tallies_.push_back(Tally());
    tally = &tallies_.back();
    tally->player.name = name;
  }
  tally->player.team = entry.team;
  tally->player.kills += entry.kills;
  tally->player.deaths += entry.deaths;
  tally->player.captures += entry.captures;
  tally->player.atEnd = atEnd;
  tally->playedMs += playedMs > 0 ? playedMs : 0;
}

void MatchRecorder::finish() {
  ending_ = false;
  if (!open_) return;
  open_ = false;
  joinedAt_.clear();
  if (tallies_.empty()) return;
  current_.id = newId_();
  for (Tally& tally : tallies_) {
    tally.player.secondsPlayed = (tally.playedMs + 500) / 1000;
    current_.players.push_back(tally.player);
  }
  tallies_.clear();
  finished_.push_back(std::move(current_));
  current_ = MatchRecord();
}

}  // namespace zindle
