// The operator's control socket and zindle-ctl, against the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

ToolRun ctl(const RunningServer& server, const std::vector<std::string>& arguments, const std::string& input = "") {
  return runTool(ZINDLE_CTL_BINARY, arguments, server.directory.path(), input);
}

TEST(ControlEndToEnd, CommandsRunWithoutAConsoleAndAnswerOnTheSocket) {
  RunningServer server;
  server.process->closeInput();  // as under a service manager
  TestClient player(server.port);
  ASSERT_EQ(player.join(kDefaultVersionToken), 1);

  const ToolRun who = ctl(server, {"who"});
  EXPECT_EQ(who.exitCode, 0) << who.errors;
  EXPECT_EQ(who.output, "Currently online:  | ID 1 Player 1 \n");

  // Words are joined into one line; the answer goes to the log as a console
  // command's does, and the players get the message.
  const ToolRun say = ctl(server, {"say", "hello", "from", "ctl"});
  EXPECT_EQ(say.output, "Sending hello from ctl\n");
  EXPECT_EQ(player.waitForTcp("*smsg*"), "*smsg* Server owner hello from ctl");
  EXPECT_TRUE(server.waitForOutput(" :: Sending hello from ctl\r\n"));

  // From standard input, one command a line; a line without an answer
  // still ends, so the next one follows, and so do the lines after one that
  // failed, which the exit code tells of.
  const ToolRun script = ctl(server, {}, "\ncurrentmap\nkick 0\nmotd quiet\n");
  EXPECT_EQ(script.exitCode, 1);
  EXPECT_EQ(script.output, "Current map: testmap\nNo player slot 0\nMOTD changed to quiet\n");

  const ToolRun exit = ctl(server, {"exit"});
  EXPECT_EQ(exit.exitCode, 0);
  EXPECT_EQ(server.process->waitForExit(), 0);
  // A clean end leaves no socket file behind.
  EXPECT_FALSE(server.directory.exists("zindle.sock"));
}

