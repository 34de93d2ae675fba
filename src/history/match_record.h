// A match as the history keeps it: from a map's start to its change or the
// server's end, with every player who played in it. Built from the game's
// journal by MatchRecorder; everything is UTF-8 text and whole numbers, as
// the spool and the databases store it.
//
// A record is bounded whatever the players do: at most kMaxMatchPlayers
// player rows and kMaxMatchRounds rounds. Beyond them it keeps counts, not
// rows (UnlistedRows), so that one player flooding captures or cycling
// through fresh names costs the server a fixed amount of memory, disk and
// database, and never pushes another player's row out:
// - players: a row per name; when a new name finds the table full, the row
//   with the least time played (it or the newcomer) is summed into the
//   counts. A name cycled in and out in milliseconds never outweighs a
//   player who played; pushing one out would take a thousand names each
//   playing longer, which a hundred slots cannot hold in one match.
// - rounds: a round keeps its number in the match; when the list is full, a
//   round of a winner who has fewer rounds listed than the winner with the
//   most takes the place of that winner's latest, else it is only counted.
//   One player's thousands of captures leave every other winner's rounds
//   listed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "state/game_journal.h"

namespace zindle {

// A hundred slots make a thousand players in one match absurd already; a
// round lasts ten seconds at least when played, so a thousand is hours.
constexpr size_t kMaxMatchPlayers = 1000;
constexpr size_t kMaxMatchRounds = 1000;

struct MatchPlayer {
  std::string name;  // as the server holds it
  int64_t team = 0;  // at the player's last leave or at the end
  int64_t kills = 0;
  int64_t deaths = 0;
  int64_t captures = 0;
  int64_t secondsPlayed = 0;
  bool atEnd = false;  // still there when the match ended
  // The claims the referee refused, by check name (fair_play.h), only those
  // it refused at all; kept with the match, not counted in any rank.
  std::map<std::string, int64_t> refused{};
  int64_t roundsWon = 0;  // Last Man Standing rounds (0 in every other mode)
};

struct MatchRound {
  std::string endedAt;
  std::string winnerName;  // the survivor, or the flag's capturer
  int64_t winnerTeam = 0;  // the capturer's team; 0 in Last Man Standing
  // Its place among all the match's rounds, 1 the first; 0 reads as its
  // place in the list (a record that lists every round).
  int64_t number = 0;
};

// What a record does not list, summed over the rows it leaves out.
struct UnlistedRows {
  int64_t players = 0;  // player rows (a name's visits) not listed
  int64_t kills = 0;
  int64_t deaths = 0;
  int64_t captures = 0;
  int64_t secondsPlayed = 0;
  int64_t rounds = 0;
  bool any() const { return players != 0 || rounds != 0; }
};

struct MatchRecord {
  std::string id;  // a random UUID
  std::string server;
  std::string map;
  std::string mapSha3;
  std::string mode;
  std::string startedAt;  // UTC, ISO 8601
  std::string endedAt;
  std::string endReason;  // kills, minutes, operator, shutdown, lost
  int64_t teamKills = 0;
  // Who won, as the players were told at the end ("Ann with 3 kills", "Red
  // team with 12 kills", "draw: ...", "no winner: ..."); empty for a match
  // kept from a checkpoint, or kept by a server that did not say.
  std::string winner;
  std::vector<MatchPlayer> players;  // in the order they first left or ended
  std::vector<MatchRound> rounds;    // by number
  UnlistedRows unlisted;
  // A checkpoint of the match in play, not a match that ended: endedAt is
  // the checkpoint's time and endReason kLostEndReason, what the match
  // becomes should its server never end it (killed, say).
  bool inProgress = false;
};

// The end reason of a match that its server never ended: kept from its
// last checkpoint.
inline constexpr const char* kLostEndReason = "lost";

// The round's number as stored: its own, or its place in the list.
int64_t roundNumber(const MatchRecord& match, size_t index);

// A record over the bounds (one spooled by an older server, which had none)
// brought within them by the same rules as a match in play; a record within
// them is left exactly as it is.
void boundRecord(MatchRecord& match);

// The players of one match, a row a name with the sums of its visits, at
// most kMaxMatchPlayers rows (see the file's head).
class PlayerRows {
 public:
  // One visit's figures (its secondsPlayed is not read) and its time.
  void add(const MatchPlayer& visit, int64_t playedMs);
  bool empty() const { return rows_.empty(); }
  size_t size() const { return rows_.size(); }
  // The rows in the order their names first came, and what was summed,
  // into the record; the table is empty again.
  void takeInto(MatchRecord& match);

