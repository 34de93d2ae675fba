#include "state/player_table.h"

#include "base/numbers.h"

namespace zindle {

void MapGrid::reset(int64_t columns, int64_t rows) {
  columns_ = columns > 0 ? columns : 0;
  rows_ = rows > 0 ? rows : 0;
  // Rounds up to whole words: 1001 x 1001 is 1002001 cells, which take 15657 words. Every cell
  // starts out blocked.
  words_.assign(static_cast<size_t>((columns_ * rows_ + 63) / 64), 0);
  // A grid as large as the old one would not shrink its storage otherwise.
  words_.shrink_to_fit();
  freeCells_ = 0;
}

void MapGrid::set(int64_t x, int64_t y, int64_t value) {
  if (x < 0 || y < 0 || x >= columns_ || y >= rows_) return;
  const auto cell = static_cast<uint64_t>(y * columns_ + x);
  // With 1001 columns, cell (5, 2) is number 2007: word 31, bit 23.
  uint64_t& word = words_[cell / 64];
  const uint64_t bit = uint64_t{1} << (cell % 64);
  const bool wasFree = (word & bit) != 0;
  const bool free = value >= 1;
  // Setting a cell twice must not count it twice; past this point the bit is known to differ, so
  // the xor flips it.
  if (free == wasFree) return;
  freeCells_ += free ? 1 : -1;
  word ^= bit;
}

Text standardTeamName(int64_t team, int64_t teamCount) {
  if (team == 1) return U"Red";
  if (team == 2) return U"Blue";
  if (team >= 3 && team <= teamCount && team < kTeamRows) return U"Team " + formatInteger(team);
  return {};
}

void initializeTables(Server& server) {
  server.players = PlayerTable{};
  server.teams = TeamTables{};
  server.mapObjects = MapObjectTable{};
  server.mapGrid.reset(1001, 1001);
  for (int64_t team = 1; team < kTeamRows; ++team) {
    server.teams.names[static_cast<size_t>(team)] = standardTeamName(team, server.state.teamCount);
  }
  for (int64_t slot = 1; slot <= server.settings.maxPlayers && slot <= kMaxPlayerSlots; ++slot) {
    PlayerSlot& player = server.slot(slot);
    player.deaths = 0;
    player.matchDeaths = 0;
    player.kills = 0;
    player.lifeState = -1;
    player.moveState = -1;
    player.shotState = -1;
    player.connection = kNoConnection;
  }
}

namespace {

constexpr int64_t kLogBudgetNoticePeriodMs = 60000;

// Budgets that are full again give nothing and are let go; the rest are
// those of addresses whose slots were reset within the last few seconds.
void forgetFullLogBudgets(Defences& defences, int64_t now) {
  auto& kept = defences.logBudgetsByAddress;
  for (auto it = kept.begin(); it != kept.end();) {
    it = it->second.lines.fullAt(now) ? kept.erase(it) : std::next(it);
  }
}

void keepLogBudget(Server& server, const PlayerAllowance& allowance) {
  if (allowance.address.empty()) return;
  const int64_t now = server.elapsedMs();
  Defences& defences = server.defences;
  forgetFullLogBudgets(defences, now);
  if (allowance.log.lines.fullAt(now)) return;
  auto [kept, added] = defences.logBudgetsByAddress.try_emplace(allowance.address, allowance.log);
  // Several slots of one address: the emptiest budget is the one it keeps.
  if (!added && allowance.log.lines.creditAt(now) < kept->second.lines.creditAt(now)) kept->second = allowance.log;
}

}  // namespace

void startAllowance(Server& server, int64_t slot, const std::string& address) {
  if (slot < 0 || slot > kMaxPlayerSlots) return;
  Defences& defences = server.defences;
  PlayerAllowance& allowance = defences.allowances[static_cast<size_t>(slot)];
  allowance = PlayerAllowance{};
  allowance.address = address;
  if (address.empty()) return;
  // The new slot starts with the emptiest budget its address has: the one a
  // slot of it left behind lately, or one of its slots still in play. A
  // client that joins again before its last slot is gone gains nothing,
  // and neither does one that holds several slots and cycles them.
  const int64_t now = server.elapsedMs();
  const PlayerLogBudget* emptiest = nullptr;
  const auto consider = [&](const PlayerLogBudget& budget) {
    if (emptiest == nullptr || budget.lines.creditAt(now) < emptiest->lines.creditAt(now)) emptiest = &budget;
  };
  auto& kept = defences.logBudgetsByAddress;
  const auto found = kept.find(address);
  if (found != kept.end()) consider(found->second);
  for (int64_t other = 1; other <= kMaxPlayerSlots; ++other) {
    const PlayerAllowance& live = defences.allowances[static_cast<size_t>(other)];
    if (other != slot && live.address == address) consider(live.log);
  }
  if (emptiest != nullptr) {
    allowance.log = *emptiest;
    // Its notices are its own: a second slot does not repeat the first's.
    allowance.log.droppedSinceNotice = 0;
  }
  if (found != kept.end()) kept.erase(found);
}

void logPlayerLine(Server& server, int64_t slot, TextView text, LogFields fields) {
  if (slot < 0 || slot > kMaxPlayerSlots) return;
  PlayerAllowance& allowance = server.defences.allowances[static_cast<size_t>(slot)];
  PlayerLogBudget& budget = allowance.log;
  const int64_t now = server.elapsedMs();
  // Slot 0 is a connection bound to no slot: no player, no name.
  const auto aboutThePlayer = [&] {
    if (!fields.slot && slot >= 1) fields.slot = slot;
    if (!fields.name && slot >= 1) fields.name = server.slot(slot).name;
    if (fields.address.empty()) fields.address = allowance.address;
  };
  if (budget.lines.take(now)) {
    aboutThePlayer();
    server.logLine(text, fields);
    return;
  }
  ++server.counters.playerLogLinesDropped;
  ++budget.droppedSinceNotice;
  // The notice itself is outside the budget: one a minute at most.
  if (budget.noticeAtMs >= 0 && now - budget.noticeAtMs < kLogBudgetNoticePeriodMs) return;
  budget.noticeAtMs = now;
  aboutThePlayer();
  server.logLine(U"Log lines from " + clippedForLog(server.slot(slot).name) + U" limited (" +
                     formatInteger(budget.droppedSinceNotice) + U" dropped)",
                 {.level = LogLevel::warning, .slot = fields.slot, .name = fields.name, .address = fields.address});
  budget.droppedSinceNotice = 0;
}

void resetSlot(Server& server, int64_t slot) {
  if (slot < 0 || slot > kMaxPlayerSlots) return;
  PlayerSlot& player = server.slot(slot);
  // Every way out of the game ends here: a leave, a kick, a lost connection
  // and a map change.
  if (player.joined == 1) {
    server.journal.notePlayer(server.elapsedMs(), JournalKind::leave, slot, player.name, player.team, player.kills,
                              player.matchDeaths, player.flagCaptures,
                              server.referee[static_cast<size_t>(slot)].refused, player.roundsWon);
  }
  player.joined = 0;
  player.tcpConnection = kNoConnection;
  player.connection = kNoConnection;
  player.flagCaptures = 0;
  player.deaths = 0;
  player.matchDeaths = 0;
  player.kills = 0;
  player.roundsWon = 0;
  player.health = 0;
  player.lifeState = 0;
  player.moveState = -1;
  player.shotState = -1;
  player.team = 0;
  player.aimAngle = 0;
  player.lastMessageTime = 0;
  player.name.clear();
  player.x = -1.0f;
  player.y = -1.0f;
  // The next player in the slot starts with a full allowance; the log
  // budget stays with the address.
  PlayerAllowance& allowance = server.defences.allowances[static_cast<size_t>(slot)];
  keepLogBudget(server, allowance);
  allowance = PlayerAllowance{};
  server.referee[static_cast<size_t>(slot)] = PlayerReferee{};
  server.joinNotices[static_cast<size_t>(slot)] = JoinNotices{};
}

void resetAllSlots(Server& server) {
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) resetSlot(server, slot);
}

