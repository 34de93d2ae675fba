// Fair play in the replays of the real binary: with the shipped zindle.conf
// a modified client's refused claims are in its match's file, and
// `zindle-replay summary` shows them with their evidence once the match has
// ended; an honest client's walk read by `zindle-replay limits` gives its
// speed and a suggestion above it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_harness.h"
#include "replay/replay_reader.h"
#include "server/command_line.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = kDefaultVersionToken;

std::string exampleSettings() {
  std::ifstream file(std::string(ZINDLE_SOURCE_DIR) + "/examples/zindle.conf", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// 60 x 30 open cells: row 0 is open from side to side.
std::string openMap() { return mapFileText("Test Map", 60, 30, 4); }

std::vector<std::string> replayNames(const TempDirectory& directory) {
  std::vector<std::string> names;
  if (DIR* folder = ::opendir(directory.file("replays").c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".zrp") names.push_back(name);
    }
    ::closedir(folder);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The first match's file once the writer has closed it with its end.
std::string endedReplay(const RunningServer& server) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> names = replayNames(server.directory);
    if (!names.empty()) {
      const replay::ReplayFile file = replay::readReplay(server.directory.read("replays/" + names[0]));
      if (!file.records.empty() && file.records.back().kind == static_cast<uint8_t>(replay::RecordKind::end)) {
        return "replays/" + names[0];
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

ToolRun replayTool(const RunningServer& server, const std::vector<std::string>& arguments) {
  return runTool(ZINDLE_REPLAY_BINARY, arguments, server.directory.path());
}

TEST(FairPlayReplayEndToEnd, TheRefusedClaimsAreInTheReplayWithTheirEvidence) {
  RunningServer server(ConfigLines(), {{"testmap", openMap()}},
                       ServerOptions{.arguments = {"--stats=off"}, .files = {{"zindle.conf", exampleSettings()}}});
  TestClient honest(server.port);
  TestClient cheater(server.port);
  ASSERT_EQ(honest.join(kToken), 1);
  ASSERT_EQ(cheater.join(kToken), 2);
  honest.sendTcp("*X*10500,500$");
  cheater.sendTcp("*X*50500,500$");
  TestClient::waitForNextPass();
  // A kill report naming the living honest player, and a teleport beside it.
  cheater.sendTcp("*K*1,2$");
  // A move that does not fit within a second of a spawn may have been sent
  // before it: it is dropped unheld. The teleport comes later.
  std::this_thread::sleep_for(1100ms);
  cheater.sendTcp("*UL*12500,500$");
  const std::string head = "Fair play: Player 2 (slot 2, 127.0.0.1) ";
  ASSERT_TRUE(server.waitForOutput(head + "reported the death of Player 1, who is alive: refused"));
  ASSERT_TRUE(server.waitForOutput(head + "moved 38.0 cells in"));
  // The match ends with the operator's change of map.
  server.process->typeLine("map testmap");
  ASSERT_TRUE(honest.waitForTcp("*RECONNECT*", 5s));
  const std::string path = endedReplay(server);
  ASSERT_FALSE(path.empty()) << "no ended replay";

  const ToolRun summary = replayTool(server, {"summary", path});
  ASSERT_EQ(summary.exitCode, 0) << summary.errors;
  const std::regex claims(
      "refused and watched claims \\(fair play\\):\n"
      "  Player 2:\n"
      "    kill_reports: 1 refused; the first at 0:0\\d: reported the death of Player 1, who is alive\n"
      "    position: 1 refused; the first at 0:0\\d: moved 38\\.0 cells in \\d+\\.\\d\\d s \\(limit 12 cells/s\\)\n$");
  EXPECT_TRUE(std::regex_search(summary.output, claims)) << summary.output;
  EXPECT_EQ(summary.output.find("  Player 1:\n"), std::string::npos) << summary.output;
  // The events, in the file's order, as the viewer reads them.
  const ToolRun events = replayTool(server, {"events", path});
  ASSERT_EQ(events.exitCode, 0) << events.errors;
  const size_t report = events.output.find(
      R"("type":"refusal","slot":2,"check":"kill_reports","refused":1,"evidence":"reported the death of Player 1, who is alive"})");
  const size_t teleport = events.output.find(R"("type":"refusal","slot":2,"check":"position","refused":1,)");
  EXPECT_NE(report, std::string::npos) << events.output;
  EXPECT_NE(teleport, std::string::npos) << events.output;
  EXPECT_LT(report, teleport);
}

// An honest client walks along row 0 at 4 cells a second, a fifth of a cell
// every 50 ms, for three seconds, and the match ends. What is read is the
// speed on the server's clock, as the referee measures it: each end of a
// stretch falls on a pass, so a second of it may hold a step more than a
// second of the client's (4.2 cells/s), or two when a loaded machine wakes
// the client late; the suggestion is half as much again.
TEST(FairPlayReplayEndToEnd, LimitsReadAnHonestWalkAtTheClientsSpeed) {
  RunningServer server(ConfigLines(), {{"testmap", openMap()}},
                       ServerOptions{.arguments = {"--stats=off"}, .files = {{"zindle.conf", exampleSettings()}}});
  TestClient walker(server.port);
  ASSERT_EQ(walker.join(kToken), 1);
  walker.sendTcp("*X*10500,500$");
  TestClient::waitForNextPass();
  TestClient::waitForNextPass();
  constexpr double kSpeed = 4.0;
  const auto start = std::chrono::steady_clock::now();
  for (int step = 1; step <= 60; ++step) {
    std::this_thread::sleep_until(start + step * 50ms);
    walker.sendTcp("*UL*" + std::to_string(10500 + 200 * step) + ",500$");
  }
  TestClient::waitForNextPass();
  walker.sendTcp("*UPTIME*$");
  ASSERT_TRUE(walker.waitForTcp("*smsg*You, "));
  // The match ends with the server's stop.
  server.process->typeLine("exit");
  ASSERT_EQ(server.process->waitForExit(), 0);
  const std::string path = endedReplay(server);
  ASSERT_FALSE(path.empty()) << "no ended replay";
  EXPECT_EQ(server.process->output().find("Fair play: Player 1"), std::string::npos) << "the walk was refused";

  const ToolRun limits = replayTool(server, {"limits", path});
  ASSERT_EQ(limits.exitCode, 0) << limits.errors;
  EXPECT_EQ(limits.errors, "");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(limits.output, found,
                                std::regex("\nfairplay\\.max_speed = ([0-9.]+) +# ([0-9.]+) cells/s: Player 1 at ")))
      << limits.output;
  const double suggested = std::stod(found[1].str());
  const double measured = std::stod(found[2].str());
  EXPECT_LE(measured, kSpeed * 1.1) << limits.output;
  EXPECT_GE(measured, kSpeed * 0.8) << limits.output;
  EXPECT_NEAR(suggested, measured * 1.5, 0.1) << limits.output;
  EXPECT_NE(limits.output.find("No shot in the replays"), std::string::npos) << limits.output;
}

}  // namespace
}  // namespace zindle::testing
