// What the game floods of zindle-bots send (--flood=kills, captures, shots,
// rejoin, requests, vtexts): each is a joined player (four for vtexts) using
// messages the game itself takes, as fast as a byte rate allows, to make the
// server log, remember, record or answer for it. Kept apart from the sockets
// (game_flood.h) so that the messages can be tested on their own.
//
//   kills     "*K*V,K$" kill reports naming the other players' slots (the
//             server relays each to everyone and logs it)
//   captures  "*FA*$" flag captures in Capture the flag, standing at its own
//             team's base (each counts as a won round)
//   shots     "*A*ANGLE$*H*A,T,DAMAGE,STEPS$" with every number drawn at
//             random, so that nothing the replay keeps of them compresses
//   rejoin    join, "*me*" a name never used before, "*DISCON*", again, as
//             fast as the server answers (each leaves a player in the match)
//   requests  "*CP*$*havemap*$*UPTIME*$*spa*$*whois*N$", the requests the
//             server answers one for one, N going round every slot number
//   vtexts    four players each store a 65,000-byte "*V*" text, and one of
//             them asks "*U*$", whose answers carry all four texts
//
// Texts here are protocol text: "*" and "$" as themselves. encodeForServer
// turns them into the bytes a client sends.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::bots {

enum class GameFloodKind { kills, captures, shots, rejoin, requests, vtexts };

// The kind named on the command line; none for a name that is no game flood.
std::optional<GameFloodKind> gameFloodKindNamed(std::string_view name);
const char* gameFloodKindName(GameFloodKind kind);

// The slots the flooder holds at once (vtexts: four; the others one).
int gameFloodSlots(GameFloodKind kind);

// The length of each vtexts player's "*V*" text: under the 64 KiB that the
// server takes without a terminator.
constexpr size_t kFloodTextLength = 65000;
// "*whois*N" goes round 0 to this: every slot number of a full server and
// one that is none.
constexpr int kWhoisNumbers = 102;

// "*" as U+0018 and "$" as U+0019, the way a client writes them.
std::string encodeForServer(std::string_view protocolText);

// The position of a team's base in "*teampos*TEAM,X,Y" (thousandths of a
// cell); false when the message is none or names another team.
bool readTeamBase(const std::string& message, int64_t team, int64_t& x, int64_t& y);

// The slot of "*connect*N" or "*discon*N" (tag given with its stars); none
// when the message is another or N is no slot number.
std::optional<int> slotOfMessage(const std::string& message, std::string_view tag);

class FloodMessages {
 public:
  explicit FloodMessages(uint64_t seed = 1);

  void setOwnSlot(int slot) { ownSlot_ = slot; }
  // Other players as they come ("*connect*") and go ("*discon*"): the slots
  // the kill reports name.
  void playerJoined(int slot);
  void playerLeft(int slot);
  const std::vector<int>& others() const { return others_; }

  // Whole messages of the kind, as many as fit in `bytes` (at least one).
  // Not for rejoin, whose messages go one connection at a time.
  std::string batch(GameFloodKind kind, size_t bytes);

  // One message or group of each kind.
  std::string killReport();
  std::string shot();
  std::string requests();

  // A name no earlier rejoin used, at most 20 characters (the server cuts
  // longer ones, and a cut name could repeat).
  static std::string freshName(int64_t number);
  // The "*V*" text of the flooder's player `index`: letters and digits only
  // (a "*" or "$" typed by a client becomes a word of six bytes).
  static std::string vText(int index);

 private:
  int ownSlot_ = 0;
  std::vector<int> others_;
  size_t nextKill_ = 0;
  int nextWhois_ = 0;
  std::mt19937_64 random_;
};

}  // namespace zindle::bots
