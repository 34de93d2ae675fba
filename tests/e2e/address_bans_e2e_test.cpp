// Bans by address against the real binary: a ban closes the connections of
// the players behind the address and refuses new ones until its end, the
// ban file is read again on SIGHUP, the remote console takes its password
// from a file and refuses the example's, and two servers on one PostgreSQL
// enforce each other's bans.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "e2e_harness.h"
#include "postgres_cluster.h"
#include "server/command_line.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

// Runs real server processes with clients connected over loopback, and checks a ban from each side
// that can see it: the tool's reply, the players' TCP streams, the server's output and bans.dat.
// ctl runs the control tool in the server's own directory, so with two servers each call reaches
// the one it is given. Every test starts servers of its own. Joins are made one after another
// because the player numbers they return are asserted and appear in later messages.
ToolRun ctl(const RunningServer& server, const std::vector<std::string>& arguments) {
  return runTool(ZINDLE_CTL_BINARY, arguments, server.directory.path());
}

// Spelled out because the tests that pass server options must give the maps before them.
const std::map<std::string, std::string> kMaps{{"testmap", mapFileText("Test Map", 20, 20, 4)}};

TEST(AddressBansEndToEnd, ABanOfAnAddressClosesItsPlayersConnectionsAndRefusesNewOnes) {
  RunningServer server;
  TestClient ann(server.port, "127.0.0.2");
  ASSERT_EQ(ann.join(kDefaultVersionToken, true), 1);
  TestClient bob(server.port);
  ASSERT_EQ(bob.join(kDefaultVersionToken), 2);
  const ToolRun banned = ctl(server, {"ban", "127.0.0.2", "flooding"});
  EXPECT_EQ(banned.exitCode, 0);
  EXPECT_EQ(banned.output, "Player 1 has been kicked ... And banned!\nBanned 127.0.0.2\n");
  EXPECT_TRUE(ann.waitForTcp("*discon*1"));
  EXPECT_TRUE(ann.closedByServer(10s));
  EXPECT_TRUE(bob.waitForTcp("Player 1 has been kicked."));
  EXPECT_TRUE(bob.waitForTcp("*discon*1"));
  {
    TestClient again(server.port, "127.0.0.2");
    EXPECT_TRUE(again.closedByServer(10s));
  }
  EXPECT_TRUE(server.waitForOutput("Refused connection from banned address 127.0.0.2"));
  // The file holds the address alone, ended by CRLF; the reason "flooding" is not written to it.
  EXPECT_EQ(server.directory.read("bans.dat"), "127.0.0.2\r\n");
  // Bob plays on.
  bob.sendTcp("*reqhealth*$");
  // An answer to a fresh request shows that Bob's connection is still served, not merely open.
  EXPECT_TRUE(bob.waitForTcp("*say*"));
}

TEST(AddressBansEndToEnd, ATimedBanEndsByItselfAndLetsTheAddressIn) {
  RunningServer server;
  TestClient bob(server.port);  // keeps the server awake
  ASSERT_EQ(bob.join(kDefaultVersionToken), 1);
  const ToolRun banned = ctl(server, {"ban", "127.0.0.3", "5s"});
  ASSERT_EQ(banned.output.rfind("Banned 127.0.0.3 until ", 0), 0u) << banned.output;
  const std::string until = banned.output.substr(23, 20);
  EXPECT_EQ(server.directory.read("bans.dat"), "127.0.0.3 until " + until + "\r\n");
  EXPECT_EQ(ctl(server, {"bans"}).output, "Banned: 127.0.0.3 until " + until + "\n");
  {
    TestClient refused(server.port, "127.0.0.3");
    EXPECT_TRUE(refused.closedByServer(10s));
  }
  // Waited for before reconnecting, since a client that came earlier would still be refused. 20 s
  // leaves a slow machine room beyond the ban's 5 s.
  EXPECT_TRUE(server.waitForOutput("Ban of 127.0.0.3 ended", 20s));
  TestClient back(server.port, "127.0.0.3");
  // Bob holds 1, and the refused connection used up no number, so the returning player is 2.
  EXPECT_EQ(back.join(kDefaultVersionToken), 2);
  EXPECT_EQ(server.directory.read("bans.dat"), "");
  EXPECT_EQ(ctl(server, {"bans"}).output, "No address is banned\n");
}

