/*
 * Checks whom a shot hits, what hits, deaths, kill reports and object pickups change in the
 * server's tables, and which player hears of it on which channel. A test sets up an Arena, places
 * players by slot, sends a client's text message or calls the trace or the death sequence
 * directly, then reads back slots, messages, console lines and journal. Positions are in
 * thousandths of a cell, while walls and trace steps count whole cells. Random draws are scripted,
 * so they must be pushed before the call, in the order the server makes them.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <random>

#include "arena.h"
#include "base/numbers.h"
#include "game/combat.h"
#include "game/positions.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;

// A position in thousandths of a cell: {5000, 5000} is the point (5.0, 5.0), the lower corner of
// cell (5, 5).
struct Point {
  int64_t x;
  int64_t y;
};

// One shot from slot 1 at aim 0 (towards growing x) unless said otherwise.
struct TraceCase {
  const char* name;
  Point shooter;
  std::vector<Point> others;  // slots 2, 3, ... in order
  // Whole cells, not thousandths: {7, 5} blocks x from 7000 up to 8000.
  std::vector<std::pair<int64_t, int64_t>> walls;
  // Each step moves the shot one cell; zero or a negative count traces nothing.
  int64_t steps;
  // The slot that is hit, or 0 for nobody, which works because player slots start at 1.
  int64_t expectedVictim;
  // In degrees: 90 points towards growing y, 180 towards falling x.
  int64_t aim = 0;
  // Runs after the players are placed, so what it sets on a slot is what the trace sees.
  void (*prepare)(Arena&) = nullptr;
};

// The trace as the rules state it: every step, every player in slot order,
// by the distance itself. The server skips players two cells away on either
// axis first; the answers must not change.
int64_t referenceTrace(Server& server, int64_t shooter, int64_t steps) {
  const PlayerSlot& from = server.slot(shooter);
  float px = inCells(from.x);
  float py = inCells(from.y);
  // The rounded 3.14 is part of the rules: with a more exact pi the points would drift from the
  // server's, and a player at the edge of reach could change from hit to miss.
  const double radians = static_cast<double>(from.aimAngle) * 3.14 / 180.0;
  for (int64_t step = 1; step <= steps; ++step) {
    // The sum is made in double and rounded to float at every step, since the rounding adds up
    // along the path. Multiplying the step number by the cosine instead would give slightly
    // different points. The point moves before the first test, so the shooter's own position is
    // not tested.
    px = toFloat32(static_cast<double>(px) + std::cos(radians));
    py = toFloat32(static_cast<double>(py) + std::sin(radians));
    // The wall test comes before the players, so a blocked cell ends the shot even with someone in
    // reach of that point. Truncation goes towards zero: x = -0.5 still counts as cell 0, and -1.5
    // is the cell -1 outside the map.
    if (!server.mapGrid.isFree(truncateToInt64(px), truncateToInt64(py))) return 0;
    // Ascending order settles ties: of two players in reach at the same point the lower slot is
    // returned, even if the other is nearer.
    for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
      const PlayerSlot& player = server.slot(slot);
      if (slot == shooter || player.joined != 1 || player.lifeState != 0 || player.hitImmune != 0) continue;
      // Strictly less than two cells: a player exactly 2.0 away is missed at this step. A distance
      // that is NaN fails the comparison too, so such a player is never hit.
      if (pointDistance(px, py, inCells(player.x), inCells(player.y)) < 2) return slot;
    }
  }
  return 0;
}

TEST(TraceShot, GivesTheSameAnswersAsMeasuringEveryPlayerAtEveryStep) {
  // A fixed seed, so a failing round can be run again and the hit counts checked at the end stay
  // the same for a given library.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> angle(0, 359);
  // Up to six cells off the line on each axis, against a reach of two, so that many players lie
  // just inside or outside it.
  std::uniform_int_distribution<int64_t> near(-6000, 6000);  // in reach and out, edges included
  std::uniform_int_distribution<int64_t> along(0, 25000);
  int hits = 0;
  for (int round = 0; round < 400; ++round) {
    Arena arena(1, 30, 30);
    arena.server.settings.maxPlayers = 8;
    Server& server = arena.server;
    const int32_t aim = angle(random);
    server.slot(1).x = 15000.0f;
    server.slot(1).y = 15000.0f;
    server.slot(1).aimAngle = aim;
    const double radians = aim * 3.14 / 180.0;
    for (int64_t slot = 2; slot <= 4; ++slot) {
      // Somewhere near the line of the shot, some in reach and some out.
      const double d = static_cast<double>(along(random)) / 1000.0;
      PlayerSlot& player = server.slot(slot);
      player.joined = 1;
      // Slot 4 is dead in every seventh round and slot 3 immune in every fifth, so the shot has to
      // pass through players that may lie on its line.
      player.lifeState = round % 7 == 0 && slot == 4 ? 1 : 0;
      player.hitImmune = round % 5 == 0 && slot == 3 ? 1 : 0;
      player.x = static_cast<float>(15000.0 + d * 1000.0 * std::cos(radians) + static_cast<double>(near(random)));
      player.y = static_cast<float>(15000.0 + d * 1000.0 * std::sin(radians) + static_cast<double>(near(random)));
    }
    // Comparisons with NaN are false, so a quick skip by cell distance may let this player through
    // where the distance test refuses it. Both traces must still agree.
    if (round % 11 == 0) server.slot(4).x = std::nanf("");
    // Forty steps from the middle of a 30 by 30 map go past its edge at any angle: the farthest
    // corner is about 21 cells away. A round therefore ends at a player or at the edge, not for
    // want of steps.
    const int64_t expected = referenceTrace(server, 1, 40);
    EXPECT_EQ(traceShot(server, 1, 40), expected) << "round " << round;
    hits += expected != 0 ? 1 : 0;
  }
  EXPECT_GT(hits, 100);  // the rounds hit and miss alike
  EXPECT_LT(hits, 390);
}

// In the straight hit the shot starts at x = 5 with the player at 9. Its points are 6, 7 and 8; at
// 7 the distance is exactly 2, which is not a hit, and at 8 it is 1. So three steps are needed and
// the row with two steps finds nobody. With two players in reach, slot 2 at (9, 6.5) is 1.8 cells
// from the point (8, 5) and slot 3 only 1, yet slot 2 is the answer.
TEST(TraceShot, FindsTheFirstPlayerTheShotMeets) {
  const TraceCase cases[] = {
      {"straight hit", {5000, 5000}, {{9000, 5000}}, {}, 10, 2},
      {"the shooter is never hit although near every early point", {5000, 5000}, {{20000, 20000}}, {}, 4, 0},
      {"too few steps", {5000, 5000}, {{9000, 5000}}, {}, 2, 0},
      {"no steps", {5000, 5000}, {{6000, 5000}}, {}, 0, 0},
      {"negative steps", {5000, 5000}, {{6000, 5000}}, {}, -3, 0},
      {"a wall before the player", {5000, 5000}, {{9000, 5000}}, {{7, 5}}, 10, 0},
      {"a wall at the first step stops it even with a player in reach",
       {5500, 5500}, {{6500, 6500}}, {{6, 5}}, 10, 0},
      {"two players in reach at one point: the lower slot", {5000, 5000}, {{9000, 6500}, {9000, 5000}}, {}, 10, 2},
      {"aim upwards", {5000, 5000}, {{5000, 9000}}, {}, 10, 2, 90},
      {"leaving the map below zero is blocked", {500, 5000}, {{-2500, 5000}}, {}, 10, 0, 180},
      {"a huge step count ends at the map's edge", {5000, 5000}, {{-99000, 5000}}, {}, INT64_MAX, 0},
      {"an immune player is passed through", {5000, 5000}, {{8000, 5000}, {11000, 5000}}, {}, 10, 3, 0,
       [](Arena& arena) { arena.from(2, "*J*$"); }},
      {"a dead player is passed through", {5000, 5000}, {{8000, 5000}, {11000, 5000}}, {}, 10, 3, 0,
       [](Arena& arena) { arena.server.slot(2).lifeState = 1; }},
      {"a player never spawned is passed through", {5000, 5000}, {{8000, 5000}, {11000, 5000}}, {}, 10, 3, 0,
       [](Arena& arena) { arena.server.slot(2).lifeState = -1; }},
      {"a player that has not joined is passed through", {5000, 5000}, {{8000, 5000}, {11000, 5000}}, {}, 10, 3,
       0, [](Arena& arena) { arena.server.slot(2).joined = 0; }},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Arena arena;
    // The value 0 makes a cell blocked.
    for (auto [x, y] : c.walls) arena.server.mapGrid.set(x, y, 0);
    arena.place(1, c.shooter.x, c.shooter.y);
    arena.server.slot(1).aimAngle = static_cast<int32_t>(c.aim);
    int64_t slot = 2;
    for (Point p : c.others) arena.place(slot++, p.x, p.y);
    if (c.prepare) c.prepare(arena);
    EXPECT_EQ(traceShot(arena.server, 1, c.steps), c.expectedVictim);
  }
}

// The second number of the report, the slot the client names, only has to pass the gate; the
// victim comes from the server's own trace. Slot 3 is named but far off the line, and slot 2
// stands three cells ahead.
TEST(ShotReport, NotifiesTheVictimFoundNotTheSlotNamed) {
  Arena arena;
  arena.place(1, 5000, 5000);
  arena.place(2, 8000, 5000);
  arena.place(3, 20000, 20000);
  arena.from(1, "*H*77,3,30,10$");
  // The notice carries the shooter's slot, the report's first number unchanged, the victim found
  // and the damage. It goes out once per player, the shooter included: over UDP where a peer is
  // bound, else over TCP, as for slot 3.
  const Texts notice{"*H*1,77,2,30"};
  EXPECT_EQ(arena.received(Arena::udp(1)), notice);
  EXPECT_EQ(arena.received(Arena::udp(2)), notice);
  EXPECT_EQ(arena.received(Arena::tcp(3)), notice);
  EXPECT_EQ(arena.received(Arena::tcp(2)), Texts{});
  EXPECT_EQ(arena.server.slot(2).health, 70);
  EXPECT_EQ(arena.server.slot(3).health, 100);
}

TEST(ShotReport, TheGateRefusesWithoutEffect) {
  const char* refused[] = {
      "*H*1,2,0,10$",    // no damage
      "*H*1,2,-5,10$",   // negative damage
      "*H*1,0,30,10$",   // named slot below the player slots
      "*H*1,9,30,10$",   // named slot above maxPlayers
      "*H*1,3,30,10$",   // named slot already dead
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    Arena arena;
    arena.place(1, 5000, 5000);
    // Slot 2 stands in the line of fire, so any report let through would hurt it; its full health
    // shows that the gate stopped the report.
    arena.place(2, 8000, 5000);
    arena.server.slot(3).lifeState = 1;
    arena.from(1, text);
    EXPECT_EQ(arena.server.slot(2).health, 100);
    EXPECT_TRUE(arena.transport.sent.empty());
  }
}

TEST(ShotReport, NamingTheLastSlotPassesTheGate) {
  Arena arena;
  arena.place(1, 5000, 5000);
  arena.place(2, 8000, 5000);
  arena.from(1, "*H*1,8,30,10$");  // slot 8 is maxPlayers, never connected
  EXPECT_EQ(arena.server.slot(2).health, 70);
}

// Death needs health below zero: 100 - 100 = 0 leaves the player alive and still a valid target,
// and one more point makes -1 and kills.
TEST(ShotReport, HealthExactlyZeroIsAliveAndTheNextHitKills) {
  Arena arena;
  arena.place(1, 5000, 5000);
  arena.place(2, 8000, 5000);
  arena.from(1, "*H*1,2,100,10$");
  EXPECT_EQ(arena.server.slot(2).health, 0);
  EXPECT_EQ(arena.server.slot(2).lifeState, 0);
  arena.from(1, "*H*1,2,1,10$");
  EXPECT_EQ(arena.server.slot(2).health, -1);
  EXPECT_EQ(arena.server.slot(2).lifeState, 1);
}

// Only the low 32 bits of the damage reach the health. 4294967446 leaves 150, so 100 - 150 = -50.
// 9223372036854775807 is -1 modulo 2^32, so health rises to 101, although the full number is
// positive and passes the gate.
TEST(ShotReport, DamageIsTakenOffTheThirtyTwoBitHealthModuloTwoToTheThirtyTwo) {
  struct Case {
    std::string damage;
    int32_t health;
    int32_t lifeState;
  } cases[] = {
      {"1099511627776", 100, 0},  // 2^40: a multiple of 2^32 changes nothing
      {"4294967446", -50, 1},     // 2^32 + 150
      {"9223372036854775807", 101, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    Arena arena;
    arena.place(1, 5000, 5000);
    arena.place(2, 8000, 5000);
    arena.from(1, "*H*1,2," + c.damage + ",10$");
    // The notice repeats the damage as sent, not reduced to 32 bits.
    EXPECT_EQ(arena.received(Arena::udp(2)).front(), "*H*1,1,2," + c.damage);
    EXPECT_EQ(arena.server.slot(2).health, c.health);
    EXPECT_EQ(arena.server.slot(2).lifeState, c.lifeState);
  }
}

// A fatal shot by slot 1 on slot 2, in each game mode, seen by slot 3.
struct DeathCase {
  const char* name;
  int64_t gameMode;
  int32_t shooterTeam;
  int32_t victimTeam;
  // Matters in mode 2, where a player who has died before is out of the round at the next death.
  int32_t victimDeathsBefore;
  // -1 means no weapon, so nothing is dropped and no row is drawn.
  int32_t victimWeapon;
  Texts expectedTcp;  // what slot 3 gets on TCP, after the kill notice
  // The shooter starts with 5: 6 is a credited kill, 5 no credit, and 4 a kill taken away for
  // hitting the own team.
  int32_t shooterKills;
  int64_t shooterTeamKills;  // the total of team 1; every other total stays 0
};

TEST(DeathSequence, RunsInOrderAndCreditsByGameMode) {
  const char* line = "*smsg*Player 2 Got massacred by Player 1";
  const DeathCase cases[] = {
      {"death match", 1, 0, 0, 0, -1, {"*K*2", line}, 6, 0},
      {"mode 0 like death match", 0, 1, 1, 0, -1, {"*K*2", line}, 6, 0},
      {"negative mode like death match", -4, 1, 2, 0, -1, {"*K*2", line}, 6, 0},
      {"death match with a weapon drop", 1, 0, 0, 0, 7,
       {"*K*2", "*RO*3", "*CO*3,2,7,8000,5000", line}, 6, 0},
      {"last man standing credits nobody", 2, 1, 2, 0, -1, {"*K*2", line}, 5, 0},
      {"last man standing second death", 2, 1, 2, 1, -1, {"*K*2", line}, 5, 0},
      {"team death match, other team", 3, 1, 2, 0, -1, {"*K*2", line}, 6, 1},
      {"team death match, own team", 3, 1, 1, 0, -1, {"*K*2", line, "*smsg*Team kill!"}, 4, 0},
      {"team death match, both without a team", 3, 0, 0, 0, -1, {"*K*2", line, "*smsg*Team kill!"}, 4, 0},
      {"capture the flag, other team", 4, 1, 2, 0, -1, {"*K*2", line}, 6, 1},
      {"mode 5 like the team modes", 5, 1, 1, 0, -1, {"*K*2", line, "*smsg*Team kill!"}, 4, 0},
      {"shooter's team beyond the table: no total written", 3, 11, 1, 0, -1, {"*K*2", line}, 6, 0},
  };
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.name);
    Arena arena(c.gameMode);
    arena.server.state.mapObjectCount = 10;
    arena.server.teams.kills[1] = 0;
    arena.place(1, 5000, 5000);
    arena.place(2, 8000, 5000);
    PlayerSlot& shooter = arena.server.slot(1);
    PlayerSlot& victim = arena.server.slot(2);
    shooter.kills = 5;
    shooter.team = c.shooterTeam;
    victim.team = c.victimTeam;
    victim.deaths = c.victimDeathsBefore;
    victim.weapon = c.victimWeapon;
    // A marker: a drop fills the row but must leave its time of change alone, as checked below.
    arena.server.mapObjects[3].changedAt = 1234;
    // Pushed first because the weapon is dropped before the death text is chosen; swapped, the 6
    // would pick the row and the 3 the text.
    if (c.victimWeapon >= 0) arena.random.push(3);  // the drop row
    arena.random.push(6);                           // the death text
    arena.from(1, "*H*1,2,150,10$");

    // Slot 3 has no UDP peer, so the hit notice comes first on its TCP.
    Texts seenByThird{"*H*1,1,2,150"};
    seenByThird.insert(seenByThird.end(), c.expectedTcp.begin(), c.expectedTcp.end());
    EXPECT_EQ(arena.received(Arena::tcp(3)), seenByThird);
    // The victim alone is told it is out of the round, right after the kill notice.
    const bool outOfRound = c.gameMode == 2 && c.victimDeathsBefore >= 1;
    Texts seenByVictim = c.expectedTcp;
    // Position 1 is just behind "*K*2", which opens each expected list.
    if (outOfRound) seenByVictim.insert(seenByVictim.begin() + 1, "*ST*2");
    EXPECT_EQ(arena.received(Arena::tcp(2)), seenByVictim);
    EXPECT_EQ(victim.lifeState, 1);
    EXPECT_EQ(victim.deaths, c.victimDeathsBefore + 1);
    EXPECT_EQ(victim.health, -50);  // a death does not restore health
    EXPECT_EQ(victim.weapon, c.victimWeapon);
    EXPECT_EQ(shooter.kills, c.shooterKills);
    // Comparing the whole table also catches a total written to a wrong row, as with the shooter's
    // team 11.
    std::array<int64_t, kTeamRows> totals{};
    totals[1] = c.shooterTeamKills;
    EXPECT_EQ(arena.server.teams.kills, totals);
    EXPECT_EQ(arena.server.teams.matchKills, totals) << "this match's, counted alike";
    EXPECT_EQ(toUtf8(arena.server.state.lastDeathText), "Got massacred by");
    EXPECT_TRUE(arena.consoleHas("Server: Player 2 Got massacred by Player 1"));
    // Counted for the metrics: a death always, a kill only where credited.
    EXPECT_EQ(arena.server.counters.deaths, 1);
    EXPECT_EQ(arena.server.counters.kills, c.shooterKills > 5 ? 1 : 0);
    // And journaled, whatever the mode credits, after the players' joins; a
    // team kill as well, for the match history.
    std::vector<const JournalEntry*> kills;
    int64_t teamKills = 0;
    for (int64_t number = 1; number <= arena.server.journal.lastNumber(); ++number) {
      const JournalEntry* entry = arena.server.journal.entry(number);
      if (entry->kind == JournalKind::kill) kills.push_back(entry);
      if (entry->kind == JournalKind::teamKill) ++teamKills;
    }
    // Read from the expected messages, so the journal and the announcement are held to the same
    // answer.
    const bool teamKill =
        std::find(c.expectedTcp.begin(), c.expectedTcp.end(), "*smsg*Team kill!") != c.expectedTcp.end();
    EXPECT_EQ(teamKills, teamKill ? 1 : 0);
    ASSERT_EQ(kills.size(), 1u);
    const JournalEntry& kill = *kills[0];
    EXPECT_EQ(kill.kind, JournalKind::kill);
    EXPECT_EQ(kill.time, arena.clock.elapsedMs());
    EXPECT_EQ(kill.slot, 2);
    EXPECT_EQ(kill.name, U"Player 2");
    EXPECT_EQ(kill.otherSlot, 1);
    EXPECT_EQ(kill.otherName, U"Player 1");
    EXPECT_EQ(kill.text, U"Got massacred by");
    if (c.victimWeapon >= 0) {
      const MapObject& row = arena.server.mapObjects[3];
      EXPECT_EQ(row.state, 1);
      EXPECT_EQ(row.kind, 2);
      EXPECT_EQ(row.variant, c.victimWeapon);
      EXPECT_EQ(row.x, 8000);
      EXPECT_EQ(row.y, 5000);
      EXPECT_EQ(row.changedAt, 1234);
    }
    // Nothing left over: the death drew exactly the numbers planned, with no extra draw for a row
    // when there was no weapon.
    EXPECT_EQ(arena.random.remaining(), 0u);
  }
}

TEST(DeathSequence, EachDeathTextIsUsedExactly) {
  const char* texts[] = {"was murdered by",      "Was killed by",    "Was owned by",
                         "Was caused to die by", "ate bullets from", "Got totalled by",
                         "Got massacred by",     "Was unable to avoid", "couldn't stand",
                         "Died by the bulletstorm of", "was called for duty by"};
  for (int64_t k = 0; k <= 10; ++k) {
    Arena arena;
    arena.server.slot(2).name = U"Bob";
    arena.server.slot(1).name = U"Alice";
    // Without a weapon the first draw is the death text, so k alone selects it.
    arena.server.slot(2).weapon = -1;
    arena.random.push(k);
    // The victim comes first, then the killer.
    deathSequence(arena.server, 2, 1);
    EXPECT_TRUE(arena.consoleHas(std::string("Server: Bob ") + texts[k] + " Alice")) << k;
  }
}

TEST(DeathSequence, ADeadPlayerDropsTheSameWeaponAgainUntilItRespawns) {
  Arena arena;
  arena.place(1, 5000, 5000);
  arena.place(2, 8000, 5000);
  arena.from(2, "*SW*4$");
  MapObject& row = arena.server.mapObjects[0];  // mapObjectCount is 0: always row 0
  for (int death = 0; death < 2; ++death) {
    // Cleared each time, so that the second death has to write the row again to pass.
    row = MapObject{};
    // Two draws per death here, the row and then the text; after the respawn below no weapon is
    // left, and one draw is enough.
    arena.random.push(0);
    arena.random.push(0);
    deathSequence(arena.server, 2, 1);
    EXPECT_EQ(row.variant, 4);
    EXPECT_EQ(row.state, 1);
  }
  arena.place(2, 8000, 5000);
  row = MapObject{};
  arena.random.push(0);
  deathSequence(arena.server, 2, 1);
  EXPECT_EQ(row.state, -1);
  // Searching from position 0 backwards can match only at the start, so this says that no message
  // begins with "*RO*".
  for (const std::string& text : arena.received(Arena::tcp(3))) EXPECT_NE(text.rfind("*RO*", 0), 0u) << text;
}

// A kill report names the victim, then the killer. It is passed on to the others and logged, but
// changes no score: kills and deaths are counted by the server's own death sequence.
TEST(KillReport, RelaysOverTcpAndLogsWithTheLastDeathText) {
  Arena arena;
  arena.server.slot(2).name = U"Bob";
  arena.server.slot(3).name = U"Carol";
  arena.from(1, "*K*2,3$");
  EXPECT_EQ(arena.received(Arena::tcp(2)), Texts{"*K*2"});
  EXPECT_EQ(arena.received(Arena::tcp(3)), Texts{"*K*2"});
  EXPECT_EQ(arena.received(Arena::tcp(1)), Texts{});
  EXPECT_EQ(arena.received(Arena::udp(2)), Texts{});
  EXPECT_TRUE(arena.consoleHas("Server: Bob  Carol"));  // no fatal shot yet: empty text

  arena.server.state.lastDeathText = U"Was owned by";
  arena.from(1, "*K*3,2$");
  EXPECT_TRUE(arena.consoleHas("Server: Carol Was owned by Bob"));
  EXPECT_EQ(arena.server.slot(2).kills, 0);
  EXPECT_EQ(arena.server.slot(3).deaths, 0);
}

TEST(KillReport, SlotsOutsideThePlayerSlotsChangeNothing) {
  for (const char* text : {"*K*0,2$", "*K*2,9$", "*K*-1,2$", "*K*2$"}) {
    Arena arena;
    // Emptied first, so that any line found afterwards comes from the report.
    arena.console.lines.clear();
    arena.from(1, text);
    EXPECT_TRUE(arena.transport.sent.empty()) << text;
    EXPECT_TRUE(arena.console.lines.empty()) << text;
  }
}

// The limit is exclusive: 14000 - 5000 is 9 cells and is taken, 15000 - 5000 is 10 and is refused
// without a message.
TEST(ObjectPickup, TakesARowWithinTenCellsAndTellsTheOthers) {
  struct Case {
    std::string inbound;
    int64_t row;
    Point object;
    bool taken;
  } cases[] = {
      {"*RO*5$", 5, {14000, 5000}, true},     // 9 cells away
      {"*RO*5$", 5, {15000, 5000}, false},    // 10 cells away
      {"*RO*$", 0, {5000, 5000}, true},       // no number: row 0
      {"*RO*256$", 256, {5000, 5000}, true},  // the last row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inbound + " at " + std::to_string(c.object.x));
    Arena arena;
    arena.place(1, 5000, 5000);
    arena.clock.set(4242);
    MapObject& row = arena.server.mapObjects[static_cast<size_t>(c.row)];
    row.state = -1;  // already taken: taken again
    row.x = c.object.x;
    row.y = c.object.y;
    arena.from(1, c.inbound);
    const Texts expected = c.taken ? Texts{"*RO*" + std::to_string(c.row)} : Texts{};
    EXPECT_EQ(arena.received(Arena::tcp(2)), expected);
    EXPECT_EQ(arena.received(Arena::tcp(3)), expected);
    EXPECT_EQ(arena.received(Arena::tcp(1)), Texts{});
    // A taken row records the clock's time; a refused one keeps the -1 it started with.
    EXPECT_EQ(row.changedAt, c.taken ? 4242 : -1);
    EXPECT_EQ(arena.server.slot(1).health, 100);
  }
}

// Rows run from 0 to 256, so 257 is the first one outside. The last number needs more than 32
// bits, so it has to be checked at its full width.
TEST(ObjectPickup, ARowOutsideTheTableIsIgnored) {
  for (const char* text : {"*RO*257$", "*RO*-1$", "*RO*99999999999$"}) {
    Arena arena;
    arena.place(1, 0, 0);
    const MapObjectTable before = arena.server.mapObjects;
    arena.from(1, text);
    EXPECT_TRUE(arena.transport.sent.empty()) << text;
    for (size_t row = 0; row < before.size(); ++row) EXPECT_EQ(arena.server.mapObjects[row].state, before[row].state);
  }
}

}  // namespace
}  // namespace zindle::testing
