// The game floods of zindle-bots (--flood=kills|captures|shots|rejoin|
// requests|vtexts; the messages in flood_messages.h): one more joined player
// (four for vtexts) that floods the server over TCP with messages the game
// takes, at a byte rate (rejoin: as fast as the server answers). It speaks
// from 127.0.0.2, an address of its own, as an attacker on the internet
// would: the server keeps a player's log budget by address, and the
// measured players of 127.0.0.1 must not share it. Everything it is sent is
// read, counted and dropped.
//
// Before the flood it gets ready as the kind needs: shots spawns on a free
// cell (the server traces only a living player's shots); captures waits for
// a Capture the flag round's "*teampos*", joins team 1 and stands on its
// base, and stands on it again when a new round moves it; vtexts has its
// four players store their texts.
//
// The rejoin flood waits on its own socket for up to a millisecond each
// tick: measured players beside it belong in another zindle-bots, as
// bench/run.sh has them.
#pragma once

#include <cstdint>
#include <deque>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "flood_messages.h"

namespace zindle::bots {

// Where the game floods speak from.
constexpr const char* kGameFloodAddress = "127.0.0.2";

class GameFlood {
 public:
  GameFlood(const sockaddr_in& server, std::string token, GameFloodKind kind, double bytesPerSecond);
  ~GameFlood();
  GameFlood(const GameFlood&) = delete;
  GameFlood& operator=(const GameFlood&) = delete;

  // Joins its players and gets ready; false with the reason when that fails.
  bool join(std::string& error);
  // Sends what is due by now and reads what came; call often.
  void tick(int64_t nowNs);
  // Reads what came, without sending (once the load is over).
  void drain();
  int64_t bytesSent() const { return bytesSent_; }
  // The figures, as key=value lines or as lines of the summary.
  void report(bool machine) const;

 private:
  struct Link {
    int tcp = -1;
    int udp = -1;
    int slot = 0;
    std::string pending;  // received text after the last terminator
    std::string unsent;   // bytes the socket has not taken yet
  };
  // One connection of the rejoin flood, from its connect to its "*hi*".
  struct Rejoin {
    enum class Step { none, connecting, welcoming } step = Step::none;
    int tcp = -1;
    int64_t sinceNs = 0;
    std::string pending;
  };

  bool joinLink(Link& link, bool bindUdp, std::string& error);
  bool connectTcp(Link& link);
  // Reads the link until a message beginning with prefix has come.
  bool waitFor(Link& link, const std::string& prefix, int timeoutMs, std::string* message);
  // The slot of the answers to "*mapok*$*mapok*$"; 0 when they did not come.
  int waitOwnSlot(Link& link, int timeoutMs);
  void sendAll(Link& link, const std::string& text);
  bool getReady(std::string& error);
  // Reads everything that waits on the link; counted toward the figures
  // while the flood runs.
  void read(Link& link);
  void handle(Link& link, const std::string& message);
  void flood(int64_t nowNs);
  void rejoin(int64_t nowNs);
  bool rejoinStep(int64_t nowNs);
  void closeRejoin(bool refused);

  sockaddr_in server_{};
  sockaddr_in local_{};
  std::string token_;
  GameFloodKind kind_;
  double bytesPerSecond_;
  FloodMessages messages_;
  std::vector<Link> links_;
  Rejoin rejoin_;
  std::deque<int> leaving_;  // rejoin connections that sent "*DISCON*"
  bool flooding_ = false;
  int64_t firstTickNs_ = -1;
  int64_t lastTickNs_ = -1;
  int64_t lastNs_ = -1;
  double owed_ = 0;
  int64_t bytesSent_ = 0;
  int64_t bytesReceived_ = 0;     // by the flooding player, while the flood ran
  int64_t stateReportBytes_ = 0;  // of those, "*U*" answers' messages with their terminators
  int64_t captures_ = 0;       // "*FR*-1", each a capture the server counted
  int64_t stateAnswers_ = 0;   // "*V*" of the asker's own slot: one a "*U*" answered
  int64_t rejoins_ = 0;
  int64_t rejoinsRefused_ = 0;
  int64_t baseX_ = -1;
  int64_t baseY_ = -1;
};

}  // namespace zindle::bots
