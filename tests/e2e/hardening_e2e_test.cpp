// Attacks a stranger can make from one machine, against the real binary:
// idle connections that would use up descriptors, banned and crowding
// addresses, messages cut by TCP, junk floods that would fill the log,
// password guessing on the remote console, and operator text that would
// break messages.
#include <arpa/inet.h>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

const std::string kToken = kDefaultVersionToken;

int openDescriptors(pid_t pid) {
  int count = 0;
  DIR* directory = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (directory == nullptr) return -1;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count;
}

bool descriptorsBackTo(pid_t pid, int baseline, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (openDescriptors(pid) != baseline) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A TCP connection to the server from a chosen loopback address.
class RawConnection {
 public:
  RawConnection(const std::string& from, int port) {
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
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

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

int count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

constexpr int kRepeats = 50;

// Each way a connection ends up without a slot, repeated: once the 10 s
// (or, for "Overload$", the send) are over, the server holds exactly the
// descriptors it held before, and every client read its last message and
// then saw the connection closed.
TEST(HardeningEndToEnd, ConnectionsWithoutASlotAreClosedAndDescriptorsReturnToTheirCount) {
  // Enough slots for every client, but for the full server.
  struct Case {
    const char* name;
    std::string maxPlayers;
    std::function<void(TestClient&, RunningServer&)> act;
    std::string lastBytes;      // what the client reads last before the close; empty: not checked
    bool mapChangeAfterAll = false;
  } cases[] = {
      {"Overload", "1", [](TestClient&, RunningServer&) {}, "Overload$"},
      {"*Connect*", "100", [](TestClient& c, RunningServer&) { c.sendTcp("*Connect*$"); }, "OLD"},
      {"OLD", "100", [](TestClient& c, RunningServer&) { c.sendTcp("*VC*wrong token$"); }, "OLD$"},
      {"DISCON",
       "100",
       [](TestClient& c, RunningServer&) {
         ASSERT_GT(c.join(kToken), 0);
         c.sendTcp("*DISCON*$");
       },
       ""},
      {"kick",
       "100",
       [](TestClient& c, RunningServer& server) {
         const int slot = c.join(kToken);
         ASSERT_GT(slot, 0);
         server.process->typeLine("kick " + std::to_string(slot));
         ASSERT_TRUE(c.waitForTcp("*discon*" + std::to_string(slot)));
       },
       ""},
      {"map change", "100", [](TestClient& c, RunningServer&) { ASSERT_GT(c.join(kToken), 0); }, "", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer server(ConfigLines().set(6, c.maxPlayers), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                         // The match history opens its database on its own thread, at a moment of its
                         // own: left on, it could open it after the baseline is counted. A replay's file
                         // opens at a match's first join and stays open while the match goes on, with
                         // nobody left in it: one descriptor more than the baseline, rightly.
                         {.arguments = {"--stats=off", "--replays=off"}, .underFaketime = true});
    std::unique_ptr<TestClient> holder;
    if (c.name == std::string("Overload")) {
      holder = std::make_unique<TestClient>(server.port);
      ASSERT_EQ(holder->join(kToken), 1);
    }
    const pid_t pid = server.process->pid();
    const int baseline = openDescriptors(pid);
    ASSERT_GT(baseline, 0);

    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kRepeats; ++i) {
      clients.push_back(std::make_unique<TestClient>(server.port));
      ASSERT_TRUE(clients.back()->connected());
      c.act(*clients.back(), server);
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (c.mapChangeAfterAll) server.process->typeLine("map testmap");
    for (auto& client : clients) {
      EXPECT_TRUE(client->closedByServer(5s));
      if (!c.lastBytes.empty()) {
        EXPECT_EQ(client->rawTcp(0ms), c.lastBytes);
      }
    }
    EXPECT_TRUE(descriptorsBackTo(pid, baseline)) << openDescriptors(pid) << " against " << baseline;
  }
}

TEST(HardeningEndToEnd, BannedAndCrowdingAddressesAreClosedWithoutASlot) {
  RunningServer server(ConfigLines().set(6, "8"), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       {.arguments = {"--max-per-address=3"}});
  // Banned while it holds slot 1: its later connections are refused.
  RawConnection banned("127.0.0.3", server.port);
  ASSERT_TRUE(server.waitForOutput("Incoming Connection: Client 1 ID 1 IP 127.0.0.3"));
  server.process->typeLine("ban 1");
  ASSERT_TRUE(server.waitForOutput("has been kicked ... And banned!"));
  for (int i = 0; i < 5; ++i) {
    RawConnection again("127.0.0.3", server.port);
    EXPECT_TRUE(again.closedSilently(2s));
  }

  // Three from 127.0.0.2 are let in; the fourth is refused.
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 3; ++i) crowd.push_back(std::make_unique<RawConnection>("127.0.0.2", server.port));
  RawConnection fourth("127.0.0.2", server.port);
  EXPECT_TRUE(fourth.closedSilently(2s));
  for (auto& member : crowd) EXPECT_FALSE(member->closedSilently(100ms));

  // No refused connection took a slot: the crowd has slots 1 (freed by the
  // ban) to 3, and the next player gets slot 4.
  TestClient player(server.port);
  EXPECT_EQ(player.join(kToken), 4);

  server.process->typeLine("exit");
  ASSERT_EQ(server.process->waitForExit(), 0);
  const std::vector<std::string> lines = logTexts(server.log());
  EXPECT_EQ(count(lines, "Refused connection from banned address 127.0.0.3"), 1);  // once a minute
  EXPECT_EQ(count(lines, "Too many connections from 127.0.0.2"), 1);
  EXPECT_EQ(count(lines, "Incoming Connection: Client 3 ID 9 IP 127.0.0.2"), 1);
}

TEST(HardeningEndToEnd, AMessageCutByTcpIsHandledOnceAndWhole) {
  // Under faketime only so that the log file is flushed sooner.
  RunningServer server(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       {.arguments = {}, .underFaketime = true});
  TestClient speaker(server.port);
  TestClient listener(server.port);
  ASSERT_EQ(speaker.join(kToken), 1);
  ASSERT_EQ(listener.join(kToken), 2);

  speaker.sendTcp("*C*hel");
  std::this_thread::sleep_for(200ms);  // two reads for the server
  speaker.sendTcp("lo$");
  EXPECT_EQ(listener.waitForTcp("*CM*"), "*CM*1,Player 1 - hello");

  // Longer than one read of 4096 bytes: it arrives whole, and the log quotes
  // its first 200 characters.
  const std::string longChat(10000, 'a');
  speaker.sendTcp("*C*" + longChat + "$");
  EXPECT_EQ(listener.waitForTcp("*CM*"), "*CM*1,Player 1 - " + longChat);
  EXPECT_TRUE(listener.drainTcp().empty());
  EXPECT_TRUE(server.waitForLogLine("Player 1 said " + std::string(200, 'a') + "..."));
  const std::vector<std::string> lines = logTexts(server.log());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("unterminated string", 0) == 0; }),
            0);
}

