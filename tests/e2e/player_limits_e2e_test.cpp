// What one joined player or one address can do to everyone, against the real
// binary: a flood of requests whose answer grows with the server, a chat
// flood into the log, and connections that take a slot and never join.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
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

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

int startingWith(const std::vector<std::string>& messages, const std::string& prefix) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                        [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

// The value of one sample of /metrics; -1 when it is not there.
int64_t metric(int statusPort, const std::string& sample) {
  httplib::Client client("127.0.0.1", statusPort);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(2, 0);
  httplib::Result result = client.Get("/metrics");
  if (!result || result->status != 200) return -1;
  const size_t at = result->body.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(result->body.substr(at + sample.size() + 2));
}

// A TCP connection from a chosen loopback address that says nothing.
class SilentConnection {
 public:
  SilentConnection(const std::string& from, int port) {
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
  ~SilentConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;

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

// 2,000 "*U*" in about a second from one player, read as they are answered,
// while another player moves and a third watches the moves.
TEST(PlayerLimitsEndToEnd, AStateReportFloodIsAnsweredOncePerPassAndTheOthersPlayOn) {
  const int statusPort = freePort();
  RunningServer server(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 0)}},
                       {.arguments = {"--status=127.0.0.1:" + std::to_string(statusPort)}});
  TestClient flooder(server.port);
  TestClient listener(server.port);
  TestClient mover(server.port);
  ASSERT_EQ(flooder.join(kToken), 1);
  ASSERT_EQ(listener.join(kToken), 2);
  ASSERT_EQ(mover.join(kToken), 3);
  flooder.drainTcp(50ms);
  listener.drainTcp(50ms);

  constexpr int kBursts = 100;
  constexpr int kCopies = 20;
  int answers = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int burst = 0; burst < kBursts; ++burst) {
    flooder.sendTcp(repeated("*U*$", kCopies));
    if (burst % 5 == 0) mover.sendTcp("*m*" + std::to_string(burst / 5) + ",0,0$");
    // Every answered request sends the flooder one "*V*" per joined player.
    answers += startingWith(flooder.drainTcp(10ms), "*V*1,");
  }
  answers += startingWith(flooder.drainTcp(300ms), "*V*1,");
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  // At most one answer a 16 ms pass; a loop that fell behind before the
  // flood may run a few passes back to back to catch up its beat.
  EXPECT_GT(answers, 0);
  EXPECT_LE(answers, elapsedMs / 16 + 4) << "in " << elapsedMs << " ms";

  std::vector<std::string> relays;
  for (const std::string& message : listener.drainTcp(200ms)) {
    if (message.rfind("*m*3,", 0) == 0) relays.push_back(message);
  }
  ASSERT_EQ(relays.size(), static_cast<size_t>(kBursts / 5));
  for (size_t i = 0; i < relays.size(); ++i) EXPECT_EQ(relays[i], "*m*3," + std::to_string(i) + ",0,0");

  // The metrics follow a pass behind.
  const std::string received = "zindle_messages_received_total{tag=\"*U*\"}";
  for (int i = 0; i < 100 && metric(statusPort, received) != kBursts * kCopies; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(metric(statusPort, received), kBursts * kCopies);
  EXPECT_EQ(metric(statusPort, "zindle_repeated_requests_dropped_total{tag=\"*U*\"}"), kBursts * kCopies - answers);
}

// 200 lines in one write: the log takes the burst of 10 and says once that
// the player was limited; the others see no more than the log.
TEST(PlayerLimitsEndToEnd, AChatFloodGrowsTheLogByTheBurstAndIsReportedOnce) {
  // Under faketime only so that the log file is flushed sooner.
  RunningServer server(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 0)}},
                       {.arguments = {}, .underFaketime = true});
  TestClient speaker(server.port);
  TestClient listener(server.port);
  ASSERT_EQ(speaker.join(kToken), 1);
  ASSERT_EQ(listener.join(kToken), 2);

  std::string flood;
  for (int i = 0; i < 200; ++i) flood += "*C*flood line " + std::to_string(i) + "$";
  speaker.sendTcp(flood);
  ASSERT_TRUE(server.waitForLogLine("Chat from Player 1 limited"));
  const int shown = startingWith(listener.drainTcp(300ms), "*CM*1,Player 1 - flood line ");

  const std::vector<std::string> lines = logTexts(server.log());
  const int said = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("Player 1 said flood line ", 0) == 0;
  }));
  const int mentions = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("flood line") != std::string::npos;
  }));
  // The burst, and at most one more should a tenth of a second pass (in the
  // server's faster time) while the text is read.
  EXPECT_GE(said, 10);
  EXPECT_LE(said, 11);
  EXPECT_EQ(shown, said);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Chat from Player 1 limited"), 1);
  EXPECT_EQ(mentions, said);
}

// Four silent connections from one address take four of eight slots; a fifth
// from there is refused while players from elsewhere still join; the silent
// ones are closed after 10 s (half a second under the fast clock) and their
// slots are free again, without a word to the players.
TEST(PlayerLimitsEndToEnd, SilentConnectionsGiveTheirSlotsBackAfterTenSecondsAndOneAddressHoldsFour) {
  RunningServer server(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 0)}},
                       {.arguments = {}, .underFaketime = true});
  std::vector<std::unique_ptr<SilentConnection>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<SilentConnection>("127.0.0.5", server.port));
  TestClient player(server.port);
  ASSERT_EQ(player.join(kToken), 5);
  // Refused (the log says so below), not given a slot to lose 10 s later.
  SilentConnection fifth("127.0.0.5", server.port);
  EXPECT_TRUE(fifth.closedSilently(2s));
  TestClient another(server.port);
  ASSERT_EQ(another.join(kToken), 6);

  for (auto& connection : silent) EXPECT_TRUE(connection->closedSilently(3s));
  ASSERT_TRUE(server.waitForLogLine("Server: Player 4 timed out!"));
  TestClient late(server.port);
  EXPECT_EQ(late.join(kToken), 1);

  for (const std::string& message : player.drainTcp(100ms)) {
    EXPECT_EQ(message.find("timed out"), std::string::npos) << message;
    EXPECT_EQ(message.rfind("*discon*", 0), std::string::npos) << message;
  }
  const std::vector<std::string> lines = logTexts(server.log());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Too many connections from 127.0.0.5"), 1);
  for (int slot = 1; slot <= 4; ++slot) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Server: Player " + std::to_string(slot) + " timed out!"), 1);
  }
}

}  // namespace
}  // namespace zindle::testing
