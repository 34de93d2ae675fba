// A match as the history keeps it: from a map's start to its change or the
// server's end, with every player who played in it. Built from the game's
// journal by MatchRecorder; everything is UTF-8 text and whole numbers, as
// the spool and the databases store it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "state/game_journal.h"

namespace zindle {

struct MatchPlayer {
  std::string name;  // as the server holds it
  int64_t team = 0;  // at the player's last leave or at the end
  int64_t kills = 0;
  int64_t deaths = 0;
  int64_t captures = 0;
  int64_t secondsPlayed = 0;
  bool atEnd = false;  // still there when the match ended
};

struct MatchRound {
  std::string endedAt;
  std::string winnerName;  // the survivor, or the flag's capturer
  int64_t winnerTeam = 0;  // the capturer's team; 0 in Last Man Standing
};

struct MatchRecord {
  std::string id;  // a random UUID
  std::string server;
  std::string map;
  std::string mapSha3;
  std::string mode;
  std::string startedAt;  // UTC, ISO 8601
  std::string endedAt;
  std::string endReason;  // kills, minutes, operator, shutdown
  int64_t teamKills = 0;
  std::vector<MatchPlayer> players;  // in the order they first left or ended
  std::vector<MatchRound> rounds;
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
  // Entries the ring overwrote before they were read.
  int64_t missedEntries() const { return missed_; }

 private:
  struct Tally {
    MatchPlayer player;
    int64_t playedMs = 0;
  };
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
  MatchRecord current_;
  std::map<int64_t, int64_t> joinedAt_;  // by slot, the players in the game now
  std::vector<Tally> tallies_;
  std::vector<MatchRecord> finished_;
};

}  // namespace zindle
