/*
 * Turns journal entries into bounded match records. MatchRecorder::read applies the new entries in
 * order: joins note a time by slot, leaves and final standings become visits in PlayerRows, and
 * round wins and captures go to RoundRows. When a match ends, finish empties both tables into the
 * current record and queues it for takeFinished; checkpoint does the same with copies, so the
 * match goes on undisturbed. boundRecord passes an oversized record's rows through the same two
 * tables.
 */
#include "history/match_record.h"

namespace zindle {

namespace {

// Rounds half up: 1499 ms gives 1 and 1500 ms gives 2. Dividing before adding keeps a value near
// INT64_MAX from overflowing.
int64_t roundedSeconds(int64_t playedMs) { return playedMs / 1000 + (playedMs % 1000 >= 500 ? 1 : 0); }

// Figures read back from a spool file can be anything a file holds: sums
// stop at the ends of the range instead of overflowing.
int64_t plus(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both numbers have the same sign, so the sign of b tells which end
  // was passed.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

int64_t roundNumber(const MatchRecord& match, size_t index) {
  const int64_t number = match.rounds[index].number;
  // A round at index 4 with number 0 reads as 5.
  return number > 0 ? number : static_cast<int64_t>(index) + 1;
}

void boundRecord(MatchRecord& match) {
  if (match.players.size() > kMaxMatchPlayers) {
    PlayerRows rows;
    for (const MatchPlayer& player : match.players) {
      // Clamped so that the conversion to milliseconds on the next line cannot overflow.
      const int64_t seconds = std::clamp<int64_t>(player.secondsPlayed, 0, INT64_MAX / 1000);
      rows.add(player, seconds * 1000);
    }
    // takeInto overwrites the unlisted counts, so those the record came with are set aside here
    // and added back afterwards.
    const UnlistedRows before = match.unlisted;
    match.players.clear();
    rows.takeInto(match);
    match.unlisted.players = plus(match.unlisted.players, before.players);
    match.unlisted.kills = plus(match.unlisted.kills, before.kills);
    match.unlisted.deaths = plus(match.unlisted.deaths, before.deaths);
    match.unlisted.captures = plus(match.unlisted.captures, before.captures);
    match.unlisted.secondsPlayed = plus(match.unlisted.secondsPlayed, before.secondsPlayed);
  }
  if (match.rounds.size() > kMaxMatchRounds) {
    RoundRows rows;
    for (size_t i = 0; i < match.rounds.size(); ++i) {
      MatchRound round = match.rounds[i];
      // The place in the full list is fixed before any round is dropped, so the rounds that stay
      // keep their original numbers.
      round.number = roundNumber(match, i);
      rows.add(std::move(round));
    }
    const int64_t before = match.unlisted.rounds;
    match.rounds.clear();
    rows.takeInto(match);
    match.unlisted.rounds = plus(match.unlisted.rounds, before);
  }
}

void PlayerRows::fold(const MatchPlayer& player, int64_t playedMs) {
  // Counts rows, not distinct names: a name that was summed here and comes back starts a new
  // visit, and may be counted again.
  ++unlisted_.players;
  unlisted_.kills = plus(unlisted_.kills, player.kills);
  unlisted_.deaths = plus(unlisted_.deaths, player.deaths);
  unlisted_.captures = plus(unlisted_.captures, player.captures);
  unlistedMs_ = plus(unlistedMs_, playedMs);
}

void PlayerRows::add(const MatchPlayer& visit, int64_t playedMs) {
  playedMs = playedMs > 0 ? playedMs : 0;
  const auto known = orderByName_.find(visit.name);
  if (known != orderByName_.end()) {
    Row& row = rows_.at(known->second);
    // The set is ordered by time played, so the old pair must go before the time changes and the
    // new one is put in after. A stale pair would later pick the wrong row to drop, or one no
    // longer there.
    byPlayed_.erase({row.playedMs, known->second});
    row.player.team = visit.team;
    row.player.kills = plus(row.player.kills, visit.kills);
    row.player.deaths = plus(row.player.deaths, visit.deaths);
    row.player.captures = plus(row.player.captures, visit.captures);
    row.player.roundsWon = plus(row.player.roundsWon, visit.roundsWon);
    for (const auto& [check, count] : visit.refused) row.player.refused[check] = plus(row.player.refused[check], count);
    row.player.atEnd = visit.atEnd;
    row.playedMs = plus(row.playedMs, playedMs);
    byPlayed_.insert({row.playedMs, known->second});
    return;
  }
  if (rows_.size() >= kMaxMatchPlayers) {
    // The least played of the table and the newcomer: the lesser is
    // counted, not listed. A tie keeps the row already there.
    const auto least = byPlayed_.begin();
    // With the least row at 5000 ms, a newcomer of 5000 ms is only counted, while one of 5001 ms
    // takes its place.
    if (playedMs <= least->first) {
      fold(visit, playedMs);
      return;
    }
    const auto row = rows_.find(least->second);
    fold(row->second.player, row->second.playedMs);
    // The name is read from the row, so this index entry goes before the row does.
    orderByName_.erase(row->second.player.name);
    rows_.erase(row);
    byPlayed_.erase(least);
  }
  // Numbers are not reused after a row is dropped, so the map's order stays the order of arrival.
  const int64_t order = nextOrder_++;
  Row& row = rows_[order];
  row.player = visit;
  // The seconds are worked out in takeInto from the summed milliseconds. Two visits of 400 ms thus
  // make 1 second, where rounding each by itself would give 0.
  row.player.secondsPlayed = 0;
  row.playedMs = playedMs;
  orderByName_[visit.name] = order;
  byPlayed_.insert({playedMs, order});
}

// Appends to the record's players but overwrites its player counts; the unlisted round count is
// left to RoundRows.
void PlayerRows::takeInto(MatchRecord& match) {
  for (auto& [order, row] : rows_) {
    row.player.secondsPlayed = roundedSeconds(row.playedMs);
    match.players.push_back(std::move(row.player));
  }
  match.unlisted.players = unlisted_.players;
  match.unlisted.kills = unlisted_.kills;
  match.unlisted.deaths = unlisted_.deaths;
  match.unlisted.captures = unlisted_.captures;
  match.unlisted.secondsPlayed = roundedSeconds(unlistedMs_);
  *this = PlayerRows();
}

void RoundRows::list(MatchRound round) {
  std::vector<int64_t>& numbers = numbersByWinner_[round.winnerName];
  // For a winner with no round listed yet the count is 0 and nothing is found to erase. The pair
  // must follow the vector's size at each change, since add chooses the leader by it.
  winnersByCount_.erase({numbers.size(), round.winnerName});
  numbers.push_back(round.number);
  winnersByCount_.insert({numbers.size(), round.winnerName});
  const int64_t number = round.number;
  listed_.emplace(number, std::move(round));
}

void RoundRows::unlistLatest(const std::string& winner) {
  const auto own = numbersByWinner_.find(winner);
  std::vector<int64_t>& numbers = own->second;
  winnersByCount_.erase({numbers.size(), winner});
  // Numbers are added in rising order, so the last in the vector is this winner's latest round.
  listed_.erase(numbers.back());
  numbers.pop_back();
  if (numbers.empty()) {
    // A winner without listed rounds keeps no entry, so the index cannot outgrow the list.
    numbersByWinner_.erase(own);
  } else {
    winnersByCount_.insert({numbers.size(), winner});
  }
}

void RoundRows::add(MatchRound round) {
  // Numbers rise; a file's that do not are numbered on from the last.
  if (round.number <= last_) {
    // No higher number is left to give, so the round is counted without being listed.
    if (last_ == INT64_MAX) {
      ++unlisted_;
      return;
    }
    // After round 7, a round numbered 0, 3 or 7 becomes 8.
    round.number = last_ + 1;
  }
  last_ = round.number;
  if (listed_.size() >= kMaxMatchRounds) {
    // The winner with the most rounds listed gives up its latest to a
    // winner with at least two fewer; otherwise the round is only counted.
    // Either way one round more is not listed.
    ++unlisted_;
    const auto own = numbersByWinner_.find(round.winnerName);
    const size_t listed = own == numbersByWinner_.end() ? 0 : own->second.size();
    // A copy, because unlistLatest erases the set element that holds this string and goes on using
    // the name.
    const std::string leader = winnersByCount_.rbegin()->second;
    // With the leader at 10 listed, a winner at 8 gets in and both then have 9. A winner at 9 does
    // not, as the swap would only turn the two counts round. The leader's own new rounds stop here
    // too.
    if (listed + 1 >= winnersByCount_.rbegin()->first) return;
    unlistLatest(leader);
  }
  list(std::move(round));
}

void RoundRows::takeInto(MatchRecord& match) {
  for (auto& [number, round] : listed_) match.rounds.push_back(std::move(round));
  match.unlisted.rounds = unlisted_;
  *this = RoundRows();
}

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
  // Marked as read only after every entry up to here has been applied or counted as missed.
  journal.markRead(*reader_, last);
  // A match's end and its standings are journalled together.
  if (ending_) finish();
}

std::vector<MatchRecord> MatchRecorder::takeFinished() {
  std::vector<MatchRecord> taken;
  taken.swap(finished_);
  return taken;
}

std::optional<MatchRecord> MatchRecorder::checkpoint(const Standing& standing, int64_t nowMs, int64_t wallOffsetMs) {
  // Once the end is noted, finish makes the real record, so no checkpoint is taken between the
  // two.
  if (!open_ || ending_ || (players_.empty() && joinedAt_.empty())) return std::nullopt;
  // Copies: the match goes on, and its end must find its rows as they are.
  PlayerRows rows = players_;
  for (const auto& [slot, joinedAt] : joinedAt_) {
    MatchPlayer visit;
    if (!standing(slot, visit)) continue;
    visit.atEnd = true;
    // A player who joined at 10000 and is seen at 25000 adds 15000 ms, on top of any earlier visit
    // under the same name.
    rows.add(visit, nowMs - joinedAt);
  }
  // Still possible here: nobody has left yet and standing gave false for every slot.
  if (rows.empty()) return std::nullopt;
  // Named now, so that its end and every checkpoint share the name.
  if (current_.id.empty()) current_.id = newId_();
  MatchRecord taken;
  taken.id = current_.id;
  taken.server = current_.server;
  taken.map = current_.map;
  taken.mapSha3 = current_.mapSha3;
  taken.mode = current_.mode;
  taken.startedAt = current_.startedAt;
  taken.endedAt = isoTime(nowMs + wallOffsetMs);
  taken.endReason = kLostEndReason;
  taken.teamKills = current_.teamKills;
  taken.inProgress = true;
  rows.takeInto(taken);
  RoundRows rounds = rounds_;
  rounds.takeInto(taken);
  // Cleared only when a checkpoint is really handed over; the early returns above leave it set.
  changed_ = false;
  return taken;
}

void MatchRecorder::apply(const JournalEntry& entry, int64_t wallOffsetMs) {
  // Standings follow the end they belong to. The first entry of another kind closes the match
  // before it is applied itself, so a start right after an end does not disturb the finished
  // record.
  if (ending_ && entry.kind != JournalKind::standing) finish();
  // Kills and chat change nothing the record keeps (a kill's figures are
  // the slots', read at a checkpoint while the player is in the game).
  if (open_ && entry.kind != JournalKind::kill && entry.kind != JournalKind::chat) changed_ = true;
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
      // Set here because the test above ran while no match was open.
      changed_ = true;
      // Joins count from the start of the match; times and rows of an earlier one must not run
      // into it.
      joinedAt_.clear();
      players_ = PlayerRows();
      rounds_ = RoundRows();
      return;
    case JournalKind::matchEnd:
      if (!open_) return;
      current_.endedAt = isoTime(entry.time + wallOffsetMs);
      current_.endReason = endReasonName(entry.reason);
      current_.winner = toUtf8(entry.text);
      // open_ stays true, so that finish still finds a match to close once the standings are in.
      ending_ = true;
      return;
    case JournalKind::join:
      if (open_) joinedAt_[entry.slot] = entry.time;
      return;
    case JournalKind::leave:
      if (open_) addFigures(entry, false);
      return;
    case JournalKind::standing:
      // A standing adds figures only between a match's end and finish.
      if (ending_) addFigures(entry, true);
      return;
    case JournalKind::teamKill:
      if (open_) ++current_.teamKills;
      return;
    // The round is given no number, so RoundRows::add numbers it one after the last.
    case JournalKind::roundWon:
    case JournalKind::capture:
      // A capture wins the flag round.
      if (open_) rounds_.add({isoTime(entry.time + wallOffsetMs), toUtf8(entry.name), entry.team});
      return;
    case JournalKind::kill:
    case JournalKind::chat:
      return;
  }
}

void MatchRecorder::addFigures(const JournalEntry& entry, bool atEnd) {
  const auto joined = joinedAt_.find(entry.slot);
  // A slot with no join noted in this match has no start to measure from. The join is erased once
  // used, so a second leave or standing for the slot adds nothing.
  if (joined == joinedAt_.end()) return;
  const int64_t playedMs = entry.time - joined->second;
  joinedAt_.erase(joined);
  MatchPlayer visit;
  visit.name = toUtf8(entry.name);
  visit.team = entry.team;
  visit.kills = entry.kills;
  visit.deaths = entry.deaths;
  visit.captures = entry.captures;
  visit.roundsWon = entry.roundsWon;
  for (size_t check = 0; check < kClaims; ++check) {
    // Only refusals above zero make an entry, which keeps the map empty for most checks that never
    // fired.
    if (entry.refused[check] > 0) visit.refused[std::string(kClaimNames[check])] = entry.refused[check];
  }
  visit.atEnd = atEnd;
  players_.add(visit, playedMs);
}

void MatchRecorder::finish() {
  ending_ = false;
  if (!open_) return;
  open_ = false;
  joinedAt_.clear();
  // Rows are summed away only when the table is full, so an empty table means that no visit was
  // recorded. The match is then dropped, its rounds with it.
  if (players_.empty()) {
    rounds_ = RoundRows();
    return;
  }
  // An id from the game or from a checkpoint is kept, so that the end replaces its checkpoints.
  if (current_.id.empty()) current_.id = newId_();
  // Both tables are emptied into the record before it is moved to the finished list, and are then
  // ready for the next match.
  players_.takeInto(current_);
  rounds_.takeInto(current_);
  finished_.push_back(std::move(current_));
  current_ = MatchRecord();
}

}  // namespace zindle
