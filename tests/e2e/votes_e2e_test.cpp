// The players' chat commands and votes against the real binary, with real
// clients: ranks read back from the history a played match left, map votes
// passed and failed, a kick vote that bans the address for ten minutes (a
// clock twenty times faster), the rules of calling one, and the operator's
// "vote cancel". Without the setting a "/" line stays chat.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "e2e_harness.h"
#include "headless_browser.h"
#include "http_get.h"
#include "server/command_line.h"
#include "sqlite_rows.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

using Rows = std::vector<std::string>;

const std::string kToken = kDefaultVersionToken;
const std::string kChatCommandsOn = "chat_commands = on\n";

std::map<std::string, std::string> twoMaps() {
  return {{"alpha", mapFileText("Alpha", 20, 20, 0)}, {"beta", mapFileText("Beta", 20, 20, 0)}};
}

ServerOptions withSettings(const std::string& settings, std::vector<std::string> arguments = {"--stats=off"}) {
  ServerOptions options;
  options.arguments = std::move(arguments);
  options.files = {{"zindle.conf", settings}};
  return options;
}

ToolRun ctl(const RunningServer& server, const std::vector<std::string>& arguments) {
  return runTool(ZINDLE_CTL_BINARY, arguments, server.directory.path());
}

// The "*smsg*" lines a client got, without their tag, waiting for the
// first that begins with prefix: every line up to it.
std::optional<std::string> waitForSmsg(TestClient& client, const std::string& prefix,
                                       std::chrono::milliseconds timeout = 10s) {
  auto line = client.waitForTcp("*smsg*" + prefix, timeout);
  if (!line) return std::nullopt;
  return line->substr(6);
}

// Four joined players on the server, in slots 1 to 4; the last from its own
// address when given one.
struct Four {
  explicit Four(int port, const std::string& lastAddress = "127.0.0.1")
      : a(port), b(port), c(port), d(port, lastAddress) {
    for (TestClient* client : {&a, &b, &c, &d}) slots.push_back(client->join(kToken));
  }
  TestClient a, b, c, d;
  std::vector<int> slots;
};

TEST(VotesEndToEnd, RankTopAndLastAfterAPlayedMatchAreTheHistorysRows) {
  ServerOptions options = withSettings(kChatCommandsOn, {});
  options.underFaketime = true;
  RunningServer server(ConfigLines().set(7, "2").set(14, "0"), twoMaps(), options);
  {
    // The shooter at cell (2, 10) kills the other twice, which ends the match.
    TestClient shooter(server.port);
    TestClient victim(server.port);
    ASSERT_EQ(shooter.join(kToken), 1);
    ASSERT_EQ(victim.join(kToken), 2);
    shooter.sendTcp("*me*Shooter$");
    victim.sendTcp("*me*Victim$");
    shooter.sendTcp("*UL*2000,10000$");
    for (int kill = 1; kill <= 2; ++kill) {
      victim.sendTcp("*X*6000,10000$");
      ASSERT_TRUE(shooter.waitForTcp("*X*2"));
      shooter.sendTcp("*m*0,0,0$*H*0,2,1000,10$");
      ASSERT_TRUE(shooter.waitForTcp("*K*2"));
    }
    ASSERT_TRUE(shooter.waitForTcp("*RECONNECT*", 10s));
  }
  const std::string db = server.directory.file("stats.db");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  Rows rows;
  while (rows.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    rows = sqliteRows(db, "SELECT SUM(kills), SUM(deaths), COUNT(*), SUM(captures) FROM match_players "
                          "WHERE name = 'Shooter' HAVING COUNT(*) > 0");
  }
  ASSERT_EQ(rows, Rows{"2|0|1|0"});
  TestClient back(server.port);
  ASSERT_GT(back.join(kToken), 0);
  back.sendTcp("*me*Shooter$");
  back.sendTcp("*C*/rank$");
  EXPECT_EQ(waitForSmsg(back, "Shooter: "), "Shooter: place 1 of 2 by kills");
  EXPECT_EQ(waitForSmsg(back, "All time: "), "All time: 2 kills, 0 deaths, 1 match, 0 captures, 0 rounds won");
  EXPECT_EQ(waitForSmsg(back, "Last 7 days: "), "Last 7 days: 2 kills, 0 deaths, 1 match, 0 captures, 0 rounds won");
  back.sendTcp("*C*/rank Victim$");
  EXPECT_EQ(waitForSmsg(back, "All time: "), "All time: 0 kills, 2 deaths, 1 match, 0 captures, 0 rounds won");
  back.sendTcp("*C*/top$");
  EXPECT_TRUE(waitForSmsg(back, "Top 2 by kills:"));
  EXPECT_EQ(waitForSmsg(back, "1. "), "1. Shooter: 2 kills, 0 deaths, 1 match");
  EXPECT_EQ(waitForSmsg(back, "2. "), "2. Victim: 0 kills, 2 deaths, 1 match");
  back.sendTcp("*C*/last$");
  const auto last = waitForSmsg(back, "Last match: ");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rfind("Last match: alpha (deathmatch), ended ", 0), 0u) << *last;
  EXPECT_EQ(waitForSmsg(back, "Winner: "), "Winner: Shooter with 2 kills");
  EXPECT_EQ(waitForSmsg(back, "Scores: "), "Scores: Shooter 2/0, Victim 0/2 (kills/deaths)");
  // Never relayed: the others saw none of it, and the log has each line.
  EXPECT_TRUE(server.waitForLogLine("Chat command by Shooter: /last"));
}

