#include "referee/claims.h"

#include <cmath>
#include <cstdio>
#include <cwctype>

#include "base/numbers.h"
#include "net/send.h"
#include "referee/referee.h"

namespace zindle {

namespace {

constexpr int64_t kMapObjectReachCells = 10;
// How long after another player's pick-up a claim on the same object is
// taken for one sent before the news could arrive: a round trip of a slow
// link and a TCP segment or two sent again.
constexpr int64_t kTakenJustNowMs = 3000;
// Positions come in thousandths and are compared in cells; a report may
// stand this far beyond what the budget allows, for the rounding of both
// ends.
constexpr double kPositionSlackCells = 0.5;
// A position sent before a death can reach the server after the spawn that
// followed it: datagrams and TCP are not ordered with each other, and a busy
// server reads its datagrams behind its connections. Within this long of a
// spawn, a report that does not fit it is dropped without being held
// against the player.
constexpr int64_t kSpawnSettleMs = 1000;

PlayerReferee& recordOf(Server& server, int64_t slot) { return server.referee[static_cast<size_t>(slot)]; }

bool checked(const Server& server, Claim claim) { return server.fairPlay.mode(claim) != CheckMode::off; }

std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

double inCells(int64_t thousandths) { return static_cast<double>(thousandths) / 1000.0; }

// In the map and in, or within half a cell of, a free cell: a client's
// position may stand at the edge of its cell, toward a wall.
bool standsFree(const Server& server, double x, double y) {
  const MapGrid& grid = server.mapGrid;
  if (!std::isfinite(x) || !std::isfinite(y) || x < -0.5 || y < -0.5 ||
      x > static_cast<double>(server.state.mapWidth) + 1.5 || y > static_cast<double>(server.state.mapHeight) + 1.5) {
    return false;
  }
  for (const double dx : {-0.5, 0.0, 0.5}) {
    for (const double dy : {-0.5, 0.0, 0.5}) {
      if (grid.isFree(static_cast<int64_t>(std::floor(x + dx)), static_cast<int64_t>(std::floor(y + dy)))) {
        return true;
      }
    }
  }
  return false;
}

// A spawn is on a free cell itself.
bool onAFreeCell(const Server& server, double x, double y) {
  return std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 && x < 1e9 && y < 1e9 &&
         server.mapGrid.isFree(static_cast<int64_t>(x), static_cast<int64_t>(y));
}

bool outsideTheMap(const Server& server, double x, double y) {
  return !std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 ||
         x >= static_cast<double>(server.state.mapWidth) + 1 || y >= static_cast<double>(server.state.mapHeight) + 1;
}

std::string whereText(const Server& server, const std::string& verb, double x, double y) {
  return verb + format(outsideTheMap(server, x, y) ? " outside the map to %.1f,%.1f" : " into a wall at %.1f,%.1f", x, y);
}

double budgetCap(const FairPlaySettings& settings) {
  return settings.maxSpeed * static_cast<double>(settings.moveBudgetMs) / 1000.0;
}

// The position the player's claims are measured from: the last accepted,
// or the stored one before any was.
void acceptPosition(Server& server, PlayerReferee& record, double x, double y, double budget) {
  record.hasPosition = true;
  record.acceptedX = x;
  record.acceptedY = y;
  record.acceptedAtMs = server.elapsedMs();
  record.moveBudget = budget;
}

bool alive(const PlayerSlot& player, const PlayerReferee& record) { return record.spawned && player.lifeState == 0; }

// Killed within the death grace: a claim it made then was sent before the
// news of its death could reach it, as its shots still in flight were.
bool diedJustNow(Server& server, const PlayerSlot& player, const PlayerReferee& record) {
  return record.spawned && player.lifeState == 1 && record.diedAtMs >= 0 &&
         server.elapsedMs() - record.diedAtMs <= server.fairPlay.deathGraceMs;
}

// Such a claim is not held against the player; where the check enforces it
// is not applied either: the dead take no flag.
bool lateClaimOfTheDead(const Server& server, Claim claim) { return server.fairPlay.mode(claim) != CheckMode::enforce; }

bool lowerCaseEqual(const Text& a, const Text& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

// Whether a player other than slot picked up the object in row within
// kTakenJustNowMs.
bool takenByAnotherJustNow(Server& server, int64_t slot, int64_t row) {
  const int64_t now = server.elapsedMs();
  for (int64_t other = 1; other <= server.settings.maxPlayers; ++other) {
    if (other == slot) continue;
    for (const PlayerReferee::Pickup& pickup : recordOf(server, other).pickups) {
      if (pickup.row == row && pickup.atMs >= 0 && now - pickup.atMs <= kTakenJustNowMs) return true;
    }
  }
  return false;
}

}  // namespace

bool checkLocation(Server& server, const MessageFields& fields) {
  const int64_t slot = server.state.senderSlot;
  PlayerReferee& record = recordOf(server, slot);
  const double x = inCells(parseInteger(fields[0]));
  const double y = inCells(parseInteger(fields[1]));
  const FairPlaySettings& settings = server.fairPlay;
  // Followed all the same, so that a check turned on later measures from
  // where the player is.
  if (!checked(server, Claim::position)) {
    acceptPosition(server, record, x, y, budgetCap(settings));
    return true;
  }
  if (!standsFree(server, x, y)) {
    return judge(server, slot, Claim::position, false, [&] { return whereText(server, "moved", x, y); });
  }
  // Where a player stands before its spawn, or long dead, gives it nothing
  // (it can neither shoot nor take the flag), and its spawn sets the
  // position anew; a report sent after the spawn by datagram can overtake
  // the spawn itself, which goes by TCP. Such a report is measured from
  // nowhere.
  const PlayerSlot& player = server.slot(slot);
  const bool longDead = player.lifeState == 1 && record.diedAtMs >= 0 &&
                        server.elapsedMs() - record.diedAtMs > settings.deathGraceMs;
  if (!record.hasPosition || !record.spawned || longDead) {
    acceptPosition(server, record, x, y, budgetCap(settings));
    return true;
  }
  const int64_t elapsed = std::max<int64_t>(0, server.elapsedMs() - record.acceptedAtMs);
  const double budget =
      std::min(budgetCap(settings), record.moveBudget + settings.maxSpeed * static_cast<double>(elapsed) / 1000.0);
  const double moved = std::hypot(x - record.acceptedX, y - record.acceptedY);
  const bool fair = moved <= budget + kPositionSlackCells;
  if (!fair && record.spawnedAtMs >= 0 && server.elapsedMs() - record.spawnedAtMs < kSpawnSettleMs) {
    return settings.mode(Claim::position) != CheckMode::enforce;
  }
  if (!fair) {
    return judge(server, slot, Claim::position, false, [&] {
      return format("moved %.1f cells in %.2f s (limit %g cells/s)", moved, static_cast<double>(elapsed) / 1000.0,
                    settings.maxSpeed);
    });
  }
  acceptPosition(server, record, x, y, std::max(0.0, budget - moved));
  return true;
}

bool checkRespawn(Server& server, const MessageFields& fields) {
  const int64_t slot = server.state.senderSlot;
  PlayerReferee& record = recordOf(server, slot);
  const PlayerSlot& player = server.slot(slot);
  const double x = inCells(parseInteger(fields[0]));
  const double y = inCells(parseInteger(fields[1]));
  const bool outOfRound = server.settings.gameMode == 2 && server.state.roundState == 2 && player.deaths >= 2;
  bool fair = true;
  if (checked(server, Claim::respawn)) {
    if (record.spawned && player.lifeState != 1) {
      fair = judge(server, slot, Claim::respawn, false, [] { return std::string("respawned while alive"); });
    } else if (outOfRound) {
      fair = judge(server, slot, Claim::respawn, false, [] { return std::string("respawned while out of the round"); });
    } else if (!onAFreeCell(server, x, y)) {
      fair = judge(server, slot, Claim::respawn, false, [&] { return whereText(server, "respawned", x, y); });
    }
  }
  if (!fair) return false;
  // A spawn, not a move: the movement budget starts again from here.
  record.spawned = true;
  record.spawnedAtMs = server.elapsedMs();
  record.diedAtMs = -1;
  acceptPosition(server, record, x, y, budgetCap(server.fairPlay));
  return true;
}

bool checkShot(Server& server, const MessageFields& fields) {
  if (!checked(server, Claim::shots)) return true;
  const int64_t named = parseInteger(fields[1]);
  const int64_t damage = parseInteger(fields[2]);
  const int64_t steps = parseInteger(fields[3]);
  // The handler's own gate: a report it ignores claims nothing.
  if (damage <= 0 || !server.isPlayerSlot(named) || server.slot(named).lifeState >= 1 || steps < 1) return true;
  const int64_t slot = server.state.senderSlot;
  PlayerReferee& record = recordOf(server, slot);
  const PlayerSlot& shooter = server.slot(slot);
  const FairPlaySettings& settings = server.fairPlay;
  const int64_t now = server.elapsedMs();
  if (!record.spawned) {
    return judge(server, slot, Claim::shots, false, [] { return std::string("shot before spawning"); });
  }
  if (shooter.lifeState != 0) {
    const bool inFlight = shooter.lifeState == 1 && record.diedAtMs >= 0 && now - record.diedAtMs <= settings.deathGraceMs;
    if (!inFlight) return judge(server, slot, Claim::shots, false, [] { return std::string("shot while dead"); });
  }
  const WeaponLimits& weapon = settings.weapon(shooter.weapon);
  if (damage > weapon.damage) {
    return judge(server, slot, Claim::shots, false, [&] {
      return "shot with damage " + std::to_string(damage) + " (limit " + std::to_string(weapon.damage) + ")";
    });
  }
  if (steps > weapon.range) {
    return judge(server, slot, Claim::shots, false, [&] {
      return "shot " + std::to_string(steps) + " cells far (limit " + std::to_string(weapon.range) + ")";
    });
  }
  // A bucket of time: each shot costs the weapon's interval, and up to
  // shotBurst intervals may be saved, so shots the network held back and
  // delivered together still pass.
  const int64_t interval = weapon.fireIntervalMs;
  const int64_t capacity = interval * settings.shotBurst;
  if (record.shotCreditAtMs < 0) {
    record.shotCreditMs = capacity;
  } else if (now > record.shotCreditAtMs) {
    record.shotCreditMs = std::min(capacity, record.shotCreditMs + (now - record.shotCreditAtMs));
  }
  record.shotCreditMs = std::min(record.shotCreditMs, capacity);
  record.shotCreditAtMs = now;
  if (record.shotCreditMs < interval) {
    return judge(server, slot, Claim::shots, false, [&] {
      return format("fired faster than one shot every %.0f ms with a burst of %.0f", static_cast<double>(interval),
                    static_cast<double>(settings.shotBurst));
    });
  }
  record.shotCreditMs -= interval;
  return true;
}

bool checkJump(Server& server, const MessageFields& /*fields*/) {
  const int64_t slot = server.state.senderSlot;
  PlayerReferee& record = recordOf(server, slot);
  const int64_t now = server.elapsedMs();
  if (checked(server, Claim::immunity) && record.jumpedAtMs >= 0 &&
      now - record.jumpedAtMs < server.fairPlay.immunityIntervalMs) {
    const int64_t since = now - record.jumpedAtMs;
    if (!judge(server, slot, Claim::immunity, false, [&] {
          return format("jumped again after %.2f s (limit one every %.2f s)", static_cast<double>(since) / 1000.0,
                        static_cast<double>(server.fairPlay.immunityIntervalMs) / 1000.0);
        })) {
      return false;
    }
  }
  record.jumpedAtMs = now;
  return true;
}

bool checkHealthPack(Server& server, const MessageFields& /*fields*/) {
  const int64_t slot = server.state.senderSlot;
  PlayerReferee& record = recordOf(server, slot);
  const int64_t now = server.elapsedMs();
  const bool pickedUp = record.healthPickupAtMs >= 0 && now - record.healthPickupAtMs <= server.fairPlay.healWindowMs;
  // The heal behind a pick-up that came too late (another player's was
  // first): not held against the player, not applied where enforced.
  if (checked(server, Claim::health) && !pickedUp && record.lateHealthPickupAtMs >= 0 &&
      now - record.lateHealthPickupAtMs <= server.fairPlay.healWindowMs) {
    record.lateHealthPickupAtMs = -1;
    return server.fairPlay.mode(Claim::health) != CheckMode::enforce;
  }
  if (checked(server, Claim::health) && !pickedUp &&
      !judge(server, slot, Claim::health, false, [] { return std::string("healed without picking up health"); })) {
    return false;
  }
  // One pick-up, one heal.
  record.healthPickupAtMs = -1;
  return true;
}

bool checkKillReport(Server& server, const MessageFields& fields) {
  if (!checked(server, Claim::killReports)) return true;
  const int64_t victim = parseInteger(fields[0]);
  const int64_t killer = parseInteger(fields[1]);
  if (!server.isPlayerSlot(victim) || !server.isPlayerSlot(killer)) return true;
  const bool dead = server.slot(victim).lifeState == 1;
  return judge(server, server.state.senderSlot, Claim::killReports, dead, [&] {
    return "reported the death of " + toUtf8(clippedForLog(server.slot(victim).name)) + ", who is alive";
  });
}

bool checkTakeFlag(Server& server, const MessageFields& /*fields*/) {
  if (!checked(server, Claim::flag) || server.settings.gameMode != 4) return true;
  const int64_t slot = server.state.senderSlot;
  if (!alive(server.slot(slot), recordOf(server, slot))) {
    if (diedJustNow(server, server.slot(slot), recordOf(server, slot))) return lateClaimOfTheDead(server, Claim::flag);
    return judge(server, slot, Claim::flag, false, [] { return std::string("took the flag while dead"); });
  }
  return judge(server, slot, Claim::flag, server.state.roundState == 2,
               [] { return std::string("took the flag between rounds"); });
}

bool checkDropFlag(Server& server, const MessageFields& /*fields*/) {
  if (!checked(server, Claim::flag) || server.settings.gameMode != 4) return true;
  const int64_t slot = server.state.senderSlot;
  return judge(server, slot, Claim::flag, server.state.flagCarrier == slot,
               [] { return std::string("dropped the flag without carrying it"); });
}

bool checkCaptureFlag(Server& server, const MessageFields& /*fields*/) {
  if (!checked(server, Claim::flag) || server.settings.gameMode != 4) return true;
  const int64_t slot = server.state.senderSlot;
  if (server.state.flagCarrier != slot) {
    return judge(server, slot, Claim::flag, false, [] { return std::string("captured without carrying the flag"); });
  }
  if (!alive(server.slot(slot), recordOf(server, slot))) {
    if (diedJustNow(server, server.slot(slot), recordOf(server, slot))) return lateClaimOfTheDead(server, Claim::flag);
    return judge(server, slot, Claim::flag, false, [] { return std::string("captured while dead"); });
  }
  return judge(server, slot, Claim::flag, server.state.roundState == 2,
               [] { return std::string("captured between rounds"); });
}

bool checkObjectPickup(Server& server, const MessageFields& fields) {
  const int64_t row = parseInteger(fields[0]);
  if (row < 0 || row >= kMapObjectRows) return true;
  const int64_t slot = server.state.senderSlot;
  PlayerReferee& record = recordOf(server, slot);
  const PlayerSlot& taker = server.slot(slot);
  const MapObject& object = server.mapObjects[static_cast<size_t>(row)];
  const double x = record.hasPosition ? record.acceptedX : static_cast<double>(taker.x) / 1000.0;
  const double y = record.hasPosition ? record.acceptedY : static_cast<double>(taker.y) / 1000.0;
  const double apart = std::hypot(x - inCells(object.x), y - inCells(object.y));
  if (checked(server, Claim::pickups)) {
    // Another player took it a moment ago, and this claim was sent before
    // the news of it arrived: two honest players reach for an object that
    // appears beside both. Not held against the player; not applied either
    // where the check enforces, the object being gone.
    if (object.state != 1 && takenByAnotherJustNow(server, slot, row)) {
      if (object.kind == 1) record.lateHealthPickupAtMs = server.elapsedMs();
      return server.fairPlay.mode(Claim::pickups) != CheckMode::enforce;
    }
    if (object.state != 1 && !judge(server, slot, Claim::pickups, false, [&] {
          return "picked up object " + std::to_string(row) + ", which is not there";
        })) {
      return false;
    }
    if (object.state == 1 && apart >= static_cast<double>(kMapObjectReachCells) &&
        !judge(server, slot, Claim::pickups, false,
               [&] { return format("picked up object %.0f from %.1f cells away", static_cast<double>(row), apart); })) {
      return false;
    }
  }
  if (object.state == 1 && apart < static_cast<double>(kMapObjectReachCells)) {
    record.pickups[record.nextPickup] = {row, server.elapsedMs()};
    record.nextPickup = (record.nextPickup + 1) % record.pickups.size();
    // A health object of one's own lets one "*Q*" follow.
    if (object.kind == 1) record.healthPickupAtMs = server.elapsedMs();
  }
  return true;
}

bool checkRename(Server& server, const MessageFields& fields) {
  if (!checked(server, Claim::names)) return true;
  const int64_t slot = server.state.senderSlot;
  Text name = fields[0];
  // As the handler shortens it; a name with the cheat phrase is the
  // handler's to punish.
  constexpr size_t kNameLength = 20;
  if (contains(name, U"brisk lamp")) return true;
  if (name.size() > kNameLength) name.resize(kNameLength);
  int64_t holder = 0;
  for (int64_t other = 1; other <= server.settings.maxPlayers && holder == 0; ++other) {
    const PlayerSlot& player = server.slot(other);
    if (other != slot && player.joined == 1 && lowerCaseEqual(player.name, name)) holder = other;
  }
  if (holder == 0) return true;
  const bool applied = judge(server, slot, Claim::names, false, [&] {
    return "took the name " + toUtf8(clippedForLog(name)) + " of slot " + std::to_string(holder);
  });
  if (!applied && server.slot(slot).joined == 1) {
    sendTcp(server, slot, U"*smsg*The name " + escapedOperatorText(name) + U" is taken");
  }
  return applied;
}

void noteDeath(Server& server, int64_t slot) {
  if (slot >= 1 && slot <= kMaxPlayerSlots) recordOf(server, slot).diedAtMs = server.elapsedMs();
}

void notePeerHeard(Server& server, int64_t slot) {
  if (slot >= 1 && slot <= kMaxPlayerSlots) recordOf(server, slot).peerHeardAtMs = server.elapsedMs();
}

bool admitUdpBinding(Server& server, ConnectionId peer, int64_t slot) {
  if (!server.isPlayerSlot(slot) || !checked(server, Claim::binding)) return true;
  const PlayerSlot& player = server.slot(slot);
  const PlayerReferee& record = recordOf(server, slot);
  const bool bound = player.connection != kNoConnection && player.connection != player.tcpConnection;
  if (!bound || player.connection == peer || record.peerHeardAtMs < 0) return true;
  const int64_t silent = server.elapsedMs() - record.peerHeardAtMs;
  if (silent >= server.fairPlay.bindingSilenceMs) return true;
  return judge(server, slot, Claim::binding, false, [&] {
    return "was claimed by another UDP peer, " + server.transport.peerAddress(peer) + ", while its own was heard " +
           format("%.1f s ago", static_cast<double>(silent) / 1000.0);
  });
}

}  // namespace zindle
