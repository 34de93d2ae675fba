#include "play.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string_view>
#include <unordered_map>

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

// The numbers of a message after its tag, when the message has that tag and
// exactly count fields, each a number.
bool fieldsAfter(std::string_view message, std::string_view tag, size_t count, std::vector<int64_t>& fields) {
  if (message.substr(0, tag.size()) != tag) return false;
  std::string_view text = message.substr(tag.size());
  fields.clear();
  while (fields.size() < count) {
    const size_t comma = text.find(',');
    int64_t value = 0;
    if (!number(text.substr(0, comma), value)) return false;
    fields.push_back(value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return fields.size() == count && (text.find(',') == std::string_view::npos);
}

uint64_t cellKey(int64_t x, int64_t y) { return static_cast<uint64_t>(x) << 32 | static_cast<uint64_t>(y); }

// How many cells the search for a way to a goal visits at most: a map of
// ordinary size whole, a corner of a huge one.
constexpr size_t kSearchedCells = 8192;

}  // namespace

bool KnownCells::add(Cell cell) { return cells_.insert(cellKey(cell.x, cell.y)).second; }

bool KnownCells::isFree(int64_t x, int64_t y) const {
  if (x < 0 || y < 0 || x > kLargestCell || y > kLargestCell) return false;
  return cells_.count(cellKey(x, y)) > 0;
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

void Play::setGame(const GameParts& parts) {
  parts_ = parts;
  for (Walker& walker : walkers_) walker.objects.assign(parts_.objects ? kObjectRows : 0, Seen{});
}

void Play::setTeam(int bot, int team) { walkers_[static_cast<size_t>(bot)].team = team; }

void Play::newMap() {
  cells_ = KnownCells();
  learning_ = true;
  stretchAnswers_ = 0;
  stretchNew_ = 0;
  for (Walker& walker : walkers_) {
    Walker fresh;
    fresh.slot = walker.slot;
    fresh.team = walker.team;
    fresh.objects.assign(walker.objects.size(), Seen{});
    walker = std::move(fresh);
  }
}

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
    const bool added = cells_.add(cell);
    if (learning_) {
      stretchNew_ += added ? 1 : 0;
      // A stretch of 200 answers that brings fewer than 4 new cells ends it.
      if (++stretchAnswers_ >= 200) {
        learning_ = stretchNew_ * 50 >= stretchAnswers_;
        stretchAnswers_ = 0;
        stretchNew_ = 0;
      }
    }
    if (walker.state == State::awaitingSpawn) {
      walker.from = walker.to = cell;
      walker.progress = 0;
      walker.state = State::spawnDue;
    }
    return;
  }
  if (message.rfind("*K*", 0) == 0) {
    if (walker.state == State::alive && message == "*K*" + std::to_string(walker.slot)) die(walker, nowNs);
    return;
  }
  std::vector<int64_t> fields;
  if (parts_.objects) {
    if (fieldsAfter(message, "*CO*", 5, fields)) {
      if (fields[0] >= 0 && fields[0] < static_cast<int64_t>(kObjectRows)) {
        walker.objects[static_cast<size_t>(fields[0])] = {true, fields[1], static_cast<double>(fields[3]) / 1000.0,
                                                          static_cast<double>(fields[4]) / 1000.0};
        // The server puts objects on free cells.
        if (fields[3] >= 0 && fields[4] >= 0) cells_.add({fields[3] / 1000, fields[4] / 1000});
      }
      return;
    }
    if (fieldsAfter(message, "*RO*", 1, fields)) {
      if (fields[0] >= 0 && fields[0] < static_cast<int64_t>(kObjectRows)) {
        walker.objects[static_cast<size_t>(fields[0])].present = false;
      }
      return;
    }
  }
  if (parts_.flag && parts_.gameMode == 4) {
    FlagSeen& flag = walker.flag;
    if (fieldsAfter(message, "*FP*", 2, fields)) {
      flag.lying = true;
      flag.x = static_cast<double>(fields[0]) / 1000.0;
      flag.y = static_cast<double>(fields[1]) / 1000.0;
      flag.carrier = 0;
      flag.carryingSinceNs = -1;
    } else if (fieldsAfter(message, "*FR*", 1, fields)) {
      // A slot takes it; -1: captured, the round is over.
      if (fields[0] < 0 && flag.carrier == walker.slot) ++captures_;
      flag.lying = false;
      flag.carrier = fields[0] > 0 ? static_cast<int>(fields[0]) : 0;
      flag.carryingSinceNs = flag.carrier == walker.slot ? nowNs : -1;
      if (flag.carrier == walker.slot) ++flagTakes_;
    } else if (fieldsAfter(message, "*teampos*", 3, fields)) {
      if (fields[0] >= 1 && fields[0] < static_cast<int64_t>(flag.base.size())) {
        flag.base[static_cast<size_t>(fields[0])] = {fields[1] / 1000, fields[2] / 1000};
        flag.baseKnown[static_cast<size_t>(fields[0])] = true;
      }
    }
    return;
  }
  if (parts_.gameMode == 2) {
    // Out of the round at the second death, until the next one starts.
    if (message == "*ST*" + std::to_string(walker.slot)) walker.outOfRound = true;
    if (message == "*go*") walker.outOfRound = false;
  }
}

