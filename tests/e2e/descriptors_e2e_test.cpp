// The real binary started with few descriptors and held out of them by idle
// connections: what it says, what it keeps doing, and that it recovers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e_harness.h"

namespace zindle::testing {
namespace {

// The server's descriptors: its standard input and outputs, the log, the
// sockets and their epoll set, the control socket and its wake-up pipe,
// and room for about a dozen connections; 34 idle ones leave none free.
constexpr int kOpenFileLimit = 24;
constexpr int kIdleConnections = 34;

int connectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives on fd up to the empty line that ends a reply, or until the
// timeout.
std::string readReply(int fd, std::chrono::milliseconds timeout) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (bytes.find("\n\n") == std::string::npos && bytes != "\n") {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// CPU time (user and system) that the thread of the given name has used so
// far, in seconds; -1 when the process has no such thread.
double threadCpuSeconds(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // After the name in parentheses: state, then 10 fields, then utime and
    // stime in clock ticks.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skipped;
    for (int i = 0; i < 11; ++i) fields >> skipped;
    long userTicks = 0, systemTicks = 0;
    fields >> userTicks >> systemTicks;
    return static_cast<double>(userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return -1;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(DescriptorsEndToEnd, RunningOutIsSaidTheControlSocketWaitsWithoutSpinningAndNoLogLineIsLost) {
  // Every idle connection may keep a slot, so none is closed for want of one.
  RunningServer server(ConfigLines().set(6, "100"), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       ServerOptions{.arguments = {}, .openFileLimit = kOpenFileLimit});
  ASSERT_TRUE(server.process->running()) << server.process->output();
  std::vector<int> idle;
  for (int i = 0; i < kIdleConnections; ++i) idle.push_back(connectTcp(server.port));
  ASSERT_TRUE(std::all_of(idle.begin(), idle.end(), [](int fd) { return fd >= 0; }));
  ASSERT_TRUE(server.waitForOutput(" :: Out of file descriptors\r\n")) << server.process->output();

  // A command on the control socket waits in its queue: the server has no
  // descriptor to take the connection with.
  const int control = connectUnix(server.directory.file("zindle.sock"));
  ASSERT_GE(control, 0);
  ASSERT_EQ(::send(control, "currentmap\n", 11, MSG_NOSIGNAL), 11);

  const double cpuBefore = threadCpuSeconds(server.process->pid(), "control socket");
  ASSERT_GE(cpuBefore, 0);
  const auto windowStart = std::chrono::steady_clock::now();
  // Console commands meanwhile, with the log re-opened twice between them:
  // there is no descriptor to open the file anew with either.
  server.process->typeLine("motd while short 1");
  ASSERT_TRUE(server.waitForOutput(" :: MOTD changed to while short 1\r\n"));
  server.process->signal(SIGHUP);
  ASSERT_TRUE(server.waitForOutput("Could not re-open the log file server.log"));
  server.process->typeLine("motd while short 2");
  ASSERT_TRUE(server.waitForOutput(" :: MOTD changed to while short 2\r\n"));
  server.process->signal(SIGHUP);
  std::this_thread::sleep_for(200ms);
  server.process->typeLine("motd while short 3");
  ASSERT_TRUE(server.waitForOutput(" :: MOTD changed to while short 3\r\n"));
  std::this_thread::sleep_until(windowStart + 2s);
  const double cpuUsed = threadCpuSeconds(server.process->pid(), "control socket") - cpuBefore;
  const std::string noAnswerYet = readReply(control, 0ms);

  // Descriptors free again: the command waiting on the control socket runs.
  for (int fd : idle) ::close(fd);
  const std::string answer = readReply(control, 5s);
  ::close(control);
  server.process->typeLine("exit");
  ASSERT_EQ(server.process->waitForExit(), 0);

  // Asked again ten times a second, not thousands: well under a tenth of the
  // two seconds (spinning took most of them).
  EXPECT_LT(cpuUsed, 0.2);
  EXPECT_EQ(noAnswerYet, "");
  EXPECT_EQ(answer, "Current map: testmap\n[ok]\n\n");
  const std::string output = server.process->output();
  EXPECT_EQ(occurrences(output, " :: Out of file descriptors\r\n"), 1u) << output;
  EXPECT_EQ(occurrences(output, "Could not re-open the log file server.log"), 1u) << output;
  // Every dated line of the console reached the file, in the same order.
  const std::vector<std::string> logged = logTexts(server.log());
  EXPECT_EQ(logged, logTexts(output));
  EXPECT_NE(std::find(logged.begin(), logged.end(), "MOTD changed to while short 3"), logged.end());
}

}  // namespace
}  // namespace zindle::testing
