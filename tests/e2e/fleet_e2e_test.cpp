// The Agones lifecycle with the real binary against the stand-in sidecar:
// Ready once the game port answers, health while the process runs, labels
// and the players list as the game changes, Allocated by a join, the end of
// an allocated server's life (after its match, or when nobody comes),
// Shutdown at the end, and a game that goes on whatever the sidecar does.
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "e2e_harness.h"
#include "sqlite_rows.h"
#include "fake_agones_sidecar.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const std::string kToken = kDefaultVersionToken;

std::string agonesOption(int port) { return "--agones=" + std::to_string(port); }

bool tcpConnects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Waits until the condition holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// "add 1:Ann" and "remove 1:Ann" for every list call, in order.
Strings listChanges(const FakeAgonesSidecar& sidecar) {
  Strings changes;
  for (const SidecarRecord& call : sidecar.calls()) {
    if (call.path == "/v1beta1/lists/players:addValue") changes.push_back("add " + call.field("value"));
    if (call.path == "/v1beta1/lists/players:removeValue") changes.push_back("remove " + call.field("value"));
  }
  return changes;
}

bool holds(const FakeAgonesSidecar& sidecar, const std::string& value) {
  const Strings players = sidecar.players();
  return std::find(players.begin(), players.end(), value) != players.end();
}

TEST(FleetEndToEnd, ReadyOnceTheGamePortAnswersThenHealthEveryTwoSecondsWhileTheProcessRuns) {
  const int gamePort = freePort();
  FakeAgonesSidecar sidecar;
  std::atomic<int> portAnsweredAtReady{-1};
  sidecar.onCall("/ready", [&] { portAnsweredAtReady = tcpConnects(gamePort) ? 1 : 0; });
  RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       {.arguments = {agonesOption(sidecar.port())}, .port = gamePort});
  EXPECT_TRUE(server.waitForOutput("Agones lifecycle on, sidecar at localhost:" + std::to_string(sidecar.port())));
  ASSERT_TRUE(sidecar.waitForCalls("/ready", 1));
  EXPECT_EQ(portAnsweredAtReady, 1);
  EXPECT_EQ(sidecar.state(), "Ready");

  ASSERT_TRUE(sidecar.waitForCalls("/health", 3));
  const std::vector<SidecarRecord> pings = sidecar.callsTo("/health");
  // Every 2 s; a busy machine may delay a ping by a few hundred milliseconds,
  // never by a whole period.
  for (size_t i = 1; i < pings.size(); ++i) EXPECT_LE(secondsBetween(pings[i - 1].at, pings[i].at), 3.0) << i;

  // Held for 5 s: no ping meanwhile; they come again once it runs.
  server.process->signal(SIGSTOP);
  const auto heldAt = Clock::now();
  std::this_thread::sleep_for(5s);
  const size_t seenWhileHeld = sidecar.callsTo("/health").size();
  server.process->signal(SIGCONT);
  for (const SidecarRecord& ping : sidecar.callsTo("/health")) {
    EXPECT_FALSE(ping.at > heldAt + 100ms && ping.at < heldAt + 5s) << secondsBetween(heldAt, ping.at);
  }
  EXPECT_TRUE(sidecar.waitForCalls("/health", seenWhileHeld + 1, 3s));

  for (const SidecarRecord& call : sidecar.calls()) EXPECT_EQ(call.contentType, "application/json") << call.path;
  EXPECT_EQ(sidecar.callsTo("/ready").size(), 1u);
}

TEST(FleetEndToEnd, LabelsAndCapacityAtStartAndAfterAMapChangeAndShutdownAtTheEnd) {
  FakeAgonesSidecar sidecar;
  // Under a faster clock, for the map change's pauses.
  RunningServer server(ConfigLines().set(3, "3").set(6, "6"),
                       {{"first", mapFileText("First", 20, 20, 0)}, {"second", mapFileText("Second", 20, 20, 0)}},
                       {.arguments = {}, .underFaketime = true,
                        .environment = {{"AGONES_SDK_HTTP_PORT", std::to_string(sidecar.port())}}});
  ASSERT_TRUE(eventually([&] { return sidecar.labels().size() == 2 && sidecar.playersCapacity() == "6"; }));
  EXPECT_EQ(sidecar.labels(), (std::map<std::string, std::string>{{"map", "first"}, {"mode", "3"}}));

  server.process->typeLine("map second");
  EXPECT_TRUE(eventually([&] { return sidecar.labels()["map"] == "second"; }));
  Strings labels;
  for (const SidecarRecord& call : sidecar.callsTo("/metadata/label")) {
    labels.push_back(call.field("key") + "=" + call.field("value"));
  }
  EXPECT_EQ(labels, (Strings{"map=first", "mode=3", "map=second"}));

  server.process->signal(SIGTERM);
  EXPECT_EQ(server.process->waitForExit(5s), 0);
  EXPECT_EQ(sidecar.state(), "Shutdown");
  EXPECT_EQ(sidecar.calls().back().path, "/shutdown");
  EXPECT_EQ(sidecar.callsTo("/shutdown").size(), 1u);
}

