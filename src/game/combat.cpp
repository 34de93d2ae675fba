// Shots, deaths and pick-ups. Clients only report that they fired; the
// server traces the shot over the map from the shooter's stored position and
// aim, and decides who is hit and who dies.
#include <array>
#include <cmath>

#include "base/numbers.h"
#include "game/combat.h"
#include "game/player_limits.h"
#include "game/handlers.h"
#include "game/positions.h"
#include "game/teams.h"
#include "net/send.h"
#include "referee/claims.h"

namespace zindle {

namespace {

const std::array<TextView, 11> kDeathTexts = {
    U"was murdered by",  U"Was killed by",       U"Was owned by",       U"Was caused to die by",
    U"ate bullets from", U"Got totalled by",     U"Got massacred by",   U"Was unable to avoid",
    U"couldn't stand",   U"Died by the bulletstorm of", U"was called for duty by",
};

Text number(int64_t value) { return formatInteger(value); }

// A player the trace can meet: in the game, alive and not immune.
bool canBeHit(const PlayerSlot& player) {
  return player.joined == 1 && player.lifeState == 0 && player.hitImmune == 0;
}

// The dead player's weapon lands on a random object row, replacing whatever
// the row held; its time of change is kept.
void dropWeapon(Server& server, const PlayerSlot& victim) {
  const int64_t row = server.randomUpTo(server.state.mapObjectCount);
  if (row < 0 || row >= kMapObjectRows) return;
  MapObject& object = server.mapObjects[static_cast<size_t>(row)];
  object.state = 1;
  object.x = roundedPosition(victim.x);
  object.y = roundedPosition(victim.y);
  object.kind = 2;
  object.variant = victim.weapon;
  broadcastTcp(server, U"*RO*" + number(row));
  broadcastTcp(server, U"*CO*" + number(row) + U"," + number(object.kind) + U"," + number(object.variant) + U"," +
                           number(object.x) + U"," + number(object.y));
}

}  // namespace

int64_t traceShot(Server& server, int64_t shooter, int64_t steps) {
  const PlayerSlot& from = server.slot(shooter);
  // Who can be met does not change during the trace: looked up once, in
  // slot order, with the cells they stand in.
  struct Target {
    int64_t slot;
    float x;
    float y;
  };
  std::array<Target, kMaxPlayerSlots> targets;
  size_t targetCount = 0;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.slot(slot);
    if (slot == shooter || !canBeHit(player)) continue;
    targets[targetCount++] = Target{slot, inCells(player.x), inCells(player.y)};
  }
  float px = inCells(from.x);
  float py = inCells(from.y);
  const double radians = static_cast<double>(from.aimAngle) * 3.14 / 180.0;
  const double dx = std::cos(radians);
  const double dy = std::sin(radians);
  // Each step moves at least 0.7 of a cell along one axis and every point
  // outside the grid is blocked, so even a huge step count ends soon after
  // the trace leaves the map.
  for (int64_t step = 1; step <= steps; ++step) {
    px = toFloat32(static_cast<double>(px) + dx);
    py = toFloat32(static_cast<double>(py) + dy);
    if (!server.mapGrid.isFree(truncateToInt64(px), truncateToInt64(py))) return 0;
    for (size_t i = 0; i < targetCount; ++i) {
      const Target& target = targets[i];
      // Two cells apart on either axis is two cells apart at least: only a
      // player within that box needs the distance itself. A long trace with
      // a full server thus costs a few comparisons a step, not 99 roots.
      const double apartX = static_cast<double>(px) - static_cast<double>(target.x);
      const double apartY = static_cast<double>(py) - static_cast<double>(target.y);
      const bool outOfReach = apartX >= 2.0 || apartX <= -2.0 || apartY >= 2.0 || apartY <= -2.0;
      // A distance that is not a number truncates to 0, a hit: only numbers
      // can be ruled out by the box.
      if (outOfReach && !std::isnan(apartX) && !std::isnan(apartY)) continue;
      if (pointDistance(px, py, target.x, target.y) < 2) return target.slot;
    }
  }
  return 0;
}

