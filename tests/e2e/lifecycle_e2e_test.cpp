// The life of a server in a fleet, with the real binary: an empty server
// asleep until someone comes, a stop that tells the players and ends within
// the shortest grace period a fleet manager gives (5 s), whatever the server
// was doing, and a used server that ends by itself once emptied.
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

const std::string kToken = kDefaultVersionToken;

// Times the main thread gave up the processor of its own accord: once per
// wait, so a count of the loop's wake-ups.
long voluntarySwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

long wakeUpsOver(pid_t pid, std::chrono::milliseconds span) {
  const long before = voluntarySwitches(pid);
  std::this_thread::sleep_for(span);
  return voluntarySwitches(pid) - before;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(LifecycleEndToEnd, AnEmptyServerSleepsAndTheFirstPlayerWakesItAtOnce) {
  RunningServer server;
  const pid_t pid = server.process->pid();
  std::this_thread::sleep_for(300ms);  // start-up's own work done
  // 62 passes a second would be about 60 wake-ups here.
  EXPECT_LE(wakeUpsOver(pid, 1000ms), 5);
  const auto start = std::chrono::steady_clock::now();
  TestClient player(server.port);
  ASSERT_EQ(player.join(kToken), 1);
  EXPECT_LT(secondsSince(start), 1.0);  // not left waiting for the next timed task
  EXPECT_GE(wakeUpsOver(pid, 1000ms), 30);  // the beat is back
  server.process->typeLine("exit");
  EXPECT_EQ(server.process->waitForExit(2s), 0);  // an "exit" is seen at once
}

// The players' UDP peers outlive them in the transport for minutes; a peer
// that no slot uses does not keep the beat.
TEST(LifecycleEndToEnd, AServerSleepsAsSoonAsItsLastPlayersHaveLeft) {
  RunningServer server(ConfigLines().set(6, "10"));
  const pid_t pid = server.process->pid();
  {
    std::vector<std::unique_ptr<TestClient>> players;
    for (int i = 1; i <= 8; ++i) {
      players.push_back(std::make_unique<TestClient>(server.port));
      ASSERT_EQ(players.back()->join(kToken, true), i);
    }
    EXPECT_GE(wakeUpsOver(pid, 500ms), 15);  // the beat, while they play
  }
  std::this_thread::sleep_for(300ms);  // their connections' ends seen
  // 62 passes a second would be about 60 wake-ups here.
  EXPECT_LE(wakeUpsOver(pid, 1000ms), 5);
}

TEST(LifecycleEndToEnd, AStopTellsEveryPlayerAndEndsWithZeroWithinFiveSeconds) {
  struct Case {
    const char* how;
    int signal;  // 0: the console's "exit"
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"exit", 0}}) {
    RunningServer server;
    TestClient first(server.port);
    TestClient second(server.port);
    ASSERT_EQ(first.join(kToken), 1) << c.how;
    ASSERT_EQ(second.join(kToken), 2) << c.how;
    const auto start = std::chrono::steady_clock::now();
    if (c.signal != 0) {
      server.process->signal(c.signal);
    } else {
      server.process->typeLine("exit");
    }
    // The match ends with the stop: its result first, then the goodbye.
    for (TestClient* client : {&first, &second}) {
      EXPECT_EQ(client->waitForTcp("*smsg*"), "*smsg*Match over with no winner: nobody scored") << c.how;
      EXPECT_EQ(client->waitForTcp("*smsg*"), "*smsg*Server shutting down") << c.how;
    }
    EXPECT_TRUE(first.closedByServer(5s)) << c.how;
    EXPECT_EQ(server.process->waitForExit(5s), 0) << c.how;
    EXPECT_LT(secondsSince(start), 5.0) << c.how;
  }
}

TEST(LifecycleEndToEnd, AStopDuringAMapChangeDoesNotWaitForItsPauses) {
  RunningServer server;
  TestClient player(server.port);
  ASSERT_EQ(player.join(kToken), 1);
  server.process->typeLine("map testmap");
  ASSERT_TRUE(player.waitForTcp("*RECONNECT*"));
  const auto start = std::chrono::steady_clock::now();
  server.process->signal(SIGTERM);  // the change-over pauses 8 s in all
  EXPECT_EQ(server.process->waitForExit(5s), 0);
  EXPECT_LT(secondsSince(start), 2.0);
}

TEST(LifecycleEndToEnd, AServerPlayersLeftEndsAfterTheGivenTimeAndAnUnusedOneWaits) {
  RunningServer used(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                     ServerOptions{{"--exit-when-empty=1"}});
  RunningServer fresh(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                      ServerOptions{{"--exit-when-empty=1"}});
  {
    TestClient player(used.port);
    ASSERT_EQ(player.join(kToken), 1);
    std::this_thread::sleep_for(1500ms);  // somebody there: no end
    ASSERT_TRUE(used.process->running());
  }
  const auto left = std::chrono::steady_clock::now();
  EXPECT_EQ(used.process->waitForExit(5s), 0);
  EXPECT_GE(secondsSince(left), 0.9);
  EXPECT_TRUE(used.waitForLogLine("Nobody for 1 seconds: the server ends"));
  EXPECT_EQ(logTexts(used.log()).back(), "Server stopped (nobody for 1 seconds)");
  EXPECT_TRUE(fresh.process->running());  // nobody ever came: it waits for the first game
}

}  // namespace
}  // namespace zindle::testing
