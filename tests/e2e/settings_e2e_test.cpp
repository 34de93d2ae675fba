// Settings given by options and environment variables over the files, in
// the real binary: what the players get, what the log says, SIGHUP, and
// what --check reports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

// The token is the default one because the server under test is given no --version-token.
const std::string kToken = kDefaultVersionToken;

// The lines behind the first occurrence of the given one. The result is empty both when that line
// is missing and when it is the last, so a caller checks the size before it takes elements.
std::vector<std::string> after(const std::vector<std::string>& lines, const std::string& first) {
  const auto found = std::find(lines.begin(), lines.end(), first);
  return found == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(found + 1, lines.end());
}

// Counts whole lines that are equal; a line that merely contains the text does not count.
size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// One value travels through every layer here: config.dat says 8 players, the variable 5 and the
// option 2, and 2 must win. The echo variable is no number, so it must be reported and leave the
// file's value alone.
TEST(SettingsEndToEnd, AnOptionAndAVariableOverrideTheFilesAndTheLogSaysSo) {
  const int port = freePort();
  ServerOptions options;
  options.arguments = {"--max-players=2", "--mode=3", "--fairplay.max-speed=15", "--stats=off", "--replays=off"};
  // The variable of max players loses to the option; the others win over
  // the files.
  options.environment = {{"ZINDLE_NAME", "Env Arena"},
                         {"ZINDLE_MAX_PLAYERS", "5"},
                         {"ZINDLE_PORT", std::to_string(port)},
                         {"ZINDLE_ECHO", "yes"},
                         {"ZINDLE_FAIRPLAY_KICK_AT", "9"}};
  // Both values differ from the given ones, 12 against 15 and 4 against 9, so a log line can show
  // which source won.
  options.files = {{"zindle.conf", "fairplay.max_speed = 12\nfairplay.kick_at = 4\n"}};
  // The log reaches its file every 5 s of the server's clock: under a clock
  // twenty times faster, soon.
  options.underFaketime = true;
  RunningServer server(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 4)}}, options);
  // Waiting for the variable's port shows that it replaced the configured one, and that the client
  // below can connect.
  ASSERT_TRUE(server.waitForOutput("Listening on 0.0.0.0:" + std::to_string(port) + " (TCP and UDP)"))
      << server.process->output();

  // The version message has to be answered before the client reports itself connected; the
  // greeting that follows carries the name from the variable.
  TestClient client(port);
  client.sendTcp("*VC*" + kToken + "$");
  EXPECT_EQ(client.waitForTcp("*max*"), "*max*2");
  EXPECT_EQ(client.waitForTcp("*gamemode*"), "*gamemode*3");
  client.sendTcp("*connected*$");
  EXPECT_EQ(client.waitForTcp("*smsg*"),
            "*smsg*Successfully connected to Env Arena - Playing on map Test Map - Message of the day: Hello there");

  // On SIGHUP zindle.conf is read again, the given values over it again:
  // the lines of start-up, then of each SIGHUP, reach the file within the
  // log's 5 s flush.
  const std::string given = "fairplay.max_speed set to 15 by --fairplay.max-speed";
  // Polls by reading the log anew each time. The 15 s run on the test's own clock, which is about
  // 300 s of the server's. The count is taken once more after the loop, so the result holds
  // whether the loop ended by success or by the deadline.
  const auto waitForCount = [&](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (countOf(logTexts(server.log()), given) < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return countOf(logTexts(server.log()), given) >= count;
  };
  // Each step waits for its line before the next signal. Two SIGHUPs sent close together could
  // merge into one, since a pending signal is not queued twice, and the count would never reach 3.
  ASSERT_TRUE(waitForCount(1));
  server.process->signal(SIGHUP);
  ASSERT_TRUE(waitForCount(2));
  // Written only after the second line has shown up, so the first SIGHUP has met the old file and
  // the second meets this one. Its 30 and 6 must lose to 15 and 9 just as 12 and 4 did.
  server.directory.write("zindle.conf", "fairplay.max_speed = 30\nfairplay.kick_at = 6\n");
  server.process->signal(SIGHUP);
  ASSERT_TRUE(waitForCount(3));
  // The log is read for good only after the exit, when the last lines have been written out.
  server.process->signal(SIGTERM);
  ASSERT_EQ(server.process->waitForExit(), 0);
  const std::vector<std::string> log = logTexts(server.log());
  // The values of config.dat are still logged as read, before the overriding ones. A count of one
  // also shows that the SIGHUPs did not log them again.
  EXPECT_EQ(countOf(log, "Server name is Test Server"), 1u);
  EXPECT_EQ(countOf(log, "MaxPlayers is 8"), 1u);
  const std::vector<std::string> done = after(log, "Done!");
  // Must be an assertion that stops the test: begin() + 5 below would run past the end of a
  // shorter list.
  ASSERT_GE(done.size(), 5u) << server.log();
  // The order is fixed too: the refused variable comes first, then the settings that took effect.
  // The losing 5 of ZINDLE_MAX_PLAYERS gets no line among them.
  EXPECT_EQ(std::vector<std::string>(done.begin(), done.begin() + 5),
            (std::vector<std::string>{"ZINDLE_ECHO: echo: \"yes\" is not a decimal whole number of at most nine "
                                      "digits; it keeps its value",
                                      "Server name set to Env Arena by ZINDLE_NAME", "Game mode set to 3 by --mode",
                                      "Port set to " + std::to_string(port) + " by ZINDLE_PORT",
                                      "MaxPlayers set to 2 by --max-players"}));
  // At start-up and at each of the two SIGHUPs.
  EXPECT_EQ(countOf(log, "fairplay.max_speed set to 15 by --fairplay.max-speed"), 3u) << server.log();
  EXPECT_EQ(countOf(log, "fairplay.kick_at set to 9 by ZINDLE_FAIRPLAY_KICK_AT"), 3u) << server.log();
}

