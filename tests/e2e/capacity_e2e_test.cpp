// The main loop under load, and the map fingerprint as files change: the real
// binary over loopback. Bounds here are generous on purpose; how fast the
// server is, is measured by bench/run.sh, not asserted.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "digest.h"
#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

const std::string kToken = kDefaultVersionToken;

// Junk datagrams from a few strangers' ports, as fast as they go, until told
// to stop or a bounded count or time is reached.
class DatagramFlood {
 public:
  static constexpr long kMaxDatagrams = 2000000;
  static constexpr auto kMaxTime = 10s;

  explicit DatagramFlood(int port) {
    thread_ = std::thread([this, port] {
      int sockets[4];
      for (int& fd : sockets) fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      server.sin_port = htons(static_cast<uint16_t>(port));
      const std::string junk = "\x18m\x18" "1,2,3\x19junk from a stranger";
      const auto end = std::chrono::steady_clock::now() + kMaxTime;
      for (long i = 0; !stop_; ++i) {
        if (i == kMaxDatagrams || (i % 1024 == 0 && std::chrono::steady_clock::now() > end)) {
          ranOut = true;
          break;
        }
        ::sendto(sockets[i % 4], junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        ++sent;
      }
      for (int fd : sockets) ::close(fd);
    });
  }
  ~DatagramFlood() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<long> sent{0};
  // Stopped by its bound rather than by the test.
  std::atomic<bool> ranOut{false};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CapacityEndToEnd, ADatagramFloodDoesNotHoldBackAPlayersTcpAnswers) {
  RunningServer server;
  TestClient player(server.port);
  ASSERT_EQ(player.join(kToken, true), 1);
  DatagramFlood flood(server.port);
  while (flood.sent < 1000 && !flood.ranOut) std::this_thread::sleep_for(1ms);
  for (int request = 0; request < 10; ++request) {
    TestClient::waitForNextPass();
    player.sendTcp("*UPTIME*$");
    // Seconds, where the flood once held TCP data back until it ended.
    EXPECT_TRUE(player.waitForTcp("*smsg*You, Player 1, have been connected for", 2s)) << request;
  }
  // Every answer came while the flood was still on; answers that waited for
  // it to end would find it run out by now.
  EXPECT_FALSE(flood.ranOut) << flood.sent << " datagrams sent";
}

TEST(CapacityEndToEnd, AChangedMapFileGetsANewFingerprint) {
  RunningServer server;
  TestClient player(server.port);
  ASSERT_EQ(player.join(kToken, true), 1);
  const std::string first = server.directory.read("testmap.dat");
  player.sendTcp("*CP*$*havemap*$");
  EXPECT_EQ(player.waitForUdp("*compare*"), "*compare*" + sha3Hex(first));

  const std::string second = mapFileText("Test Map", 20, 20, 4, {{3, 3}});
  ASSERT_NE(first, second);
  server.directory.write("testmap.dat", second);
  TestClient::waitForNextPass();
  player.sendTcp("*CP*$*havemap*$");
  EXPECT_EQ(player.waitForUdp("*compare*"), "*compare*" + sha3Hex(second));
}

// exitCode stays -1 when the command could not be run or had no normal exit.
struct ToolRun {
  int exitCode = -1;
  std::string output;
  // Searches for the key between a line feed and "=", so it matches only a whole key at the start
  // of a line. In "\nmalformed=0\n" the match is at 0 and the key has 9 characters, so the value
  // starts at 11. A last line without a line end works too, as substr cuts the oversized count at
  // the end of the text.
  std::string value(const std::string& key) const {
    const size_t at = output.find("\n" + key + "=");
    if (at == std::string::npos) return "missing";
    const size_t start = at + key.size() + 2;
    return output.substr(start, output.find('\n', start) - start);
  }
};

ToolRun runBots(const std::string& arguments) {
  ToolRun run;
  const std::string command = std::string(ZINDLE_BOTS_BINARY) + " " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  // Gives the first line a line feed in front as well; value() would not find its key otherwise.
  run.output.push_back('\n');
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, got);
  // pclose waits for the command and returns a wait status, from which the exit code has to be
  // taken.
  const int status = ::pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(BotsEndToEnd, FourBotsPlayTwoSecondsWithoutLossOrMalformedMessages) {
  RunningServer server;
  ToolRun run = runBots("--port=" + std::to_string(server.port) +
                        " --players=4 --seconds=2 --rate=10 --aim --shoot --chat --quiet --machine");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.value("relays_expected"), run.value("relays_received"));
  // Equal counts would also hold at 0 and 0, so this demands that some relays were expected.
  EXPECT_NE(run.value("relays_expected"), "0");
  EXPECT_EQ(run.value("loss_percent"), "0.000");
  EXPECT_EQ(run.value("malformed"), "0");
  EXPECT_EQ(run.value("tcp_expected"), run.value("tcp_received"));
}

TEST(BotsEndToEnd, ExplainsItsOptionsAndFailsWhenThePlayersCannotJoin) {
  ToolRun help = runBots("--help");
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option : {"--players", "--seconds", "--rate", "--aim", "--shoot", "--chat", "--junk-rate",
                             "--server-pid", "--token", "--port"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
  // Refused options end with 64, and no server is needed to see that.
  EXPECT_EQ(runBots("--players=101").exitCode, 64);
  EXPECT_EQ(runBots("--host=192.0.2.1").exitCode, 64);  // load goes to this machine only

  RunningServer server;
  // The options are valid and a server is listening, so only the wrong token is left to keep the
  // players out; that ends with 2, apart from the 64 of refused options.
  EXPECT_EQ(runBots("--port=" + std::to_string(server.port) + " --token=wrong --seconds=1 --quiet").exitCode, 2);
}

}  // namespace
}  // namespace zindle::testing
