#include <algorithm>
#include <csignal>
#include <map>
#include <gtest/gtest.h>
#include <thread>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

const char* const kDeathTexts[] = {"was murdered by",      "Was killed by",    "Was owned by",
                                   "Was caused to die by", "ate bullets from", "Got totalled by",
                                   "Got massacred by",     "Was unable to avoid", "couldn't stand",
                                   "Died by the bulletstorm of", "was called for duty by"};

// The death text of a death announcement, when the text is one of the
// eleven and the names are the given ones; empty otherwise.
std::string deathTextOf(const std::string& line, const std::string& victim, const std::string& shooter) {
  for (const char* text : kDeathTexts) {
    if (line == victim + " " + text + " " + shooter) return text;
  }
  return "";
}

// The server echoes its log lines on standard output at once, while the log
// file is flushed only every few seconds. Waits until the line has been
// logged the given number of times.
bool waitForLogText(const RunningServer& server, const std::string& text, long times = 1) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> lines = logTexts(server.process->output());
    if (std::count(lines.begin(), lines.end(), text) >= times) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool anyStartsWith(const std::vector<std::string>& messages, const std::string& prefix) {
  for (const std::string& message : messages) {
    if (message.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A 20 x 20 map, free but for one wall cell below the first player's start,
// and without respawning objects, so that a dropped weapon always lands in
// row 0.
std::map<std::string, std::string> arenaMap() { return {{"arena", mapFileText("Arena", 20, 20, 0, {{5, 8}})}}; }

// Three joined players: the first two with bound UDP peers, the third on TCP
// alone (its UDP-side messages come over TCP).
struct Players {
  explicit Players(const RunningServer& server) : a(server.port), b(server.port), c(server.port) {
    slots[0] = a.join(kDefaultVersionToken, true);
    slots[1] = b.join(kDefaultVersionToken, true);
    slots[2] = c.join(kDefaultVersionToken, false);
    a.drainTcp(50ms);
    b.drainTcp(50ms);
    c.drainTcp(50ms);
  }
  TestClient a;
  TestClient b;
  TestClient c;
  int slots[3] = {0, 0, 0};
};

TEST(GameplayEndToEnd, DeathMatchMovesShootsKillsAndPicksUpOnTheRightChannels) {
  RunningServer server(ConfigLines().set(3, "1"), arenaMap());
  Players players(server);
  TestClient& a = players.a;
  TestClient& b = players.b;
  TestClient& c = players.c;
  ASSERT_EQ(players.slots[0], 1);
  ASSERT_EQ(players.slots[1], 2);
  ASSERT_EQ(players.slots[2], 3);

  // Respawns go over TCP to the others.
  a.sendTcp("*X*5500,5500$");
  EXPECT_EQ(b.waitForTcp("*L*1,"), "*L*1,5500,5500");
  EXPECT_EQ(b.waitForTcp("*X*"), "*X*1");
  b.sendTcp("*X*8500,5500$");
  EXPECT_EQ(a.waitForTcp("*X*"), "*X*2");
  c.sendTcp("*X*5500,10500$");
  EXPECT_EQ(a.waitForTcp("*X*"), "*X*3");

  // Movement from a bound UDP peer reaches the others' UDP peers, or TCP
  // for a player without one; the sender hears nothing back.
  a.sendUdp("*UL*5500,5500$");
  EXPECT_EQ(b.waitForUdp("*L*1,"), "*L*1,5500,5500");
  EXPECT_EQ(c.waitForTcp("*L*1,"), "*L*1,5500,5500");
  a.sendUdp("*A*90$");
  EXPECT_EQ(b.waitForUdp("*A*1,"), "*A*1,90");
  EXPECT_EQ(c.waitForTcp("*A*1,"), "*A*1,90");
  b.sendTcp("*SW*3$");
  EXPECT_EQ(a.waitForUdp("*SW*2,"), "*SW*2,3");
  a.sendUdp("*bump*5$");
  EXPECT_EQ(a.waitForUdp("*bump*"), "*bump*5");
  EXPECT_EQ(b.waitForUdp("*bump*"), "*bump*5");
  EXPECT_EQ(c.waitForTcp("*bump*"), "*bump*5");
  EXPECT_FALSE(anyStartsWith(b.drainTcp(), "*A*1,"));
  EXPECT_FALSE(anyStartsWith(a.drainUdp(), "*A*"));

  // Aiming down at the third player: the wall cell stops the shot. Then
  // aiming right at the second player: two hits of 60 kill it. The first
  // hit notice anyone sees is therefore that of the second shot.
  a.sendTcp("*H*111,3,60,10$");
  a.sendTcp("*m*0,0,1000$");
  EXPECT_EQ(b.waitForUdp("*m*1,"), "*m*1,0,0,1000");
  EXPECT_EQ(c.waitForTcp("*m*1,"), "*m*1,0,0,1000");
  a.sendTcp("*H*222,2,60,10$");
  EXPECT_EQ(a.waitForUdp("*H*"), "*H*1,222,2,60");
  EXPECT_EQ(b.waitForUdp("*H*"), "*H*1,222,2,60");
  EXPECT_EQ(c.waitForTcp("*H*"), "*H*1,222,2,60");
  a.sendTcp("*H*223,2,60,10$");
  EXPECT_EQ(c.waitForTcp("*H*"), "*H*1,223,2,60");

  // The death sequence, over TCP to everyone: kill notice, the weapon drop,
  // the death announcement.
  for (TestClient* client : {&a, &b, &c}) {
    EXPECT_EQ(client->waitForTcp("*K*"), "*K*2");
    EXPECT_EQ(client->waitForTcp("*RO*"), "*RO*0");
    EXPECT_EQ(client->waitForTcp("*CO*"), "*CO*0,2,3,8500,5500");
  }
  std::optional<std::string> announcement = c.waitForTcp("*smsg*");
  ASSERT_TRUE(announcement);
  const std::string deathText = deathTextOf(announcement->substr(6), "Player 2", "Player 1");
  ASSERT_FALSE(deathText.empty()) << *announcement;
  EXPECT_TRUE(waitForLogText(server, "Server: Player 2 " + deathText + " Player 1"));

  // Death match credits the shooter.
  c.sendTcp("*who*$");
  EXPECT_EQ(c.waitForTcp("*smsg*Death match"), "*smsg*Death match stats: Player 1, 1/0Player 2, 0/1Player 3, 0/0");

  // The first player stands three cells from the dropped weapon and takes
  // it; the others are told over TCP.
  a.sendTcp("*RO*0$");
  EXPECT_EQ(b.waitForTcp("*RO*"), "*RO*0");
  EXPECT_EQ(c.waitForTcp("*RO*"), "*RO*0");

  // A client's kill report is relayed and logged with the last death text.
  b.sendTcp("*K*2,1$");
  EXPECT_EQ(a.waitForTcp("*K*"), "*K*2");
  EXPECT_EQ(c.waitForTcp("*K*"), "*K*2");
  EXPECT_TRUE(waitForLogText(server, "Server: Player 2 " + deathText + " Player 1", 2));

  // The state report: the fast half to the asker's UDP peer, the rest over
  // TCP; all of it over TCP for the player without a peer.
  a.sendTcp("*U*$");
  EXPECT_EQ(a.waitForUdp("*L*2,"), "*L*2,8500,5500");
  EXPECT_EQ(a.waitForUdp("*WS*2,"), "*WS*2,0");
  EXPECT_EQ(a.waitForTcp("*Q*2,"), "*Q*2,-20");
  c.sendTcp("*U*$");
  EXPECT_EQ(c.waitForTcp("*m*1,"), "*m*1,0,0");
  EXPECT_EQ(c.waitForTcp("*Q*1,"), "*Q*1,100");

  server.process->signal(SIGTERM);
  EXPECT_EQ(server.process->waitForExit(), 0);
}

TEST(GameplayEndToEnd, TeamDeathMatchCreditsTeamsAndPunishesTeamKills) {
  RunningServer server(ConfigLines().set(3, "3"), arenaMap());
  Players players(server);
  TestClient& a = players.a;
  TestClient& b = players.b;
  TestClient& c = players.c;
  ASSERT_EQ(players.slots[2], 3);

  a.sendTcp("*T*1$");
  EXPECT_EQ(c.waitForTcp("*T*"), "*T*1,1");
  EXPECT_EQ(c.waitForTcp("*smsg*"), "*smsg*Player 1 changed team to Red");
  b.sendTcp("*T*1$");
  EXPECT_EQ(c.waitForTcp("*T*"), "*T*2,1");
  c.sendTcp("*T*2$");
  EXPECT_EQ(c.waitForTcp("*T*"), "*T*3,2");
  EXPECT_EQ(a.waitForTcp("*smsg*Player 3"), "*smsg*Player 3 changed team to Blue");
  c.sendTcp("*T*11$");  // beyond the team tables: refused
  EXPECT_TRUE(waitForLogText(server, "Server: Player 1 changed team to Red"));
  EXPECT_TRUE(waitForLogText(server, "Server: Player 3 changed team to Blue"));

  a.sendTcp("*X*5500,5500$");
  EXPECT_EQ(c.waitForTcp("*X*"), "*X*1");
  c.sendTcp("*X*8500,5500$");
  EXPECT_EQ(a.waitForTcp("*X*"), "*X*3");
  b.sendTcp("*X*11500,5500$");
  EXPECT_EQ(a.waitForTcp("*X*"), "*X*2");
  a.sendUdp("*m*0,0,1000$");
  EXPECT_EQ(b.waitForUdp("*m*1,"), "*m*1,0,0,1000");

  // A kill across teams: the shooter and its team are credited.
  a.sendTcp("*H*1,3,200,10$");
  EXPECT_EQ(b.waitForTcp("*K*"), "*K*3");
  EXPECT_EQ(c.waitForTcp("*K*"), "*K*3");
  std::optional<std::string> first = b.waitForTcp("*smsg*");
  ASSERT_TRUE(first);
  const std::string firstText = deathTextOf(first->substr(6), "Player 3", "Player 1");
  EXPECT_FALSE(firstText.empty()) << *first;
  EXPECT_TRUE(waitForLogText(server, "Server: Player 3 " + firstText + " Player 1"));

  // The dead player is passed through; the team mate behind it is hit: a
  // team kill takes the credit back and leaves the team total alone.
  a.sendTcp("*H*1,2,200,10$");
  EXPECT_EQ(c.waitForTcp("*K*"), "*K*2");
  std::optional<std::string> second = c.waitForTcp("*smsg*Player 2");
  ASSERT_TRUE(second);
  const std::string secondText = deathTextOf(second->substr(6), "Player 2", "Player 1");
  EXPECT_FALSE(secondText.empty()) << *second;
  EXPECT_EQ(c.waitForTcp("*smsg*Team"), "*smsg*Team kill!");
  EXPECT_TRUE(waitForLogText(server, "Server: Player 2 " + secondText + " Player 1"));

  c.sendTcp("*who*$");
  EXPECT_EQ(c.waitForTcp("*smsg*Team Death"),
            "*smsg*Team Death Match stats: Team Red, composed of Player 1, Player 2, with 1 killsTeam Blue, composed "
            "of Player 3, with 0 kills");
  std::vector<std::string> lines = logTexts(server.process->output());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Server: Player 3 changed team to "), 0);
  server.process->signal(SIGTERM);
  EXPECT_EQ(server.process->waitForExit(), 0);
}

}  // namespace
}  // namespace zindle::testing
