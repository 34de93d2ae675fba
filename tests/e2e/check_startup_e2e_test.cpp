// "zindle-server --check" held against a real start-up: for every way the
// start-up can fail on what it opens, and for warnings that must not fail
// it, the check says so, and its exit code is 1 exactly when the start-up's
// is.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "e2e_harness.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

// A socket held as another program would hold it: a TCP listener or a bound
// UDP socket on a port of every address, or a Unix socket listening at a
// path (another server's control socket).
class HeldSocket {
 public:
  HeldSocket(int type, int port) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
  }
  explicit HeldSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~HeldSocket() { ::close(fd_); }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

bool bindable(int type, int port) {
  HeldSocket probe(type, port);
  return probe.held();
}

// What one case runs with and what it expects of both runs.
struct Scenario {
  std::vector<std::string> arguments;  // given to the check and to the start-up alike
  int uid = -1;                        // both run as this user; -1: as the test
  std::string binary;                  // the copy of the server that user runs
  std::string finding;                 // a line of the check's report
  std::vector<std::string> logLines;   // consecutive lines of the start-up's log
  std::vector<std::unique_ptr<HeldSocket>> held;
  std::string skipped;  // why the case cannot run on this machine; empty: it runs
};

struct Setting {
  const TempDirectory& dir;
  int port;        // the configuration's game port, free
  int statusPort;  // free, and given with --status
};

std::string remoteConsoleOff(const std::string& why) {
  return "Remote console off: " + why +
         "; every \"scon\" is answered \"Bad password!\" until a password of your own is set (line 13 of the "
         "configuration, or --password-file=PATH)";
}

const std::string kTcpLine = "Could not create TCP socket. Please make sure nothing's using this port.";
const std::string kUdpLine = "Could not create UDP socket. Please make sure nothing's using this port.";
const std::string kPrivileged = "Permission denied: ports below 1024 need privileges";

void writeConfig(const TempDirectory& dir, int port, const std::string& password) {
  dir.write("config.dat", ConfigLines().set(5, std::to_string(port)).set(13, password).text());
}

std::string listening(int port) { return "Listening on 0.0.0.0:" + std::to_string(port) + " (TCP and UDP)"; }