TEST(AddressBansEndToEnd, SighupReadsTheBanFileAgainAsTheOperatorEditedIt) {
  RunningServer server;
  TestClient cid(server.port, "127.0.0.4");
  ASSERT_EQ(cid.join(kDefaultVersionToken), 1);
  TestClient dan(server.port);
  ASSERT_EQ(dan.join(kDefaultVersionToken), 2);
  // One line of each form: without "until" the ban is for good, with it the ban has an end. Hence
  // the counts of 1 and 1 below.
  server.directory.write("bans.dat", "127.0.0.4\r\n10.9.8.7 until 2999-01-01T00:00:00Z\r\n");
  server.process->signal(SIGHUP);
  EXPECT_TRUE(cid.closedByServer(10s));
  EXPECT_TRUE(dan.waitForTcp("Player 1 has been kicked."));
  EXPECT_TRUE(server.waitForOutput("Ban list read again: 1 line(s) for good, 1 with an end"));
  EXPECT_TRUE(server.waitForOutput("Player 1 (slot 1, 127.0.0.4) kicked: the address is banned"));
  EXPECT_EQ(ctl(server, {"bans"}).output, "Banned: 127.0.0.4\nBanned: 10.9.8.7 until 2999-01-01T00:00:00Z\n");
  // Taken out of the file by hand, the address is let in at the next SIGHUP.
  server.directory.write("bans.dat", "");
  server.process->signal(SIGHUP);
  // A signal is handled some time after it is sent, so connecting before this line appears could
  // still meet the old list.
  EXPECT_TRUE(server.waitForOutput("Ban list read again: 0 line(s) for good, 0 with an end"));
  TestClient back(server.port, "127.0.0.4");
  // Cid's kick freed number 1 while Dan kept 2.
  EXPECT_EQ(back.join(kDefaultVersionToken), 1);
}

TEST(AddressBansEndToEnd, ThePasswordFileWinsOverTheConfigurationAndIsNeverShown) {
  TempDirectory secrets;
  // The closing newline is not part of the password, but the spaces are: the console command below
  // sends "from a file" without the newline and is accepted.
  secrets.write("password", "from a file\n");
  ::chmod(secrets.file("password").c_str(), 0600);
  RunningServer server(ConfigLines(), kMaps, {.arguments = {"--password-file=" + secrets.file("password")}});
  TestClient player(server.port);
  ASSERT_EQ(player.join(kDefaultVersionToken), 1);
  player.sendTcp("*C*scon from a file currentmap$");
  EXPECT_EQ(player.waitForTcp("*smsg*"), "*smsg*Current map: testmap");
  player.sendTcp("*C*scon secret currentmap$");
  EXPECT_EQ(player.waitForTcp("*smsg*"), "*smsg*Bad password!");
  EXPECT_EQ(ctl(server, {"exit"}).exitCode, 0);
  // The server has ended before its log and output are searched, so the searches cover the whole
  // run.
  ASSERT_EQ(server.process->waitForExit(), 0);
  EXPECT_EQ(server.log().find("from a file"), std::string::npos);
  EXPECT_EQ(server.process->output().find("from a file"), std::string::npos);
  EXPECT_EQ(server.log().find("Remote console off"), std::string::npos);
}

TEST(AddressBansEndToEnd, TheExamplePasswordRefusesTheRemoteConsoleAndStartUpSaysWhy) {
  RunningServer server(ConfigLines().set(13, "change-this-password"));
  TestClient player(server.port);
  ASSERT_EQ(player.join(kDefaultVersionToken), 1);
  // The password sent is exactly the configured one, so the refusal comes from its value and not
  // from a mismatch.
  player.sendTcp("*C*scon change-this-password currentmap$");
  EXPECT_EQ(player.waitForTcp("*smsg*"), "*smsg*Bad password!");
  EXPECT_TRUE(server.waitForOutput(
      "Remote console off: the password is the example configuration's, which anyone can read; every \"scon\" is "
      "answered \"Bad password!\" until a password of your own is set (line 13 of the configuration, or "
      "--password-file=PATH)"));
}

// Each row comes back as one string with "|" between columns. The last column is "t" for a ban
// without an end, and the ordering keeps comparisons stable.
std::vector<std::string> banRows(const PostgresCluster& postgres) {
  return postgres.rows("SELECT address, reason, banned_by, until IS NULL FROM bans ORDER BY address");
}

