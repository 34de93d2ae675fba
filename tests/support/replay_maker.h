// Replay files made by a test record by record, through the format's own
// writer and blocks, as the recorder writes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zindle::testing {

// A player as a keyframe holds it.
struct KeyPlayer {
  int64_t slot = 1;
  std::string name;
  int64_t team = 0;
  int64_t x = 0;
  int64_t y = 0;
  int64_t aim = 0;
  int64_t health = 100;
  int64_t life = 0;
  int64_t kills = 0;
  int64_t deaths = 0;
  int64_t captures = 0;
  int64_t weapon = -1;
};

class ReplayMaker {
 public:
  // The header: format 1, the map's file bytes (empty: none), mode 1.
  ReplayMaker(const std::string& matchId, const std::string& map, const std::string& mapFile,
              int64_t startedMs = 1799010000000, int64_t mode = 1);

  ReplayMaker& join(int64_t time, int64_t slot, const std::string& name, int64_t team = 0);
  ReplayMaker& leave(int64_t time, int64_t slot);
  ReplayMaker& move(int64_t time, int64_t slot, int64_t x, int64_t y, int64_t aim = 0);
  ReplayMaker& life(int64_t time, int64_t slot, int64_t health, int64_t life, int64_t weapon = -1);
  ReplayMaker& score(int64_t time, int64_t slot, int64_t kills, int64_t deaths, int64_t captures = 0);
  ReplayMaker& shot(int64_t time, int64_t shooter, int64_t aim, int64_t steps, int64_t victim, int64_t damage);
  ReplayMaker& death(int64_t time, int64_t victim, int64_t shooter, const std::string& text);
  ReplayMaker& chat(int64_t time, int64_t slot, const std::string& name, const std::string& line);
  ReplayMaker& pickup(int64_t time, int64_t slot, int64_t row);
  // A claim of the slot's that the check refused (or only watched), with the evidence.
  ReplayMaker& refusal(int64_t time, int64_t slot, const std::string& check, bool refused,
                       const std::string& evidence);
  // What the slot's budget left out; refusals < 0 writes the record as
  // servers before refusals were kept wrote it, without that field.
  ReplayMaker& dropped(int64_t time, int64_t slot, int64_t count, int64_t refusals = -1);
  ReplayMaker& keyframe(int64_t time, const std::vector<KeyPlayer>& players);
  // A Last Man Standing round's winner.
  ReplayMaker& round(int64_t time, int64_t slot, const std::string& name, int64_t team = 0);
  // Capture the flag: the flag at (x, y) in thousandths, its carrier (0
  // none), the round's state, and the bases of teams 1, 2... in cells.
  ReplayMaker& flagState(int64_t time, int64_t x, int64_t y, int64_t carrier, int64_t round,
                         const std::vector<std::pair<int64_t, int64_t>>& bases);
  ReplayMaker& end(int64_t time, int64_t reason);
  // Closes the records since the last block into one, flagged as starting
  // with a keyframe when it does.
  ReplayMaker& block();

  // The magic, the header block and the blocks closed so far.
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::string records_;
  int64_t firstTime_ = -1;
  int64_t lastTime_ = 0;
  bool startsWithKeyframe_ = false;
  void note(int64_t time, bool keyframe);
};

}  // namespace zindle::testing