 private:
  struct Row {
    MatchPlayer player;
    int64_t playedMs = 0;
  };
  void fold(const MatchPlayer& player, int64_t playedMs);

  std::map<int64_t, Row> rows_;  // by the order the names came
  std::unordered_map<std::string, int64_t> orderByName_;
  std::set<std::pair<int64_t, int64_t>> byPlayed_;  // (playedMs, order), the least first
  int64_t nextOrder_ = 0;
  UnlistedRows unlisted_;
  int64_t unlistedMs_ = 0;
};

// The rounds of one match, at most kMaxMatchRounds listed (see the file's
// head).
class RoundRows {
 public:
  // A round with number 0 is the next one.
  void add(MatchRound round);
  void takeInto(MatchRecord& match);
  size_t size() const { return listed_.size(); }

 private:
  void list(MatchRound round);
  void unlistLatest(const std::string& winner);

  std::map<int64_t, MatchRound> listed_;  // by number
  std::map<std::string, std::vector<int64_t>> numbersByWinner_;  // listed, in order
  std::set<std::pair<size_t, std::string>> winnersByCount_;     // the most listed last
  int64_t last_ = 0;
  int64_t unlisted_ = 0;
};

// Reads the journal once a pass and hands over each match when it ends. A
// match nobody joined is not kept. A player who leaves and comes back under
// the same name is one row with the sums of both visits.
class MatchRecorder {
 public:
  MatchRecorder(std::string serverId, std::function<std::string()> newId);

  // The entries since the last read. wallOffsetMs turns the journal's times
  // (the server's clock) into Unix milliseconds.
  // The first read registers the recorder as one of the journal's readers,
  // so that nothing it has not read is let go.
  void read(GameJournal& journal, int64_t wallOffsetMs);
  std::vector<MatchRecord> takeFinished();
  // The match in play as it stands at nowMs (the journal's clock), for a
  // checkpoint: what a kill of the server would otherwise lose. Nothing
  // when no match is in play or nobody has joined it. The players in the
  // game now are read through standing (their figures as a standing would
  // journal them; false for a slot not in play), since the journal gives
  // figures only at a leave or the end; they count as there at the end.
  // The match keeps the id it has here when it ends. Costs a copy of the
  // match's rows (bounded, match_record.h's head), on the loop's thread.
  using Standing = std::function<bool(int64_t slot, MatchPlayer& figures)>;
  std::optional<MatchRecord> checkpoint(const Standing& standing, int64_t nowMs, int64_t wallOffsetMs);
  // Whether a checkpoint taken now could differ from the last one by more
  // than its time: something was journalled for the match since, or a
  // player is in the game (whose seconds go on).
  bool changedSinceCheckpoint() const { return changed_ || !joinedAt_.empty(); }
  bool inPlay() const { return open_ && !ending_; }
  // Entries the ring overwrote before they were read.
  int64_t missedEntries() const { return missed_; }

 private:
  void apply(const JournalEntry& entry, int64_t wallOffsetMs);
  void addFigures(const JournalEntry& entry, bool atEnd);
  void finish();

  std::string serverId_;
  std::function<std::string()> newId_;
  int64_t readThrough_ = 0;
  std::optional<GameJournal::ReaderId> reader_;
  int64_t missed_ = 0;
  bool open_ = false;
  bool ending_ = false;
  bool changed_ = false;  // since the last checkpoint
  MatchRecord current_;
  std::map<int64_t, int64_t> joinedAt_;  // by slot, the players in the game now
  PlayerRows players_;
  RoundRows rounds_;
  std::vector<MatchRecord> finished_;
};

}  // namespace zindle
