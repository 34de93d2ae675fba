// What happened in the game, in the order it happened: the last kills, chat
// lines and flag captures, each with its time. The game appends where the
// event happens and knows nothing of who reads; observers above the game
// (the status page's feed, and whatever later keeps a match history or a
// replay) take what is new once a pass, by the entries' numbers. A plain
// ring of fixed size: an observer that falls more than a ring behind sees a
// gap in the numbers, never a stale entry.
#pragma once

#include <array>
#include <cstdint>

#include "base/text.h"

namespace zindle {

enum class JournalKind : int32_t { kill, chat, capture };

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
  int64_t team = 0;  // capture: the capturing team
};

class GameJournal {
 public:
  static constexpr int64_t kEntries = 64;

  void noteKill(int64_t time, int64_t victim, TextView victimName, int64_t shooter, TextView shooterName,
                TextView deathText);
  // Only a line the players were shown: never a remote console line (it
  // holds the password) nor one the chat limit dropped.
  void noteChat(int64_t time, int64_t slot, TextView name, TextView line);
  void noteCapture(int64_t time, int64_t slot, TextView name, int64_t team, TextView teamName);

  // The number of the latest entry; 0 before the first.
  int64_t lastNumber() const { return last_; }
  // The entry of that number while the ring still holds it, else null.
  const JournalEntry* entry(int64_t number) const;

 private:
  JournalEntry& append(int64_t time, JournalKind kind);

  std::array<JournalEntry, kEntries> ring_{};
  int64_t last_ = 0;
};

}  // namespace zindle
