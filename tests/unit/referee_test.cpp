// The referee's checks on a manual clock: each claim an honest client makes
// passes, each a modified client makes is refused (enforce) or let through
// and counted (watch), and what a refusal costs the player.
#include <gtest/gtest.h>

#include "referee/claims.h"
#include "referee/referee.h"
#include "server/main_loop.h"
#include "state/player_table.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;

// Players on connections 11 (slot 1, the claimant) and 12 (slot 2), joined
// and spawned on an open 40 x 40 map, every check enforced, the kick out of
// reach unless a test sets it.
struct Referee : ::testing::Test {
  Referee() {
    test.useOpenMap(40, 40);
    test.server.fairPlay.modes.fill(CheckMode::enforce);
    test.server.fairPlay.kickAt = 0;
    test.join(11);
    test.join(12);
    spawn(11, "5000,5000");
    spawn(12, "20000,5000");
    clear();
  }
  void spawn(ConnectionId connection, const std::string& at) { test.send(connection, "*X*" + at + "$"); }
  void clear() {
    test.transport.clearSent();
    test.console.lines.clear();
  }
  int64_t refused(Claim claim) const { return test.server.counters.claimsRefused[static_cast<size_t>(claim)]; }
  int64_t watched(Claim claim) const { return test.server.counters.claimsWatched[static_cast<size_t>(claim)]; }
  Texts to(ConnectionId connection) const { return utf8(test.messagesTo(connection)); }
  Texts fairPlayLines() const {
    Texts lines;
    for (const std::string& line : test.consoleTexts()) {
      if (line.rfind("Fair play: ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  PlayerSlot& player(int64_t slot) { return test.server.slot(slot); }
  TestServer test;
};

// Distances at 20 cells a second with a second saved up at most.
TEST_F(Referee, AMoveMustFitTheBudgetThatGrowsWithTimeUpToASecond) {
  struct Step {
    const char* what;
    int64_t atMs;
    int64_t x;  // thousandths; y stays 5000
    bool accepted;
  } steps[] = {
      {"a step", 50, 5500, true},
      {"a lag spike's late batch: a second's worth at once", 3000, 25500, true},
      {"the budget it spent is gone", 3001, 28000, false},
      {"and comes back with time", 3200, 28000, true},
      {"a teleport after a long silence: more than a second's worth", 60000, 2000, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    test.clock.set(step.atMs);
    clear();
    test.send(11, "*UL*" + std::to_string(step.x) + ",5000$");
    EXPECT_EQ(to(12).size(), step.accepted ? 1u : 0u);
    if (step.accepted) {
      EXPECT_FLOAT_EQ(player(1).x, static_cast<float>(step.x));
    }
  }
  EXPECT_EQ(refused(Claim::position), 2);
  // The others keep seeing the last accepted position.
  EXPECT_FLOAT_EQ(player(1).x, 28000.0f);
}

TEST_F(Referee, APositionMustBeInTheMapOnOrBesideAFreeCell) {
  for (int64_t x = 9; x <= 12; ++x) {
    for (int64_t y = 4; y <= 7; ++y) test.server.mapGrid.set(x, y, 0);
  }
  struct Case {
    const char* at;
    bool accepted;
    std::string evidence;
  } cases[] = {
      {"9400,5000", true, ""},  // beside the wall, within half a cell of a free one
      {"10500,5500", false, "moved into a wall at 10.5,5.5"},
      {"-50000,-50000", false, "moved outside the map to -50.0,-50.0"},
      {"1000000000000,5000", false, "moved outside the map to 1000000000.0,5.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    test.clock.advance(60000);
    clear();
    test.send(11, std::string("*UL*") + c.at + "$");
    EXPECT_EQ(to(12).size(), c.accepted ? 1u : 0u);
    if (!c.accepted) {
      EXPECT_EQ(fairPlayLines(), Texts{"Fair play: Player 1 (slot 1, 127.0.0.1) " + c.evidence + ": refused"});
    }
  }
}

// A report that overtook the spawn it follows, or one from a player long
// dead, is measured from nowhere; a spawn starts the budget afresh.
TEST_F(Referee, ASpawnStartsTheBudgetAfreshAndADeadPlayersReportsAreMeasuredFromNowhere) {
  test.clock.set(100);
  spawn(11, "5000,5000");
  EXPECT_EQ(refused(Claim::respawn), 1);  // alive: no spawn
  player(1).lifeState = 1;
  noteDeath(test.server, 1);
  test.clock.set(2000);
  clear();
  test.send(11, "*UL*35000,35000$");
  EXPECT_EQ(to(12).size(), 1u);
  spawn(11, "1000,1000");
  test.send(11, "*UL*1500,1000$");
  EXPECT_EQ(refused(Claim::position), 0);
  EXPECT_FLOAT_EQ(player(1).x, 1500.0f);
}

// A report sent before a death can come after the spawn that followed it:
// within a second of a spawn a move that does not fit is dropped, neither
// applied nor held against the player; later, it is refused as any other.
TEST_F(Referee, AMoveThatDoesNotFitASpawnJustMadeIsDroppedUnheld) {
  player(1).lifeState = 1;
  test.clock.set(5000);
  spawn(11, "30000,30000");
  test.clock.set(5400);
  clear();
  test.send(11, "*UL*5000,5000$");
  EXPECT_TRUE(to(12).empty());
  EXPECT_FLOAT_EQ(player(1).x, 30000.0f);
  EXPECT_EQ(refused(Claim::position), 0);
  EXPECT_TRUE(fairPlayLines().empty());
  test.clock.set(6100);
  test.send(11, "*UL*5000,5000$");
  EXPECT_EQ(refused(Claim::position), 1);
}

TEST_F(Referee, ShotsNeedALivingSpawnedShooterAndStayWithinTheWeaponAndItsRate) {
  test.server.fairPlay.weapons.fill(WeaponLimits{40, 30, 100});
  test.server.fairPlay.shotBurst = 3;
  test.server.fairPlay.deathGraceMs = 500;
  player(1).aimAngle = 0;  // toward slot 2, 15 cells to the right
  const auto shoot = [&](const std::string& damage, const std::string& steps) {
    const int64_t before = player(2).health;
    test.send(11, "*H*1,2," + damage + "," + steps + "$");
    const bool hit = player(2).health != before;
    player(2).health = 100;
    return hit;
  };
  EXPECT_TRUE(shoot("10", "20"));
  EXPECT_FALSE(shoot("1000000000", "20"));
  EXPECT_FALSE(shoot("10", "100000000"));
  EXPECT_EQ(refused(Claim::shots), 2);
  // The burst, then one a weapon interval: shots held back come together.
  test.clock.set(10000);
  int hits = 0;
  for (int i = 0; i < 20; ++i) hits += shoot("10", "20") ? 1 : 0;
  EXPECT_EQ(hits, 3);
  test.clock.set(10100);
  EXPECT_TRUE(shoot("10", "20"));
  EXPECT_FALSE(shoot("10", "20"));
  // Dead: a shot in flight within the grace counts, a later one does not.
  test.clock.set(20000);
  player(1).lifeState = 1;
  noteDeath(test.server, 1);
  test.clock.set(20400);
  EXPECT_TRUE(shoot("10", "20"));
  test.clock.set(20600);
  EXPECT_FALSE(shoot("10", "20"));
  // A report the server ignores anyway (its named target dead) claims nothing.
  const int64_t before = refused(Claim::shots);
  player(2).lifeState = 1;
  shoot("10", "20");
  EXPECT_EQ(refused(Claim::shots), before);
}

TEST_F(Referee, AShooterNeverSpawnedHitsNobody) {
  test.join(13);
  test.server.slot(3).x = 15000;
  test.server.slot(3).y = 5000;
  test.server.slot(3).aimAngle = 0;
  test.send(13, "*H*1,2,50,20$");
  EXPECT_EQ(player(2).health, 100);
  EXPECT_EQ(refused(Claim::shots), 1);
}

TEST_F(Referee, JumpsHealthAndRespawnsAreHeldToWhatAPlayerCanDo) {
  // One jump an immunity period.
  test.send(11, "*J*$");
  test.clock.set(500);
  test.send(11, "*J*$");
  EXPECT_EQ(refused(Claim::immunity), 1);
  test.clock.set(700);
  test.send(11, "*J*$");
  EXPECT_EQ(refused(Claim::immunity), 1);

  // Health only after one's own pick-up of a health object, once.
  test.send(11, "*Q*1$");
  EXPECT_EQ(player(1).health, 100);
  test.server.mapObjects[4] = MapObject{1, 6000, 5000, 1, 1, 0};
  test.send(11, "*RO*4$*Q*1$*Q*1$");
  EXPECT_EQ(player(1).health, 125);
  EXPECT_EQ(refused(Claim::health), 2);
  test.server.mapObjects[4] = MapObject{1, 6000, 5000, 1, 1, 0};
  test.send(11, "*RO*4$");
  test.clock.advance(3000);
  test.send(11, "*Q*1$");
  EXPECT_EQ(refused(Claim::health), 3);

  // A respawn only when dead, on a free cell, and in Last Man Standing not
  // when out of the round.
  player(1).lifeState = 1;
  test.server.mapGrid.set(3, 3, 0);
  test.send(11, "*X*3500,3500$");
  EXPECT_EQ(player(1).lifeState, 1);
  test.send(11, "*X*4500,4500$");
  EXPECT_EQ(player(1).lifeState, 0);
  test.server.settings.gameMode = 2;
  test.server.state.roundState = 2;
  player(1).lifeState = 1;
  player(1).deaths = 2;
  test.send(11, "*X*4500,4500$");
  EXPECT_EQ(player(1).lifeState, 1);
  EXPECT_EQ(refused(Claim::respawn), 2);
}

TEST_F(Referee, AKillReportIsRelayedOnlyForAPlayerWhoIsDead) {
  test.send(11, "*K*2,1$");
  EXPECT_TRUE(to(12).empty());
  player(2).lifeState = 1;
  test.send(11, "*K*2,1$");
  EXPECT_EQ(to(12), Texts{"*K*2"});
  EXPECT_EQ(refused(Claim::killReports), 1);
}

TEST_F(Referee, TheFlagIsTakenByTheLivingInARoundAndBroughtHomeByItsCarrier) {
  ServerState& state = test.server.state;
  test.server.settings.gameMode = 4;
  state.flagX = 6000;
  state.flagY = 5000;
  player(1).team = 1;
  test.server.teams.base[1] = {5, 5};
  struct Step {
    const char* what;
    int64_t roundState;
    int32_t life;
    int64_t carrier;
    const char* message;
    bool applied;
  } steps[] = {
      {"a take between rounds", 1, 0, 0, "*GF*$", false},
      {"a take while dead", 2, 1, 0, "*GF*$", false},
      {"a capture without carrying", 2, 0, 0, "*FA*$", false},
      {"a drop by another than the carrier", 2, 0, 2, "*FD*$", false},
      {"a capture in the pause after a capture", 1, 0, 1, "*FA*$", false},
      {"a take", 2, 0, 0, "*GF*$", true},
      {"a capture by the carrier", 2, 0, 1, "*FA*$", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    state.roundState = step.roundState;
    state.flagCarrier = step.carrier;
    player(1).lifeState = step.life;
    clear();
    test.send(11, step.message);
    EXPECT_EQ(to(12).empty(), !step.applied);
  }
  EXPECT_EQ(refused(Claim::flag), 5);
}

// A player killed a moment ago sent its take or capture before the news of
// its death could reach it: neither applied nor held against it. Past the
// death grace it is.
TEST_F(Referee, AFlagClaimOfAPlayerKilledAMomentAgoIsNotHeldAgainstIt) {
  ServerState& state = test.server.state;
  test.server.settings.gameMode = 4;
  test.server.fairPlay.deathGraceMs = 1000;
  state.roundState = 2;
  state.flagX = 6000;
  state.flagY = 5000;
  player(1).team = 1;
  test.server.teams.base[1] = {5, 5};
  test.clock.set(50000);
  player(1).lifeState = 1;
  noteDeath(test.server, 1);
  const struct {
    int64_t atMs;
    int64_t carrier;
    const char* message;
    int64_t refusedSoFar;
  } steps[] = {
      {50900, 0, "*GF*$", 0},
      {50900, 1, "*FA*$", 0},
      {51100, 0, "*GF*$", 1},
      {51100, 1, "*FA*$", 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message + std::to_string(step.atMs));
    test.clock.set(step.atMs);
    state.flagCarrier = step.carrier;
    clear();
    test.send(11, step.message);
    EXPECT_TRUE(to(12).empty());  // the dead take and capture nothing
    EXPECT_EQ(state.flagCarrier, step.carrier);
    EXPECT_EQ(refused(Claim::flag), step.refusedSoFar);
  }
}

TEST_F(Referee, AnObjectIsPickedUpOnlyWhereItIsAndWhileItIsThere) {
  test.server.mapObjects[7] = MapObject{1, 30000, 5000, 2, 3, 0};
  test.send(11, "*RO*7$");  // 25 cells away
  test.server.mapObjects[8] = MapObject{-1, 6000, 5000, 2, 3, 0};
  test.send(11, "*RO*8$");  // taken already
  EXPECT_TRUE(to(12).empty());
  EXPECT_EQ(refused(Claim::pickups), 2);
  test.server.mapObjects[8].state = 1;
  test.send(11, "*RO*8$");
  EXPECT_EQ(to(12), Texts{"*RO*8"});
  EXPECT_EQ(test.server.mapObjects[8].state, -1);
}

// Two players reach for one object: the second claim, sent before the news
// of the first could arrive, is neither applied nor held against its
// sender. Later, or after one's own pick-up, it is.
TEST_F(Referee, APickUpJustAfterAnothersOfTheSameObjectIsNotHeldAgainstThePlayer) {
  for (const CheckMode mode : {CheckMode::enforce, CheckMode::watch}) {
    test.server.fairPlay.modes.fill(mode);
    test.server.counters.claimsRefused.fill(0);
    test.server.counters.claimsWatched.fill(0);
    test.clock.set(100000);
    test.server.mapObjects[9] = MapObject{1, 12000, 5000, 1, 1, 0};
    test.send(12, "*RO*9$");  // 8 cells from slot 2
    ASSERT_EQ(test.server.mapObjects[9].state, -1);
    // and then two more, which it may pick up soon after
    test.server.mapObjects[10] = MapObject{1, 21000, 5000, 2, 3, 0};
    test.server.mapObjects[11] = MapObject{1, 21000, 6000, 2, 3, 0};
    test.send(12, "*RO*10$*RO*11$");
    clear();
    test.clock.set(102500);
    player(1).health = 100;
    test.send(11, "*RO*9$*Q*1$*Q*1$");  // 7 cells from slot 1, 2.5 s later, and heals right behind
    EXPECT_EQ(to(12).empty(), mode == CheckMode::enforce);
    EXPECT_EQ(refused(Claim::pickups) + watched(Claim::pickups), 0);
    // Its heal is not held against it either, nor applied where enforced;
    // a second heal is.
    EXPECT_EQ(player(1).health, mode == CheckMode::enforce ? 100 : 150);
    EXPECT_EQ(refused(Claim::health) + watched(Claim::health), 1);
    test.send(12, "*RO*9$");  // what it took itself
    EXPECT_EQ(refused(Claim::pickups) + watched(Claim::pickups), 1);
    test.clock.set(103500);
    test.server.mapObjects[9].state = -1;
    test.send(11, "*RO*9$");  // long after
    EXPECT_EQ(refused(Claim::pickups) + watched(Claim::pickups), 2);
  }
}

TEST_F(Referee, ANameAnotherPlayerHoldsIsRefusedAndTheSenderTold) {
  test.send(12, "*me*Ann$");
  clear();
  test.send(11, "*me*aNN$");
  EXPECT_EQ(toUtf8(player(1).name), "Player 1");
  EXPECT_EQ(to(11), Texts{"*smsg*The name aNN is taken"});
  EXPECT_TRUE(to(12).empty());
  test.send(11, "*me*Bob$");
  EXPECT_EQ(toUtf8(player(1).name), "Bob");
}

// Slot 1's bound peer is heard; a neighbour on the same address claims the
// slot; after a silence the client's own new port may bind again.
TEST_F(Referee, ABoundPeerHoldsItsSlotWhileHeardAndAfterASilenceBindsAgain) {
  test.transport.addPeer(50, "127.0.0.1");
  test.transport.addPeer(51, "127.0.0.1");
  test.send(50, "*uid*1$");
  ASSERT_EQ(player(1).connection, 50);
  test.send(50, "*reqhealth*$");
  test.clock.advance(1000);
  test.send(51, "*uid*1$");
  EXPECT_EQ(player(1).connection, 50);
  EXPECT_EQ(refused(Claim::binding), 1);
  EXPECT_EQ(violationLevel(test.server, 1), 0);  // the wronged player is not the one punished
  test.clock.advance(test.server.fairPlay.bindingSilenceMs);
  test.send(51, "*uid*1$");
  EXPECT_EQ(player(1).connection, 51);
}

TEST_F(Referee, WatchingLetsTheClaimThroughCountsItAndLogsItOnceAMinute) {
  test.server.fairPlay.modes.fill(CheckMode::watch);
  test.send(11, "*K*2,1$*K*2,1$*K*2,1$");
  EXPECT_EQ(to(12), (Texts{"*K*2", "*K*2", "*K*2"}));
  EXPECT_EQ(watched(Claim::killReports), 3);
  EXPECT_EQ(refused(Claim::killReports), 0);
  EXPECT_EQ(fairPlayLines(),
            Texts{"Fair play: Player 1 (slot 1, 127.0.0.1) reported the death of Player 2, who is alive: watched"});
  EXPECT_EQ(violationLevel(test.server, 1), 0);
  test.clock.advance(60000);
  test.send(11, "*K*2,1$");
  EXPECT_EQ(fairPlayLines().size(), 2u);
}

// Each refusal raises the level by one, which falls by one a second; at the
// operator's levels the player is told, kicked or banned.
TEST_F(Referee, TheViolationLevelTellsKicksOrBansAndFallsWithTime) {
  FairPlaySettings& settings = test.server.fairPlay;
  settings.tellAt = 2;
  settings.kickAt = 5;
  test.send(11, "*K*2,1$");
  EXPECT_TRUE(to(11).empty());
  test.send(11, "*K*2,1$");
  EXPECT_EQ(to(11), Texts{"*smsg*Fair play: reported the death of Player 2, who is alive (refused)"});
  EXPECT_EQ(violationLevel(test.server, 1), 2);
  test.clock.advance(1500);
  EXPECT_EQ(violationLevel(test.server, 1), 1);
  test.send(11, "*K*2,1$*K*2,1$*K*2,1$*K*2,1$*C*after$");
  EXPECT_EQ(player(1).connection, kNoConnection);
  EXPECT_EQ(to(12), (Texts{"Player 1 has been kicked.", "*discon*1"}));
  EXPECT_EQ(test.server.counters.fairPlayKicks, 1);

  // A ban puts the address on the list, and in the ban file of a folder of
  // the test's own.
  InTemporaryDirectory here;
  TestServer other;
  other.useOpenMap(40, 40);
  other.server.fairPlay.modes.fill(CheckMode::enforce);
  other.server.fairPlay.banAt = 3;
  other.join(21, "10.0.0.7");
  other.join(22, "10.0.0.8");
  other.send(21, "*K*2,1$*K*2,1$*K*2,1$");
  EXPECT_EQ(other.server.slot(1).connection, kNoConnection);
  EXPECT_EQ(other.server.state.banList[1], U"10.0.0.7");
}

TEST_F(Referee, ASlotResetOrAMapChangeForgetsWhatTheRefereeKept) {
  test.send(11, "*K*2,1$");
  ASSERT_EQ(violationLevel(test.server, 1), 1);
  resetAllSlots(test.server);
  EXPECT_EQ(violationLevel(test.server, 1), 0);
  EXPECT_FALSE(test.server.referee[1].spawned);
  test.join(13);
  test.server.slot(1).aimAngle = 0;
  test.send(13, "*H*1,2,10,20$");
  EXPECT_EQ(refused(Claim::shots), 1);  // not spawned since it joined
}

}  // namespace
}  // namespace zindle::testing
