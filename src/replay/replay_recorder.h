// Turns what the game did during a pass into replay records: the journal's
// and the action ring's new entries, and what changed in the player table.
// Runs on the main loop after a pass, under the state lock; it only reads
// the server and encodes, so it costs a few comparisons per player. What it
// makes leaves as chunks for the writer's thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "replay/replay_format.h"
#include "state/game_actions.h"
#include "state/server.h"

namespace zindle::replay {

// One step for the writer: a match's file to open, a block for it, or its end.
struct ReplayChunk {
  enum class Kind { open, block, close } kind = Kind::block;
  // open: the file's number in this run, which the writer names when it cuts it
  int64_t sequence = 0;
  std::string match;
  std::string map;
  std::string fingerprint;
  std::string serverVersion;
  int64_t mode = 0;
  int64_t startedMs = 0;  // Unix ms
  // block, and close with the match's end: the records, not yet compressed
  std::string payload;
  uint32_t flags = 0;
  uint32_t firstTime = 0;
  uint32_t lastTime = 0;
  int64_t records = 0;
};

class ReplayRecorder {
 public:
  // Movement is kept at most this often per player; moves in between are
  // merged into the next, the last one kept.
  static constexpr int64_t kMoveIntervalMs = 50;
  static constexpr int64_t kKeyframeIntervalMs = 5000;
  static constexpr size_t kBlockCutBytes = 1024 * 1024;
  // What one player's own records (moves, shots, pick-ups, flag actions)
  // may take of a file: kPlayerBytesPerSecond, with a burst of
  // kPlayerBurstBytes. A player moving 20 times a second and firing ten
  // shots a second writes about 500 bytes a second; a client that floods
  // shots with odd numbers wrote 1.1 MB a second before this. Past the
  // budget a shot, pick-up or flag action is dropped, counted, and said in a
  // `dropped` record at most once a second; a move is merged into a later
  // one, but one is written every kFloodMoveIntervalMs whatever the budget,
  // so that the player is never shown more than a second out of place.
  // Weak spots, named: a player who leaves and joins again starts with a
  // full budget (a burst a handshake); and what the table says of a player
  // (`life`, `score`) is not paid for: a flood of hits with no damage to
  // speak of makes its victim a `life` record a pass, which the pass rate
  // bounds, and the match's share of the folder bounds in all.

  // The referee's refusals and watched claims are the player's own doing
  // too and are paid the same way; past the budget they are dropped and
  // counted in the `dropped` record's refusals. One kind of claim is not the
  // player's: a UDP binding claimed by another peer is noted on the slot it
  // was aimed at, so those are paid out of one budget for the whole match
  // instead, and a neighbour flooding them cannot push its victim's own
  // records out of the file.

  static constexpr int64_t kPlayerBytesPerSecond = 2048;
  static constexpr int64_t kPlayerBurstBytes = 4096;
  static constexpr int64_t kFloodMoveIntervalMs = 1000;
  static constexpr int64_t kDroppedIntervalMs = 1000;

  // The entries since the last call and the table as it stands.
  // wallOffsetMs turns the server's clock into Unix ms.
  void observe(Server& server, int64_t wallOffsetMs);
  // At the server's stop: the match in play ends with the reason shutdown.
  void finish(Server& server, int64_t wallOffsetMs);
  // What the writer has to do, in order; the caller empties it.
  std::vector<ReplayChunk>& chunks() { return chunks_; }

  // Journal or action entries overwritten before they were read.
  int64_t missedEntries() const { return missed_; }
  // Records dropped over a player's budget, since the start.
  int64_t overBudget() const { return overBudget_; }

  // The number of the file being made (0 before the first), and the end of
  // it: the writer cut it at its bound, so nothing more of this match is
  // made; the next match opens a file again.
  int64_t fileSequence() const { return fileOpen_ ? fileSequence_ : 0; }
  void abandonFile();

 private:
  // Thousandths of a byte left, as of `at` (the match's clock): refilled by
  // kPlayerBytesPerSecond, up to kPlayerBurstBytes.
  struct Budget {
    int64_t milli = kPlayerBurstBytes * 1000;
    int64_t at = 0;
  };

  // What the file last says of a slot.
  struct Seen {
    bool joined = false;
    int64_t connectTime = 0;
    Text name;
    int64_t team = 0;
    int64_t x = 0;
    int64_t y = 0;
    int64_t aim = 0;
    int64_t move = 0;
    int64_t speed = 0;
    int64_t health = 0;
    int64_t life = 0;
    int64_t weapon = 0;
    int64_t kills = 0;
    int64_t deaths = 0;
    int64_t captures = 0;
    int64_t roundsWon = 0;
    int64_t movedAt = 0;  // time of the slot's last move record
    Budget budget;
    // Records dropped over it since the slot's last `dropped` record: its
    // shots, pick-ups and flag actions, and its refusals.
    int64_t dropped = 0;
    int64_t droppedRefusals = 0;
    int64_t droppedAt = 0;
  };

