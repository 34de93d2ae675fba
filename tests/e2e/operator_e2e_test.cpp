#include <algorithm>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "http_test_server.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;

// The texts of the dated lines printed on standard output so far.
Texts consoleTexts(const RunningServer& server) { return logTexts(server.process->output()); }

// Compares whole texts, so a line that merely contains the text does not count.
bool contains(const Texts& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(OperatorEndToEnd, ExitOnTheConsoleEndsTheServerWithAllItsLinesLogged) {
  RunningServer server;
  server.process->typeLine("motd Goodbye");
  server.process->typeLine("exit");
  EXPECT_EQ(server.process->waitForExit(), 0);
  const Texts log = logTexts(server.log());
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(contains(log, "Server initialized."));
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(*(log.end() - 2), "MOTD changed to Goodbye");
  EXPECT_EQ(log.back(), "Server stopped (exit command)");
}

TEST(OperatorEndToEnd, AnOperatorTypingCommandsSeesTheirAnswers) {
  RunningServer server;
  TestClient player(server.port);
  ASSERT_EQ(player.join(kDefaultVersionToken), 1);
  // The order matters: "kick" comes last because "who" and "info 1" need the player still there.
  const std::pair<std::string, std::string> steps[] = {
      {"who", "Currently online:  | ID 1 Player 1 "},
      {"say hello", "Sending hello"},
      {"info 1", "info for Player 1. IP: 127.0.0.1. At 0|0. Health: 100. Kills: 0 Deaths: 0 Connected For 0 minutes."},
      {"motd New motd", "MOTD changed to New motd"},
      {"put 5 2 7 10 20", "Put object 2\\7 at 10|20"},
      {"currentmap", "Current map: testmap"},
      {"uptime", "The server has been up For 0 minutes"},
      {"kick 1", "Player 1 has been kicked."},
  };
  for (const auto& [line, answer] : steps) {
    server.process->typeLine(line);
    // The " :: " after the date and the line end pin the answer at both ends, so extra text on
    // either side fails.
    EXPECT_TRUE(server.waitForOutput(" :: " + answer + "\r\n")) << line;
  }
  EXPECT_TRUE(player.waitForTcp("*smsg* Server owner hello"));
  // Positions go out in thousandths of a cell: the typed 10 and 20 become 10000 and 20000.
  EXPECT_EQ(player.waitForTcp("*CO*"), "*CO*5,2,7,10000,20000");
  EXPECT_TRUE(player.waitForTcp("Player 1 has been kicked."));
  EXPECT_EQ(player.waitForTcp("*discon*"), "*discon*1");

  server.process->typeLine("exit");
  EXPECT_EQ(server.process->waitForExit(), 0);
  const Texts log = logTexts(server.log());
  // Each answer shown on the console must also be in the log file.
  for (const auto& [line, answer] : steps) EXPECT_TRUE(contains(log, answer)) << line;
}

TEST(OperatorEndToEnd, APlayerWithThePasswordRunsCommandsRemotely) {
  RunningServer server;  // password "secret"
  TestClient player(server.port);
  ASSERT_EQ(player.join(kDefaultVersionToken), 1);
  // A remote command is a chat message: the word "scon", the password, then the command as typed
  // on the console.
  player.sendTcp("*C*scon secret who$");
  EXPECT_EQ(player.waitForTcp("*smsg*"), "*smsg*Currently online:  | ID 1 Player 1 ");
  player.sendTcp("*C*scon wrong who$");
  EXPECT_EQ(player.waitForTcp("*smsg*"), "*smsg*Bad password!");
  // The console reports that the player used "scon"; the searches below make sure that the
  // password is not shown with it.
  EXPECT_TRUE(server.waitForOutput("Player 1 said scon"));

  // Ended before looking for what must be absent, as a running server could still print it
  // afterwards.
  server.process->typeLine("exit");
  EXPECT_EQ(server.process->waitForExit(), 0);
  // The answer went to the log file, not to the console; the password nowhere.
  EXPECT_FALSE(contains(consoleTexts(server), "Currently online:  | ID 1 Player 1 "));
  EXPECT_TRUE(contains(logTexts(server.log()), "Currently online:  | ID 1 Player 1 "));
  // Searches the raw text, so the password would be found in the middle of a line too.
  EXPECT_EQ(server.log().find("secret"), std::string::npos);
  EXPECT_EQ(server.process->output().find("secret"), std::string::npos);
}

TEST(OperatorEndToEnd, TheVersionCheckAtStartUpReportsBothComparisons) {
  // One HTTP server for both cases, so that its requests can be counted over both starts.
  HttpTestServer http;
  const std::pair<std::string, std::string> cases[] = {
      {"3000\r\n", "Version OK"},
      {"3001\r\n",
       "You appear not to be running the latest version of the Brova server. Clients using another version will not "
       "be able to connect."},
  };
  for (const auto& [body, outcome] : cases) {
    http.respond("/infofiles/zindleserverversion.txt", HttpTestServer::ok(body));
    RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                         ServerOptions{.arguments = {"--version-host=" + http.host()}});
    const Texts lines = consoleTexts(server);
    const auto checking = std::find(lines.begin(), lines.end(), "Checking version");
    ASSERT_NE(checking, lines.end()) << body;
    // The outcome is the line right after "Checking version"; the test stops if there is none,
    // since it is read next.
    ASSERT_NE(checking + 1, lines.end()) << body;
    EXPECT_EQ(*(checking + 1), outcome) << body;
    // No temporary file of the download may stay in the server's directory.
    EXPECT_FALSE(server.directory.exists("temp.dat")) << body;
    server.process->typeLine("exit");
    EXPECT_EQ(server.process->waitForExit(), 0) << body;
  }
  // One request for each of the two starts: the check is not repeated while the server runs.
  EXPECT_EQ(http.requests().size(), 2u);
}

}  // namespace
}  // namespace zindle::testing
