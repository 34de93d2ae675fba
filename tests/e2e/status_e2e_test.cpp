// The status server (--status) end to end: the real binary with real clients
// playing, its status query read back, its metrics checked by promtool and
// scraped by a real Prometheus, and its live page loaded in a headless
// browser whose screenshot shows the players where they stand.
#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/build_version.h"
#include "e2e_harness.h"
#include "http_get.h"
#include "net/http_status_server.h"
#include "headless_browser.h"
#include "png_picture.h"
#include "server/command_line.h"
#include "status/status_page.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

// Two players on a 20 x 20 map with one wall cell at (5, 8), the first of a
// list of two: the first player stands at cell (5, 5) and has killed the
// second, who came back at cell (8, 12).
struct Scene {
  Scene()
      : statusPort(freePort()),
        server(ConfigLines(),
               {{"arena", mapFileText("Arena", 20, 20, 0, {{5, 8}})}, {"dune", mapFileText("Dune", 20, 20, 0)}},
               ServerOptions{{"--status=127.0.0.1:" + std::to_string(statusPort)}}),
        a(server.port),
        b(server.port) {
    slotA = a.join(kDefaultVersionToken, true);
    slotB = b.join(kDefaultVersionToken, true);
    a.sendTcp("*X*5500,5500$");
    b.sendTcp("*X*8500,5500$");
    EXPECT_EQ(a.waitForTcp("*X*"), "*X*2");
    a.sendTcp("*H*1,2,60,10$");
    a.sendTcp("*H*2,2,60,10$");
    EXPECT_EQ(b.waitForTcp("*K*"), "*K*2");
    b.sendTcp("*X*8500,12500$");
    EXPECT_EQ(a.waitForTcp("*X*"), "*X*2");
  }