TEST(ControlEndToEnd, TheSocketIsForTheServersOwnUserOnly) {
  RunningServer server;
  const std::string socket = server.directory.file("zindle.sock");
  struct stat made {};
  ASSERT_EQ(::lstat(socket.c_str(), &made), 0);
  EXPECT_TRUE(S_ISSOCK(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  EXPECT_EQ(made.st_uid, ::geteuid());
  if (::geteuid() != 0) GTEST_SKIP() << "another user's process can only be started by root";
  // The server's folder lets everyone through, and zindle-ctl is run from a
  // copy in it: the build may lie in a folder other users cannot enter (a
  // checkout in root's home), and then they could not even start it. So
  // only the socket's mode is left to refuse.
  namespace fs = std::filesystem;
  fs::permissions(server.directory.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string ctlCopy = server.directory.file("zindle-ctl");
  fs::copy_file(ZINDLE_CTL_BINARY, ctlCopy);
  fs::permissions(ctlCopy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const ToolRun help = runTool(ctlCopy, {"--help"}, server.directory.path(), "", 65534);
  ASSERT_EQ(help.exitCode, 0) << "the other user cannot run " << ctlCopy;
  const ToolRun stranger = runTool(ctlCopy, {"--socket=" + socket, "who"}, server.directory.path(), "", 65534);
  EXPECT_EQ(stranger.exitCode, 1);
  EXPECT_NE(stranger.errors.find("Permission denied"), std::string::npos) << stranger.errors;
  EXPECT_EQ(stranger.output, "");
}

TEST(ControlEndToEnd, ALineBreakInsideAnArgumentIsRefusedAndNothingIsSent) {
  RunningServer server;
  const std::vector<std::string> cases[] = {
      {"say", "hi\nmotd x"}, {"say", "hi\rmotd x"}, {"motd\r\n", "x"}, {"say", "one", "two\n"}};
  for (const std::vector<std::string>& arguments : cases) {
    const ToolRun refused = ctl(server, arguments);
    EXPECT_EQ(refused.exitCode, 2) << arguments[1];
    EXPECT_NE(refused.errors.find("cannot contain a line break"), std::string::npos) << refused.errors;
    EXPECT_EQ(refused.output, "");
  }
  // zindle-ctl ends only once its answers came, so whatever a refused run
  // had sent would show on the console by now.
  EXPECT_EQ(ctl(server, {"currentmap"}).output, "Current map: testmap\n");
  const std::vector<std::string> console = logTexts(server.process->output());
  EXPECT_EQ(std::count_if(console.begin(), console.end(),
                          [](const std::string& line) {
                            return line.rfind("Sending", 0) == 0 || line.rfind("MOTD changed", 0) == 0;
                          }),
            0);
  EXPECT_EQ(console.back(), "Current map: testmap");
}

TEST(ControlEndToEnd, ALiveSocketIsNotTakenOverAndAStaleOneIsReplaced) {
  RunningServer first;
  // A second server in the same folder, on a port of its own.
  ConfigLines secondConfig;
  secondConfig.set(5, std::to_string(freePort()));
  first.directory.write("second.cfg", secondConfig.text());
  ServerProcess second(first.directory, {.arguments = {"second.cfg", "maps.list", "second.log", "bans.dat"}});
  EXPECT_EQ(second.waitForExit(), 1);
  const std::vector<std::string> lines = logTexts(first.directory.read("second.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Could not create control socket zindle.sock: another server is using it");
  EXPECT_EQ(ctl(first, {"currentmap"}).output, "Current map: testmap\n");

  // A server killed outright leaves its socket file; the next one replaces it.
  first.process->signal(SIGKILL);
  first.process->waitForExit();
  ASSERT_TRUE(first.directory.exists("zindle.sock"));
  std::filesystem::remove(first.directory.file("stdout.txt"));
  ServerProcess again(first.directory);
  const ToolRun answer = [&] {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (again.output().find("Server initialized.") != std::string::npos) break;
      ::usleep(10 * 1000);
    }
    return ctl(first, {"currentmap"});
  }();
  EXPECT_EQ(answer.output, "Current map: testmap\n") << again.output();
}

TEST(ControlEndToEnd, AnEmptyControlPathOpensNoSocket) {
  RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       ServerOptions{.arguments = {"--control="}});
  ASSERT_TRUE(server.process->running());
  EXPECT_FALSE(server.directory.exists("zindle.sock"));
  const ToolRun refused = ctl(server, {"who"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.errors.find("cannot connect to zindle.sock"), std::string::npos);
}

TEST(ControlEndToEnd, ATimeoutEndsTheWaitForAServerWhoseLoopIsHeld) {
  RunningServer server;
  EXPECT_EQ(ctl(server, {"--timeout=2", "uptime"}).exitCode, 0);
  // A ping is answered with nothing, and leaves no line on the console.
  ASSERT_TRUE(server.waitForOutput("The server has been up"));
  const std::string console = server.process->output();
  const ToolRun ping = ctl(server, {"--timeout=2", "--ping"});
  EXPECT_EQ(ping.exitCode, 0) << ping.errors;
  EXPECT_EQ(ping.output, "");
  EXPECT_EQ(ctl(server, {"currentmap"}).exitCode, 0);  // it was run before this one
  EXPECT_EQ(logTexts(server.process->output().substr(console.size())),
            (std::vector<std::string>{"Control command: currentmap", "Current map: testmap"}));

  // Stopped, the server cannot answer (nor accept, once its queue is full):
  // each run ends on its own, at about its limit, with exit code 1.
  server.process->signal(SIGSTOP);
  const std::vector<std::string> held[] = {{"--timeout=1", "uptime"}, {"--timeout=0.5", "--ping"}};
  for (const std::vector<std::string>& arguments : held) {
    const std::string limit = arguments[0].substr(10);
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = ctl(server, arguments);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exitCode, 1) << arguments[1];
    EXPECT_EQ(run.output, "") << arguments[1];
    EXPECT_NE(run.errors.find("within " + limit + " s"), std::string::npos) << run.errors;
    EXPECT_GE(took, std::stod(limit) * 1s) << arguments[1];
    EXPECT_LT(took, 4s) << arguments[1];
  }
  server.process->signal(SIGCONT);
  const ToolRun again = ctl(server, {"--timeout=5", "uptime"});
  EXPECT_EQ(again.exitCode, 0) << again.errors;
  EXPECT_EQ(again.output, "The server has been up For 0 minutes\n");
  const std::vector<std::string> refused[] = {
      {"--timeout=0", "uptime"}, {"--timeout=-1", "uptime"}, {"--timeout=soon", "uptime"}, {"--timeout=", "uptime"},
      {"--ping", "uptime"}};
  for (const std::vector<std::string>& arguments : refused) {
    const ToolRun bad = ctl(server, arguments);
    EXPECT_EQ(bad.exitCode, 2) << arguments[0];
    EXPECT_EQ(bad.output, "") << arguments[0];
  }
}

// zindle-ctl's exit code is the outcome: 0 done, 1 a failure the server
// answered, 2 a usage error (nothing sent).
TEST(ControlEndToEnd, TheExitCodeTellsHowEachCommandEnded) {
  RunningServer server;
  TestClient player(server.port);
  ASSERT_EQ(player.join(kDefaultVersionToken), 1);
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string output;  // the start of standard output
    std::string errors;  // a part of standard error
  } cases[] = {
      {{"who"}, 0, "Currently online:  | ID 1 Player 1 \n", ""},
      {{"say", "--loud"}, 0, "Sending --loud\n", ""},
      {{"bans"}, 0, "No address is banned\n", ""},
      {{"help"}, 0, "who: ", ""},
      {{"--timeout=5", "--ping"}, 0, "", ""},
      {{"bogus"}, 1, "Unknown command: bogus\n", ""},
      {{"--", "--version"}, 1, "Unknown command: --version\n", ""},
      {{"kick", "5"}, 1, "Slot 5 is free\n", ""},
      {{"ban", "99"}, 1, "No player slot 99\n", ""},
      {{"kick", "x"}, 1, "No player slot x\n", ""},
      {{"map", "nowhere"}, 1, "This map doesn't exist\n", ""},
      {{"unban", "10.1.2.3"}, 1, "10.1.2.3 is not banned\n", ""},
      {{"--sock=/x", "who"}, 2, "", "unknown option --sock=/x"},
      {{"--bogus"}, 2, "", "unknown option --bogus"},
      {{"-x", "who"}, 2, "", "unknown option -x"},
      {{"--socket=", "who"}, 2, "", "--socket takes"},
      {{"--timeout=soon", "who"}, 2, "", "--timeout takes"},
      {{"--ping", "who"}, 2, "", "--ping sends no command"},
      {{"say", "a\nb"}, 2, "", "line break"},
      {{"--help"}, 0, "Usage: zindle-ctl", ""},
      {{"-h"}, 0, "Usage: zindle-ctl", ""},
      {{"--version"}, 0, "zindle-ctl 3000\n", ""},
  };
  for (const Case& c : cases) {
    const ToolRun run = ctl(server, c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments[0] << ": " << run.errors;
    EXPECT_EQ(run.output.substr(0, c.output.size()), c.output) << c.arguments[0];
    if (c.output.empty() || c.output.back() == '\n') {
      EXPECT_EQ(run.output, c.output) << c.arguments[0];
    }
    EXPECT_NE(run.errors.find(c.errors), std::string::npos) << c.arguments[0] << ": " << run.errors;
    if (c.exitCode == 2) {
      EXPECT_NE(run.errors.find("Usage: zindle-ctl"), std::string::npos) << c.arguments[0];
    }
  }
  // Each command that went out is in the log under its own line, once;
  // what zindle-ctl refused never reached the server.
  EXPECT_TRUE(server.waitForOutput(" :: Control command: unban 10.1.2.3\r\n"));
  const std::vector<std::string> console = logTexts(server.process->output());
  const auto logged = [&console](const std::string& text) { return std::count(console.begin(), console.end(), text); };
  for (const char* command : {"who", "say --loud", "bogus", "--version", "kick 5", "ban 99", "map nowhere"}) {
    EXPECT_EQ(logged("Control command: " + std::string(command)), 1) << command;
  }
  // Only the commands are looked at: other lines name paths, and a temporary
  // folder's name may hold "-x".
  EXPECT_EQ(std::count_if(console.begin(), console.end(),
                          [](const std::string& line) {
                            return line.starts_with("Control command: ") &&
                                   (line.find("--sock") != std::string::npos || line.find("-x") != std::string::npos);
                          }),
            0);
  // Nobody was told of a kick of nobody.
  for (const std::string& message : player.drainTcp()) {
    EXPECT_EQ(message.find("kicked"), std::string::npos) << message;
    EXPECT_NE(message.rfind("*discon*", 0), 0u) << message;
  }
}

// The wrong address banned is undone at once and for good: the file no
// longer holds it after the next start, and it was never half written.
TEST(ControlEndToEnd, UnbanLiftsABanAtOnceAndAfterARestart) {
  RunningServer server;
  // Added by hand while the server runs: in effect from the next start, and
  // kept by an unban of another address.
  server.directory.write("bans.dat", "10.9.9.9\r\n");
  {
    TestClient local(server.port);
    ASSERT_EQ(local.join(kDefaultVersionToken), 1);
    EXPECT_EQ(ctl(server, {"ban", "1"}).output, "Player 1 has been kicked ... And banned!\n");
  }
  EXPECT_EQ(server.directory.read("bans.dat"), "10.9.9.9\r\n127.0.0.1\r\n");
  EXPECT_EQ(ctl(server, {"bans"}).output, "Banned: 127.0.0.1\n");
  TestClient refused(server.port);
  refused.sendTcp("*VC*" + std::string(kDefaultVersionToken) + "$");
  EXPECT_TRUE(refused.closedByServer());

  const ToolRun unban = ctl(server, {"unban", "127.0.0.1"});
  EXPECT_EQ(unban.exitCode, 0) << unban.errors;
  EXPECT_EQ(unban.output, "Unbanned 127.0.0.1\n");
  EXPECT_EQ(server.directory.read("bans.dat"), "10.9.9.9\r\n");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(server.directory.path())) {
    // The match history's database, its journal files and its spool (which
    // holds the match in play's checkpoint) are the history's, the replay
    // folder the replays'.
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("stats.db") && name != "stats.spool" && name != "replays") files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"bans.dat", "config.dat", "maps.list", "server.log", "stdout.txt",
                                             "testmap.dat", "zindle.sock"}));
  {
    TestClient now(server.port);
    EXPECT_EQ(now.join(kDefaultVersionToken), 1);
  }
  EXPECT_EQ(ctl(server, {"unban", "127.0.0.1"}).exitCode, 1);

  EXPECT_EQ(ctl(server, {"exit"}).exitCode, 0);
  ASSERT_EQ(server.process->waitForExit(), 0);
  std::filesystem::remove(server.directory.file("stdout.txt"));
  server.process = std::make_unique<ServerProcess>(server.directory);
  ASSERT_TRUE(server.waitForOutput("Server initialized."));
  TestClient afterRestart(server.port);
  EXPECT_EQ(afterRestart.join(kDefaultVersionToken), 1);
  EXPECT_EQ(ctl(server, {"bans"}).output, "Banned: 10.9.9.9\n");
}

}  // namespace
}  // namespace zindle::testing
