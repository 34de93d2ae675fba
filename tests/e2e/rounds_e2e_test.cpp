// Whole rounds and a map rotation with the real binary under a clock twenty
// times faster, so that the pauses of 10 s and the rotation guard of 60 s
// pass in a fraction of that.
#include <algorithm>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

using Messages = std::vector<std::string>;

const std::string kToken = kDefaultVersionToken;

// An open 20 x 20 map without objects, so that no object placement mixes in.
std::string openMap(const std::string& title) { return mapFileText(title, 20, 20, 0); }

ServerOptions fastClock() {
  ServerOptions options;
  options.underFaketime = true;
  return options;
}

// Every TCP message up to and including the first that starts with prefix;
// empty when none came in time.
Messages collectThrough(TestClient& client, const std::string& prefix, std::chrono::milliseconds timeout = 5s) {
  Messages collected;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& message : client.drainTcp(20ms)) {
      collected.push_back(message);
      if (message.rfind(prefix, 0) == 0) return collected;
    }
  }
  return {};
}

// The messages from the first one equal to first, as many as expected has.
Messages runFrom(const Messages& messages, const std::string& first, size_t count) {
  auto at = std::find(messages.begin(), messages.end(), first);
  if (at == messages.end() || static_cast<size_t>(messages.end() - at) < count) return {};
  return Messages(at, at + static_cast<std::ptrdiff_t>(count));
}

// A round start as every client sees it: four bases, the call, the flag.
struct FlagRoundStart {
  std::vector<std::pair<long, long>> bases;  // index 0 is team 1
  long flagX = 0;
  long flagY = 0;
};

FlagRoundStart expectRoundStart(TestClient& client) {
  FlagRoundStart start;
  const Messages messages = collectThrough(client, "*FP*");
  auto first = std::find_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("*teampos*1,", 0) == 0; });
  EXPECT_NE(first, messages.end());
  if (first == messages.end() || messages.end() - first != 6) {
    ADD_FAILURE() << "round start not seen in order";
    return start;
  }
  for (int team = 1; team <= 4; ++team) {
    const std::vector<long> numbers = numbersOf(first[team - 1]);
    EXPECT_EQ(first[team - 1].rfind("*teampos*" + std::to_string(team) + ",", 0), 0u) << first[team - 1];
    start.bases.emplace_back(numbers.at(1), numbers.at(2));
  }
  EXPECT_EQ(first[4], "*smsg*All teams, go after the flag!");
  const std::vector<long> flag = numbersOf(first[5]);
  start.flagX = flag.at(0);
  start.flagY = flag.at(1);
  return start;
}

std::string position(long x, long y) { return std::to_string(x) + "," + std::to_string(y); }

// The victim respawns at (x, y); the shooter hears of it before it fires.
void respawn(TestClient& victim, int victimSlot, TestClient& shooter, long x, long y) {
  victim.sendTcp("*X*" + position(x, y) + "$");
  ASSERT_TRUE(shooter.waitForTcp("*X*" + std::to_string(victimSlot)));
}

// One shot that kills: aim, then a hit of 1000 damage traced over 10 cells.
void shootDead(TestClient& shooter, int angle, int victimSlot) {
  shooter.sendTcp("*m*0," + std::to_string(angle) + ",0$*H*0," + std::to_string(victimSlot) + ",1000,10$");
  std::optional<std::string> kill = shooter.waitForTcp("*K*");
  ASSERT_TRUE(kill);
  EXPECT_EQ(*kill, "*K*" + std::to_string(victimSlot));
}

