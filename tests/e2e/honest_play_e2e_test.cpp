// Honest players are never refused: zindle-bots play the whole game (walk,
// shoot, die and respawn, pick up and heal, and in Capture the flag take the
// flag home) against the real server with the shipped zindle.conf, which
// enforces every check, through a slow and lossy link, across a map change.
// Not one claim may be refused or watched, nobody kicked, and the game must
// really have happened.
//
// The link: the server in one network namespace, the players in another,
// each namespace's tap device on a VDE hub, the two hubs joined by a wire
// filter that delays every frame 150 ms +- 100 ms each way and loses 2%.
// The test makes the three namespaces and the processes itself and removes
// them however it ends; where it cannot (not root, no "ip netns", no VDE)
// it is skipped and says why.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

constexpr const char* kServerAddress = "198.18.0.2";
constexpr const char* kClientAddress = "198.18.0.1";
// Each way: 150 ms +- 100 ms, 2% of the frames lost.
constexpr const char* kDelay = "150+100";
constexpr const char* kLoss = "2";

// The program's file on the PATH, or empty.
std::string onPath(const std::string& program) {
  std::istringstream path(::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string folder;
  while (std::getline(path, folder, ':')) {
    if (::access((folder + "/" + program).c_str(), X_OK) == 0) return folder + "/" + program;
  }
  return std::string();
}

ToolRun ip(const std::vector<std::string>& arguments) { return runTool(onPath("ip"), arguments, "/"); }

// Why the link cannot be made here, or empty.
std::string whyNoLink() {
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* program : {"ip", "vde_switch", "wirefilter"}) {
    if (onPath(program).empty()) {
      return std::string(program) + " is not installed (scripts/common.sh lists vde-switch and vde-wirefilter)";
    }
  }
  if (ip({"netns", "list"}).exitCode != 0) return "\"ip netns\" does not work here";
  return std::string();
}

// A helper process that dies with the test: its standard input is a pipe
// the test holds (both VDE programs end when it closes), and the kernel
// kills it should the test itself be killed.
class Helper {
 public:
  Helper(const std::vector<std::string>& command, const std::string& logPath) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) std::_Exit(127);
      ::dup2(ends[0], STDIN_FILENO);
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      std::vector<char*> argv;
      std::vector<std::string> parts = command;
      for (std::string& part : parts) argv.push_back(part.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      std::_Exit(127);
    }
    ::close(ends[0]);
    input_ = ends[1];
  }
  ~Helper() { stop(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      pid_ = -1;
    }
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// The three namespaces, the hubs and the wire filter; all gone with it.
class SlowLink {
 public:
  SlowLink() : prefix_("zlag" + std::to_string(::getpid())) {
    removeLeftovers();
    for (const char* role : {"c", "s", "w"}) {
      if (!ip({"netns", "add", prefix_ + role})) return;
      made_.push_back(prefix_ + role);
    }
    const std::string wire = prefix_ + "w";
    for (const char* tap : {"tapc", "taps"}) {
      if (!ip({"-n", wire, "tuntap", "add", "dev", tap, "mode", "tap"})) return;
    }
    for (const char* side : {"c", "s"}) {
      const std::string socket = folder_.file(std::string("hub-") + side);
      hubs_.push_back(std::make_unique<Helper>(
          std::vector<std::string>{"ip", "netns", "exec", wire, "vde_switch", "--hub", "--tap",
                                   std::string("tap") + side, "--sock", socket},
          folder_.file(std::string("hub-") + side + ".log")));
      if (!waitFor([&] { return ::access((socket + "/ctl").c_str(), F_OK) == 0; })) return;
    }
    const struct {
      const char* side;
      const char* address;
    } ends[] = {{"c", kClientAddress}, {"s", kServerAddress}};
    for (const auto& end : ends) {
      const std::string ns = prefix_ + end.side;
      const std::string tap = std::string("tap") + end.side;
      if (!ip({"-n", wire, "link", "set", tap, "netns", ns}) ||
          !ip({"-n", ns, "addr", "add", std::string(end.address) + "/24", "dev", tap}) ||
          !ip({"-n", ns, "link", "set", tap, "up"}) || !ip({"-n", ns, "link", "set", "lo", "up"})) {
        return;
      }
    }
    // Never through dpipe, which damages frames: the filter plugs into both
    // hubs itself.
    filter_ = std::make_unique<Helper>(
        std::vector<std::string>{"wirefilter", "-v", folder_.file("hub-c") + ":" + folder_.file("hub-s"), "-d", kDelay,
                                 "-l", kLoss},
        folder_.file("wire.log"));
    std::this_thread::sleep_for(300ms);
    ready_ = filter_->running();
    if (!ready_) problem_ = "the wire filter ended at once: " + folder_.read("wire.log");
  }
  ~SlowLink() {
    filter_.reset();
    hubs_.clear();
    for (const std::string& ns : made_) ip({"netns", "delete", ns});
  }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }
  std::string clientSide() const { return prefix_ + "c"; }
  std::string serverSide() const { return prefix_ + "s"; }

 private:
  bool ip(const std::vector<std::string>& arguments) {
    const ToolRun run = testing::ip(arguments);
    if (run.exitCode != 0 && problem_.empty()) problem_ = "ip " + arguments[0] + " ...: " + run.errors;
    return run.exitCode == 0;
  }
  template <typename Condition>
  bool waitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        problem_ = "a VDE hub did not start";
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The namespaces of a test process that was killed before it could
  // remove them (its helpers died with it).
  void removeLeftovers() {
    const ToolRun list = testing::ip({"netns", "list"});
    std::istringstream lines(list.output);
    std::string line;
    const std::regex ours("^(zlag([0-9]+)[csw])\\b.*");
    while (std::getline(lines, line)) {
      std::smatch found;
      if (!std::regex_match(line, found, ours)) continue;
      const pid_t owner = static_cast<pid_t>(std::stol(found[2]));
      if (owner != ::getpid() && ::kill(owner, 0) != 0) testing::ip({"netns", "delete", found[1]});
    }
  }

  std::string prefix_;
  TempDirectory folder_;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<Helper>> hubs_;
  std::unique_ptr<Helper> filter_;
  bool ready_ = false;
  std::string problem_;
};

