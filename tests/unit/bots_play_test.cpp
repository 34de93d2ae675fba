// The game zindle-bots plays: the map learnt from spawn answers, walking on
// the free cells alone, the aim as the server reads angles, and shots only
// where the trace can reach.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "play.h"

namespace zindle::bots {
namespace {

constexpr int64_t kTick = 100000000;  // 100 ms

// Teaches the cells drawn with '.' (the first line is row 0).
void learnMap(Play& play, const std::vector<std::string>& rows) {
  for (size_t y = 0; y < rows.size(); ++y) {
    for (size_t x = 0; x < rows[y].size(); ++x) {
      if (rows[y][x] == '.') play.learn("*spa*" + std::to_string(x) + "," + std::to_string(y));
    }
  }
}

// Spawns bot b at the cell through the requests and answers a client sees.
void spawn(Play& play, int bot, int x, int y, int64_t now) {
  ASSERT_EQ(play.dueTcp(bot, now), "*spa*$");
  play.receiveTcp(bot, "*spa*" + std::to_string(x) + "," + std::to_string(y), now);
  ASSERT_EQ(play.dueTcp(bot, now),
            "*X*" + std::to_string(x * 1000 + 500) + "," + std::to_string(y * 1000 + 500) + "$");
  ASSERT_TRUE(play.alive(bot));
  // and TCP had the "*X*" acknowledged
  ASSERT_TRUE(play.awaitsSpawnAcknowledgement(bot));
  play.acknowledgeSpawn(bot);
}

TEST(BotsPlay, ReadsSpawnAnswersAndNothingElse) {
  const struct {
    const char* message;
    bool read;
  } cases[] = {{"*spa*3,14", true}, {"*spa*0,0", true},  {"*spa*3", false},   {"*spa*-1,2", false},
               {"*spa*a,b", false}, {"*spa*3,4,5", false}, {"*L*1,3,4", false}, {"*spa*,", false}};
  for (const auto& c : cases) {
    Cell cell;
    EXPECT_EQ(readSpawnAnswer(c.message, cell), c.read) << c.message;
  }
  Cell cell;
  ASSERT_TRUE(readSpawnAnswer("*spa*3,14", cell));
  EXPECT_EQ(cell, (Cell{3, 14}));
}

TEST(BotsPlay, AimsAsTheServerReadsAnglesZeroAlongXNinetyDownwards) {
  const struct {
    double toX, toY;
    int degrees;
  } cases[] = {{5, 0, 0}, {0, 5, 90}, {-5, 0, 180}, {0, -5, 270}};
  for (const auto& c : cases) EXPECT_EQ(aimDegrees(0, 0, c.toX, c.toY), c.degrees) << c.toX << "," << c.toY;
  // Whatever the direction, the server's reading of the whole degrees
  // points within half a degree of the target.
  for (int step = 0; step < 72; ++step) {
    const double radians = step * 2 * std::numbers::pi / 72;
    const int degrees = aimDegrees(0, 0, std::cos(radians) * 30, std::sin(radians) * 30);
    const double apart = std::remainder(serverRadians(degrees) - radians, 2 * std::numbers::pi);
    EXPECT_LT(std::abs(apart), 0.5 * std::numbers::pi / 180) << step;
  }
}

TEST(BotsPlay, ATraceReachesOnlyOverKnownFreeCells) {
  Play open(1);
  learnMap(open, {"..........", ".........."});
  Play walled(1);
  learnMap(walled, {".....#....", "....#....."});
  // From the middle of cell (0, 0) along +x to a target 8 cells away: within
  // 2 cells after 7 steps.
  EXPECT_EQ(stepsToReach(open.cells(), 0.5, 0.5, 0, 8.5, 0.5, 60), 7);
  EXPECT_EQ(stepsToReach(walled.cells(), 0.5, 0.5, 0, 8.5, 0.5, 60), 0);
  EXPECT_EQ(stepsToReach(open.cells(), 0.5, 0.5, 0, 8.5, 0.5, 6), 0);  // too few steps
  EXPECT_EQ(stepsToReach(open.cells(), 0.5, 0.5, 180, 8.5, 0.5, 60), 0);  // off the map at once
}

TEST(BotsPlay, WalkersReportPositionsOnFreeCellsOnlyAndGetAround) {
  const std::vector<std::string> rows = {
      "#########",
      "#...#...#",
      "#.#.#.#.#",
      "#.#...#.#",
      "#...#...#",
      "#########",
  };
  Play play(3, 7);
  learnMap(play, rows);
  for (int bot = 0; bot < 3; ++bot) play.setSlot(bot, bot + 1);
  spawn(play, 0, 1, 1, 0);
  spawn(play, 1, 7, 4, 0);
  spawn(play, 2, 5, 3, 0);
  std::set<std::pair<int64_t, int64_t>> visited;
  for (int64_t tick = 1; tick <= 2000; ++tick) {
    for (int bot = 0; bot < 3; ++bot) {
      const std::string report = play.walk(bot, tick * kTick);
      ASSERT_EQ(report, "*UL*" + std::to_string(play.reportedX(bot)) + "," + std::to_string(play.reportedY(bot)) + "$");
      const int64_t x = play.reportedX(bot) / 1000;
      const int64_t y = play.reportedY(bot) / 1000;
      ASSERT_EQ(rows[static_cast<size_t>(y)][static_cast<size_t>(x)], '.') << report;
      if (bot == 0) visited.insert({x, y});
    }
  }
  // Not stuck in a corner: most of the corridor's cells were passed.
  EXPECT_GE(visited.size(), 15u);
}

TEST(BotsPlay, ShootsTheNearestLivingBotOnlyWhenTheTraceReachesIt) {
  const struct {
    const char* row;
    bool shot;
  } cases[] = {{"............", true}, {"......#.....", false}};
  for (const auto& c : cases) {
    Play play(3, 1);
    learnMap(play, {c.row});
    for (int bot = 0; bot < 3; ++bot) play.setSlot(bot, bot + 4);
    spawn(play, 0, 1, 0, 0);
    spawn(play, 1, 10, 0, 0);
    play.walk(0, Play::kShotWaitNs);
    EXPECT_EQ(play.aim(0), play.reportedX(1) > play.reportedX(0) ? 0 : 180);
    const std::string shot = play.shot(0, 17);
    if (c.shot) {
      EXPECT_EQ(shot.rfind("*H*17,5,20,", 0), 0u) << c.row << ": " << shot;  // slot 5 is bot 1
    } else {
      EXPECT_EQ(shot, "") << c.row;
    }
  }
  Play alone(2, 1);
  learnMap(alone, {"............"});
  alone.setSlot(0, 1);
  spawn(alone, 0, 1, 0, 0);
  alone.walk(0, Play::kShotWaitNs);
  EXPECT_EQ(alone.shot(0, 1), "");  // bot 1 never spawned: nobody to shoot
  EXPECT_EQ(alone.aim(1), -1);
}

TEST(BotsPlay, AKilledBotLiesDeadForASecondThenAsksForASpawnPoint) {
  Play play(2, 1);
  learnMap(play, {"........"});
  play.setSlot(0, 3);
  play.setSlot(1, 4);
  spawn(play, 0, 1, 0, 0);
  spawn(play, 1, 6, 0, 0);
  play.receiveTcp(0, "*K*4", kTick);  // another player's death
  EXPECT_TRUE(play.alive(0));
  play.receiveTcp(0, "*K*3", kTick);
  EXPECT_FALSE(play.alive(0));
  EXPECT_EQ(play.deaths(), 1);
  EXPECT_EQ(play.walk(0, 2 * kTick), "");  // the dead neither walk
  EXPECT_EQ(play.aim(0), -1);              // nor aim
  play.walk(1, 2 * kTick);
  EXPECT_EQ(play.shot(1, 1), "");  // nor are they shot at
  EXPECT_EQ(play.dueTcp(0, kTick + Play::kDeadNs - 1), "");
  spawn(play, 0, 2, 0, kTick + Play::kDeadNs);
  EXPECT_EQ(play.spawns(), 3);
}

// Nor before TCP has had the spawn acknowledged: a shot must not overtake
// the spawn on its way to the server.
TEST(BotsPlay, NoShotInTheSecondAfterASpawnNorBeforeTheSpawnReachedTheServer) {
  Play play(2, 1);
  learnMap(play, {"............"});
  play.setSlot(0, 1);
  play.setSlot(1, 2);
  spawn(play, 1, 10, 0, 0);
  ASSERT_EQ(play.dueTcp(0, 0), "*spa*$");
  play.receiveTcp(0, "*spa*1,0", 0);
  ASSERT_EQ(play.dueTcp(0, 0), "*X*1500,500$");
  play.walk(0, Play::kShotWaitNs);
  EXPECT_EQ(play.shot(0, 1), "");  // not acknowledged yet
  play.acknowledgeSpawn(0);
  EXPECT_FALSE(play.awaitsSpawnAcknowledgement(0));
  Play early(2, 1);
  learnMap(early, {"............"});
  early.setSlot(0, 1);
  early.setSlot(1, 2);
  spawn(early, 0, 1, 0, 0);
  spawn(early, 1, 10, 0, 0);
  early.walk(0, Play::kShotWaitNs - kTick);
  EXPECT_EQ(early.shot(0, 1), "");
  early.walk(0, Play::kShotWaitNs);
  EXPECT_NE(early.shot(0, 2), "");
  play.walk(0, Play::kShotWaitNs + kTick);
  EXPECT_NE(play.shot(0, 2), "");
}

// Six hit notices of 20 take health below 0: the bot is dead before its
// "*K*" comes, and neither shoots nor walks; the "*K*" counts no second
// death.
TEST(BotsPlay, ABotCountsItsHealthFromTheHitNoticesAndIsDeadAtOnce) {
  Play play(2, 1);
  learnMap(play, {"............"});
  play.setSlot(0, 1);
  play.setSlot(1, 2);
  spawn(play, 0, 1, 0, 0);
  spawn(play, 1, 10, 0, 0);
  play.receiveUdp(0, "*H*2,7,2,20", kTick);  // another's hit
  for (int hit = 0; hit < 3; ++hit) play.receiveUdp(0, "*H*2,7,1,20", kTick);
  EXPECT_FALSE(play.nearDeath(0));  // health 40
  for (int hit = 0; hit < 2; ++hit) play.receiveUdp(0, "*H*2,7,1,20", kTick);
  EXPECT_TRUE(play.alive(0));  // health 0: alive still
  EXPECT_TRUE(play.nearDeath(0));
  play.receiveUdp(0, "*say*0", kTick);  // as counted
  EXPECT_TRUE(play.alive(0));
  play.receiveUdp(0, "*H*2,7,1,20", 2 * kTick);
  EXPECT_FALSE(play.alive(0));
  EXPECT_EQ(play.walk(0, Play::kShotWaitNs), "");
  EXPECT_EQ(play.shot(0, 1), "");
  play.receiveTcp(0, "*K*1", 3 * kTick);
  EXPECT_EQ(play.deaths(), 1);
  EXPECT_EQ(play.dueTcp(0, 2 * kTick + Play::kDeadNs - 1), "");
  spawn(play, 0, 3, 0, 2 * kTick + Play::kDeadNs);
  EXPECT_FALSE(play.nearDeath(0));
  // The notices of the killing hit and of one before lost: the health it
  // asked for tells.
  for (int hit = 0; hit < 4; ++hit) play.receiveUdp(0, "*H*2,8,1,20", 3 * Play::kDeadNs);
  EXPECT_TRUE(play.nearDeath(0));  // health 20 as counted
  play.receiveUdp(0, "*say*-20", 3 * Play::kDeadNs);
  EXPECT_FALSE(play.alive(0));
  EXPECT_EQ(play.deaths(), 2);
}

double cells(int64_t thousandths) { return static_cast<double>(thousandths) / 1000.0; }

// Walks the bot until its TCP messages hold the text, or gives up; the
// messages that came due on the way.
std::string walkUntil(Play& play, int bot, int64_t& now, const std::string& text, int ticks = 400) {
  std::string due;
  for (int tick = 0; tick < ticks && due.find(text) == std::string::npos; ++tick) {
    now += kTick;
    play.walk(bot, now);
    due += play.dueTcp(bot, now);
  }
  return due;
}

TEST(BotsPlay, ABotWalksToAnObjectInSightPicksItUpWithinReachAndHealsAtOnce) {
  const std::vector<std::string> rows = {
      "....................",
      "..........#.........",
      "..........#.........",
      "....................",
  };
  Play play(1, 3);
  play.setGame({1, true, false});
  learnMap(play, rows);
  play.setSlot(0, 4);
  spawn(play, 0, 1, 0, 0);
  // A health object 15 cells away, beyond a wall's end, and a weapon out
  // of sight.
  play.receiveTcp(0, "*CO*3,1,1,15000,2000", 0);
  play.receiveTcp(0, "*CO*5,2,4,19000,3000", 0);
  int64_t now = 0;
  const std::string due = walkUntil(play, 0, now, "*RO*");
  ASSERT_NE(due.find("*RO*3$*Q*1$"), std::string::npos) << due;  // the heal right behind it
  // Claimed well within the server's 10 cells.
  EXPECT_LT(std::hypot(cells(play.reportedX(0)) - 15, cells(play.reportedY(0)) - 2), Play::kPickupReachCells);
  std::string after;
  for (int tick = 0; tick < 20; ++tick) after += play.dueTcp(0, now += kTick);
  EXPECT_EQ(after.find("*RO*3$"), std::string::npos);  // once
  EXPECT_EQ(play.heals(), 1);
}

// Capture the flag: to the flag, take it close by; told it carries it, to
// its team's base, and capture there no sooner than a second after.
TEST(BotsPlay, ABotTakesTheFlagHomeToItsTeamsBaseAndAimsAtTheOtherTeamOnly) {
  std::vector<std::string> rows(12, std::string(30, '.'));
  Play play(3, 5);
  play.setGame({4, false, true});
  learnMap(play, rows);
  for (int bot = 0; bot < 3; ++bot) {
    play.setSlot(bot, bot + 1);
    play.setTeam(bot, bot == 2 ? 2 : 1);
  }
  spawn(play, 0, 2, 2, 0);
  spawn(play, 1, 4, 2, 0);  // a team-mate, nearer
  spawn(play, 2, 2, 10, 0);
  play.walk(0, kTick);
  // At the other team, below (90), not at its mate on the right (0).
  EXPECT_GT(play.aim(0), 45);
  EXPECT_LT(play.aim(0), 135);
  play.receiveTcp(0, "*teampos*1,25000,10000", kTick);
  play.receiveTcp(0, "*teampos*2,3000,3000", kTick);
  play.receiveTcp(0, "*FP*14000,3000", kTick);
  int64_t now = kTick;
  const std::string take = walkUntil(play, 0, now, "*GF*");
  ASSERT_NE(take.find("*GF*$"), std::string::npos) << take;
  EXPECT_LT(std::hypot(cells(play.reportedX(0)) - 14, cells(play.reportedY(0)) - 3), Play::kFlagReachCells);
  EXPECT_EQ(play.dueTcp(0, now + kTick).find("*GF*"), std::string::npos);  // not again at once
  play.receiveTcp(0, "*FR*1", now);
  const int64_t toldAt = now;
  const std::string capture = walkUntil(play, 0, now, "*FA*");
  ASSERT_NE(capture.find("*FA*$"), std::string::npos) << capture;
  EXPECT_GE(now - toldAt, Play::kCarryBeforeCaptureNs);
  EXPECT_LT(std::hypot(cells(play.reportedX(0)) - 25, cells(play.reportedY(0)) - 10), Play::kBaseReachCells);
  play.receiveTcp(0, "*FR*-1", now);
  EXPECT_EQ(play.captures(), 1);
  EXPECT_EQ(play.flagTakes(), 1);
}

// The spawn answers taught the bot its own cell and none beside it: it
// stands there, alive, until it learns a way on, and never spawns again
// while alive (the server would refuse that of any client).
TEST(BotsPlay, ABotWithNoKnownWayOnWaitsUntilItLearnsOne) {
  Play play(1, 1);
  learnMap(play, {".#....", "##...."});
  play.setSlot(0, 1);
  spawn(play, 0, 0, 0, 0);
  EXPECT_EQ(play.walk(0, kTick), "");
  EXPECT_TRUE(play.alive(0));
  EXPECT_EQ(play.dueTcp(0, kTick).find("*X*"), std::string::npos);
  play.learn("*spa*0,1");
  EXPECT_EQ(play.walk(0, 2 * kTick).rfind("*UL*", 0), 0u);
  EXPECT_EQ(play.spawns(), 1);
}

}  // namespace
}  // namespace zindle::bots