TEST(VotesEndToEnd, AMapVotePassedByThreeOfFourChangesTheMapAsMapDoesAndOneOfFourFails) {
  RunningServer server(ConfigLines(), twoMaps(), withSettings(kChatCommandsOn));
  {
    Four players(server.port);
    players.a.sendTcp("*C*/vote map beta$");
    for (TestClient* client : {&players.b, &players.c, &players.d}) {
      EXPECT_EQ(waitForSmsg(*client, "Player 1 called a vote"),
                "Player 1 called a vote: change the map to beta. Say /yes or /no within 30 s");
    }
    players.b.sendTcp("*C*/no$");
    players.c.sendTcp("*C*/no$");
    players.d.sendTcp("*C*/no$");
    for (TestClient* client : {&players.a, &players.b, &players.c, &players.d}) {
      EXPECT_EQ(waitForSmsg(*client, "Vote "), "Vote failed: change the map to beta (1 yes, 3 no)");
    }
    EXPECT_EQ(ctl(server, {"currentmap"}).output, "Current map: alpha\n");
    // Another player calls it again; three of four say yes.
    players.b.sendTcp("*C*/vote map beta$");
    EXPECT_TRUE(waitForSmsg(players.a, "Player 2 called a vote"));
    players.a.sendTcp("*C*/yes$");
    players.c.sendTcp("*C*/yes$");
    for (TestClient* client : {&players.a, &players.b, &players.c, &players.d}) {
      EXPECT_EQ(waitForSmsg(*client, "Vote "), "Vote passed: change the map to beta (3 yes, 0 no)");
      EXPECT_TRUE(client->waitForTcp("*RECONNECT*"));
    }
  }
  EXPECT_TRUE(server.waitForLogLine("Servers revived", 30s));
  EXPECT_EQ(ctl(server, {"currentmap"}).output, "Current map: beta\n");
  EXPECT_TRUE(server.waitForLogLine("Vote passed: change the map to beta (3 yes, 0 no, 2 yes needed of 4 players)"));
  EXPECT_TRUE(server.waitForLogLine("Vote failed: change the map to beta (1 yes, 3 no, 2 yes needed of 4 players)"));
}

// Forty times faster: the ten minutes of the ban are 15 s; the vote is
// given the longest time there is so that a loaded machine votes in it.
TEST(VotesEndToEnd, APassedKickVoteKicksAndRefusesTheAddressForTenMinutes) {
  ServerOptions options = withSettings(kChatCommandsOn + "votes.duration_ms = 600000\n");
  options.underFaketime = true;
  options.faketimeSpeed = 40;
  RunningServer server(ConfigLines(), twoMaps(), options);
  TestClient a(server.port);
  TestClient target(server.port, "127.0.0.2");
  ASSERT_EQ(a.join(kToken), 1);
  ASSERT_EQ(target.join(kToken), 2);
  // Two players: too few; and no caller may name itself.
  a.sendTcp("*C*/vote kick 2$");
  EXPECT_EQ(waitForSmsg(a, "A kick"), "A kick vote needs at least 3 players");
  TestClient c(server.port);
  TestClient d(server.port);
  ASSERT_EQ(c.join(kToken), 3);
  ASSERT_EQ(d.join(kToken), 4);
  a.sendTcp("*C*/vote kick 1$");
  EXPECT_EQ(waitForSmsg(a, "You cannot"), "You cannot call a vote to kick yourself");
  a.sendTcp("*C*/vote kick 2 team killing$");
  EXPECT_TRUE(waitForSmsg(c, "Player 1 called a vote: kick Player 2 (slot 2): team killing"));
  c.sendTcp("*C*/yes$");
  d.sendTcp("*C*/yes$");
  EXPECT_EQ(waitForSmsg(d, "Vote "), "Vote passed: kick Player 2 (slot 2): team killing (3 yes, 0 no)");
  EXPECT_TRUE(target.waitForTcp("*discon*2"));
  EXPECT_TRUE(target.closedByServer(10s));
  EXPECT_TRUE(d.waitForTcp("Player 2 has been kicked."));
  {
    TestClient again(server.port, "127.0.0.2");
    EXPECT_TRUE(again.closedByServer(10s));
  }
  EXPECT_NE(server.directory.read("bans.dat").find("127.0.0.2 until "), std::string::npos);
  // Ten minutes later (15 s here) the address is let in again, not before
  // (10 s here are 400 s of the server's). The others have timed out by then.
  const auto kicked = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.waitForOutput("Ban of 127.0.0.2 ended", 60s));
  EXPECT_GT(std::chrono::steady_clock::now() - kicked, 10s);
  TestClient back(server.port, "127.0.0.2");
  EXPECT_GT(back.join(kToken), 0);
}