TEST(FleetEndToEnd, ThePlayersListFollowsJoinsAndEveryKindOfLeave) {
  FakeAgonesSidecar sidecar;
  // 40 times faster, so that the 180 s of silence before a time-out pass in
  // 4.5 s and the map change's pauses in a fraction of one.
  RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 0)}},
                       {.arguments = {agonesOption(sidecar.port())}, .underFaketime = true, .faketimeSpeed = 40});
  TestClient leaving(server.port);
  TestClient kicked(server.port);
  TestClient silent(server.port);
  ASSERT_EQ(leaving.join(kToken), 1);
  ASSERT_EQ(kicked.join(kToken), 2);
  ASSERT_EQ(silent.join(kToken), 3);
  ASSERT_TRUE(eventually([&] { return sidecar.players().size() == 3; }));
  // A name the JSON must escape.
  silent.sendTcp("*me*Zo\xC3\xAB \"q\\$");
  ASSERT_TRUE(eventually([&] { return holds(sidecar, "3:Zo\xC3\xAB \"q\\"); }));

  leaving.sendTcp("*DISCON*$");
  ASSERT_TRUE(eventually([&] { return !holds(sidecar, "1:Player 1"); }));
  server.process->typeLine("kick 2");
  ASSERT_TRUE(eventually([&] { return !holds(sidecar, "2:Player 2"); }));
  ASSERT_TRUE(eventually([&] { return sidecar.players().empty(); }, 10s));  // the time-out

  TestClient changing(server.port);
  ASSERT_EQ(changing.join(kToken), 1);
  ASSERT_TRUE(eventually([&] { return holds(sidecar, "1:Player 1"); }));
  server.process->typeLine("map testmap");
  ASSERT_TRUE(eventually([&] { return sidecar.players().empty(); }));

  EXPECT_EQ(listChanges(sidecar), (Strings{
                                      "add 1:Player 1",
                                      "add 2:Player 2",
                                      "add 3:Player 3",
                                      "remove 3:Player 3",
                                      "add 3:Zo\xC3\xAB \"q\\",
                                      "remove 1:Player 1",
                                      "remove 2:Player 2",
                                      "remove 3:Zo\xC3\xAB \"q\\",
                                      "add 1:Player 1",
                                      "remove 1:Player 1",
                                  }));
  EXPECT_TRUE(server.waitForOutput("Server: Zo\xC3\xAB \"q\\ timed out!"));
  EXPECT_EQ(occurrences(server.process->output(), "Agones sidecar refused"), 0u);
}

TEST(FleetEndToEnd, ASidecarThatStartsFiveSecondsLateStillGetsReady) {
  const int sidecarPort = freePort();
  RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       {.arguments = {agonesOption(sidecarPort)}});
  std::this_thread::sleep_for(5s);
  FakeAgonesSidecar sidecar(sidecarPort);
  ASSERT_TRUE(sidecar.listening());
  // The longest back-off is 5 s.
  EXPECT_TRUE(sidecar.waitForCalls("/ready", 1, 7s));
  EXPECT_TRUE(server.waitForOutput("Agones sidecar reachable again"));
  const std::string output = server.process->output();
  EXPECT_EQ(occurrences(output, "Agones sidecar unreachable"), 1u) << output;
  EXPECT_EQ(occurrences(output, "Agones sidecar reachable again"), 1u) << output;
}

