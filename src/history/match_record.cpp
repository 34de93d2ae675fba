#include "history/match_record.h"


namespace zindle {

MatchRecorder::MatchRecorder(std::string serverId, std::function<std::string()> newId)
    : serverId_(std::move(serverId)), newId_(std::move(newId)) {}

void MatchRecorder::read(GameJournal& journal, int64_t wallOffsetMs) {
  if (!reader_) reader_ = journal.addReader();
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
  journal.markRead(*reader_, last);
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
      // The id the game gave the match, which its replay carries too.
      current_.id = toUtf8(entry.name);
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
  if (current_.id.empty()) current_.id = newId_();
  for (Tally& tally : tallies_) {
    tally.player.secondsPlayed = (tally.playedMs + 500) / 1000;
    current_.players.push_back(tally.player);
  }
  tallies_.clear();
  finished_.push_back(std::move(current_));
  current_ = MatchRecord();
}

}  // namespace zindle