void creditKill(Server& server, int64_t shooter, int64_t victim) {
  const int64_t mode = server.settings.gameMode;
  PlayerSlot& killer = server.slot(shooter);
  if (mode < 2) {
    killer.kills = wrappingAdd32(killer.kills, 1);
    ++server.counters.kills;
    return;
  }
  if (mode == 2) return;  // Last Man Standing counts deaths, not kills
  if (killer.team == server.slot(victim).team) {
    // Players without a team count as one team.
    broadcastTcp(server, U"*smsg*Team kill!");
    server.journal.noteTeamKill(server.elapsedMs(), shooter, killer.name);
    killer.kills = wrappingAdd32(killer.kills, -1);
    return;
  }
  if (isTeamNumber(killer.team)) {
    int64_t& total = server.teams.kills[static_cast<size_t>(killer.team)];
    total = wrappingAdd64(total, 1);
    int64_t& match = server.teams.matchKills[static_cast<size_t>(killer.team)];
    match = wrappingAdd64(match, 1);
  }
  killer.kills = wrappingAdd32(killer.kills, 1);
  ++server.counters.kills;
}

void deathSequence(Server& server, int64_t victim, int64_t shooter) {
  PlayerSlot& dead = server.slot(victim);
  broadcastTcp(server, U"*K*" + number(victim));
  dead.lifeState = 1;
  noteDeath(server, victim);
  dead.deaths = wrappingAdd32(dead.deaths, 1);
  ++server.counters.deaths;
  if (server.settings.gameMode == 2 && dead.deaths > 1) sendTcp(server, victim, U"*ST*" + number(victim));
  if (dead.weapon >= 0) dropWeapon(server, dead);
  const int64_t pick = server.randomUpTo(static_cast<int64_t>(kDeathTexts.size()) - 1);
  server.state.lastDeathText = Text(kDeathTexts[static_cast<size_t>(pick)]);
  const Text line = dead.name + U" " + server.state.lastDeathText + U" " + server.slot(shooter).name;
  broadcastTcp(server, U"*smsg*" + line);
  // The shooter's doing, on its budget: the game counts every kill, the
  // log at most what the budget allows.
  logPlayerLine(server, shooter, U"Server: " + clippedForLog(line));
  server.journal.noteKill(server.elapsedMs(), victim, dead.name, shooter, server.slot(shooter).name,
                          server.state.lastDeathText);
  creditKill(server, shooter, victim);
}

void handleShot(Server& server, const MessageFields& fields) {
  const int64_t tag = parseInteger(fields[0]);
  const int64_t named = parseInteger(fields[1]);
  const int64_t damage = parseInteger(fields[2]);
  const int64_t steps = parseInteger(fields[3]);
  if (damage <= 0 || !server.isPlayerSlot(named) || server.slot(named).lifeState >= 1) return;
  const int64_t shooter = server.state.senderSlot;
  // The named slot only opens the gate; the trace decides who is hit.
  const int64_t victim = traceShot(server, shooter, steps);
  server.actions.noteShot(server.elapsedMs(), shooter, server.slot(shooter).aimAngle, steps, victim, damage);
  if (victim == 0) return;
  broadcastUdp(server, U"*H*" + number(shooter) + U"," + number(tag) + U"," + number(victim) + U"," + number(damage));
  // Health is a 32-bit field: the damage is taken off modulo 2^32, so a
  // damage that is a multiple of 2^32 leaves it unchanged.
  PlayerSlot& hit = server.slot(victim);
  hit.health = wrappingAdd32(hit.health, -damage);
  if (hit.health < 0) deathSequence(server, victim, shooter);
}

void handleKillReport(Server& server, const MessageFields& fields) {
  const int64_t victim = parseInteger(fields[0]);
  const int64_t killer = parseInteger(fields[1]);
  if (!server.isPlayerSlot(victim) || !server.isPlayerSlot(killer)) return;
  broadcastTcpExcept(server, server.state.senderSlot, U"*K*" + number(victim));
  logPlayerLine(server, server.state.senderSlot,
                U"Server: " + clippedForLog(server.slot(victim).name) + U" " + server.state.lastDeathText + U" " +
                    clippedForLog(server.slot(killer).name));
}

void handleObjectPickup(Server& server, const MessageFields& fields) {
  const int64_t row = parseInteger(fields[0]);
  if (row < 0 || row >= kMapObjectRows) return;
  MapObject& object = server.mapObjects[static_cast<size_t>(row)];
  const PlayerSlot& taker = server.sender();
  const float objectX = inCells(static_cast<double>(object.x));
  const float objectY = inCells(static_cast<double>(object.y));
  if (pointDistance(inCells(taker.x), inCells(taker.y), objectX, objectY) >= 10) return;
  // Taken again if already taken: the state is not tested.
  object.state = -1;
  object.changedAt = server.elapsedMs();
  server.actions.notePickup(server.elapsedMs(), server.state.senderSlot, row);
  broadcastTcpExcept(server, server.state.senderSlot, U"*RO*" + number(row));
}

}  // namespace zindle