  // Capture the flag's flag and bases as the file last says them.
  struct FlagSeen {
    bool written = false;
    std::array<int64_t, 5 + 2 * kFlagStateBases> numbers{};
    bool operator==(const FlagSeen&) const = default;
  };

  void readJournal(const Server& server, int64_t wallOffsetMs);
  // The flag state when it changed (Capture the flag only).
  void sampleFlag(const Server& server);
  void writeFlagState();
  // The actions that came before the journal's entry throughJournal + 1.
  void readActions(const Server& server, int64_t throughJournal);
  void sampleTable(const Server& server);
  // The refusals the action ring counted and did not note (a flood within a
  // pass), said in their players' `dropped` records like those the budget
  // left out.
  void countRefusalsLeftOut(const Server& server);
  void startMatch(const Server& server, const JournalEntry& entry, int64_t wallOffsetMs);
  void endMatch(int64_t time, int64_t reason);
  // The score record of a slot whose figures differ from what the file
  // last says of it (or anyway).
  void writeScore(int64_t slot, int64_t kills, int64_t deaths, int64_t captures, int64_t roundsWon, int64_t time,
                  bool anyway = false);
  // A match's end read from the journal waits for the standings journalled
  // with it, so that the file's last scores are the match's end (a kill in
  // the pass that ended it included), then ends the match.
  void endPendingMatch();
  // Opens the file at the first join of a match.
  void openFile(int64_t time);
  int64_t sinceStart(int64_t elapsedMs) const;
  // Opens a record at a time never before the last one's.
  void begin(RecordKind kind, int64_t time);
  void end();
  // A record of numbers only; one of a slot, a name and a team.
  void write(RecordKind kind, int64_t time, std::initializer_list<int64_t> numbers);
  void writeNamed(RecordKind kind, int64_t time, int64_t slot, const Text& name, int64_t team);
  // A record of the slot's own doing, paid out of its budget: false, and
  // nothing written, when the budget cannot pay for it, unless anyway.
  bool writePaid(int64_t slot, RecordKind kind, int64_t time, std::initializer_list<int64_t> numbers,
                 bool anyway = false);
  // Closes the record opened with begin() when the budget pays for it (or
  // anyway, emptying it); false, and nothing written, when it cannot.
  bool pay(Budget& budget, bool anyway);
  // A refusal of the slot's claim, paid like its actions.
  bool writeRefusal(const ActionEntry& entry, int64_t time);
  // An action the budget could not pay for.
  void dropAction(int64_t slot);
  // The slot's `dropped` record, when it has dropped any and its last one is
  // a second old, or now.
  void sayDropped(int64_t slot, int64_t time, bool now);
  void keyframe(int64_t time);
  // Hands the records so far to the writer as one block.
  void cutBlock();

  std::vector<ReplayChunk> chunks_;
  RecordWriter writer_;
  std::string name_;  // a name or an evidence in UTF-8, reused
  int64_t journalRead_ = 0;
  // Registered at the first observation: the journal holds what is unread.
  std::optional<GameJournal::ReaderId> journalReader_;
  int64_t actionsRead_ = 0;
  int64_t missed_ = 0;
  int64_t overBudget_ = 0;
  int64_t fileSequence_ = 0;
  // The writer cut this match's file: nothing more is made of it.
  bool fileCut_ = false;

  // The match in play, if a map is; its file opens at the first join.
  bool inMatch_ = false;
  bool fileOpen_ = false;
  bool endPending_ = false;
  int64_t pendingEndTime_ = 0;
  int64_t pendingEndReason_ = 0;
  ReplayChunk opening_;
  int64_t matchStartElapsed_ = 0;
  int64_t nextKeyframe_ = 0;
  int64_t lastTime_ = 0;
  std::array<Seen, kMaxPlayerSlots + 1> seen_{};
  FlagSeen flagSeen_;
  // What pays for the refusals of claims made on a slot by someone else.
  Budget strangers_;
  // The action ring's count of each slot's refusals left out, as last read.
  std::array<int64_t, kMaxPlayerSlots + 1> refusalsLeftOut_{};

  // The block being made.
  std::string block_;
  bool blockStartsWithKeyframe_ = false;
  int64_t blockFirst_ = 0;
  int64_t blockRecords_ = 0;
};

}  // namespace zindle::replay
