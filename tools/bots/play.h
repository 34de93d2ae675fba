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
// No sockets here: the swarm sends what these functions return and hands in
// what its bots receive, so the game can be tested on its own.
#pragma once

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

class Play {
 public:
  static constexpr double kCellsPerSecond = 3;
  static constexpr int64_t kDamage = 20;  // six hits kill: health must fall below 0
  static constexpr int64_t kDeadNs = 1000000000;
  static constexpr int64_t kMaxShotSteps = 60;

  explicit Play(int bots, uint64_t seed = 1);

  void setSlot(int bot, int slot);

  // count spawn requests, for learning the map in one write.
  static std::string spawnRequests(int count);
  // Learns the cell of a spawn answer; true when the message was one.
  bool learn(const std::string& message);
  const KnownCells& cells() const { return cells_; }

  // A message bot b received over TCP: its spawn answer, a kill notice.
  void receiveTcp(int bot, const std::string& message, int64_t nowNs);
  // What bot b sends over TCP now: a spawn request when it has none (at
  // first, and a while after it died), its "*X*" once the answer came;
  // empty otherwise.
  std::string dueTcp(int bot, int64_t nowNs);
  // A movement tick: bot b walks on and turns to the nearest living bot.
  // Its position report "*UL*" x "," y "$", or empty while it is not alive.
  std::string walk(int bot, int64_t nowNs);
  // The aim bot b last turned to, in degrees; -1 while it is not alive.
  int aim(int bot) const;
  // The shot report of bot b at the bot it aims at, numbered; empty when
  // it is not alive or its trace does not reach that bot.
  std::string shot(int bot, int64_t number) const;

  bool alive(int bot) const { return walkers_[static_cast<size_t>(bot)].state == State::alive; }
  // The position bot b last reported, in thousandths of a cell.
  int64_t reportedX(int bot) const;
  int64_t reportedY(int bot) const;
  int64_t spawns() const { return spawns_; }
  int64_t deaths() const { return deaths_; }

 private:
  enum class State { unspawned, awaitingSpawn, spawnDue, alive, dead };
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
  };

  double x(const Walker& walker) const;
  double y(const Walker& walker) const;
  Cell nextCell(Walker& walker);
  void turn(int bot);

  std::vector<Walker> walkers_;
  KnownCells cells_;
  std::mt19937_64 random_;
  int64_t spawns_ = 0;
  int64_t deaths_ = 0;
};

}  // namespace zindle::bots