// A privileged port that the test could bind itself (so only the lack of
// privileges refuses it), for a user without them; the scenario says when
// this machine has no such user or port.
void privilegedPort(const Setting& s, Scenario& scenario) {
  int port = 0;
  for (int candidate = 1023; candidate >= 900 && port == 0; --candidate) {
    if (::geteuid() != 0 || (bindable(SOCK_STREAM, candidate) && bindable(SOCK_DGRAM, candidate))) port = candidate;
  }
  std::ifstream unprivilegedStart("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int firstUnprivileged = 1024;
  unprivilegedStart >> firstUnprivileged;
  if (port == 0 || firstUnprivileged <= port) {
    scenario.skipped = "every user may bind the ports below 1024 here";
    return;
  }
  if (::geteuid() == 0) {
    // Another user's process: the folder and a copy of the server are
    // handed to it, as the build may lie where it cannot go.
    namespace fs = std::filesystem;
    scenario.uid = 65534;
    scenario.binary = s.dir.file("zindle-server");
    fs::copy_file(ZINDLE_SERVER_BINARY, scenario.binary);
    fs::permissions(scenario.binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    ::chown(s.dir.path().c_str(), 65534, 65534);
    for (const auto& entry : fs::directory_iterator(s.dir.path())) ::chown(entry.path().c_str(), 65534, 65534);
  } else if (bindable(SOCK_STREAM, port)) {
    scenario.skipped = "the test's user may bind the ports below 1024";
    return;
  }
  // Given with --port, which both runs must honour over the configuration.
  scenario.arguments.push_back("--port=" + std::to_string(port));
  scenario.finding = "port " + std::to_string(port) + " (TCP): " + kPrivileged;
  scenario.logLines = {kTcpLine, kPrivileged};
}

struct Case {
  const char* name;
  bool fails;
  std::function<void(const Setting&, Scenario&)> prepare;
};

const Case kCases[] = {
    {"port in use by TCP", true,
     [](const Setting& s, Scenario& c) {
       c.held.push_back(std::make_unique<HeldSocket>(SOCK_STREAM, s.port));
       c.finding = "port " + std::to_string(s.port) + " (TCP): Address already in use";
       c.logLines = {kTcpLine, "Address already in use"};
     }},
    {"port in use by UDP only", true,
     [](const Setting& s, Scenario& c) {
       c.held.push_back(std::make_unique<HeldSocket>(SOCK_DGRAM, s.port));
       c.finding = "port " + std::to_string(s.port) + " (UDP): Address already in use";
       c.logLines = {kUdpLine, "Address already in use"};
     }},
    {"port below 1024 for a user without privileges", true, privilegedPort},
    {"control socket in a missing folder", true,
     [](const Setting&, Scenario& c) {
       c.arguments.push_back("--control=missing/zindle.sock");
       c.finding = "control socket missing/zindle.sock: No such file or directory";
       c.logLines = {"Could not create control socket missing/zindle.sock: No such file or directory"};
     }},
    {"control socket held by another server", true,
     [](const Setting& s, Scenario& c) {
       c.held.push_back(std::make_unique<HeldSocket>(s.dir.file("zindle.sock")));
       c.finding = "control socket zindle.sock: another server is using it";
       c.logLines = {"Could not create control socket zindle.sock: another server is using it"};
     }},
    {"status port in use", true,
     [](const Setting& s, Scenario& c) {
       c.held.push_back(std::make_unique<HeldSocket>(SOCK_STREAM, s.statusPort));
       const std::string reason =
           "cannot listen on 127.0.0.1:" + std::to_string(s.statusPort) + ": Address already in use";
       c.finding = "status server: " + reason;
       c.logLines = {"Could not create status server: " + reason};
     }},
    {"example password", false,
     [](const Setting& s, Scenario& c) {
       writeConfig(s.dir, s.port, "change-this-password");
       c.finding = "config.dat:13: the password is the example's \"change-this-password\", which anyone can read: "
                   "every remote command is refused until it is changed";
       c.logLines = {"Status server on http://127.0.0.1:" + std::to_string(s.statusPort) + "/",
                     remoteConsoleOff("the password is the example configuration's, which anyone can read")};
     }},
    {"empty password", false,
     [](const Setting& s, Scenario& c) {
       writeConfig(s.dir, s.port, "");
       c.finding = "config.dat:13: the password is empty: every remote command is refused";
       c.logLines = {"Status server on http://127.0.0.1:" + std::to_string(s.statusPort) + "/",
                     remoteConsoleOff("the password is empty")};
     }},
    {"password file that is not there", true,
     [](const Setting& s, Scenario& c) {
       c.arguments.push_back("--password-file=" + s.dir.file("missing-password"));
       c.finding = s.dir.file("missing-password") +
                   ": the password file (--password-file) not found: the server would not start";
       c.logLines = {"Could not read the password file " + s.dir.file("missing-password") + ": not found"};
     }},
    {"password file with the example password, over a configuration's own", false,
     [](const Setting& s, Scenario& c) {
       s.dir.write("password", "change-this-password\n");
       c.arguments.push_back("--password-file=password");
       c.finding = "password:1: the password is the example's \"change-this-password\", which anyone can read: "
                   "every remote command is refused until it is changed";
       c.logLines = {"Status server on http://127.0.0.1:" + std::to_string(s.statusPort) + "/",
                     remoteConsoleOff("the password is the example configuration's, which anyone can read")};
     }},
    {"password file of the operator's own, over the example's", false,
     [](const Setting& s, Scenario& c) {
       writeConfig(s.dir, s.port, "change-this-password");
       s.dir.write("password", "a password of my own\n");
       c.arguments.push_back("--password-file=password");
       c.finding = "No findings. The server would start.";
       c.logLines = {"Status server on http://127.0.0.1:" + std::to_string(s.statusPort) + "/"};
     }},
    {"--port away from a port in use", false,
     [](const Setting& s, Scenario& c) {
       c.held.push_back(std::make_unique<HeldSocket>(SOCK_STREAM, s.port));
       const int other = freePort();
       c.arguments.push_back("--port=" + std::to_string(other));
       c.finding = "No findings. The server would start.";
       c.logLines = {"Server initialized.", listening(other)};
     }},
    {"clean configuration", false,
     [](const Setting& s, Scenario& c) {
       c.finding = "No findings. The server would start.";
       c.logLines = {"Server initialized.", listening(s.port),
                     "Control socket: " + (std::filesystem::canonical(s.dir.path()) / "zindle.sock").string(),
                     "Status server on http://127.0.0.1:" + std::to_string(s.statusPort) + "/"};
     }},
};

struct StartUpRun {
  std::optional<int> exitCode;
  bool initialized = false;
  std::vector<std::string> log;
};

// A start-up with the case's options; a server that comes up is stopped
// again at once.
StartUpRun startUp(const TempDirectory& dir, const Scenario& scenario) {
  ServerProcess process(dir, {.arguments = scenario.arguments, .uid = scenario.uid, .binary = scenario.binary});
  // Nobody answers a wait for Enter: none holds the process.
  process.closeInput();
  StartUpRun run;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process.running() && std::chrono::steady_clock::now() < deadline) {
    if (process.output().find(" :: Server initialized.\r\n") != std::string::npos) {
      run.initialized = true;
      process.signal(SIGTERM);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.exitCode = process.waitForExit();
  run.log = logTexts(dir.read("server.log"));
  return run;
}

bool holdsInOrder(const std::vector<std::string>& log, const std::vector<std::string>& lines) {
  return std::search(log.begin(), log.end(), lines.begin(), lines.end()) != log.end();
}

TEST(CheckAgainstStartUpEndToEnd, TheCheckFailsExactlyWhereTheStartUpFailsAndSaysWhy) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDirectory dir;
    const Setting setting{dir, freePort(), freePort()};
    writeConfig(dir, setting.port, "secret");
    dir.write("maps.list", "testmap\r\n");
    dir.write("testmap.dat", mapFileText("Test Map", 20, 20, 4));
    Scenario scenario;
    scenario.arguments = {"--status=127.0.0.1:" + std::to_string(setting.statusPort)};
    c.prepare(setting, scenario);
    if (!scenario.skipped.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << scenario.skipped << "\n";
      continue;
    }
    for (const auto& held : scenario.held) ASSERT_TRUE(held->held());

    std::vector<std::string> checkArguments = scenario.arguments;
    checkArguments.insert(checkArguments.begin(), "--check");
    const std::string binary = scenario.binary.empty() ? ZINDLE_SERVER_BINARY : scenario.binary;
    const ToolRun check = runTool(binary, checkArguments, dir.path(), "", scenario.uid);
    // The check started nothing and left nothing behind.
    EXPECT_FALSE(dir.exists("server.log"));
    const StartUpRun started = startUp(dir, scenario);

    EXPECT_EQ(check.exitCode == 1, started.exitCode == 1) << check.output;
    EXPECT_EQ(check.exitCode, c.fails ? 1 : 0) << check.output << check.errors;
    EXPECT_EQ(started.exitCode, c.fails ? 1 : 0);
    EXPECT_EQ(started.initialized, !c.fails);
    EXPECT_NE(check.output.find(scenario.finding + "\n"), std::string::npos) << check.output;
    EXPECT_TRUE(holdsInOrder(started.log, scenario.logLines)) << dir.read("server.log");
  }
}

}  // namespace
}  // namespace zindle::testing
