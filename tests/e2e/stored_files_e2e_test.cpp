// Map files and the ban file against the real binary: a map that changes or
// goes away around an operator's "map" leaves the game running, and a ban
// holds across a restart whatever paths the command line names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

ToolRun ctl(const RunningServer& server, const std::vector<std::string>& arguments) {
  return runTool(ZINDLE_CTL_BINARY, arguments, server.directory.path());
}

// Replaces a file in one step, as an editor or a deployment would.
void replaceFile(const TempDirectory& directory, const std::string& name, const std::string& bytes) {
  directory.write(name + ".new", bytes);
  std::filesystem::rename(directory.file(name + ".new"), directory.file(name));
}

const std::string kHugeMap = "Huge\r\n2000000000\r\n2000000000\r\n0\r\n1\r\n";

TEST(StoredFilesEndToEnd, AMapThatCannotBeLoadedLeavesTheGameRunningAndTheOperatorIsTold) {
  // Slower than real time only so that the change-over's pauses are short.
  RunningServer server(ConfigLines(),
                       {{"testmap", mapFileText("Test Map", 20, 20, 4)}, {"zone", mapFileText("Zone Map", 9, 9, 0)}},
                       {.arguments = {}, .underFaketime = true, .faketimeSpeed = 4});
  TestClient player(server.port);
  ASSERT_EQ(player.join(kDefaultVersionToken), 1);

  // Swapped for a map of 2,000,000,000 x 2,000,000,000 cells after the
  // operator looked at it, then removed: nothing of the game changes.
  replaceFile(server.directory, "zone.dat", kHugeMap);
  EXPECT_EQ(ctl(server, {"map", "zone"}).output, "Could not load map zone: unusable size\n");
  std::filesystem::remove(server.directory.file("zone.dat"));
  EXPECT_EQ(ctl(server, {"map", "zone"}).output, "This map doesn't exist\n");
  server.process->typeLine("map zone");
  EXPECT_TRUE(server.waitForOutput(" :: This map doesn't exist\r\n"));
  EXPECT_EQ(ctl(server, {"currentmap"}).output, "Current map: testmap\n");
  EXPECT_EQ(ctl(server, {"who"}).output, "Currently online:  | ID 1 Player 1 \n");
  for (const std::string& message : player.drainTcp()) EXPECT_NE(message, "*RECONNECT*");
  player.sendTcp("*CP*$");
  EXPECT_EQ(player.waitForTcp("*MN*"), "*MN*testmap");  // still joined, still answered

  // Swapped while the change-over pauses: what was read is what is played.
  server.directory.write("zone.dat", mapFileText("Zone Map", 9, 9, 0));
  std::future<ToolRun> change = std::async(std::launch::async, [&server] { return ctl(server, {"map", "zone"}); });
  EXPECT_TRUE(player.waitForTcp("*RECONNECT*", 5s));
  replaceFile(server.directory, "zone.dat", kHugeMap);
  EXPECT_EQ(change.get().output, "Changed map to zone\n");
  EXPECT_EQ(ctl(server, {"currentmap"}).output, "Current map: zone\n");
  EXPECT_TRUE(server.waitForOutput(" :: x: 9, y: 9\r\n"));

  TestClient next(server.port);
  EXPECT_EQ(next.join(kDefaultVersionToken), 1);
  EXPECT_TRUE(server.process->running());
}

// A TCP connection to the server from a chosen loopback address.
class ConnectionFrom {
 public:
  ConnectionFrom(const std::string& from, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ConnectionFrom() {
    if (fd_ >= 0) ::close(fd_);
  }
  ConnectionFrom(const ConnectionFrom&) = delete;
  ConnectionFrom& operator=(const ConnectionFrom&) = delete;

  // Whether the server closed it within the time, having sent nothing.
  bool closedSilently(std::chrono::milliseconds timeout) {
    pollfd entry{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

// Three paths name no ban file: bans are read from and saved to bans.dat.
TEST(StoredFilesEndToEnd, ABanHoldsAcrossARestartWithThreePathsGiven) {
  const ServerOptions options{.arguments = {"config.dat", "maps.list", "server.log"}};
  RunningServer server(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 4)}}, options);
  {
    ConnectionFrom stranger("127.0.0.7", server.port);
    ASSERT_TRUE(server.waitForOutput("IP 127.0.0.7"));
    EXPECT_EQ(ctl(server, {"ban", "1"}).output, "Player 1 has been kicked ... And banned!\n");
  }
  EXPECT_EQ(server.directory.read("bans.dat"), "127.0.0.7\r\n");
  EXPECT_EQ(ctl(server, {"exit"}).exitCode, 0);
  ASSERT_EQ(server.process->waitForExit(), 0);

  std::filesystem::remove(server.directory.file("stdout.txt"));
  server.process = std::make_unique<ServerProcess>(server.directory, options);
  ASSERT_TRUE(server.waitForOutput("Server initialized."));
  ConnectionFrom again("127.0.0.7", server.port);
  EXPECT_TRUE(again.closedSilently(3s));
  ConnectionFrom other("127.0.0.8", server.port);
  EXPECT_FALSE(other.closedSilently(300ms));
  EXPECT_TRUE(server.waitForOutput("Refused connection from banned address 127.0.0.7"));
}

}  // namespace
}  // namespace zindle::testing