void Play::receiveUdp(int bot, const std::string& message, int64_t nowNs) {
  Walker& walker = walkers_[static_cast<size_t>(bot)];
  std::vector<int64_t> fields;
  if (walker.state != State::alive) return;
  // "*H*" shooter "," number "," victim "," damage
  if (fieldsAfter(message, "*H*", 4, fields) && fields[2] == walker.slot) {
    walker.health -= fields[3];
    if (walker.health < 0) die(walker, nowNs);
  }
  // The answer to "*reqhealth*". Asked for only near death, and a datagram
  // is never late by the second a new life takes to begin.
  if (fieldsAfter(message, "*say*", 1, fields) && nearDeath(bot)) {
    walker.health = fields[0];
    if (walker.health < 0) die(walker, nowNs);
  }
}

bool Play::awaitsSpawnAcknowledgement(int bot) const {
  const Walker& walker = walkers_[static_cast<size_t>(bot)];
  return walker.state == State::alive && !walker.spawnAcknowledged;
}

void Play::acknowledgeSpawn(int bot) { walkers_[static_cast<size_t>(bot)].spawnAcknowledged = true; }

bool Play::nearDeath(int bot) const {
  const Walker& walker = walkers_[static_cast<size_t>(bot)];
  return walker.state == State::alive && walker.spawnAcknowledged && walker.health - 2 * kDamage < 0;
}

void Play::die(Walker& walker, int64_t nowNs) {
  walker.state = State::dead;
  walker.deadSinceNs = nowNs;
  ++deaths_;
}

std::string Play::dueTcp(int bot, int64_t nowNs) {
  Walker& walker = walkers_[static_cast<size_t>(bot)];
  switch (walker.state) {
    case State::dead:
      if (nowNs - walker.deadSinceNs < kDeadNs) return std::string();
      [[fallthrough]];
    case State::unspawned:
      if (walker.outOfRound) return std::string();
      walker.state = State::awaitingSpawn;
      return "*spa*$";
    case State::spawnDue:
      walker.state = State::alive;
      walker.lastWalkNs = nowNs;
      walker.spawnedAtNs = nowNs;
      walker.spawnAcknowledged = false;
      walker.shotSteps = 0;
      walker.health = 100;
      walker.previousX = x(walker);
      walker.previousY = y(walker);
      ++spawns_;
      return "*X*" + std::to_string(reportedX(bot)) + "," + std::to_string(reportedY(bot)) + "$";
    case State::alive:
      return claims(bot, walker, nowNs);
    case State::awaitingSpawn:
      break;
  }
  return std::string();
}

bool Play::reportsWithin(const Walker& walker, double pointX, double pointY, double reach) const {
  return std::hypot(x(walker) - pointX, y(walker) - pointY) < reach &&
         std::hypot(walker.previousX - pointX, walker.previousY - pointY) < reach;
}

std::string Play::claims(int /*bot*/, Walker& walker, int64_t nowNs) {
  std::string due;
  if ((parts_.objects || parts_.flag) && learning_ && nowNs >= walker.learnAtNs) {
    walker.learnAtNs = nowNs + kLearnEveryNs;
    due += "*spa*$";
  }
  if (parts_.objects) {
    for (size_t row = 0; row < walker.objects.size(); ++row) {
      Seen& seen = walker.objects[row];
      if (!seen.present || !reportsWithin(walker, seen.x, seen.y, kPickupReachCells)) continue;
      seen.present = false;
      ++pickups_;
      due += "*RO*" + std::to_string(row) + "$";
      // The heal right behind its pick-up, in the same write: far within
      // the server's window whatever the link.
      if (seen.kind == 1) {
        walker.health += 25;
        ++heals_;
        due += "*Q*1$";
      }
      break;
    }
  }
  if (parts_.flag && parts_.gameMode == 4) {
    const FlagSeen& flag = walker.flag;
    const auto again = [nowNs](int64_t last) { return last < 0 || nowNs - last >= kClaimAgainNs; };
    if (flag.lying && reportsWithin(walker, flag.x, flag.y, kFlagReachCells) && again(walker.flagClaimNs)) {
      walker.flagClaimNs = nowNs;
      due += "*GF*$";
    }
    const bool hasBase = walker.team >= 1 && walker.team < static_cast<int>(flag.base.size()) &&
                         flag.baseKnown[static_cast<size_t>(walker.team)];
    if (flag.carrier == walker.slot && hasBase && nowNs - flag.carryingSinceNs >= kCarryBeforeCaptureNs &&
        again(walker.captureClaimNs)) {
      const Cell base = flag.base[static_cast<size_t>(walker.team)];
      if (reportsWithin(walker, static_cast<double>(base.x), static_cast<double>(base.y), kBaseReachCells)) {
        walker.captureClaimNs = nowNs;
        due += "*FA*$";
      }
    }
  }
  return due;
}

