// The misbehaving clients of zindle-bots (--rogues=N): each one misbehaves in
// one way, from a loopback address of its own (127.0.0.10 and up, bound
// before connecting), so that banning one locks out no well-behaved player.
// Every rogue acts at a bounded rate and stops when told.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <random>
#include <string>
#include <vector>

namespace zindle::bots {

enum class RogueMode : int {
  idle,            // connects and says nothing; reconnects once the server closes it
  vanish,          // joins, then closes without "*DISCON*", again and again
  garbage,         // random and oversize datagrams, and TCP bytes that never end a message
  split,           // joins and sends its messages one byte per write
  floodMaps,       // joins and sends "*CP*" by the hundred
  floodStates,     // joins and sends "*U*" by the hundred, over TCP and UDP
  guessPasswords,  // joins and tries "scon" with wrong passwords
  reconnectLoop,   // connects, sends the handshake and closes, ten times a second
};
constexpr int kRogueModes = 8;

const char* rogueModeName(RogueMode mode);

// What the rogues did, for the summary.
struct RogueCounts {
  int64_t connects = 0;
  int64_t closedByServer = 0;
  int64_t bytesSent = 0;
  int64_t datagramsSent = 0;
};

class Rogues {
 public:
  // Rogue i misbehaves in mode i % kRogueModes, from 127.0.0.(10 + i).
  Rogues(const sockaddr_in& server, std::string token, int count);
  ~Rogues();
  Rogues(const Rogues&) = delete;
  Rogues& operator=(const Rogues&) = delete;

  // Does what is due; call often (every few milliseconds).
  void tick(int64_t nowNs);
  void closeAll();
  const RogueCounts& counts() const { return counts_; }

 private:
  struct Rogue {
    RogueMode mode;
    in_addr source{};
    int tcp = -1;
    int udp = -1;
    int64_t nextNs = 0;
    int64_t sinceNs = 0;
    int64_t step = 0;
    std::string trickle;  // bytes still to send one at a time
    std::string greeting;  // the rest of the join, sent on the next turn
  };

  bool connectTcp(Rogue& rogue);
  void openUdp(Rogue& rogue);
  void closeTcp(Rogue& rogue);
  // Reads and drops what the server sent; false once the server closed it.
  bool drain(Rogue& rogue);
  void sendTcp(Rogue& rogue, const std::string& bytes);
  void sendUdp(Rogue& rogue, const std::string& bytes);
  void join(Rogue& rogue);
  void act(Rogue& rogue, int64_t nowNs);
  std::string randomBytes(size_t count, bool withTerminator);

  sockaddr_in server_{};
  std::string token_;
  std::vector<Rogue> rogues_;
  std::mt19937 random_{20261216};
  RogueCounts counts_;
};

}  // namespace zindle::bots
