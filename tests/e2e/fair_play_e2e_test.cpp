// A modified client beside an honest one, against the real binary: with the
// shipped zindle.conf each cheat is refused and counted, its evidence logged
// once, and the honest player is unharmed; without the file the server does
// what it always did, and only its log and its counters say what it saw.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "sqlite_rows.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

const std::string kToken = kDefaultVersionToken;

std::string exampleSettings() {
  std::ifstream file(std::string(ZINDLE_SOURCE_DIR) + "/examples/zindle.conf", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

bool saw(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
}

// An open map of 60 x 30 cells with a wall block at 28..31 x 2..30: row 0
// is open from side to side. The honest player (slot 1) spawns at 10.5,0.5
// and the cheater (slot 2) at 50.5,0.5, 40 cells apart on that row.
struct Match {
  explicit Match(bool protectedServer, const std::string& mode = "1")
      : statusPort(freePort()),
        server(ConfigLines().set(3, mode), {{"testmap", map()}},
               ServerOptions{.arguments = {"--status=127.0.0.1:" + std::to_string(statusPort)},
                             .files = protectedServer
                                          ? std::map<std::string, std::string>{{"zindle.conf", exampleSettings()}}
                                          : std::map<std::string, std::string>{}}),
        honest(server.port),
        cheater(server.port) {
    EXPECT_EQ(honest.join(kToken), 1);
    EXPECT_EQ(cheater.join(kToken), 2);
    honest.sendTcp("*X*10500,500$*A*0$");
    cheater.sendTcp("*X*50500,500$*A*180$");
    settle();
  }
  static std::string map() {
    std::vector<std::pair<int, int>> wall;
    for (int x = 28; x <= 31; ++x) {
      for (int y = 2; y <= 30; ++y) wall.emplace_back(x, y);
    }
    return mapFileText("Test Map", 60, 30, 4, wall);
  }
  // The round's state on the status page, once it is running.
  bool waitForRunningRound() const {
    for (int i = 0; i < 1500; ++i) {
      httplib::Client client("127.0.0.1", statusPort);
      client.set_read_timeout(2, 0);
      const httplib::Result result = client.Get("/status.json");
      if (result && result->body.find("\"roundStateName\":\"running\"") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A move that does not fit within a second of a spawn may have been sent
  // before it (datagrams and TCP are not ordered): it is dropped without
  // being held against the player. A teleport that is to be seen refused
  // comes after this.
  static void afterTheSpawnSettles() { std::this_thread::sleep_for(1100ms); }
  // Until both clients have been answered everything sent so far.
  void settle() {
    for (TestClient* client : {&honest, &cheater}) {
      TestClient::waitForNextPass();
      client->sendTcp("*UPTIME*$");
      client->waitForTcp("*smsg*You, ");
    }
  }
  int64_t health(TestClient& client) {
    TestClient::waitForNextPass();
    client.sendTcp("*reqhealth*$");
    const std::optional<std::string> answer = client.waitForTcp("*say*");
    return answer ? std::stoll(answer->substr(5)) : -1;
  }
  // Waits for the log's line of slot's claim whose evidence begins so; true
  // when it came and says the claim was refused (enforced) or watched.
  bool verdict(const std::string& evidence, bool enforced, int slot = 2) const {
    const std::string head = "Fair play: Player " + std::to_string(slot) + " (slot " + std::to_string(slot) +
                             ", 127.0.0.1) " + evidence;
    if (!server.waitForOutput(head)) return false;
    const std::string output = server.process->output();
    const size_t at = output.find(head);
    const std::string line = output.substr(at, output.find('\n', at) - at);
    return line.find(enforced ? ": refused" : ": watched") != std::string::npos;
  }
  int lines(const std::string& evidence) const {
    const std::string output = server.process->output();
    int count = 0;
    for (size_t at = output.find(evidence); at != std::string::npos; at = output.find(evidence, at + 1)) ++count;
    return count;
  }
  // The counter of a check, refused or watched.
  int64_t counted(const std::string& check, bool enforced) const {
    httplib::Client client("127.0.0.1", statusPort);
    client.set_read_timeout(2, 0);
    const httplib::Result result = client.Get("/metrics");
    if (!result) return -1;
    const std::string sample = std::string(enforced ? "zindle_fair_play_refused_total" : "zindle_fair_play_watched_total") +
                               "{check=\"" + check + "\"} ";
    const size_t at = result->body.find(sample);
    return at == std::string::npos ? -1 : std::stoll(result->body.substr(at + sample.size()));
  }
  // The counters follow a pass behind.
  bool waitForCount(const std::string& check, bool enforced, int64_t atLeast) const {
    for (int i = 0; i < 200; ++i) {
      if (counted(check, enforced) >= atLeast) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  int statusPort;
  RunningServer server;
  TestClient honest;
  TestClient cheater;
};

// Each case both ways: with the shipped settings (refused) and without them
// (applied as the game's rules always let it, and watched).
class FairPlayEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(FairPlayEndToEnd, HugeDamageAndAThousandShotsInOneWrite) {
  const bool enforced = GetParam();
  Match match(enforced);
  match.cheater.sendTcp("*H*1,1,1000000000,41$");
  EXPECT_TRUE(match.verdict("shot with damage 1000000000 (limit 100)", enforced));
  EXPECT_EQ(match.health(match.honest) > 0, enforced);
  EXPECT_TRUE(match.waitForCount("shots", enforced, 1));
  if (!enforced) return;
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += "*H*1,1,1,41$";
  match.cheater.sendTcp(flood);
  // The burst of ten goes through, as shots held back by the network would;
  // the rest are refused, and the cheater is kicked long before the end.
  EXPECT_TRUE(match.server.waitForOutput("Fair play: Player 2 (slot 2, 127.0.0.1) kicked at level 30"));
  EXPECT_EQ(match.health(match.honest), 90);
  // Logged once a minute per check: the first refusal's line stands for all.
  EXPECT_TRUE(match.waitForCount("shots", true, 29));
  EXPECT_EQ(match.lines("Fair play: Player 2 (slot 2, 127.0.0.1) shot"), 1);
}

TEST_P(FairPlayEndToEnd, ATeleportBesideAVictimToShootItAndBackInOneWrite) {
  const bool enforced = GetParam();
  Match match(enforced);
  Match::afterTheSpawnSettles();
  match.cheater.sendTcp("*UL*12500,500$*H*1,1,60,3$*UL*50500,500$");
  EXPECT_TRUE(match.verdict("moved 38.0 cells in", enforced));
  EXPECT_EQ(match.health(match.honest), enforced ? 100 : 40);
  // Into a wall, off the map and far beyond it: not relayed.
  match.honest.drainTcp(50ms);
  match.cheater.sendTcp("*UL*29500,10500$*UL*-50000,-50000$*UL*1000000000000,5000$");
  EXPECT_TRUE(match.waitForCount("position", enforced, 4));
  const std::vector<std::string> seen = match.honest.drainTcp(300ms);
  EXPECT_EQ(saw(seen, "*L*2,29500"), !enforced);
  EXPECT_EQ(saw(seen, "*L*2,-50000"), !enforced);
  EXPECT_EQ(match.lines("moved "), 1);  // once a minute, whatever the count
}

TEST_P(FairPlayEndToEnd, APlayerNeverSpawnedCannotShootNorOneAliveHealOrRespawn) {
  const bool enforced = GetParam();
  Match match(enforced);
  TestClient ghost(match.server.port);
  ASSERT_EQ(ghost.join(kToken), 3);
  ghost.sendTcp("*UL*12500,500$*A*180$*H*1,1,60,3$");
  EXPECT_TRUE(match.verdict("shot before spawning", enforced, 3));
  EXPECT_EQ(match.health(match.honest), enforced ? 100 : 40);
  match.cheater.sendTcp("*X*50500,500$*X*29500,10500$*Q*1$*Q*1$*Q*1$");
  EXPECT_TRUE(match.verdict("respawned while alive", enforced));
  EXPECT_TRUE(match.verdict("healed without picking up health", enforced));
  EXPECT_EQ(match.health(match.cheater), enforced ? 100 : 175);
}

TEST_P(FairPlayEndToEnd, JumpingEveryHalfSecondNoLongerMakesAPlayerUnhittable) {
  const bool enforced = GetParam();
  Match match(enforced);
  // Two seconds of honest shots, one every 50 ms, while the cheater jumps
  // every 500 ms: each jump's immunity lasts 40 passes (640 ms).
  match.cheater.sendTcp("*J*$");
  match.settle();
  const auto start = std::chrono::steady_clock::now();
  for (int shot = 0; shot < 40; ++shot) {
    if (shot % 10 == 0 && shot > 0) match.cheater.sendTcp("*J*$");
    match.honest.sendTcp("*H*1,2,1,41$");
    std::this_thread::sleep_until(start + (shot + 1) * 50ms);
  }
  const int64_t health = match.health(match.cheater);
  if (enforced) {
    EXPECT_LT(health, 100) << "every shot missed";
  } else {
    EXPECT_EQ(health, 100);
  }
  EXPECT_TRUE(match.verdict("jumped again after", enforced));
}

TEST_P(FairPlayEndToEnd, AKillReportNamingALivingPlayerIsNotRelayed) {
  const bool enforced = GetParam();
  Match match(enforced);
  match.cheater.sendTcp("*K*1,2$");
  EXPECT_TRUE(match.verdict("reported the death of Player 1, who is alive", enforced));
  EXPECT_EQ(saw(match.honest.drainTcp(300ms), "*K*1"), !enforced);
}

TEST_P(FairPlayEndToEnd, TheFlagIsBroughtHomeAndDroppedOnlyByItsCarrier) {
  const bool enforced = GetParam();
  Match match(enforced, "4");
  // A round starts once two are joined (they are counted every 10 s).
  ASSERT_TRUE(match.waitForRunningRound());
  match.honest.drainTcp(100ms);
  match.cheater.sendTcp("*FA*$*FD*$");
  EXPECT_TRUE(match.verdict("captured without carrying the flag", enforced));
  // The drop is counted; its line would be the flag check's second within a
  // minute.
  EXPECT_TRUE(match.waitForCount("flag", enforced, 2));
  EXPECT_EQ(match.lines("dropped the flag"), 0);
  EXPECT_EQ(saw(match.honest.drainTcp(300ms), "*smsg* lost the flag!"), !enforced);
}

TEST_P(FairPlayEndToEnd, APickUpOfAnObjectNotThereOrFromAfarIsRefused) {
  const bool enforced = GetParam();
  Match match(enforced);
  match.server.process->typeLine("put 5 2 3 45 0");  // beside the cheater
  match.server.process->typeLine("put 6 2 3 5 0");   // 45 cells from it
  ASSERT_TRUE(match.honest.waitForTcp("*CO*6,"));
  // One far away, one within reach, then the one taken again and again: an
  // object taken must come back for the others 30 s later.
  match.cheater.sendTcp("*RO*6$*RO*5$*RO*5$*RO*5$");
  EXPECT_TRUE(match.verdict("picked up object 6 from 45.5 cells away", enforced));
  EXPECT_TRUE(match.waitForCount("pickups", enforced, 3));
  const std::vector<std::string> seen = match.honest.drainTcp(300ms);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "*RO*5"), enforced ? 1 : 3);
  EXPECT_FALSE(saw(seen, "*RO*6"));  // out of reach: the game itself never took it
  EXPECT_EQ(match.lines("picked up object"), 1);
}

TEST_P(FairPlayEndToEnd, ANameAnotherPlayerHoldsIsRefusedAndTheSenderTold) {
  const bool enforced = GetParam();
  Match match(enforced);
  match.honest.sendTcp("*me*Ann$");
  match.settle();
  match.cheater.sendTcp("*me*ann$");
  EXPECT_TRUE(match.verdict("took the name ann of slot 1", enforced));
  if (enforced) {
    EXPECT_TRUE(match.cheater.waitForTcp("*smsg*The name ann is taken"));
  }
  EXPECT_EQ(saw(match.honest.drainTcp(300ms), "*smsg*Player 2 is now known as ann"), !enforced);
}

// Out after two deaths in a round of Last Man Standing, the cheater respawns
// and shoots: refused, so it neither plays on nor kills. A third player
// keeps the round running.
TEST_P(FairPlayEndToEnd, APlayerOutOfTheRoundCannotRespawnAndPlayOn) {
  const bool enforced = GetParam();
  Match match(enforced, "2");
  TestClient third(match.server.port);
  ASSERT_EQ(third.join(kToken), 3);
  third.sendTcp("*X*5500,25500$");
  ASSERT_TRUE(match.waitForRunningRound());
  for (int life = 0; life < 2; ++life) {
    if (life > 0) {
      match.cheater.sendTcp("*X*50500,500$");  // when dead, a spawn like any other
      match.settle();
    }
    for (int hit = 0; hit < 2; ++hit) {
      TestClient::waitForNextPass();
      match.honest.sendTcp("*H*1,2,60,41$");
    }
    ASSERT_TRUE(match.cheater.waitForTcp("*K*2"));
  }
  ASSERT_TRUE(match.cheater.waitForTcp("*ST*2"));
  // Past the second in which a dead player's shots still in flight count.
  std::this_thread::sleep_for(1200ms);
  match.cheater.sendTcp("*X*50500,500$*A*180$*H*1,1,60,41$");
  EXPECT_TRUE(match.verdict("respawned while out of the round", enforced));
  EXPECT_EQ(match.health(match.honest), enforced ? 100 : 40);
}

// A neighbour on the same address cannot take a bound slot's UDP channel
// while the player's own is heard: enforced even without the settings file.
TEST_P(FairPlayEndToEnd, ANeighbourOnTheSameAddressCannotTakeABoundSlot) {
  Match match(GetParam());
  TestClient bound(match.server.port);
  ASSERT_EQ(bound.join(kToken, true), 3);
  TestClient neighbour(match.server.port);
  neighbour.sendUdp("*uid*3$");
  EXPECT_TRUE(match.verdict("was claimed by another UDP peer", true, 3));
  bound.sendUdp("*reqhealth*$");
  EXPECT_EQ(bound.waitForUdp("*say*"), "*say*100");
  EXPECT_TRUE(neighbour.drainUdp(200ms).empty());
}

// The match history keeps what the referee refused of each player, by check,
// with the match; the ranks do not count it.
TEST(FairPlayHistoryEndToEnd, TheHistoryKeepsEachPlayersRefusalsByCheck) {
  Match match(true);
  Match::afterTheSpawnSettles();
  match.cheater.sendTcp("*K*1,2$*K*1,2$*UL*5000,500$");
  ASSERT_TRUE(match.waitForCount("kill_reports", true, 2));
  match.server.process->typeLine("map testmap");
  const std::string db = match.server.directory.file("stats.db");
  std::vector<std::string> rows;
  for (int i = 0; i < 500 && rows.size() < 2; ++i) {
    rows = sqliteRows(db, "SELECT name, check_name, refused FROM match_refusals ORDER BY check_name");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"Player 2|kill_reports|2", "Player 2|position|1"}));
  EXPECT_EQ(sqliteRows(db, "SELECT COUNT(*) FROM match_players"), std::vector<std::string>{"2"});
}

INSTANTIATE_TEST_SUITE_P(, FairPlayEndToEnd, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "WithTheShippedSettings" : "WithoutSettings"; });

}  // namespace
}  // namespace zindle::testing