double Play::x(const Walker& walker) const {
  return static_cast<double>(walker.from.x) + 0.5 + static_cast<double>(walker.to.x - walker.from.x) * walker.progress;
}

double Play::y(const Walker& walker) const {
  return static_cast<double>(walker.from.y) + 0.5 + static_cast<double>(walker.to.y - walker.from.y) * walker.progress;
}

int64_t Play::reportedX(int bot) const { return thousandths(x(walkers_[static_cast<size_t>(bot)])); }

int64_t Play::reportedY(int bot) const { return thousandths(y(walkers_[static_cast<size_t>(bot)])); }

bool Play::goal(const Walker& walker, Cell& cell) const {
  if (parts_.flag && parts_.gameMode == 4) {
    const FlagSeen& flag = walker.flag;
    if (flag.carrier == walker.slot && walker.team >= 1 && walker.team < static_cast<int>(flag.base.size()) &&
        flag.baseKnown[static_cast<size_t>(walker.team)]) {
      cell = flag.base[static_cast<size_t>(walker.team)];
      return true;
    }
    if (flag.lying) {
      cell = {static_cast<int64_t>(flag.x), static_cast<int64_t>(flag.y)};
      return true;
    }
  }
  bool found = false;
  double nearest = kObjectSightCells;
  const double fromX = x(walker);
  const double fromY = y(walker);
  for (const Seen& seen : walker.objects) {
    if (!seen.present) continue;
    const double apart = std::hypot(seen.x - fromX, seen.y - fromY);
    if (apart >= nearest) continue;
    nearest = apart;
    cell = {static_cast<int64_t>(seen.x), static_cast<int64_t>(seen.y)};
    found = true;
  }
  return found;
}

bool Play::stepToward(const Walker& walker, Cell goalCell, int& direction) const {
  if (!cells_.isFree(goalCell.x, goalCell.y)) return false;
  // Breadth first from the walker's cell; each cell remembers the first
  // step of the way that reached it.
  std::unordered_map<uint64_t, int> firstStep;
  std::vector<Cell> frontier{walker.from};
  firstStep.emplace(cellKey(walker.from.x, walker.from.y), -1);
  for (size_t next = 0; next < frontier.size() && firstStep.size() < kSearchedCells; ++next) {
    const Cell at = frontier[next];
    const int first = firstStep[cellKey(at.x, at.y)];
    for (int d = 0; d < 4; ++d) {
      const Cell to{at.x + kDirections[d].x, at.y + kDirections[d].y};
      if (!cells_.isFree(to.x, to.y) || !firstStep.emplace(cellKey(to.x, to.y), first < 0 ? d : first).second) {
        continue;
      }
      if (to == goalCell) {
        direction = first < 0 ? d : first;
        return true;
      }
      frontier.push_back(to);
    }
  }
  return false;
}

// Toward the goal when there is one; otherwise mostly straight on, at a wall
// a turn to a free side, back only from a dead end.
Cell Play::nextCell(Walker& walker) {
  Cell goalCell;
  if (goal(walker, goalCell)) {
    if (goalCell == walker.from) return walker.from;  // there: it waits
    int direction = 0;
    if (stepToward(walker, goalCell, direction)) {
      walker.direction = direction;
      return {walker.from.x + kDirections[direction].x, walker.from.y + kDirections[direction].y};
    }
  }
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
  walker.previousX = x(walker);
  walker.previousY = y(walker);
  // A late tick does not make a long stride, though any stride would stay
  // on the path.
  const double seconds = std::min(static_cast<double>(nowNs - walker.lastWalkNs) / 1e9, 0.25);
  walker.lastWalkNs = nowNs;
  if (walker.to == walker.from) walker.to = nextCell(walker);
  // Spawned where no neighbouring cell is known to be free yet, a walker
  // stands where it is until the spawn answers teach it one. It does not ask
  // for another spawn point: a client that spawns again while alive is one
  // the server refuses.
  if (walker.to == walker.from) return std::string();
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
    // In the team modes, the other team only.
    if (walker.team != 0 && walkers_[other].team == walker.team) continue;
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
  // The spawn ("*X*") goes by TCP and shots by datagram, and the two are
  // not ordered: a shot sent right after the spawn can reach the server
  // first (a TCP segment lost and sent again, or just read later), and the
  // server refuses a shot from a player it has not seen spawn. A second is
  // several round trips of any link a game is played over.
  // A TCP segment lost and sent again can take longer than that: not
  // before TCP has had the spawn acknowledged either.
  if (walker.lastWalkNs - walker.spawnedAtNs < kShotWaitNs || !walker.spawnAcknowledged) return std::string();
  // One step more than the emulated trace needs: the server's positions
  // are 32-bit floats, a hair away from these.
  return "*H*" + std::to_string(number) + "," + std::to_string(walkers_[static_cast<size_t>(walker.target)].slot) +
         "," + std::to_string(kDamage) + "," + std::to_string(walker.shotSteps + 1) + "$";
}

}  // namespace zindle::bots