// Reads the status server's /metrics from inside the server's namespace:
// a thread of its own enters it, since a socket belongs to the namespace
// of the thread that opens it.
std::string metricsIn(const std::string& ns, int port) {
  return std::async(std::launch::async, [&] {
           const int handle = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
           if (handle < 0 || ::setns(handle, CLONE_NEWNET) != 0) {
             if (handle >= 0) ::close(handle);
             return std::string();
           }
           ::close(handle);
           httplib::Client client("127.0.0.1", port);
           client.set_connection_timeout(5, 0);
           client.set_read_timeout(5, 0);
           const httplib::Result result = client.Get("/metrics");
           return result && result->status == 200 ? result->body : std::string();
         })
      .get();
}

// The samples of a metric family: labels (or empty) to value.
std::map<std::string, double> samples(const std::string& metrics, const std::string& name) {
  std::map<std::string, double> found;
  std::istringstream lines(metrics);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name, 0) != 0) continue;
    const std::string rest = line.substr(name.size());
    if (!rest.empty() && rest[0] != '{' && rest[0] != ' ') continue;
    const size_t space = rest.rfind(' ');
    found[rest.substr(0, space)] = std::stod(rest.substr(space + 1));
  }
  return found;
}

int64_t summaryValue(const std::string& summary, const std::string& key) {
  std::smatch found;
  const std::regex pattern("(^|\\n)" + key + "=(-?[0-9]+)");
  return std::regex_search(summary, found, pattern) ? std::stoll(found[2]) : -1;
}

