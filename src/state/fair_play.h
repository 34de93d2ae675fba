// What the server checks of a joined player's claims, and what it keeps to
// check them. The protocol lets a client say where it is, whom it shot and
// with what, that it healed, respawned, took the flag or an object; the
// server already holds the map, the clock, every player's last accepted
// state, the flag and the objects, so it can hold each claim against them.
// Each check has a mode: off, watch (detect, count and log, change nothing)
// or enforce (refuse the claim: it is neither applied nor relayed). Plain
// records; the rules are referee/'s.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/text.h"

namespace zindle {

enum class CheckMode : int32_t { off, watch, enforce };

// Every kind of claim the server checks, each with its own setting.
enum class Claim : size_t {
  position,     // "*UL*": inside the map, on a free cell, within the movement budget
  shots,        // "*H*": a living, spawned shooter, damage, range and rate within the weapon's
  immunity,     // "*J*": once per immunity period
  health,       // "*Q*": after the player's own pick-up of a health object
  respawn,      // "*X*": only when dead or not yet spawned, on a free cell, not out of the round
  killReports,  // "*K*": only of a player who is dead
  flag,         // "*GF*", "*FD*", "*FA*": by the living carrier, while a round runs
  pickups,      // "*RO*": of an object that is there, within reach of the accepted position
  binding,      // "*uid*": a slot's UDP peer holds while it is heard
  names,        // "*me*": no name another joined player holds
};
constexpr size_t kClaims = 10;
// The names the settings, the log, the metrics and the records use.
constexpr std::array<std::string_view, kClaims> kClaimNames{
    "position", "shots", "immunity", "health", "respawn", "kill_reports", "flag", "pickups", "binding", "names"};

// Per weapon: the most damage one hit may claim, the longest trace in cells,
// and the shortest time between two shots. Weapon numbers are 0 to 11; the
// row kNoWeaponRow is a player holding none (-1).
struct WeaponLimits {
  int64_t damage = 100;
  int64_t range = 100;
  int64_t fireIntervalMs = 50;
};
constexpr size_t kWeaponRows = 13;
constexpr size_t kNoWeaponRow = 12;

struct FairPlaySettings {
  // Without a settings file every check watches, except the UDP binding:
  // a slot taken over by a neighbour is an unchecked sender, not a rule of
  // the game.
  std::array<CheckMode, kClaims> modes = [] {
    std::array<CheckMode, kClaims> watched{};
    watched.fill(CheckMode::watch);
    watched[static_cast<size_t>(Claim::binding)] = CheckMode::enforce;
    return watched;
  }();

  // Movement: the fastest a player may go, in cells a second, and the most
  // of it that may be saved up while a client says nothing (a lag spike's
  // late batch spends it). The game client's own top speed is not known;
  // these are generous for any honest client.
  double maxSpeed = 20.0;
  int64_t moveBudgetMs = 1000;
  // Shots: the time after a death in which a shot still in flight counts,
  // and how many shots may come at once (shots held back by the network
  // arrive together).
  int64_t deathGraceMs = 500;
  int64_t shotBurst = 10;
  std::array<WeaponLimits, kWeaponRows> weapons{};
  // The immunity of a jump lasts 40 passes; one jump a period.
  int64_t immunityIntervalMs = 640;
  // A "*Q*" must follow the player's own pick-up of a health object by at
  // most this long.
  int64_t healWindowMs = 2000;
  // A bound UDP peer silent this long may be replaced (a NAT that moved the
  // client's port); until then a new binding for the slot is refused.
  int64_t bindingSilenceMs = 5000;

  // What an enforced refusal does: it raises the player's violation level
  // by one; the level falls by one every levelDecayMs. At tellAt the player
  // is told, at kickAt kicked, at banAt banned (0: never); every refusal is
  // logged (once a minute per player and check).
  int64_t levelDecayMs = 1000;
  int64_t tellAt = 0;
  int64_t kickAt = 30;
  int64_t banAt = 0;

  CheckMode mode(Claim claim) const { return modes[static_cast<size_t>(claim)]; }
  const WeaponLimits& weapon(int64_t number) const {
    return weapons[number >= 0 && number < static_cast<int64_t>(kNoWeaponRow) ? static_cast<size_t>(number)
                                                                                : kNoWeaponRow];
  }
};

// What the referee keeps of one player; reset with its slot, and the
// movement part on every spawn.
struct PlayerReferee {
  bool spawned = false;  // spawned since joining
  int64_t spawnedAtMs = -1;  // the last spawn accepted
  // The last position accepted, in cells, and the movement budget saved up
  // at that moment (cells).
  bool hasPosition = false;
  double acceptedX = 0;
  double acceptedY = 0;
  int64_t acceptedAtMs = 0;
  double moveBudget = 0;
  int64_t diedAtMs = -1;
  // Shots: the saved-up time toward the next shot, in milliseconds of the
  // weapon's interval, at shotCreditAtMs.
  int64_t shotCreditMs = 0;
  int64_t shotCreditAtMs = -1;
  int64_t jumpedAtMs = -1;
  int64_t healthPickupAtMs = -1;  // the player's own pick-up of a health object, until a "*Q*" uses it
  // Its claim on a health object another player had just taken: a "*Q*"
  // behind it is not held against it either.
  int64_t lateHealthPickupAtMs = -1;
  // The player's last few accepted pick-ups: which object row, and when.
  struct Pickup {
    int64_t row = -1;
    int64_t atMs = -1;
  };
  std::array<Pickup, 4> pickups{};
  size_t nextPickup = 0;
  // When the bound UDP peer was last heard.
  int64_t peerHeardAtMs = -1;

  // The violation level, at levelAtMs; and per check, when it was last
  // logged and what was refused or watched in this match.
  int64_t level = 0;
  int64_t levelAtMs = 0;
  int64_t toldAtMs = -1;
  std::array<int64_t, kClaims> loggedAtMs = [] {
    std::array<int64_t, kClaims> never{};
    never.fill(-1);
    return never;
  }();
  std::array<int64_t, kClaims> refused{};
  std::array<int64_t, kClaims> watched{};
};

}  // namespace zindle