  // The status query once it shows what the scene did (a pass may lag).
  std::string settledStatus() {
    std::string status;
    for (int i = 0; i < 100; ++i) {
      status = httpGet(statusPort, "/status.json");
      if (status.find("\"y\":12500") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return status;
  }

  int statusPort;
  RunningServer server;
  TestClient a;
  TestClient b;
  int slotA = 0;
  int slotB = 0;
};

TEST(StatusEndToEnd, StatusQueryShowsTheGameButNoAddressOrPassword) {
  Scene scene;
  ASSERT_EQ(scene.slotA, 1);
  ASSERT_EQ(scene.slotB, 2);
  const std::string status = scene.settledStatus();
  EXPECT_NE(status.find("\"serverName\":\"Test Server\""), std::string::npos) << status;
  // The protocol's version as clients know it, and the build's own.
  EXPECT_NE(status.find(std::string("\"version\":\"3000\",\"build\":\"") + buildVersion() + "\","), std::string::npos)
      << status;
  EXPECT_NE(status.find("\"map\":{\"name\":\"arena\",\"title\":\"Arena\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"gameMode\":1,\"gameModeName\":\"Death match\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"players\":[{\"slot\":1,\"name\":\"Player 1\",\"kills\":1,\"deaths\":0,\"team\":"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\"captures\":0,\"roundsWon\":0,\"out\":false,\"fairPlayLevel\":0,"), std::string::npos)
      << status;
  EXPECT_NE(status.find("\"alive\":true,\"x\":5500,\"y\":5500,\"teamName\":\"\"}"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("{\"slot\":2,\"name\":\"Player 2\",\"kills\":0,\"deaths\":1,\"team\":"), std::string::npos)
      << status;
  EXPECT_NE(status.find("\"alive\":true,\"x\":8500,\"y\":12500,"), std::string::npos) << status;
  // Death match: no flag in play and no bases.
  EXPECT_NE(status.find("\"flag\":{\"active\":false,\"x\":0,\"y\":0,\"carrier\":0,\"inPlay\":false,"
                        "\"carrierName\":\"\"},\"bases\":[],"),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find("127.0.0.1"), std::string::npos) << status;
  EXPECT_EQ(status.find("secret"), std::string::npos) << status;

  // One map to come, in 30 minutes or after 9 more kills by the first.
  EXPECT_NE(status.find("\"rotation\":{\"nextMap\":\"dune\",\"secondsLeft\":"), std::string::npos) << status;
  EXPECT_NE(status.find(",\"killsLeft\":9,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"hasTeams\":false,\"hasRounds\":false,"), std::string::npos) << status;
  // The journal numbers the players' joins and the map's start too.
  const std::regex kill("\"feed\":\\[\\{\"number\":[0-9]+,\"secondsAgo\":[0-9]+,\"kind\":\"kill\","
                        "\"victim\":\\{\"slot\":2,\"name\":\"Player 2\"\\},"
                        "\"killer\":\\{\"slot\":1,\"name\":\"Player 1\"\\},");
  EXPECT_TRUE(std::regex_search(status, kill))
      << status;

  const std::string metrics = httpGet(scene.statusPort, "/metrics");
  const std::string buildInfo = std::string("zindle_build_info{version=\"3000\",build=\"") + buildVersion() + "\"} 1";
  for (const std::string& line : std::vector<std::string>{
           "zindle_players_joined 2", "zindle_players_connected 2", "zindle_messages_received_total{tag=\"*H*\"} 2",
           "zindle_map_changes_total 1", buildInfo,
           "zindle_info{version=\"3000\",map=\"arena\",mode=\"Death match\"} 1", "zindle_kills_total 1",
           "zindle_deaths_total 1", "zindle_captures_total 0"}) {
    EXPECT_NE(metrics.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << metrics;
  }
  EXPECT_TRUE(std::regex_search(metrics, std::regex("\nzindle_messages_sent_total\\{tag=\"\\*K\\*\"\\} [1-9]")))
      << metrics;
}

// A process of the test's own (a Prometheus), ended by the test.
class Child {
 public:
  Child(const std::vector<std::string>& command, const std::string& logPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      std::vector<char*> argv;
      for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(StatusEndToEnd, MetricsPassPromtoolAndARealPrometheusScrapesThem) {
  Scene scene;
  scene.settledStatus();
  const std::string metrics = httpGet(scene.statusPort, "/metrics");
  ASSERT_FALSE(metrics.empty());
  TempDirectory work;
  work.write("metrics.txt", metrics);
  const ToolRun check = runTool("/bin/sh", {"-c", "promtool check metrics < metrics.txt"}, work.path());
  EXPECT_EQ(check.exitCode, 0) << check.output << check.errors;
  // Clean means no lint finding either: promtool prints those.
  EXPECT_EQ(check.output + check.errors, "") << metrics;

  // The process's own figures, as its /proc entries tell them.
  const std::string proc = "/proc/" + std::to_string(scene.server.process->pid());
  const auto value = [&metrics](const std::string& name) {
    std::smatch found;
    if (!std::regex_search(metrics, found, std::regex("\n" + name + " ([0-9.e+]+)\n"))) return -1.0;
    return std::stod(found[1]);
  };
  std::ifstream limitsFile(proc + "/limits");
  const std::string limits((std::istreambuf_iterator<char>(limitsFile)), std::istreambuf_iterator<char>());
  std::smatch limit;
  ASSERT_TRUE(std::regex_search(limits, limit, std::regex("Max open files +([0-9]+)"))) << limits;
  EXPECT_EQ(value("process_max_fds"), std::stod(limit[1]));
  EXPECT_GT(value("process_resident_memory_bytes"), 1024.0 * 1024.0);
  EXPECT_GE(value("process_open_fds"), 5.0);  // standard streams, log, sockets
  EXPECT_GE(value("process_cpu_seconds_total"), 0.0);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(value("process_start_time_seconds"), now - 120.0) << metrics;
  EXPECT_LE(value("process_start_time_seconds"), now + 1.0) << metrics;

  const int prometheusPort = freePort();
  work.write("prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                               "scrape_configs:\n  - job_name: zindle\n    static_configs:\n"
                               "      - targets: ['127.0.0.1:" + std::to_string(scene.statusPort) + "']\n");
  Child prometheus({"/usr/bin/prometheus", "--config.file=" + work.file("prometheus.yml"),
                    "--storage.tsdb.path=" + work.file("data"),
                    "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort), "--log.level=warn"},
                   work.file("prometheus.log"));
  // Prometheus answers once it has scraped: within a few seconds at a 1 s
  // interval; the wait is bounded.
  const std::regex joinedTwo("\"value\":\\[[0-9.]+,\"2\"\\]");
  std::string answer;
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    std::this_thread::sleep_for(200ms);
    answer = httpGet(prometheusPort, "/api/v1/query?query=zindle_players_joined");
    found = std::regex_search(answer, joinedTwo);
  }
  EXPECT_TRUE(found) << answer << "\n" << work.read("prometheus.log");
  EXPECT_NE(answer.find("\"job\":\"zindle\""), std::string::npos) << answer;
}


TEST(StatusEndToEnd, LivePageInABrowserShowsTheMapThePlayersAndTheFeed) {
  Scene scene;
  // The second player takes a name that is markup and says a line that is
  // a script: both must be shown as they are, and neither may run.
  const std::string hostileName = "<img src=x id=pwn>";
  const std::string hostileLine = "<img src=x onerror=\"document.title='pwned'\">";
  scene.b.sendTcp("*me*" + hostileName + "$");
  scene.b.sendTcp("*C*" + hostileLine + "$");
  EXPECT_TRUE(scene.a.waitForTcp("*CM*2,"));
  scene.settledStatus();
  TempDirectory work;
  const std::string url = "http://127.0.0.1:" + std::to_string(scene.statusPort) + "/";
  const ToolRun browser = browse(work, url, "--screenshot=" + work.file("page.png"));
  ASSERT_EQ(browser.exitCode, 0) << browser.output << browser.errors;
  const Picture page = readPicture(work.file("page.png"));
  ASSERT_EQ(page.width, 1000);
  ASSERT_EQ(page.height, 700);

  // The middle of a cell on the page.
  const double size = statusPageCellPixels(21, 21, 1000, 700);
  const auto middle = [size](int cell) { return static_cast<int>((cell + 0.5) * size); };
  const auto cellColour = [&](int x, int y) { return page.at(middle(x), middle(y)); };
  EXPECT_EQ(cellColour(5, 5), colour(statusPagePlayerColour(1)));
  EXPECT_EQ(cellColour(8, 12), colour(statusPagePlayerColour(2)));
  EXPECT_EQ(cellColour(5, 8), colour(kStatusPageWallColour));
  EXPECT_EQ(cellColour(15, 15), colour(kStatusPageFreeColour));
  // Where the second player stood before it died and came back: free again.
  EXPECT_EQ(cellColour(8, 5), colour(kStatusPageFreeColour));
  // The map takes what the side panel leaves of the window: its last row is
  // near the bottom.
  EXPECT_GT(middle(20), 550);
  EXPECT_EQ(cellColour(15, 20), colour(kStatusPageFreeColour));

  const ToolRun dump = browse(work, url, "--dump-dom");
  ASSERT_EQ(dump.exitCode, 0) << dump.errors;
  const std::string& dom = dump.output;
  // The feed, newest first: the chat line, then the kill.
  const std::string chip = "<span class=\"chip\" style=\"[^\"]*\"></span>";
  const std::string shownName = "<bdi>&lt;img src=x id=pwn&gt;</bdi>";
  const std::string shownLine = "<bdi>&lt;img src=x onerror=\"document.title='pwned'\"&gt;</bdi>";
  const std::string ago = "<span class=\"ago\">[0-9:]+ ago</span>";
  const std::regex feed("<ol id=\"feed\"><li>" + ago + "<span>" + chip + shownName + "</span>: " + shownLine +
                        "</li><li>" + ago + "<span>" + chip + "<bdi>Player 2</bdi></span> [A-Za-z' ]+ <span>" + chip +
                        "<bdi>Player 1</bdi></span></li></ol>");
  EXPECT_TRUE(std::regex_search(dom, feed)) << dom;
  // No element came of the hostile texts, and no script of them ran.
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("id=\"pwn\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("<title>Test Server</title>"), std::string::npos) << dom;
  // Death match: no team column and no round; the rest of the figures.
  EXPECT_NE(dom.find("<tr id=\"columns\"><th>Player</th><th class=\"number\">Kills</th><th class=\"number\">Deaths"
                     "</th><th class=\"number\">Connected</th></tr>"),
            std::string::npos)
      << dom;
  EXPECT_TRUE(std::regex_search(dom, std::regex("<p id=\"game\">arena \\(Arena\\) \u00b7 Death match</p>"))) << dom;
  // The build's version as the server's own text, so no regex of it.
  const std::string version = std::string("<p id=\"info\">Version 3000 (build ") + buildVersion() + ") \u00b7 up ";
  const size_t versionAt = dom.find(version);
  ASSERT_NE(versionAt, std::string::npos) << dom;
  const std::regex info("^0:[0-9]{2} \u00b7 2/8 players</p>");
  EXPECT_TRUE(std::regex_search(dom.substr(versionAt + version.size()), info)) << dom;
  const std::regex rotation("<p id=\"rotation\">Next map: dune, in (30:00|29:[0-9]{2}) or after 9 more kills by one "
                            "player</p>");
  EXPECT_TRUE(std::regex_search(dom, rotation)) << dom;
  EXPECT_NE(dom.find("<a href=\"/status.json\">"), std::string::npos);
  EXPECT_NE(dom.find("<a href=\"/metrics\">"), std::string::npos);
}

TEST(StatusEndToEnd, AStatusPortInUseOrABadAddressEndsStartUp) {
  const int statusPort = freePort();
  RunningServer first(ConfigLines(), {{"arena", mapFileText("Arena", 20, 20, 0)}},
                      ServerOptions{{"--status=" + std::to_string(statusPort)}});
  const struct {
    std::string option;
    std::string line;
  } cases[] = {
      {"--status=" + std::to_string(statusPort),
       "cannot listen on 127.0.0.1:" + std::to_string(statusPort) + ": Address already in use"},
      {"--status=999.1.1.1:" + std::to_string(freePort()), "not an IPv4 address: 999.1.1.1"},
  };
  for (const auto& c : cases) {
    TempDirectory dir;
    dir.write("config.dat", ConfigLines().set(5, std::to_string(freePort())).text());
    dir.write("maps.list", "arena\r\n");
    dir.write("arena.dat", mapFileText("Arena", 20, 20, 0));
    ServerProcess second(dir, ServerOptions{{c.option, "--control="}});
    ASSERT_EQ(second.waitForExit(), 1) << c.option;
    const std::vector<std::string> log = logTexts(dir.read("server.log"));
    ASSERT_FALSE(log.empty()) << c.option;
    EXPECT_EQ(log.back(), "Could not create status server: " + c.line);
  }
  // The first server's status is its own still.
  EXPECT_NE(httpGet(statusPort, "/status.json").find("\"serverName\":\"Test Server\""), std::string::npos);
}

// A browser accepts brotli and gzip; compressing every refresh at brotli's
// highest quality cost the status threads milliseconds a request.
TEST(StatusEndToEnd, AnswersAreSentWholeAndUncompressedWhateverTheClientAccepts) {
  const int statusPort = freePort();
  RunningServer server(ConfigLines(), {{"arena", mapFileText("Arena", 20, 20, 0)}},
                       ServerOptions{{"--status=" + std::to_string(statusPort)}});
  // The first snapshot comes with the first pass.
  for (int i = 0; i < 100 && httpGet(statusPort, "/metrics").empty(); ++i) std::this_thread::sleep_for(20ms);
  for (const char* path : {"/", "/status.json", "/metrics"}) {
    httplib::Client client("127.0.0.1", statusPort);
    client.set_read_timeout(2, 0);
    client.set_decompress(false);
    const httplib::Result result = client.Get(path, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(result && result->status == 200) << path;
    EXPECT_FALSE(result->has_header("Content-Encoding")) << path << ": " << result->get_header_value("Content-Encoding");
    EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(result->body.size())) << path;
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store") << path;
    const std::string expected = std::string(path) == "/"             ? "<!DOCTYPE html>"
                                 : std::string(path) == "/metrics"    ? "# HELP "
                                                                      : "{\"serverName\":\"Test Server\"";
    EXPECT_EQ(result->body.rfind(expected, 0), 0u) << path << ": " << result->body.substr(0, 80);
  }
}

size_t entriesIn(const std::string& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// A TCP connection to the loopback port that never sends anything.
int silentConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

TEST(StatusEndToEnd, SilentHttpClientsHoldNeitherTheGameNorThreadsNorDescriptors) {
  const int statusPort = freePort();
  // The descriptors are counted: without the match history, whose thread
  // opens its database when it likes, nor a replay, whose file opens when
  // the player joins.
  RunningServer server(ConfigLines(), {{"arena", mapFileText("Arena", 20, 20, 0)}},
                       ServerOptions{{"--status=" + std::to_string(statusPort), "--stats=off", "--replays=off"}});
  // The first snapshot comes with the first pass.
  std::string first;
  for (int i = 0; i < 100 && first.empty(); ++i) {
    first = httpGet(statusPort, "/metrics");
    if (first.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(first.empty());
  const std::string proc = "/proc/" + std::to_string(server.process->pid());
  const size_t threads = entriesIn(proc + "/task");
  const size_t descriptors = entriesIn(proc + "/fd");

  std::vector<int> silent;
  for (int i = 0; i < 60; ++i) silent.push_back(silentConnection(statusPort));
  std::this_thread::sleep_for(300ms);
  // The game goes on: a player joins and is answered.
  TestClient player(server.port);
  EXPECT_EQ(player.join(kDefaultVersionToken), 1);
  EXPECT_EQ(entriesIn(proc + "/task"), threads);
  // The connections one address may hold; the rest are closed at once.
  const size_t held = HttpStatusServer::kMaxConnectionsPerAddress;
  EXPECT_LE(entriesIn(proc + "/fd"), descriptors + held + 2);  // + the player's TCP connection and UDP peer

  for (int fd : silent) ::close(fd);
  // Once the time-outs have run out the status server answers again, with
  // the player once a pass has published it (the join may be a pass ahead).
  std::string metrics;
  for (int i = 0; i < 150 && metrics.find("\nzindle_players_joined 1\n") == std::string::npos; ++i) {
    metrics = httpGet(statusPort, "/metrics");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(metrics.find("\nzindle_players_joined 1\n"), std::string::npos) << metrics;
}

}  // namespace
}  // namespace zindle::testing