TEST(AddressBansEndToEnd, TwoServersOnOnePostgresEnforceEachOthersBansAndUnbans) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test's PostgreSQL runs as the postgres user, which needs root";
  PostgresCluster postgres;
  ASSERT_TRUE(postgres.ok());
  TempDirectory secrets;
  secrets.write("stats-url", postgres.connection() + "\n");
  ::chmod(secrets.file("stats-url").c_str(), 0600);
  // The "@" makes the option name a file that holds the connection string, which keeps the string
  // itself off the command line.
  const std::string stats = "--stats=@" + secrets.file("stats-url");
  RunningServer east(ConfigLines(), kMaps, {.arguments = {stats, "--server-id=east"}});
  RunningServer west(ConfigLines(), kMaps, {.arguments = {stats, "--server-id=west"}});
  // Both servers must be connected to the database before the first ban; the count of 0 shows they
  // start from an empty table.
  ASSERT_TRUE(east.waitForOutput("Fleet bans: 0 address(es) banned in PostgreSQL database zindle on "));
  ASSERT_TRUE(west.waitForOutput("Fleet bans: 0 address(es) banned in PostgreSQL database zindle on "));
  TestClient eve(west.port, "127.0.0.5");
  ASSERT_EQ(eve.join(kDefaultVersionToken, true), 1);
  TestClient fay(west.port);
  ASSERT_EQ(fay.join(kDefaultVersionToken), 2);

  // Banned on east, where Eve is not: west closes her connection within
  // the 10 s a fleet promises.
  EXPECT_EQ(ctl(east, {"ban", "127.0.0.5", "flooding"}).output, "Banned 127.0.0.5\n");
  EXPECT_TRUE(eve.closedByServer(10s));
  EXPECT_TRUE(fay.waitForTcp("Player 1 has been kicked."));
  EXPECT_EQ(banRows(postgres), std::vector<std::string>{"127.0.0.5|flooding|east (control socket)|t"});
  EXPECT_TRUE(west.waitForOutput("Fleet ban: 127.0.0.5 by east (control socket): flooding"));
  EXPECT_TRUE(west.waitForOutput("Fleet ban: Player 1 (slot 1, 127.0.0.5) kicked"));
  {
    TestClient again(west.port, "127.0.0.5");
    EXPECT_TRUE(again.closedByServer(10s));
  }
  // A ban with an end made on west is listed on east with it.
  const std::string timed = ctl(west, {"ban", "127.0.0.6", "1h"}).output;
  ASSERT_EQ(timed.rfind("Banned 127.0.0.6 until ", 0), 0u) << timed;
  // Dropping "Banned " (7) leaves address, " until " and time: 9 + 7 + 20 = 36 characters. East's
  // own ban is listed bare, while the one from west names its origin.
  const std::string expected = "Banned: 127.0.0.5\nBanned: " + timed.substr(7, 36) + " (fleet: west (control socket))\n";
  std::string listed;
  // West's ban reaches east with a delay, so the listing is polled, with up to 100 pauses of 100
  // ms, about 10 s plus the tool's own run time.
  for (int i = 0; i < 100 && listed != expected; ++i) {
    listed = ctl(east, {"bans"}).output;
    if (listed != expected) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(listed, expected);

  // Unbanned on west: lifted on both, and out of east's own ban file.
  EXPECT_EQ(ctl(west, {"unban", "127.0.0.5"}).output, "Unbanned 127.0.0.5\n");
  EXPECT_TRUE(east.waitForOutput("Fleet unban: 127.0.0.5", 20s));
  // The row left is the timed ban of 127.0.0.6.
  EXPECT_EQ(banRows(postgres).size(), 1u);
  // That timed ban is still in force here, so the empty file also shows that east does not write
  // west's bans into its own file.
  EXPECT_EQ(east.directory.read("bans.dat"), "");
  TestClient backWest(west.port, "127.0.0.5");
  // Any number but 0 means the player was let in; which one is not the point here.
  EXPECT_NE(backWest.join(kDefaultVersionToken), 0);
  TestClient backEast(east.port, "127.0.0.5");
  EXPECT_NE(backEast.join(kDefaultVersionToken), 0);
  for (const RunningServer* server : {&east, &west}) {
    EXPECT_EQ(server->process->output().find("hunter2secret"), std::string::npos);
    // libpq prints the database's notices to standard error unless a handler is set, and none may
    // turn up in the server's output.
    EXPECT_EQ(server->process->output().find("NOTICE"), std::string::npos);
  }
}

}  // namespace
}  // namespace zindle::testing
