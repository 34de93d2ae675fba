// The alerting rules of deploy/prometheus against the real server's
// /metrics: promtool's own tests feed the rules made-up series, so only the
// running server can show that the names they use exist and behave as the
// rules expect.
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e_harness.h"
#include "http_get.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

// The value of a sample without labels, or -1 when there is none.
double sampleValue(const std::string& metrics, const std::string& name) {
  std::smatch found;
  if (!std::regex_search(metrics, found, std::regex("(^|\n)" + name + " ([0-9.e+]+)"))) return -1;
  return std::stod(found[2]);
}

TEST(DeployEndToEnd, TheAlertingRulesUseMetricsTheServerExportsAndCountsAsTheyExpect) {
  const int statusPort = freePort();
  RunningServer server(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       ServerOptions{{"--status=127.0.0.1:" + std::to_string(statusPort)}});
  std::ifstream in(std::string(ZINDLE_SOURCE_DIR) + "/deploy/prometheus/zindle-alerts.yml");
  const std::string rules((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  const std::regex metricName("zindle_[a-z_]+");
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), metricName); it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  ASSERT_GE(names.size(), 3u) << rules;

  // The status server may open a moment after the game's port; bounded.
  std::string first;
  for (int i = 0; i < 100 && first.empty(); ++i) {
    first = httpGet(statusPort, "/metrics");
    if (first.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(first.empty());
  for (const std::string& name : names) {
    EXPECT_TRUE(std::regex_search(first, std::regex("(^|\n)" + name + "[ {]"))) << name << " is not exported";
  }

  // The stall alert reads how far the loop is past its appointment: an
  // idle server asleep between its timed tasks is on time, and so is one
  // with a player on it.
  std::this_thread::sleep_for(1500ms);  // asleep, empty, between its timed tasks
  const double asleep = sampleValue(httpGet(statusPort, "/metrics"), "zindle_main_loop_behind_seconds");
  EXPECT_GE(asleep, 0.0);
  EXPECT_LT(asleep, 1.0);
  TestClient player(server.port);
  ASSERT_EQ(player.join(kDefaultVersionToken), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(sampleValue(httpGet(statusPort, "/metrics"), "zindle_main_loop_behind_seconds"), 1.0);
}

}  // namespace
}  // namespace zindle::testing
