#include "play.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string_view>

namespace zindle::bots {

namespace {

// Right, down, left, up: +x, +y, -x, -y, as the server's angles 0, 90, 180, 270.
constexpr Cell kDirections[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
// Map sides run to 4095; anything beyond is no cell.
constexpr int64_t kLargestCell = 1 << 20;
// How many of the nearest bots are tried for a clear shot each tick.
constexpr size_t kTargetsTried = 3;

int64_t thousandths(double cells) { return std::llround(cells * 1000.0); }

bool number(std::string_view text, int64_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool KnownCells::add(Cell cell) {
  return cells_.insert(static_cast<uint64_t>(cell.x) << 32 | static_cast<uint64_t>(cell.y)).second;
}

bool KnownCells::isFree(int64_t x, int64_t y) const {
  if (x < 0 || y < 0 || x > kLargestCell || y > kLargestCell) return false;
  return cells_.count(static_cast<uint64_t>(x) << 32 | static_cast<uint64_t>(y)) > 0;
}

bool readSpawnAnswer(const std::string& message, Cell& cell) {
  const std::string_view text(message);
  if (text.substr(0, 5) != "*spa*") return false;
  const size_t comma = text.find(',', 5);
  if (comma == std::string_view::npos) return false;
  if (!number(text.substr(5, comma - 5), cell.x) || !number(text.substr(comma + 1), cell.y)) return false;
  return cell.x >= 0 && cell.y >= 0 && cell.x <= kLargestCell && cell.y <= kLargestCell;
}

double serverRadians(int64_t degrees) { return static_cast<double>(degrees) * 3.14 / 180.0; }

int aimDegrees(double x, double y, double toX, double toY) {
  double radians = std::atan2(toY - y, toX - x);
  if (radians < 0) radians += 2 * std::numbers::pi;
  return static_cast<int>(std::lround(radians * 180.0 / 3.14));
}

int64_t stepsToReach(const KnownCells& cells, double x, double y, int degrees, double targetX, double targetY,
                     int64_t maxSteps) {
  const double dx = std::cos(serverRadians(degrees));
  const double dy = std::sin(serverRadians(degrees));
  for (int64_t step = 1; step <= maxSteps; ++step) {
    x += dx;
    y += dy;
    if (!cells.isFree(static_cast<int64_t>(std::trunc(x)), static_cast<int64_t>(std::trunc(y)))) return 0;
    if (std::hypot(x - targetX, y - targetY) < 2) return step;
  }
  return 0;
}

Play::Play(int bots, uint64_t seed) : walkers_(static_cast<size_t>(bots)), random_(seed) {}

void Play::setSlot(int bot, int slot) { walkers_[static_cast<size_t>(bot)].slot = slot; }

std::string Play::spawnRequests(int count) {
  std::string requests;
  for (int i = 0; i < count; ++i) requests += "*spa*$";
  return requests;
}

bool Play::learn(const std::string& message) {
  Cell cell;
  if (!readSpawnAnswer(message, cell)) return false;
  cells_.add(cell);
  return true;
}

void Play::receiveTcp(int bot, const std::string& message, int64_t nowNs) {
  Walker& walker = walkers_[static_cast<size_t>(bot)];
  Cell cell;
  if (readSpawnAnswer(message, cell)) {
    cells_.add(cell);
    if (walker.state == State::awaitingSpawn) {
      walker.from = walker.to = cell;
      walker.progress = 0;
      walker.state = State::spawnDue;
    }
  } else if (walker.state == State::alive && message == "*K*" + std::to_string(walker.slot)) {
    walker.state = State::dead;
    walker.deadSinceNs = nowNs;
    ++deaths_;
  }
}

std::string Play::dueTcp(int bot, int64_t nowNs) {
  Walker& walker = walkers_[static_cast<size_t>(bot)];
  switch (walker.state) {
    case State::dead:
      if (nowNs - walker.deadSinceNs < kDeadNs) return std::string();
      [[fallthrough]];
    case State::unspawned:
      walker.state = State::awaitingSpawn;
      return "*spa*$";
    case State::spawnDue:
      walker.state = State::alive;
      walker.lastWalkNs = nowNs;
      walker.shotSteps = 0;
      ++spawns_;
      return "*X*" + std::to_string(reportedX(bot)) + "," + std::to_string(reportedY(bot)) + "$";
    case State::awaitingSpawn:
    case State::alive:
      break;
  }
  return std::string();
}

double Play::x(const Walker& walker) const {
  return static_cast<double>(walker.from.x) + 0.5 + static_cast<double>(walker.to.x - walker.from.x) * walker.progress;
}

double Play::y(const Walker& walker) const {
  return static_cast<double>(walker.from.y) + 0.5 + static_cast<double>(walker.to.y - walker.from.y) * walker.progress;
}

int64_t Play::reportedX(int bot) const { return thousandths(x(walkers_[static_cast<size_t>(bot)])); }

int64_t Play::reportedY(int bot) const { return thousandths(y(walkers_[static_cast<size_t>(bot)])); }

// Mostly straight on; at a wall a turn to a free side, back only from a dead end.
Cell Play::nextCell(Walker& walker) {
  std::vector<int> open;
  for (int d = 0; d < 4; ++d) {
    if (cells_.isFree(walker.from.x + kDirections[d].x, walker.from.y + kDirections[d].y)) open.push_back(d);
  }
  if (open.empty()) return walker.from;
  const bool ahead = std::find(open.begin(), open.end(), walker.direction) != open.end();
  if (!ahead || std::uniform_int_distribution<int>(0, 3)(random_) == 0) {
    const int back = (walker.direction + 2) % 4;
    if (open.size() > 1) std::erase(open, back);
    walker.direction = open[std::uniform_int_distribution<size_t>(0, open.size() - 1)(random_)];
  }
  return {walker.from.x + kDirections[walker.direction].x, walker.from.y + kDirections[walker.direction].y};
}

std::string Play::walk(int bot, int64_t nowNs) {
  Walker& walker = walkers_[static_cast<size_t>(bot)];
  if (walker.state != State::alive) return std::string();
  // A late tick does not make a long stride, though any stride would stay
  // on the path.
  const double seconds = std::min(static_cast<double>(nowNs - walker.lastWalkNs) / 1e9, 0.25);
  walker.lastWalkNs = nowNs;
  if (walker.to == walker.from) walker.to = nextCell(walker);
  // Spawned where no neighbouring cell is known to be free, a walker would
  // stand there for the rest of the run: it asks for another spawn point.
  if (walker.to == walker.from) {
    walker.state = State::unspawned;
    return std::string();
  }
  walker.progress += kCellsPerSecond * seconds;
  while (walker.progress >= 1) {
    walker.from = walker.to;
    walker.progress -= 1;
    walker.to = nextCell(walker);
    if (walker.to == walker.from) {
      walker.progress = 0;
      break;
    }
  }
  turn(bot);
  return "*UL*" + std::to_string(reportedX(bot)) + "," + std::to_string(reportedY(bot)) + "$";
}

void Play::turn(int bot) {
  Walker& walker = walkers_[static_cast<size_t>(bot)];
  const double fromX = x(walker);
  const double fromY = y(walker);
  std::vector<std::pair<double, int>> near;
  for (size_t other = 0; other < walkers_.size(); ++other) {
    if (static_cast<int>(other) == bot || walkers_[other].state != State::alive) continue;
    near.emplace_back(std::hypot(x(walkers_[other]) - fromX, y(walkers_[other]) - fromY), static_cast<int>(other));
  }
  walker.target = -1;
  walker.shotSteps = 0;
  if (near.empty()) {
    walker.aim = walker.direction * 90;  // where it walks
    return;
  }
  const size_t tried = std::min(kTargetsTried, near.size());
  std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(tried), near.end());
  for (size_t i = 0; i < tried; ++i) {
    const Walker& other = walkers_[static_cast<size_t>(near[i].second)];
    const int degrees = aimDegrees(fromX, fromY, x(other), y(other));
    const int64_t steps = stepsToReach(cells_, fromX, fromY, degrees, x(other), y(other), kMaxShotSteps);
    if (i == 0 || steps > 0) {
      walker.aim = degrees;
      walker.target = near[i].second;
      walker.shotSteps = steps;
    }
    if (steps > 0) return;
  }
}

int Play::aim(int bot) const {
  const Walker& walker = walkers_[static_cast<size_t>(bot)];
  return walker.state == State::alive ? walker.aim : -1;
}

std::string Play::shot(int bot, int64_t number) const {
  const Walker& walker = walkers_[static_cast<size_t>(bot)];
  if (walker.state != State::alive || walker.target < 0 || walker.shotSteps <= 0) return std::string();
  // One step more than the emulated trace needs: the server's positions
  // are 32-bit floats, a hair away from these.
  return "*H*" + std::to_string(number) + "," + std::to_string(walkers_[static_cast<size_t>(walker.target)].slot) +
         "," + std::to_string(kDamage) + "," + std::to_string(walker.shotSteps + 1) + "$";
}

}  // namespace zindle::bots