std::string exampleSettings() {
  std::ifstream file(std::string(ZINDLE_SOURCE_DIR) + "/examples/zindle.conf", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Two small maps of the players' own, so that they meet, fight and find
// the flag within a minute.
std::map<std::string, std::string> maps() {
  std::vector<std::pair<int, int>> yard;
  for (int y = 3; y <= 8; ++y) yard.push_back({9, y});
  for (int x = 14; x <= 19; ++x) yard.push_back({x, 12});
  std::vector<std::pair<int, int>> court;
  for (int x = 4; x <= 16; x += 6) {
    for (int y = 4; y <= 16; y += 6) {
      court.push_back({x, y});
      court.push_back({x + 1, y});
      court.push_back({x, y + 1});
      court.push_back({x + 1, y + 1});
    }
  }
  return {{"yard", mapFileText("Yard", 24, 16, 6, yard)}, {"court", mapFileText("Court", 20, 20, 6, court)}};
}

struct Outcome {
  ToolRun bots;
  std::string metrics;
  std::string log;
};

// The game mode's match: ten players for a minute, the map changed by the
// operator about halfway.
Outcome play(const SlowLink& link, const std::string& mode, const std::vector<std::string>& parts) {
  TempDirectory directory;
  const int port = freePort();
  const int statusPort = freePort();
  ConfigLines config;
  // 16 slots; no kill limit or time limit changes the map by itself.
  config.set(3, mode).set(4, "1").set(5, std::to_string(port)).set(6, "16").set(7, "1000").set(8, "600");
  directory.write("config.dat", config.text());
  std::string list;
  for (const auto& [name, text] : maps()) {
    directory.write(name + ".dat", text);
    list += name + "\r\n";
  }
  directory.write("maps.list", list);
  directory.write("zindle.conf", exampleSettings());
  ServerOptions options;
  options.binary = onPath("ip");
  // Ten players come from one address.
  options.arguments = {"netns", "exec", link.serverSide(), ZINDLE_SERVER_BINARY,
                       "--status=127.0.0.1:" + std::to_string(statusPort), "--max-per-address=0"};
  ServerProcess server(directory, options);
  Outcome outcome;
  const auto started = std::chrono::steady_clock::now();
  while (server.output().find("Server initialized.") == std::string::npos) {
    if (std::chrono::steady_clock::now() - started > 15s) {
      ADD_FAILURE() << "the server did not start: " << server.output();
      return outcome;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::string> arguments = {"netns",        "exec",        link.clientSide(), ZINDLE_BOTS_BINARY,
                                        std::string("--host=") + kServerAddress,
                                        "--port=" + std::to_string(port), "--players=10", "--seconds=60", "--rate=5",
                                        "--aim",        "--rejoin",        "--machine", "--quiet"};
  arguments.insert(arguments.end(), parts.begin(), parts.end());
  std::future<ToolRun> bots =
      std::async(std::launch::async, [&] { return runTool(onPath("ip"), arguments, directory.path()); });
  // About halfway through the play (the joins and the map's learning take
  // the first seconds).
  if (bots.wait_for(35s) == std::future_status::timeout) server.typeLine("map court");
  // The bots stop by themselves: a minute of play, the change-over's pause,
  // a few seconds of draining.
  if (bots.wait_for(100s) == std::future_status::timeout) ADD_FAILURE() << "zindle-bots did not end";
  outcome.bots = bots.get();
  outcome.metrics = metricsIn(link.serverSide(), statusPort);
  server.typeLine("exit");
  server.waitForExit(10s);
  outcome.log = directory.read("server.log");
  return outcome;
}

// What the referee said, for the failure message.
std::string fairPlayLines(const std::string& log) {
  std::string lines;
  for (const std::string& line : logTexts(log)) {
    if (line.rfind("Fair play: ", 0) == 0 && line.find(" enforce,") == std::string::npos) lines += line + "\n";
  }
  return lines;
}

void expectNothingRefused(const Outcome& outcome) {
  ASSERT_FALSE(outcome.metrics.empty()) << "no metrics";
  const std::string context = outcome.bots.output + outcome.bots.errors + fairPlayLines(outcome.log);
  for (const char* family : {"zindle_fair_play_refused_total", "zindle_fair_play_watched_total"}) {
    const std::map<std::string, double> counts = samples(outcome.metrics, family);
    EXPECT_FALSE(counts.empty()) << family;
    for (const auto& [labels, count] : counts) EXPECT_EQ(count, 0) << family << labels << "\n" << context;
  }
  for (const char* family : {"zindle_fair_play_kicks_total", "zindle_fair_play_bans_total", "zindle_kicks_total"}) {
    EXPECT_EQ(samples(outcome.metrics, family)[""], 0) << family << "\n" << context;
  }
  // Every TCP message arrived, nothing was malformed, and the players
  // joined again after the map change and played on.
  EXPECT_EQ(outcome.bots.exitCode, 0) << context;
  EXPECT_EQ(summaryValue(outcome.bots.output, "rejoins"), 1) << context;
  EXPECT_GE(samples(outcome.metrics, "zindle_map_changes_total")[""], 2) << context;
  EXPECT_EQ(summaryValue(outcome.bots.output, "tcp_connections_lost"), 0) << context;
}

class HonestPlayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = whyNoLink();
    if (!why.empty()) GTEST_SKIP() << "no slow link: " << why;
    link_ = std::make_unique<SlowLink>();
    ASSERT_TRUE(link_->ready()) << link_->problem();
  }
  std::unique_ptr<SlowLink> link_;
};

TEST_F(HonestPlayEndToEnd, DeathMatchWithShotsAndObjectsOverASlowLossyLinkIsNeverRefused) {
  const Outcome outcome = play(*link_, "1", {"--shoot", "--objects"});
  expectNothingRefused(outcome);
  const std::string context = outcome.bots.output + outcome.bots.errors;
  EXPECT_GE(samples(outcome.metrics, "zindle_kills_total")[""], 5) << context;
  EXPECT_GE(summaryValue(outcome.bots.output, "spawns"), 15) << context;
  EXPECT_GE(summaryValue(outcome.bots.output, "pickups"), 3) << context;
  EXPECT_GE(summaryValue(outcome.bots.output, "heals"), 1) << context;
}

TEST_F(HonestPlayEndToEnd, CaptureTheFlagOverASlowLossyLinkIsNeverRefused) {
  // Without shots: carriers shot down on the way home would leave a minute
  // of play without a capture now and then. Shots by living and dead
  // players are the other run's.
  const Outcome outcome = play(*link_, "4", {"--objects", "--flag"});
  expectNothingRefused(outcome);
  const std::string context = outcome.bots.output + outcome.bots.errors;
  EXPECT_GE(samples(outcome.metrics, "zindle_captures_total")[""], 1) << context;
  EXPECT_GE(summaryValue(outcome.bots.output, "flag_takes"), 1) << context;
}

}  // namespace
}  // namespace zindle::testing
