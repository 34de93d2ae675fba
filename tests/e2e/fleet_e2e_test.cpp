// The Agones lifecycle with the real binary against the stand-in sidecar:
// Ready once the game port answers, health while the process runs, labels
// and the players list as the game changes, Shutdown at the end, and a game
// that goes on whatever the sidecar does.
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "e2e_harness.h"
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

}  // namespace
}  // namespace zindle::testing
