// zindle-bots playing against the real server: the status query, read while
// they play, shows them standing and walking on free cells of the map (never
// at -1,-1 or in a wall), and their shots kill.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "e2e_harness.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

struct PlayerSeen {
  int64_t x = 0;
  int64_t y = 0;
  int64_t kills = 0;
  int64_t deaths = 0;
};

// The players of a status query by slot, their fields read by name. Only
// the players' array: the feed's entries name slots too.
std::map<int, PlayerSeen> playersOf(const std::string& query) {
  std::map<int, PlayerSeen> players;
  const size_t from = query.find("\"players\":[");
  if (from == std::string::npos) return players;
  const std::string status = query.substr(from, query.find(']', from) - from);
  const std::regex object("\\{\"slot\":([0-9]+)[^{}]*\\}");
  auto field = [](const std::string& text, const std::string& name) {
    std::smatch found;
    const std::regex pattern("\"" + name + "\":(-?[0-9]+)");
    return std::regex_search(text, found, pattern) ? std::stoll(found[1]) : int64_t{-999};
  };
  for (std::sregex_iterator at(status.begin(), status.end(), object), end; at != end; ++at) {
    const std::string text = (*at)[0];
    players[std::stoi((*at)[1])] = {field(text, "x"), field(text, "y"), field(text, "kills"), field(text, "deaths")};
  }
  return players;
}

TEST(BotsGameEndToEnd, BotsWalkOnFreeCellsWhereTheLivePageShowsThemAndTheirShotsKill) {
  // A 21 x 16 map with a wall across most of it and a pillar.
  std::set<std::pair<int, int>> walls;
  for (int y = 0; y <= 10; ++y) walls.insert({10, y});
  for (int x = 3; x <= 5; ++x) walls.insert({x, 12});
  const int statusPort = freePort();
  RunningServer server(ConfigLines(),
                       {{"arena", mapFileText("Arena", 20, 15, 0, std::vector<std::pair<int, int>>(walls.begin(),
                                                                                                 walls.end()))}},
                       ServerOptions{{"--status=127.0.0.1:" + std::to_string(statusPort)}});
  auto onFreeCell = [&](const PlayerSeen& p) {
    const int64_t x = p.x / 1000;
    const int64_t y = p.y / 1000;
    return p.x >= 0 && p.y >= 0 && x <= 20 && y <= 15 && !walls.contains({static_cast<int>(x), static_cast<int>(y)});
  };
  std::future<ToolRun> bots = std::async(std::launch::async, [&] {
    return runTool(ZINDLE_BOTS_BINARY,
                   {"--port=" + std::to_string(server.port), "--players=4", "--seconds=8", "--rate=10", "--aim",
                    "--shoot", "--quiet", "--machine"},
                   server.directory.path());
  });
  httplib::Client client("127.0.0.1", statusPort);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(2, 0);
  std::map<int, std::set<std::pair<int64_t, int64_t>>> positions;
  int64_t mostKills = 0;
  int samples = 0;
  while (bots.wait_for(100ms) != std::future_status::ready) {
    httplib::Result result = client.Get("/status.json");
    if (!result || result->status != 200) continue;
    for (const auto& [slot, player] : playersOf(result->body)) {
      // Between joining and spawning a bot stands nowhere yet.
      if (player.x == -1 && player.y == -1) continue;
      EXPECT_TRUE(onFreeCell(player)) << "slot " << slot << " at " << player.x << "," << player.y;
      positions[slot].insert({player.x, player.y});
      mostKills = std::max(mostKills, player.kills);
    }
    ++samples;
  }
  const ToolRun run = bots.get();
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  EXPECT_GE(samples, 10);
  ASSERT_EQ(positions.size(), 4u);
  for (const auto& [slot, seen] : positions) EXPECT_GE(seen.size(), 5u) << "slot " << slot << " hardly moved";
  EXPECT_GE(mostKills, 1);
  EXPECT_NE(run.output.find("\ndeaths="), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("\ndeaths=0\n"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace zindle::testing
