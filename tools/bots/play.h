// The game the bots play beside the load they measure, so that they stand,
// walk and fight on the map as players do: on the live page and in the
// scores, not at -1,-1.
//
// A client normally has the map file; the bots learn the map from the server
// instead: every "*spa*" answer names a free cell, and a few thousand of them
// name nearly every free cell of a map of ordinary size. A bot spawns where
// the server says ("*spa*$", then "*X*"), walks from the middle of a free
// cell to the middle of a neighbouring one it knows to be free (so every
// position it reports, "*UL*", lies on a free cell), aims at the nearest
// living bot, and with --shoot reports a shot ("*H*") whenever its own trace
// of that shot over the cells it knows reaches the bot it aims at. The server
// traces the shot again and decides; a cell the bots do not know counts as a
// wall, so they rather miss a shot than waste one. A bot that is killed
// ("*K*" with its slot) lies dead for a second, then asks for a spawn point
// again.
//
// On a very large map the cells learnt are too few to be neighbours: the
// bots then stand where they spawned, aim and shoot.
//
// A bot counts its own health from the hit notices ("*H*" naming it, by
// datagram) and takes itself for dead as soon as they add up to a kill, even
// before the "*K*" comes by TCP: the server decides the same way at the
// same moment, and a shot reported after it would be a dead player's. Two
// hits from death it also asks for its health, which comes by datagram too:
// the notice of the killing hit may be lost (or one before it, and then it
// counts more health than it has), and the "*K*" held up behind a TCP
// segment sent again.
//
// Asked for (setGame), the bots play the rest of the game too, each on what
// it alone has received, as a client knows only what it was sent:
// - objects: a bot walks to the nearest object announced ("*CO*") within
//   sight, reports the pick-up ("*RO*") once both of its last two position
//   reports lie well within the server's reach, and after a health object
//   heals ("*Q*") at once, in the same write;
// - the flag (Capture the flag): a bot of either team walks to the flag
//   while it lies ("*FP*") in a running round, takes it ("*GF*") close by,
//   and the carrier ("*FR*" naming it) walks to its team's base
//   ("*teampos*") and captures ("*FA*") there; in team modes the bots aim
//   at the other team only.
// Every claim is made only when the server will find it true by what it
// has accepted from the bot, with room for the reports still in flight:
// see "What an honest client does" in docs/PROTOCOL.md.
//
// No sockets here: the swarm sends what these functions return and hands in
// what its bots receive, so the game can be tested on its own.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace zindle::bots {

struct Cell {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const Cell&) const = default;
};

// The cells the server has named free.
class KnownCells {
 public:
  // Adds a cell; true when it was not known yet.
  bool add(Cell cell);
  bool isFree(int64_t x, int64_t y) const;
  size_t size() const { return cells_.size(); }

 private:
  std::unordered_set<uint64_t> cells_;
};

// The cell of a "*spa*" answer ("*spa*" x "," y, cells); false when the
// message is none, or names a cell no map has.
bool readSpawnAnswer(const std::string& message, Cell& cell);

// How the server turns an angle into a direction: degrees times 3.14/180
// (not pi/180), 0 along +x, 90 along +y.
double serverRadians(int64_t degrees);

// The whole degrees the server needs to point from (x, y) at (toX, toY), in
// cells: 0 to 360.
int aimDegrees(double x, double y, double toX, double toY);

// The server's trace of a shot from (x, y) at the angle, emulated over the
// known cells: steps of one cell; a step onto a cell not known free ends it;
// the first step within 2 cells of (targetX, targetY) reaches the target.
// The number of that step, or 0 when the target is not reached within
// maxSteps.
int64_t stepsToReach(const KnownCells& cells, double x, double y, int degrees, double targetX, double targetY,
                     int64_t maxSteps);

// The parts of the game played beyond walking and shooting.
struct GameParts {
  int gameMode = 1;      // the server's "*gamemode*"
  bool objects = false;  // pick-ups and heals
  bool flag = false;     // Capture the flag, in game mode 4
};

class Play {
 public:
  static constexpr double kCellsPerSecond = 3;
  static constexpr int64_t kDamage = 20;  // six hits kill: health must fall below 0
  static constexpr int64_t kDeadNs = 1000000000;
  static constexpr int64_t kMaxShotSteps = 60;
  // No shot for this long after a spawn: see shot().
  static constexpr int64_t kShotWaitNs = 1000000000;
  // Objects further than this are not walked to.
  static constexpr double kObjectSightCells = 15;
  // The server's reach is 10 cells for a pick-up, 5 for the flag and 10 for
  // a capture, measured from the last position it accepted; the bots claim
  // well within it, so that a report lost or still on its way (the claim
  // goes by TCP, positions by datagram) does not put them out of reach.
  static constexpr double kPickupReachCells = 5;
  static constexpr double kFlagReachCells = 3;
  static constexpr double kBaseReachCells = 7;
  // The carrier captures no sooner than this after it was told it carries:
  // a steal by another player the moment after would be heard by then.
  static constexpr int64_t kCarryBeforeCaptureNs = 1000000000;
  // A claim the server did not answer as expected is made again after this.
  static constexpr int64_t kClaimAgainNs = 2000000000;
  // With objects or the flag, each bot asks for a spawn point this often as
  // it plays, so that the map learnt before the game (little of it over a
  // slow link) grows until the answers bring hardly anything new.
  static constexpr int64_t kLearnEveryNs = 250000000;

  explicit Play(int bots, uint64_t seed = 1);

  void setSlot(int bot, int slot);
  void setGame(const GameParts& parts);
  // The team bot b joined (0: none).
  void setTeam(int bot, int team);
  // A new map (after a change-over): the cells, the objects, the flag and
  // every bot's life are forgotten; the counts stay.
  void newMap();

