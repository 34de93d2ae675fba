// What happened in the game, in the order it happened: the last kills, chat
// lines and flag captures, each with its time. The game appends where the
// event happens and knows nothing of who reads; observers above the game
// (the status page's feed, the match history, the replays) take what is new
// once a pass, by the entries' numbers.
// The last kKept entries are always held. A reader that must see every
// entry (the history, the replays) registers, and what it has not taken yet
// is held too, however much one pass brings: a player flooding captures
// between two reads makes the pass's entries many, but can never push
// another player's join or leave out before it was read. What it can cost
// is bounded by what one pass can handle; the readers release it at once.
// Any other observer that falls more than kKept behind sees a gap in the
// numbers, never a stale entry.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/text.h"
#include "state/fair_play.h"

namespace zindle {

// kill, chat and capture feed the page; the others let a match history
// follow who played: a join, a player's figures when the slot is freed
// (leave) or the match ends (standing), a team kill, a round's winner, and a
// match's start (a map put in play) and end.
enum class JournalKind : int32_t {
  kill,
  chat,
  capture,
  join,
  leave,
  standing,
  teamKill,
  roundWon,
  matchStart,
  matchEnd,
};

// Why a match ended.
enum class MatchEndReason : int32_t { kills, minutes, operatorCommand, shutdown };

// The mode's and the reason's names as the match history and the replays
// write them.
std::string modeName(int64_t gameMode);
std::string endReasonName(MatchEndReason reason);

struct JournalEntry {
  int64_t number = 0;  // 1 for the first entry of the run, then one more each
  int64_t time = 0;    // elapsedMs when it happened
  JournalKind kind = JournalKind::kill;
  // kill: the dead player; chat: the speaker; capture: the capturer.
  int64_t slot = 0;
  Text name;
  // kill: the shooter; otherwise 0 and empty.
  int64_t otherSlot = 0;
  Text otherName;
  // kill: the death text; chat: the line as shown to the players, clipped as
  // the log quotes it; capture: the capturing team's name.
  Text text;
  int64_t team = 0;  // capture and roundWon: the winning team; leave, standing: the player's
  // leave and standing: the player's figures as the server counts them.
  int64_t kills = 0;
  int64_t deaths = 0;
  int64_t captures = 0;
  int64_t roundsWon = 0;  // Last Man Standing rounds
  std::array<int64_t, kClaims> refused{};  // leave and standing: by check (fair_play.h)
  // matchStart: the game mode, the map's name in text and its file's
  // fingerprint in otherName, and in name the match's id (a UUID), which
  // the match history and the replay share. matchEnd: the reason, and in
  // text the winner as the history keeps it (empty: nobody was in the game).
  int64_t mode = 0;
  MatchEndReason reason = MatchEndReason::kills;
};

class GameJournal {
 public:
  // Enough for a map change of 100 players in one pass (an end, a standing
  // and a leave each, and the next start), which an observer reads at once.
  static constexpr int64_t kKept = 512;

  using ReaderId = size_t;
  // A reader that takes every entry from the next one on; entries it has not
  // marked read are held for it.
  ReaderId addReader();
  void markRead(ReaderId reader, int64_t throughNumber);

  void noteKill(int64_t time, int64_t victim, TextView victimName, int64_t shooter, TextView shooterName,
                TextView deathText);
  // Only a line the players were shown: never a remote console line (it
  // holds the password) nor one the chat limit dropped.
  void noteChat(int64_t time, int64_t slot, TextView name, TextView line);
  void noteCapture(int64_t time, int64_t slot, TextView name, int64_t team, TextView teamName);
  void noteJoin(int64_t time, int64_t slot, TextView name);
  // kind leave or standing; refused: the player's claims the referee
  // refused in its stay, by check. deaths are the visit's, over all rounds.
  void notePlayer(int64_t time, JournalKind kind, int64_t slot, TextView name, int64_t team, int64_t kills,
                  int64_t deaths, int64_t captures, const std::array<int64_t, kClaims>& refused = {},
                  int64_t roundsWon = 0);
  void noteTeamKill(int64_t time, int64_t shooter, TextView shooterName);
  // A round of Last Man Standing; a flag round's winner is its capture.
  void noteRoundWon(int64_t time, int64_t slot, TextView name, int64_t team);
  void noteMatchStart(int64_t time, TextView map, TextView fingerprint, int64_t mode, TextView matchId = {});
  void noteMatchEnd(int64_t time, MatchEndReason reason, TextView winner = {});

  // Whether the match last started has had its end noted.
  bool matchEndNoted() const { return matchEndNoted_; }

  // The number of the latest entry; 0 before the first.
  int64_t lastNumber() const { return last_; }
  // The entry of that number while it is held, else null.
  const JournalEntry* entry(int64_t number) const;
  // How many entries are held now (for tests and the bound's proof).
  size_t heldEntries() const { return held_.size(); }

 private:
  JournalEntry& append(int64_t time, JournalKind kind);
  // Lets go of the entries beyond kKept that every reader has taken.
  void release();

  std::deque<JournalEntry> held_;  // numbers last_ - held_.size() + 1 to last_
  std::vector<int64_t> readThrough_;  // by reader
  int64_t last_ = 0;
  bool matchEndNoted_ = false;
};

}  // namespace zindle