int64_t findFreeSlot(const Server& server) {
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    if (server.players[static_cast<size_t>(slot)].connection == kNoConnection) return slot;
  }
  return -1;
}

// Matches either of a slot's two connection ids, the lowest slot first. No match gives 0, whereas
// findFreeSlot gives -1 when full.
int64_t slotOfConnection(const Server& server, ConnectionId connection) {
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.players[static_cast<size_t>(slot)];
    if (player.connection == connection || player.tcpConnection == connection) return slot;
  }
  return 0;
}

void countJoinedPlayers(Server& server) {
  int64_t count = 0;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    if (server.slot(slot).joined == 1) ++count;
  }
  server.state.joinedCount = count;
}

Cell randomFreeCell(Server& server) {
  const int64_t width = server.state.mapWidth;
  const int64_t height = server.state.mapHeight;
  // Drawing blindly would never end on a map without a free cell. Only cells
  // within the map's declared extent are ever set, so the grid's count of
  // free cells tells whether a draw can succeed.
  if (server.mapGrid.freeCellCount() == 0) return {0, 0};
  while (true) {
    Cell cell{server.randomUpTo(width), server.randomUpTo(height)};
    if (server.mapGrid.isFree(cell.x, cell.y)) return cell;
  }
}

}  // namespace zindle