// The status page's figures of the vote in progress, once they show it.
std::string voteOnThePage(int statusPort, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string status = httpGet(statusPort, "/status.json");
  while (status.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    status = httpGet(statusPort, "/status.json");
  }
  return status;
}

TEST(VotesEndToEnd, OneVoteAtATimeACoolDownAndTheOperatorsCancel) {
  const int statusPort = freePort();
  RunningServer server(ConfigLines(), twoMaps(),
                       withSettings(kChatCommandsOn, {"--stats=off", "--status=127.0.0.1:" + std::to_string(statusPort)}));
  Four players(server.port);
  players.a.sendTcp("*C*/vote next$");
  EXPECT_TRUE(waitForSmsg(players.b, "Player 1 called a vote: change to the next map, beta"));
  players.b.sendTcp("*C*/no$");
  const std::string expected = "\"vote\":{\"kind\":\"next\",\"subject\":\"change to the next map, beta\","
                               "\"caller\":{\"slot\":1,\"name\":\"Player 1\"},\"yes\":1,\"no\":1,\"needed\":2,"
                               "\"players\":4,\"secondsLeft\":";
  const std::string status = voteOnThePage(statusPort, expected);
  EXPECT_NE(status.find(expected), std::string::npos) << status;
  EXPECT_NE(httpGet(statusPort, "/").find("id=\"vote\""), std::string::npos);
  players.b.sendTcp("*C*/vote map alpha$");
  EXPECT_EQ(waitForSmsg(players.b, "A vote"), "A vote is in progress already: change to the next map, beta");
  const ToolRun cancelled = ctl(server, {"vote", "cancel"});
  EXPECT_EQ(cancelled.exitCode, 0);
  EXPECT_EQ(cancelled.output, "Vote cancelled: change to the next map, beta\n");
  for (TestClient* client : {&players.a, &players.b, &players.c, &players.d}) {
    EXPECT_EQ(waitForSmsg(*client, "Vote "), "Vote cancelled by the server owner: change to the next map, beta");
  }
  const ToolRun none = ctl(server, {"vote", "cancel"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.output, "No vote is in progress\n");
  // The caller waits two minutes from its call; the others need not.
  players.a.sendTcp("*C*/vote next$");
  const auto wait = waitForSmsg(players.a, "You can call another vote in ");
  ASSERT_TRUE(wait);
  EXPECT_LE(std::stoi(wait->substr(29)), 120);
  EXPECT_GE(std::stoi(wait->substr(29)), 100);
  players.c.sendTcp("*C*/vote next$");
  EXPECT_TRUE(waitForSmsg(players.d, "Player 3 called a vote"));
  EXPECT_TRUE(server.waitForLogLine("Vote cancelled by the operator: change to the next map, beta"));
  EXPECT_NE(voteOnThePage(statusPort, "\"subject\":\"change to the next map, beta\",\"caller\":{\"slot\":3")
                .find("\"caller\":{\"slot\":3"),
            std::string::npos);
}

// The live page in a browser: the vote in progress in its own line, the
// caller's name as text, never as markup.
TEST(VotesEndToEnd, TheLivePageShowsTheVoteInProgress) {
  const int statusPort = freePort();
  RunningServer server(ConfigLines(), twoMaps(),
                       withSettings(kChatCommandsOn, {"--stats=off", "--status=127.0.0.1:" + std::to_string(statusPort)}));
  Four players(server.port);
  players.a.sendTcp("*me*<b>Ann</b>$");
  EXPECT_TRUE(players.b.waitForTcp("*smsg*Player 1 is now known as <b>Ann</b>"));
  players.a.sendTcp("*C*/vote map beta$");
  EXPECT_TRUE(waitForSmsg(players.b, "<b>Ann</b> called a vote"));
  EXPECT_NE(voteOnThePage(statusPort, "\"yes\":1,").find("\"yes\":1,"), std::string::npos);
  TempDirectory work;
  const ToolRun dump = browse(work, "http://127.0.0.1:" + std::to_string(statusPort) + "/", "--dump-dom");
  ASSERT_EQ(dump.exitCode, 0) << dump.errors;
  const std::regex line("<p id=\"vote\">Vote: change the map to beta, called by &lt;b&gt;Ann&lt;/b&gt;: 1 yes, 0 no, "
                        "2 yes needed of 4 players, 0:[0-9]{2} left</p>");
  EXPECT_TRUE(std::regex_search(dump.output, line)) << dump.output;
}

TEST(VotesEndToEnd, WithoutTheSettingASlashLineIsChat) {
  RunningServer server(ConfigLines(), twoMaps(), ServerOptions{.arguments = {"--stats=off"}});
  TestClient a(server.port);
  TestClient b(server.port);
  ASSERT_EQ(a.join(kToken), 1);
  ASSERT_EQ(b.join(kToken), 2);
  a.sendTcp("*C*/rank$");
  EXPECT_TRUE(b.waitForTcp("*CM*1,Player 1 - /rank"));
  EXPECT_TRUE(a.waitForTcp("*CM*1,Player 1 - /rank"));
}

}  // namespace
}  // namespace zindle::testing