  // count spawn requests, for learning the map in one write.
  static std::string spawnRequests(int count);
  // Learns the cell of a spawn answer; true when the message was one.
  bool learn(const std::string& message);
  const KnownCells& cells() const { return cells_; }

  // A message bot b received over TCP: its spawn answer, a kill notice,
  // objects, the flag, team bases, rounds.
  void receiveTcp(int bot, const std::string& message, int64_t nowNs);
  // A message bot b received by datagram: hit notices, its health.
  void receiveUdp(int bot, const std::string& message, int64_t nowNs);
  // Whether bot b spawned and has not been told that its "*X*" reached the
  // server; the swarm tells it (acknowledgeSpawn) once TCP has had every
  // byte up to the spawn's end acknowledged.
  bool awaitsSpawnAcknowledgement(int bot) const;
  void acknowledgeSpawn(int bot);
  // Whether two more hits kill bot b, as it counts its health: then it
  // asks the server for its health with every tick ("*reqhealth*"), since
  // the notice of the hit that kills it may be lost, and so may one before
  // it (then it counts more health than it has).
  bool nearDeath(int bot) const;
  // What bot b sends over TCP now: a spawn request when it has none (at
  // first, and a while after it died), its "*X*" once the answer came;
  // with the parts asked for, its pick-ups, heals and flag claims; empty
  // when nothing is due.
  std::string dueTcp(int bot, int64_t nowNs);
  // A movement tick: bot b walks on and turns to the nearest living bot.
  // Its position report "*UL*" x "," y "$", or empty while it is not alive.
  std::string walk(int bot, int64_t nowNs);
  // The aim bot b last turned to, in degrees; -1 while it is not alive.
  int aim(int bot) const;
  // The shot report of bot b at the bot it aims at, numbered; empty when
  // it is not alive, spawned less than kShotWaitNs before its last walk or
  // its spawn is not acknowledged yet, or its trace does not reach that
  // bot.
  std::string shot(int bot, int64_t number) const;

  bool alive(int bot) const { return walkers_[static_cast<size_t>(bot)].state == State::alive; }
  // The position bot b last reported, in thousandths of a cell.
  int64_t reportedX(int bot) const;
  int64_t reportedY(int bot) const;
  int64_t spawns() const { return spawns_; }
  int64_t deaths() const { return deaths_; }
  int64_t pickups() const { return pickups_; }
  int64_t heals() const { return heals_; }
  int64_t flagTakes() const { return flagTakes_; }
  int64_t captures() const { return captures_; }

 private:
  enum class State { unspawned, awaitingSpawn, spawnDue, alive, dead };
  static constexpr size_t kObjectRows = 256;
  // An object as one bot was last told of it.
  struct Seen {
    bool present = false;
    int64_t kind = 0;
    double x = 0;  // cells
    double y = 0;
  };
  // What one bot was told of the flag round.
  struct FlagSeen {
    bool lying = false;  // "*FP*" since the last take or capture
    double x = 0;
    double y = 0;
    int carrier = 0;  // slot, 0: nobody
    int64_t carryingSinceNs = -1;
    std::array<Cell, 5> base{};
    std::array<bool, 5> baseKnown{};
  };
  struct Walker {
    int slot = 0;
    State state = State::unspawned;
    Cell from;  // it walks from the middle of from to the middle of to
    Cell to;
    double progress = 0;  // 0..1 of the way
    int direction = 0;    // index into kDirections
    int64_t lastWalkNs = 0;
    int64_t deadSinceNs = 0;
    int aim = 0;
    int target = -1;  // the bot aimed at
    int64_t shotSteps = 0;  // steps of the trace that reaches it, 0: none
    int team = 0;
    int64_t spawnedAtNs = 0;
    bool spawnAcknowledged = false;
    int64_t health = 100;  // as counted from the hit notices
    bool outOfRound = false;  // Last Man Standing: out until "*go*"
    bool reported = false;  // a position report was sent since the spawn
    // The position report before the last, in cells.
    double previousX = 0;
    double previousY = 0;
    int64_t flagClaimNs = -1;    // when "*GF*" was last sent
    int64_t captureClaimNs = -1; // when "*FA*" was last sent
    int64_t learnAtNs = 0;       // the next spawn request to learn from
    std::vector<Seen> objects;
    FlagSeen flag;
  };

  double x(const Walker& walker) const;
  double y(const Walker& walker) const;
  Cell nextCell(Walker& walker);
  void turn(int bot);
  void die(Walker& walker, int64_t nowNs);
  // Whether both of the bot's last two position reports lie within reach
  // of the point (cells).
  bool reportsWithin(const Walker& walker, double x, double y, double reach) const;
  // The cell the bot walks to, if any: the base when it carries the flag,
  // the flag while it lies, the nearest object in sight.
  bool goal(const Walker& walker, Cell& cell) const;
  // The first step from the walker's cell toward the goal over known cells;
  // false when the goal cannot be reached within the search's bound.
  bool stepToward(const Walker& walker, Cell goalCell, int& direction) const;
  std::string claims(int bot, Walker& walker, int64_t nowNs);

  std::vector<Walker> walkers_;
  KnownCells cells_;
  std::mt19937_64 random_;
  GameParts parts_;
  // Spawn answers and the new cells they brought, in the current stretch;
  // learning goes on while a stretch brings enough new cells.
  int64_t stretchAnswers_ = 0;
  int64_t stretchNew_ = 0;
  bool learning_ = true;
  int64_t spawns_ = 0;
  int64_t deaths_ = 0;
  int64_t pickups_ = 0;
  int64_t heals_ = 0;
  int64_t flagTakes_ = 0;
  int64_t captures_ = 0;
};

}  // namespace zindle::bots
