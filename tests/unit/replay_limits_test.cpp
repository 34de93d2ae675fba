// What `zindle-replay limits` reads off honest play: speeds from moves (not
// spawns, joins or keyframes that disagree with the moves before them), the
// damage, range and fire rate of the weapon each shot was fired with, the
// burst against the suggested interval and the heals' timing; and its text
// is a zindle.conf that holds the suggested values.
#include <gtest/gtest.h>

#include "replay/replay_limits.h"
#include "replay_maker.h"
#include "storage/settings_file.h"

namespace zindle::testing {
namespace {

using replay::LimitsFigures;
using replay::LimitsReading;

// Ann walks along row 0 at 4 cells a second (a fifth of a cell every 50
// ms) from her spawn, dies, comes back 40 cells away and walks on; a
// keyframe after records were lost puts her 4 cells on. Bob takes weapon
// 3 and fires it every 100 ms for two seconds, twice in one pass once,
// then weapon 5 once; he heals 300 ms after a pick-up and once with none,
// and is killed and back elsewhere within one pass.
std::string honestMatch() {
  ReplayMaker maker("0a1b2c3d-0000-4000-8000-000000000030", "Arena", "");
  maker.keyframe(0, {});
  maker.join(100, 1, "Ann").move(100, 1, -1, -1).life(100, 1, 100, 0);
  maker.join(100, 2, "Bob").move(100, 2, -1, -1).life(100, 2, 100, 0);
  maker.move(300, 2, 20500, 10500);
  maker.move(500, 1, 10500, 500);  // the spawn, from nowhere
  int64_t x = 10500;
  for (int64_t t = 550; t <= 3500; t += 50) {
    x += 200;
    maker.move(t, 1, x, 500);
    if (t == 2000) {
      maker.block().keyframe(2000, {{1, "Ann", 0, x, 500, 0, 100, 0},
                                    {2, "Bob", 0, 20500, 10500, 0, 100, 0, 0, 0, 0, 3}});
      maker.shot(2000, 2, 0, 12, 0, 30);
    }
    if (t >= 1000 && t <= 3000 && t % 100 == 0) maker.shot(t, 2, 0, t == 2200 ? 18 : 12, 0, 30);
    // Bob's weapon is switched in the pass of his first shot, written after it.
    if (t == 1000) maker.life(1000, 2, 100, 0, 3);
  }
  maker.life(3500, 2, 100, 0, 5).shot(3500, 2, 90, 40, 1, 80);
  maker.life(3600, 1, 20, 1).death(3600, 1, 2, "was shot by").score(3600, 2, 1, 0);
  maker.pickup(4000, 2, 7).life(4300, 2, 125, 0, 5).life(5000, 2, 150, 0, 5);
  maker.death(5500, 2, 0, "fell").move(5500, 2, 90500, 20500);
  // Ann's respawn, 40 cells from where she fell; a keyframe after lost
  // records has her 4 cells further on.
  x = 50500;
  maker.move(6000, 1, x, 500).life(6000, 1, 100, 0);
  for (int64_t t = 6050; t <= 8000; t += 50) {
    x += 200;
    if (t == 7000) {
      x += 4000;
      maker.block().keyframe(7000, {{1, "Ann", 0, x, 500, 0, 100, 0},
                                    {2, "Bob", 0, 90500, 20500, 0, 150, 0, 1, 0, 0, 5}});
      continue;
    }
    maker.move(t, 1, x, 500);
  }
  return maker.end(8000, 1).block().bytes();
}

struct Limits : ::testing::Test {
  Limits() {
    const replay::ReplayFile file = replay::readReplay(honestMatch());
    EXPECT_TRUE(file.whole) << file.error;
    reading.measure(file, "match.zrp");
    reading.measureBursts(file, "match.zrp");
  }
  LimitsReading reading;
};

TEST_F(Limits, MovesAreMeasuredAndSpawnsJoinsAndKeyframesAreNot) {
  const LimitsFigures& f = reading.figures();
  ASSERT_TRUE(f.speed.seen);
  EXPECT_DOUBLE_EQ(f.speed.value, 4.0);
  EXPECT_EQ(f.speed.player, "Ann");
  EXPECT_EQ(f.speed.file, "match.zrp");
  ASSERT_TRUE(f.speedBetweenRecords.seen);
  EXPECT_DOUBLE_EQ(f.speedBetweenRecords.value, 4.0);
  EXPECT_DOUBLE_EQ(reading.suggestedSpeed(), 6.0);
  EXPECT_EQ(f.players, 2);
  EXPECT_EQ(f.files, 1);
}

TEST_F(Limits, EachShotCountsForTheWeaponItsShooterHeld) {
  const LimitsFigures& f = reading.figures();
  const replay::WeaponFigures& three = f.weapons[3];
  EXPECT_EQ(three.shots, 22);
  EXPECT_EQ(three.damage.value, 30);
  EXPECT_EQ(three.range.value, 18);
  EXPECT_EQ(three.range.time, 2200);
  // Eleven shots in the second from 1.1 s, one of them the pass's second.
  ASSERT_TRUE(three.interval.seen);
  EXPECT_TRUE(three.intervalOverStretch);
  EXPECT_NEAR(three.interval.value, 1000.0 / 11, 1e-9);
  EXPECT_EQ(three.closest.value, 0);
  EXPECT_EQ(reading.suggestedInterval(3), 60);
  // Against 60 ms a shot: two at once, and the one after still owes some.
  ASSERT_TRUE(three.burst.seen);
  EXPECT_EQ(three.burst.value, 2);
  EXPECT_EQ(reading.suggestedBurst(), 3);
  const replay::WeaponFigures& five = f.weapons[5];
  EXPECT_EQ(five.shots, 1);
  EXPECT_EQ(reading.suggestedDamage(5), 120);
  EXPECT_EQ(reading.suggestedRange(5), 60);
  EXPECT_EQ(reading.suggestedInterval(5), -1);
  EXPECT_EQ(f.weapons[kNoWeaponRow].shots, 0);
  EXPECT_EQ(f.shotsOfUnknownWeapon, 0);
}

TEST_F(Limits, AHealIsTimedFromThePlayersLastPickUp) {
  const LimitsFigures& f = reading.figures();
  ASSERT_TRUE(f.heal.seen);
  EXPECT_EQ(f.heal.value, 300);
  EXPECT_EQ(f.heal.player, "Bob");
  EXPECT_EQ(f.heals, 2);
  EXPECT_EQ(f.healsWithoutPickup, 1);
  EXPECT_EQ(reading.suggestedHealWindow(), 550);
}

// The text read back as the server reads zindle.conf: nothing in it is
// refused, and it sets what the figures suggest; a weapon no replay shows
// gets the most of those that do.
TEST_F(Limits, TheTextIsAZindleConfThatHoldsTheSuggestions) {
  const std::string text = reading.text();
  const SettingsFile read = parseSettingsFile(text);
  for (const Finding& finding : read.findings) ADD_FAILURE() << finding.line << ": " << finding.text << "\n" << text;
  const FairPlaySettings& s = read.fairPlay;
  EXPECT_DOUBLE_EQ(s.maxSpeed, 6.0) << text;
  EXPECT_EQ(s.weapons[3].damage, 45);
  EXPECT_EQ(s.weapons[3].range, 27);
  EXPECT_EQ(s.weapons[3].fireIntervalMs, 60);
  EXPECT_EQ(s.weapons[5].damage, 120);
  EXPECT_EQ(s.weapons[5].range, 60);
  EXPECT_EQ(s.weapons[5].fireIntervalMs, 60);
  EXPECT_EQ(s.weapons[7].damage, 120);
  EXPECT_EQ(s.weapons[kNoWeaponRow].range, 60);
  EXPECT_EQ(s.shotBurst, 3);
  EXPECT_EQ(s.healWindowMs, 550);
  EXPECT_NE(text.find("fairplay.max_speed = 6.0"), std::string::npos) << text;
  EXPECT_NE(text.find("4.00 cells/s: Ann at 0:"), std::string::npos) << text;
  EXPECT_NE(text.find("1 of 2 heals came with no pick-up"), std::string::npos) << text;
}

// Nothing to measure: each check says so, and no line sets a value.
TEST(LimitsOfNothing, AReplayWithoutPlaySaysWhatCannotBeTold) {
  ReplayMaker maker("0a1b2c3d-0000-4000-8000-000000000031", "Arena", "");
  maker.keyframe(0, {}).join(100, 1, "Ann").move(100, 1, -1, -1).life(100, 1, 100, 0).end(900, 2).block();
  LimitsReading reading;
  const replay::ReplayFile file = replay::readReplay(maker.bytes());
  reading.measure(file, "quiet.zrp");
  reading.measureBursts(file, "quiet.zrp");
  const std::string text = reading.text();
  const SettingsFile read = parseSettingsFile(text);
  EXPECT_TRUE(read.findings.empty());
  EXPECT_EQ(read.fairPlay.maxSpeed, FairPlaySettings().maxSpeed);
  for (const char* said : {"fairplay.max_speed cannot be told", "the weapons' limits cannot be told",
                           "fairplay.heal_window_ms cannot be told"}) {
    EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
  }
  EXPECT_EQ(text.find(" = "), std::string::npos) << text;
}

}  // namespace
}  // namespace zindle::testing