TEST(FleetEndToEnd, ASidecarThatHangsOrRefusesLeavesTheGameWorkingAndTheStopWithinFiveSeconds) {
  for (const auto mode : {FakeAgonesSidecar::Mode::hang, FakeAgonesSidecar::Mode::refuse}) {
    SCOPED_TRACE(mode == FakeAgonesSidecar::Mode::hang ? "hang" : "refuse");
    FakeAgonesSidecar sidecar;
    sidecar.setMode(mode);
    RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                         {.arguments = {agonesOption(sidecar.port())}});
    ASSERT_TRUE(sidecar.waitForCalls("/ready", 1));
    TestClient a(server.port);
    TestClient b(server.port);
    ASSERT_EQ(a.join(kToken, true), 1);
    ASSERT_EQ(b.join(kToken, true), 2);
    a.sendTcp("*m*0,0,1000$");
    EXPECT_EQ(b.waitForUdp("*m*1,"), "*m*1,0,0,1000");
    EXPECT_TRUE(server.waitForOutput("Agones sidecar unreachable ("));

    const auto stoppedAt = Clock::now();
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->waitForExit(5s), 0);
    EXPECT_LT(secondsBetween(stoppedAt, Clock::now()), 5.0);
    EXPECT_TRUE(eventually([&] { return sidecar.callsTo("/shutdown").size() == 1; }, 1s));
    EXPECT_EQ(occurrences(server.process->output(), "Agones sidecar unreachable"), 1u);
  }
}

// One map, then another: a match ended by time after a minute.
ConfigLines oneMinuteMatches() { return ConfigLines().set(7, "0").set(8, "1"); }
const std::map<std::string, std::string> kTwoMaps{{"first", mapFileText("First", 20, 20, 0)},
                                                  {"second", mapFileText("Second", 20, 20, 0)}};

TEST(FleetEndToEnd, AJoinAllocatesAReadyServerWhichEndsAfterItsMatchAndSaysShutdown) {
  FakeAgonesSidecar sidecar;
  sidecar.setName("zindle-fleet-x7k2p");
  // 40 times faster: the minute's match passes in 1.5 s.
  RunningServer server(oneMinuteMatches(), kTwoMaps,
                       {.arguments = {agonesOption(sidecar.port())}, .underFaketime = true, .faketimeSpeed = 40});
  ASSERT_TRUE(sidecar.waitForCalls("/ready", 1));
  // Under Agones the history's server id is the GameServer's name.
  EXPECT_TRUE(server.waitForOutput("Server id zindle-fleet-x7k2p, the Agones GameServer's name"));
  EXPECT_TRUE(sidecar.callsTo("/allocate").empty());
  TestClient player(server.port);
  ASSERT_EQ(player.join(kToken), 1);
  ASSERT_TRUE(sidecar.waitForCalls("/allocate", 1));
  EXPECT_EQ(sidecar.state(), "Allocated");
  EXPECT_TRUE(server.waitForOutput("Asked the Agones sidecar to allocate this server: a player joined"));
  EXPECT_TRUE(server.waitForOutput("Agones GameServer zindle-fleet-x7k2p allocated"));

  // The match ends, and with it the server: the player is told as at a
  // stop, never to reconnect.
  EXPECT_TRUE(player.waitForTcp("*smsg*Server shutting down", 10s));
  EXPECT_EQ(server.process->waitForExit(10s), 0);
  for (const std::string& message : player.drainTcp()) EXPECT_NE(message, "*RECONNECT*");
  const std::string output = server.process->output();
  EXPECT_NE(output.find("Match 1 of 1 played: the server ends"), std::string::npos) << output;
  EXPECT_NE(output.find("Server stopped (1 match played)"), std::string::npos) << output;
  EXPECT_EQ(output.find("Reading map second"), std::string::npos) << output;
  EXPECT_EQ(sidecar.callsTo("/shutdown").size(), 1u);
  EXPECT_EQ(sidecar.calls().back().path, "/shutdown");
  EXPECT_EQ(sidecar.callsTo("/allocate").size(), 1u);
  // Kept under the GameServer's name, ended by its own rule.
  EXPECT_EQ(sqliteRows(server.directory.file("stats.db"), "SELECT server, map, end_reason FROM matches"),
            (Strings{"zindle-fleet-x7k2p|first|minutes"}));
}

