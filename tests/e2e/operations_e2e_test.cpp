// What an operator running the server for a while meets: where a ban is kept,
// what a version host answering with an error page does, and what a server
// that never checks its version does not load.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "e2e_harness.h"
#include "http_test_server.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(OperationsEndToEnd, ABanIsAppendedToTheBanFileReadAtStartUp) {
  RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       ServerOptions{.arguments = {"config.dat", "maps.list", "server.log", "kept.bans"}});
  TestClient player(server.port);
  ASSERT_EQ(player.join(kDefaultVersionToken), 1);
  server.process->typeLine("ban 1");
  ASSERT_TRUE(server.waitForOutput(" :: Player 1 has been kicked ... And banned!\r\n"));
  // The ban is written after that answer; the next command's answer comes
  // once the whole "ban" has run.
  server.process->typeLine("uptime");
  ASSERT_TRUE(server.waitForOutput(" :: The server has been up For 0 minutes\r\n"));
  EXPECT_EQ(server.directory.read("kept.bans"), "127.0.0.1\r\n");
  EXPECT_FALSE(server.directory.exists("bans.dat"));
}

TEST(OperationsEndToEnd, AVersionHostAnsweringAnErrorPageIsAFailedCheckAndTheRecountGoesOn) {
  HttpTestServer http;  // every path answers 404 with a page
  // Capture the flag starts its round only once the periodic recount has
  // seen two players; a clock twenty times faster brings the recount soon.
  RunningServer server(ConfigLines().set(3, "4").set(14, "0"), {{"field", mapFileText("Field", 20, 20, 0)}},
                       ServerOptions{.arguments = {"--version-host=" + http.host()}, .underFaketime = true});
  const std::vector<std::string> lines = logTexts(server.process->output());
  const auto checking = std::find(lines.begin(), lines.end(), "Checking version");
  ASSERT_NE(checking, lines.end());
  ASSERT_NE(checking + 1, lines.end());
  EXPECT_EQ(*(checking + 1),
            "Unable to find version file on server. Cannot check if your version of the Brova server is out of date.");
  EXPECT_EQ(http.requests().size(), 1u);

  TestClient red(server.port);
  TestClient blue(server.port);
  ASSERT_EQ(red.join(kDefaultVersionToken), 1);
  ASSERT_EQ(blue.join(kDefaultVersionToken), 2);
  EXPECT_TRUE(red.waitForTcp("*smsg*All teams, go after the flag!", 10s));
  EXPECT_FALSE(contains(logTexts(server.process->output()),
                        "You appear not to be running the latest version of the Brova server. Clients using another "
                        "version will not be able to connect."));
}

bool mapsLibcurl(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl") != std::string::npos) return true;
  }
  return false;
}

// libcurl and what it pulls in are half of an idle server's memory.
TEST(OperationsEndToEnd, LibcurlIsLoadedOnlyWhenTheVersionIsChecked) {
  RunningServer quiet({}, {{"arena", mapFileText("Arena", 20, 20, 0)}});
  EXPECT_FALSE(mapsLibcurl(quiet.process->pid()));

  HttpTestServer http;
  http.respond("/infofiles/zindleserverversion.txt", HttpTestServer::ok("3000\r\n"));
  RunningServer checking({}, {{"arena", mapFileText("Arena", 20, 20, 0)}},
                         ServerOptions{.arguments = {"--version-host=" + http.host()}});
  EXPECT_TRUE(contains(logTexts(checking.process->output()), "Version OK"));
  EXPECT_TRUE(mapsLibcurl(checking.process->pid()));
}

}  // namespace
}  // namespace zindle::testing