// A listening TCP socket on a port of every address, as another program
// would hold it.
class HeldPort {
 public:
  // The zeroed address stands for every local address. A failed socket or bind leaves held_ false
  // instead of failing here, so the test has to ask held() before it relies on the port.
  explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Runs --check through env, which takes the leading NAME=value words as variables and the first
// word without "=" as the program. The variables must therefore come before the binary, and the
// arguments after it.
ToolRun checkWith(const TempDirectory& dir, const std::vector<std::string>& environment,
                  const std::vector<std::string>& arguments) {
  std::vector<std::string> command = environment;
  command.push_back(ZINDLE_SERVER_BINARY);
  command.push_back("--check");
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runTool("/usr/bin/env", command, dir.path());
}

TEST(SettingsEndToEnd, TheCheckReportsEachSettingInEffectAndWhereItCameFrom) {
  TempDirectory dir;
  // The file's port cannot be used, its game mode is out of range; both are
  // replaced.
  dir.write("config.dat", ConfigLines().set(3, "7").set(5, "70000").set(6, "200").text());
  dir.write("maps.list", "testmap\r\n");
  dir.write("testmap.dat", mapFileText("Test Map", 20, 20, 4));
  dir.write("zindle.conf", "fairplay = enforce\nfairplay.max_speed = 12\n");
  const int port = freePort();
  // The sources overlap on purpose. Max players is 200 in the file, 20 in the variable and 12 in
  // the option. --fairplay=watch also has to beat the narrower ZINDLE_FAIRPLAY_POSITION=off,
  // because an option outranks a variable.
  const ToolRun run = checkWith(dir,
                                {"ZINDLE_PORT=" + std::to_string(port), "ZINDLE_NAME=Env Arena",
                                 "ZINDLE_MAX_PLAYERS=20", "ZINDLE_ECHO=2", "ZINDLE_FAIRPLAY_POSITION=off",
                                 "ZINDLE_FAIRPLAY_MAX_SPEED=15"},
                                {"--mode=4", "--max-players=12", "--fairplay=watch"});
  // Findings alone do not fail the check: each bad value here is replaced or leaves the earlier
  // one in place.
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The number after config.dat is the line in the file, the same number that set() takes above.
  // The player count gets two notes, the limit of 100 and the option that replaces it anyway.
  const std::string expected =
      "config.dat:3: game mode 7 is not 1 to 4 (--mode replaces it)\n"
      "config.dat:5: port 70000 is not 1 to 65535 (ZINDLE_PORT replaces it)\n"
      "config.dat:6: max players 200 is not 1 to 100 (limited to that) (--max-players replaces it)\n"
      "ZINDLE_ECHO: echo 2 is neither 0 nor 1; it keeps its value\n"
      "Settings in effect:\n"
      "name = \"Env Arena\" (from ZINDLE_NAME)\n"
      "motd = \"Hello there\" (from config.dat:2)\n"
      "mode = 4 (from --mode)\n"
      "echo = 1 (from config.dat:4)\n"
      "port = " + std::to_string(port) + " (from ZINDLE_PORT)\n"
      "max_players = 12 (from --max-players)\n"
      "frags_till_map_change = 10 (from config.dat:7)\n"
      "time_till_map_change = 30 (from config.dat:8)\n"
      "sounds = 0 (from config.dat:9)\n"
      "cheats = 0 (from config.dat:10)\n"
      "logging = 1 (from config.dat:11)\n"
      "map_sending = 1 (from config.dat:12)\n"
      "announce_camping = 1 (from config.dat:14)\n"
      "camping_interval = 20 (from config.dat:15)\n"
      "camping_distance = 5 (from config.dat:16)\n"
      "announce_to_server_list = 0 (from config.dat:17)\n"
      "fairplay.position = watch (from --fairplay)\n";
  // Only the beginning is compared, since more fair play settings follow. A shorter output makes
  // substr return less, and the comparison fails with the whole text shown.
  EXPECT_EQ(run.output.substr(0, expected.size()), expected) << run.output;
  // Looked for one by one, so their order and neighbours are free. "built in" marks those that
  // neither a file nor a variable nor an option sets.
  for (const std::string line : {"fairplay.binding = watch (from --fairplay)\n",
                                 "fairplay.max_speed = 15 (from ZINDLE_FAIRPLAY_MAX_SPEED)\n",
                                 "fairplay.damage = 100 (built in)\n", "fairplay.kick_at = 30 (built in)\n"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
  }
  // The four are the game mode, the port, the player count and the echo variable.
  EXPECT_TRUE(run.output.ends_with("\n4 findings. The server would start.\n")) << run.output;
  // Never the password.
  EXPECT_EQ(run.output.find("secret"), std::string::npos);
  EXPECT_EQ(run.output.find("password ="), std::string::npos);

  // The port checked is the variable's: held by another program, the
  // server would not start.
  HeldPort held(port);
  // Without the port really taken, the next check would say nothing about a busy one.
  ASSERT_TRUE(held.held());
  const ToolRun busy = checkWith(dir, {"ZINDLE_PORT=" + std::to_string(port)}, {});
  EXPECT_EQ(busy.exitCode, 1) << busy.output;
  // The exit code does not tell which problem was found, so the port's own line is looked for as
  // well.
  EXPECT_NE(busy.output.find("port " + std::to_string(port) + " (TCP): Address already in use\n"), std::string::npos)
      << busy.output;
}

// A refused option ends the server before anything else, with its reason.
TEST(SettingsEndToEnd, ARefusedOptionIsAUsageErrorThatSaysWhy) {
  // Both runs share the directory, so the one look for server.log at the end covers them both.
  TempDirectory dir;
  for (const auto& [argument, reason] : std::vector<std::pair<std::string, std::string>>{
           {"--mode=7", "zindle-server: --mode: game mode 7 is not 1 to 4.\n"},
           {"--fairplay.weapon.3.damage=0",
            "zindle-server: --fairplay.weapon.3.damage: fairplay.weapon.3.damage must be a whole number from 1 to "
            "1000000000, not \"0\".\n"}}) {
    const ToolRun run = runTool(ZINDLE_SERVER_BINARY, {argument}, dir.path());
    EXPECT_EQ(run.exitCode, 2) << argument;
    // The reason has to be the very first thing on standard error, ahead of the usage text.
    EXPECT_TRUE(run.errors.starts_with(reason)) << run.errors;
    EXPECT_NE(run.errors.find("Usage: zindle-server"), std::string::npos);
  }
  EXPECT_FALSE(dir.exists("server.log"));
}

}  // namespace
}  // namespace zindle::testing