// The allocation is learned from the watch, or, with a sidecar that refuses
// the watch, from GET /gameserver polled.
TEST(FleetEndToEnd, AnAllocatedServerThatNobodyJoinsEndsFiveMinutesAfterItsAllocation) {
  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watched" : "polled");
    FakeAgonesSidecar sidecar;
    if (!watch) sidecar.refusePath("/watch/gameserver", 404, "{\"code\":5,\"message\":\"Not Found\"}");
    // 40 times faster: the five minutes pass in 7.5 s.
    RunningServer server(oneMinuteMatches(), kTwoMaps,
                         {.arguments = {agonesOption(sidecar.port())}, .underFaketime = true, .faketimeSpeed = 40});
    ASSERT_TRUE(sidecar.waitForCalls("/ready", 1));
    if (watch) {
      EXPECT_TRUE(eventually([&] { return sidecar.watching() == 1; }));
    }
    // Ready and waiting for a match: 160 s, two map changes, and it goes on
    // waiting.
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(server.process->running());
    sidecar.allocate();
    const auto allocatedAt = Clock::now();
    EXPECT_TRUE(server.waitForOutput("Agones GameServer zindle-test allocated"));
    EXPECT_EQ(server.process->waitForExit(20s), 0);
    // Counted from the allocation, not from the start.
    EXPECT_GE(secondsBetween(allocatedAt, Clock::now()), 7.2);
    const std::string output = server.process->output();
    EXPECT_NE(output.find("Nobody for 300 seconds: the server ends"), std::string::npos) << output;
    EXPECT_NE(output.find("Server stopped (nobody for 300 seconds)"), std::string::npos) << output;
    EXPECT_EQ(sidecar.callsTo("/shutdown").size(), 1u);
    EXPECT_TRUE(sidecar.callsTo("/allocate").empty());
    EXPECT_EQ(occurrences(output, "Agones sidecar refused GET /watch/gameserver: 404"), watch ? 0u : 1u) << output;
    if (!watch) {
      EXPECT_GE(sidecar.callsTo("/gameserver").size(), 3u);
    }
  }
}

TEST(FleetEndToEnd, TheSidecarHearsOfAMapChangeAsItBeginsNotAfterItsPauses) {
  FakeAgonesSidecar sidecar;
  RunningServer server({}, kTwoMaps, {.arguments = {agonesOption(sidecar.port())}});
  TestClient player(server.port);
  ASSERT_EQ(player.join(kToken), 1);
  ASSERT_TRUE(eventually([&] { return holds(sidecar, "1:Player 1") && sidecar.labels()["map"] == "first"; }));
  // What the server had written when each call came.
  std::atomic<int> pausedAtRemoval{-1};
  std::atomic<int> pausedAtLabel{-1};
  const auto overAlready = [&server] {
    return server.process->output().find("Reviving Servers") != std::string::npos ? 1 : 0;
  };
  sidecar.onCall("/v1beta1/lists/players:removeValue", [&] { pausedAtRemoval = overAlready(); });
  sidecar.onCall("/metadata/label", [&] { pausedAtLabel = overAlready(); });
  server.process->typeLine("map second");
  EXPECT_TRUE(player.waitForTcp("*RECONNECT*"));
  ASSERT_TRUE(eventually([&] { return sidecar.players().empty() && sidecar.labels()["map"] == "second"; }, 15s));
  // The seven seconds' pause after the map's load was still on.
  EXPECT_EQ(pausedAtRemoval, 0);
  EXPECT_EQ(pausedAtLabel, 0);
  EXPECT_TRUE(server.waitForOutput("Servers revived", 15s));
  EXPECT_EQ(listChanges(sidecar), (Strings{"add 1:Player 1", "remove 1:Player 1"}));
}

TEST(FleetEndToEnd, ARefusedCallIsLoggedOnceWithTheSidecarsAnswerAndTriedAgainWithBackOff) {
  FakeAgonesSidecar sidecar;
  const std::string path = "/v1beta1/lists/players:addValue";
  const std::string answer = "{\"code\":2,\"message\":\"out of range. No available capacity\"}";
  sidecar.refusePath(path, 500, answer);
  RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 0)}},
                       {.arguments = {agonesOption(sidecar.port())}});
  TestClient player(server.port);
  ASSERT_EQ(player.join(kToken), 1);
  ASSERT_TRUE(sidecar.waitForCalls(path, 4, 15s));
  sidecar.refusePath(path, 0, "");
  ASSERT_TRUE(eventually([&] { return holds(sidecar, "1:Player 1"); }, 15s));
  // 0.5 s, doubling: each wait at least as long as the back-off says.
  const std::vector<SidecarRecord> tries = sidecar.callsTo(path);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_GE(secondsBetween(tries[i - 1].at, tries[i].at), 0.45 * static_cast<double>(1 << (i - 1))) << i;
  }
  const std::string output = server.process->output();
  EXPECT_EQ(occurrences(output, "Agones sidecar refused POST " + path + ": 500 " + answer), 1u) << output;
  EXPECT_EQ(occurrences(output, "Agones sidecar refused"), 1u) << output;
  EXPECT_EQ(occurrences(output, "Agones sidecar unreachable"), 0u) << output;
  EXPECT_EQ(occurrences(output, "Agones sidecar reachable again"), 0u) << output;
  // The rest of the conversation went on meanwhile.
  EXPECT_EQ(sidecar.labels()["map"], "testmap");
}

}  // namespace
}  // namespace zindle::testing