TEST(RoundsEndToEnd, ACaptureTheFlagRoundIsWonAtTheBaseAndTheNextRoundFollows) {
  RunningServer server(ConfigLines().set(3, "4").set(14, "0"), {{"field", openMap("Field")}}, fastClock());
  TestClient red(server.port);
  TestClient blue(server.port);
  ASSERT_EQ(red.join(kToken), 1);
  ASSERT_EQ(blue.join(kToken), 2);
  red.sendTcp("*T*1$");
  blue.sendTcp("*T*2$");

  // The round starts once the periodic recount has seen both players.
  const FlagRoundStart start = expectRoundStart(red);
  ASSERT_EQ(start.bases.size(), 4u);

  red.sendTcp("*UL*" + position(start.flagX, start.flagY) + "$*GF*$");
  EXPECT_EQ(runFrom(collectThrough(blue, "*smsg*Red got"), "*FR*1", 2),
            (Messages{"*FR*1", "*smsg*Red got the flag!"}));

  const auto [baseX, baseY] = start.bases[0];
  red.sendTcp("*UL*" + position(baseX, baseY) + "$*FA*$");
  EXPECT_EQ(runFrom(collectThrough(blue, "*ST*"), "*FR*-1", 3),
            (Messages{"*FR*-1", "*smsg*Red has won!", "*ST*"}));

  // More than 10 s later a new round places flag and bases again.
  const FlagRoundStart next = expectRoundStart(blue);
  EXPECT_EQ(next.bases.size(), 4u);
  EXPECT_TRUE(server.waitForLogLine("Server: Player 1 changed team to Red"));
}

TEST(RoundsEndToEnd, TheLastManStandingWinsTheRoundAndANewRoundStartsAfterThePause) {
  RunningServer server(ConfigLines().set(3, "2").set(14, "0"), {{"arena", openMap("Arena")}}, fastClock());
  TestClient shooter(server.port);
  TestClient east(server.port);
  TestClient north(server.port);
  ASSERT_EQ(shooter.join(kToken), 1);
  ASSERT_EQ(east.join(kToken), 2);
  // Two joined players are enough for the round to start; the third joins
  // the running round.
  ASSERT_TRUE(shooter.waitForTcp("*smsg*Let's see who is the last man standing!"));
  ASSERT_TRUE(shooter.waitForTcp("*go*"));
  ASSERT_EQ(north.join(kToken), 3);

  // The shooter stands at (2, 10); one victim 4 cells east, one 4 cells on.
  shooter.sendTcp("*UL*2000,10000$");
  for (int death = 1; death <= 2; ++death) {
    respawn(east, 2, shooter, 6000, 10000);
    shootDead(shooter, 0, 2);
  }
  // Out of the round at the second death.
  EXPECT_TRUE(east.waitForTcp("*ST*2"));
  for (int death = 1; death <= 2; ++death) {
    respawn(north, 3, shooter, 2000, 14000);
    shootDead(shooter, 90, 3);
  }

  const Messages won{"*smsg*Player 1 won the round!", "*ST*"};
  EXPECT_EQ(runFrom(collectThrough(east, "*ST*"), won[0], 2), won);
  EXPECT_EQ(runFrom(collectThrough(shooter, "*ST*"), won[0], 2), won);

  const Messages again = collectThrough(north, "*go*");
  EXPECT_EQ(runFrom(again, "*smsg*Let's see who is the last man standing!", 2),
            (Messages{"*smsg*Let's see who is the last man standing!", "*go*"}));
}

TEST(RoundsEndToEnd, EnoughKillsRotateToTheNextMapOfTheList) {
  RunningServer server(ConfigLines().set(7, "2").set(14, "0"),
                       {{"alpha", openMap("Alpha")}, {"beta", openMap("Beta")}}, fastClock());
  TestClient shooter(server.port);
  TestClient target(server.port);
  ASSERT_EQ(shooter.join(kToken), 1);
  ASSERT_EQ(target.join(kToken), 2);

  shooter.sendTcp("*UL*2000,10000$");
  for (int kill = 1; kill <= 2; ++kill) {
    respawn(target, 2, shooter, 6000, 10000);
    shootDead(shooter, 0, 2);
  }

  // The rotation waits for 60 s after start-up, then everyone is told.
  EXPECT_TRUE(shooter.waitForTcp("*RECONNECT*", 10s));
  EXPECT_TRUE(target.waitForTcp("*RECONNECT*", 10s));
  ASSERT_TRUE(server.waitForLogLine("Servers revived"));
  const Messages log = logTexts(server.log());
  auto reading = std::find(log.begin(), log.end(), "Reading map beta");
  ASSERT_NE(reading, log.end());
  EXPECT_EQ(runFrom(Messages(reading, log.end()), "Standing by for server revive", 3),
            (Messages{"Standing by for server revive", "Reviving Servers", "Servers revived"}));

  // Every slot is free again: a newcomer gets slot 1 on the new map.
  TestClient newcomer(server.port);
  EXPECT_EQ(newcomer.join(kToken), 1);
}

}  // namespace
}  // namespace zindle::testing