// 10 MB of junk by datagram and by TCP: the log grows by at most 100 KB,
// and the lines held back are counted once a minute.
TEST(HardeningEndToEnd, AJunkFloodGrowsTheLogByAtMostTheBound) {
  RunningServer server(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       {.arguments = {}, .underFaketime = true});
  TestClient probe(server.port);
  ASSERT_EQ(probe.join(kToken), 1);
  ASSERT_TRUE(server.waitForLogLine("Incoming Connection: Client 1 ID 1 IP 127.0.0.1"));
  const size_t before = server.log().size();

  // 1 MB by datagram from 8 ports (what the socket cannot hold is lost
  // before the server sees it), then 9 MB on one TCP connection, which the
  // server reads to its end before it reports the connection closed.
  const std::string junk(2048, '*');
  std::vector<int> sources;
  for (int i = 0; i < 8; ++i) sources.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(server.port));
  for (size_t sent = 0; sent < 1024 * 1024; sent += junk.size() * sources.size()) {
    for (int source : sources) {
      ::sendto(source, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  for (int source : sources) ::close(source);
  TestClient stream(server.port);
  for (size_t sent = 0; sent < 9 * 1024 * 1024; sent += junk.size()) stream.sendRawTcp(junk);
  stream.closeTcp();
  ASSERT_TRUE(probe.waitForTcp("*discon*2", 30s));
  // The summary comes within a (fast) minute; once it is in the file, so is
  // every line written before it.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (server.log().find("similar log lines suppressed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string log = server.log();
  ASSERT_NE(log.find("similar log lines suppressed"), std::string::npos);
  EXPECT_LE(log.size() - before, 100u * 1024);
  EXPECT_NE(log.find("unterminated string  Star  Star "), std::string::npos);
}

// Ten minutes pass in six seconds; a joined player times out in under two.
TEST(HardeningEndToEnd, FiveBadPasswordsLockTheRemoteConsoleForTenMinutes) {
  RunningServer server(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       {.arguments = {}, .underFaketime = true, .faketimeSpeed = 100});
  {
    TestClient guesser(server.port);
    ASSERT_EQ(guesser.join(kToken), 1);
    for (int i = 0; i < 5; ++i) {
      guesser.sendTcp("*C*scon guess" + std::to_string(i) + " who$");
      EXPECT_EQ(guesser.waitForTcp("*smsg*"), "*smsg*Bad password!");
    }
    guesser.sendTcp("*C*scon secret who$");
    EXPECT_EQ(guesser.waitForTcp("*smsg*"), "*smsg*Too many bad passwords, try later");
  }
  std::this_thread::sleep_for(6500ms);
  TestClient owner(server.port);
  ASSERT_GT(owner.join(kToken), 0);
  owner.sendTcp("*C*scon secret who$");
  EXPECT_EQ(owner.waitForTcp("*smsg*Currently online"), "*smsg*Currently online:  | ID 1 Player 1 ");

  ASSERT_TRUE(server.waitForLogLine("Remote command by Player 1 (127.0.0.1): who"));
  const std::vector<std::string> lines = logTexts(server.log());
  EXPECT_EQ(count(lines, "Bad remote password from Player 1 (127.0.0.1)"), 5);
  EXPECT_EQ(count(lines, "Remote console locked for 127.0.0.1"), 1);
  EXPECT_EQ(server.log().find("guess"), std::string::npos);
  EXPECT_EQ(server.process->output().find("guess"), std::string::npos);
}

TEST(HardeningEndToEnd, ADollarInSayArrivesAsOneMessage) {
  RunningServer server;
  TestClient player(server.port);
  ASSERT_EQ(player.join(kToken), 1);
  server.process->typeLine("say price is 5$ *really*");
  EXPECT_EQ(player.waitForTcp("*smsg*"), "*smsg* Server owner price is 5 Dollar   Star really Star ");
  EXPECT_TRUE(player.drainTcp().empty());
}

}  // namespace
}  // namespace zindle::testing
