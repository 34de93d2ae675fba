// The worked examples of docs/PROTOCOL.md, replayed byte for byte: the bytes
// are read from the guide itself, so the guide cannot drift from the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <regex>
#include <sstream>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

std::string guideText() {
  std::ifstream in(std::string(ZINDLE_SOURCE_DIR) + "/docs/PROTOCOL.md");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One line of an example: a client's write, what a client receives, or a
// line typed on the server's console.
struct Step {
  enum class Kind { send, receive, console } kind;
  int client;  // 1 for "client" and "server", N for "client N" and "server N"
  bool overUdp;
  std::string bytes;  // for the console: the line
  // For what a client receives with ".." among its bytes (any bytes but the
  // terminator: a death text the server draws at random): the bytes as a
  // pattern, each given byte as itself.
  std::optional<std::regex> pattern;
};

// The lines of the first fenced block after the heading "### " + heading.
std::vector<Step> example(const std::string& heading) {
  const std::string guide = guideText();
  const size_t at = guide.find("\n### " + heading + "\n");
  if (at == std::string::npos) return {};
  const size_t open = guide.find("```\n", at);
  const size_t close = open == std::string::npos ? open : guide.find("```", open + 4);
  if (close == std::string::npos) return {};
  const std::string block = guide.substr(open + 4, close - open - 4);
  std::vector<Step> steps;
  const std::regex line("^(client|server)(?: ([0-9]))? (tcp|udp): ([0-9A-F. ]+)$|^operator: (.+)$");
  std::istringstream lines(block);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) {
      ADD_FAILURE() << heading << ": a line the test cannot read: " << text;
      continue;
    }
    if (match[5].matched) {
      steps.push_back({Step::Kind::console, 0, false, match[5], std::nullopt});
      continue;
    }
    Step step{match[1] == "client" ? Step::Kind::send : Step::Kind::receive,
              match[2].matched ? std::stoi(match[2]) : 1, match[3] == "udp", std::string(), std::nullopt};
    std::istringstream words(match[4]);
    std::string pattern;
    bool wildcard = false;
    for (std::string word; words >> word;) {
      if (word == "..") {
        wildcard = true;
        pattern += "[^$]*";
        continue;
      }
      const auto value = static_cast<char>(std::stoul(word, nullptr, 16));
      step.bytes.push_back(value);
      pattern += std::isalnum(static_cast<unsigned char>(value)) ? std::string(1, value) : "\\x" + word;
    }
    if (wildcard) {
      if (step.kind == Step::Kind::send) ADD_FAILURE() << heading << ": a client's write with \"..\": " << text;
      step.pattern = std::regex(pattern);
    }
    steps.push_back(step);
  }
  return steps;
}

// Connecting a datagram socket fixes its peer, so both kinds can use send and recv without an
// address. Returns -1 on failure; otherwise the caller closes the descriptor.
int connectedSocket(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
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

// Exactly count bytes from a TCP stream, or what came within the wait. The
// wait is long enough for an answer held back by a map change's pause.
std::string readTcp(int fd, size_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) break;
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// Byte by byte until what came is all of the pattern, or what came within
// the wait.
std::string readTcpMatching(int fd, const std::regex& pattern) {
  std::string bytes;
  while (bytes.size() < 4096 && !std::regex_match(bytes, pattern)) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) break;
    char byte;
    if (::recv(fd, &byte, 1, 0) != 1) break;
    bytes.push_back(byte);
  }
  return bytes;
}

// One receive gives one whole datagram, so no count is needed. Nothing within 3 seconds gives an
// empty string.
std::string readDatagram(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 3000) <= 0) return {};
  char buffer[4096];
  ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// Whether the server closed the TCP connection within the time, reading
// nothing else on it.
bool closedByServer(int fd, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    return ::recv(fd, buffer, sizeof buffer, 0) == 0;
  }
  return false;
}

// The server of the examples; under faketime where an example waits out the
// server's own pauses and time limits.
RunningServer exampleServer(bool underFaketime = false, int gameMode = 1) {
  ConfigLines config;
  config.set(1, "Demo").set(2, "Hi").set(3, std::to_string(gameMode)).set(6, "8");
  return RunningServer(config, {{"yard", mapFileText("Yard", 10, 10, 0)}},
                       ServerOptions{.arguments = {"--version-token=demo-1"}, .underFaketime = underFaketime});
}

// The clients of an example, each with a TCP connection and a UDP socket
// opened when first used.
class Clients {
 public:
  explicit Clients(int port) : port_(port) {}
  ~Clients() {
    for (auto& [client, fd] : tcp_) ::close(fd);
    for (auto& [client, fd] : udp_) ::close(fd);
  }
  int tcp(int client) { return socketOf(tcp_, client, SOCK_STREAM); }
  int udp(int client) { return socketOf(udp_, client, SOCK_DGRAM); }

  // Plays the steps in order: every write sent, every answer compared, every
  // console line typed; then nothing more may arrive on any socket.
  void replay(RunningServer& server, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      if (step.kind == Step::Kind::console) {
        server.process->typeLine(step.bytes);
      } else if (step.kind == Step::Kind::send) {
        const int fd = step.overUdp ? udp(step.client) : tcp(step.client);
        ASSERT_EQ(::send(fd, step.bytes.data(), step.bytes.size(), 0), static_cast<ssize_t>(step.bytes.size()))
            << "step " << i + 1;
      } else if (step.pattern) {
        const std::string received =
            step.overUdp ? readDatagram(udp(step.client)) : readTcpMatching(tcp(step.client), *step.pattern);
        EXPECT_TRUE(std::regex_match(received, *step.pattern)) << "step " << i + 1 << ": " << received;
      } else {
        const std::string received =
            step.overUdp ? readDatagram(udp(step.client)) : readTcp(tcp(step.client), step.bytes.size());
        EXPECT_EQ(received, step.bytes) << "step " << i + 1;
      }
    }
    for (const std::map<int, int>* sockets : {&tcp_, &udp_}) {
      for (const auto& [client, fd] : *sockets) {
        pollfd more{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&more, 1, 200), 0) << "more came to client " << client;
      }
    }
  }

 private:
  int socketOf(std::map<int, int>& sockets, int client, int type) {
    auto found = sockets.find(client);
    if (found == sockets.end()) found = sockets.emplace(client, connectedSocket(type, port_)).first;
    EXPECT_GE(found->second, 0);
    return found->second;
  }

  int port_;
  std::map<int, int> tcp_;
  std::map<int, int> udp_;
};

TEST(ProtocolGuideEndToEnd, TheWorkedExampleGetsTheAnswersTheGuideShows) {
  const std::vector<Step> steps = example("Joining");
  ASSERT_GE(steps.size(), 10u);
  RunningServer server = exampleServer();
  Clients clients(server.port);
  // The UDP socket exists before the first write, as a client's would.
  ASSERT_GE(clients.udp(1), 0);
  clients.replay(server, steps);
}

TEST(ProtocolGuideEndToEnd, AWrongTokenIsAnsweredOldAndTheSlotIsFreeAgain) {
  const std::vector<Step> steps = example("A wrong token");
  ASSERT_GE(steps.size(), 6u);
  EXPECT_EQ(steps[1].bytes, "OLD$");
  RunningServer server = exampleServer(true);
  Clients clients(server.port);
  clients.replay(server, steps);
  // 10 s of the server's time, half a second here.
  EXPECT_TRUE(closedByServer(clients.tcp(1), std::chrono::seconds(5)));
}

TEST(ProtocolGuideEndToEnd, WhatFollowsTheTokenBeforeTheWelcomeIsDropped) {
  const std::vector<Step> steps = example("Waiting for the welcome");
  ASSERT_GE(steps.size(), 4u);
  RunningServer server = exampleServer();
  Clients clients(server.port);
  clients.replay(server, steps);
}

TEST(ProtocolGuideEndToEnd, AShotGoesWhereItsAngleSays) {
  const std::vector<Step> steps = example("A hit at a stated angle");
  ASSERT_GE(steps.size(), 19u);
  RunningServer server = exampleServer();
  Clients clients(server.port);
  clients.replay(server, steps);
}

TEST(ProtocolGuideEndToEnd, AfterAMapChangeAPlayerJoinsAgainOnANewConnection) {
  const std::vector<Step> steps = example("Reconnecting after a map change");
  ASSERT_GE(steps.size(), 11u);
  RunningServer server = exampleServer(true);
  Clients clients(server.port);
  clients.replay(server, steps);
  EXPECT_TRUE(closedByServer(clients.tcp(1), std::chrono::seconds(5)));
  pollfd open{clients.tcp(2), POLLIN, 0};
  EXPECT_EQ(::poll(&open, 1, 0), 0);  // the new connection plays on
}

TEST(ProtocolGuideEndToEnd, AJoinBeforeAPlayersOwnSlotComesAfterItsAnswer) {
  const std::vector<Step> steps = example("Two players joining at once");
  ASSERT_GE(steps.size(), 9u);
  RunningServer server = exampleServer();
  Clients clients(server.port);
  clients.replay(server, steps);
}

TEST(ProtocolGuideEndToEnd, AnOutOfDateClientIsAnsweredOldOnItsOwnChannel) {
  const std::vector<Step> steps = example("An out-of-date client");
  ASSERT_GE(steps.size(), 8u);
  EXPECT_EQ(steps[1].bytes, "OLD");
  RunningServer server = exampleServer(true);
  Clients clients(server.port);
  clients.replay(server, steps);
  // It never joined: closed 10 s of the server's time after it connected.
  EXPECT_TRUE(closedByServer(clients.tcp(1), std::chrono::seconds(5)));
}

TEST(ProtocolGuideEndToEnd, ANewcomerLearnsWhoIsInAndTellsItsAnswersApartByOrder) {
  const std::vector<Step> steps = example("Who is already in");
  ASSERT_GE(steps.size(), 14u);
  RunningServer server = exampleServer();
  Clients clients(server.port);
  clients.replay(server, steps);
}

TEST(ProtocolGuideEndToEnd, ADeathInLastManStandingDropsTheWeaponAndTheSecondPutsThePlayerOut) {
  const std::vector<Step> steps = example("A death in Last Man Standing");
  ASSERT_GE(steps.size(), 20u);
  RunningServer server = exampleServer(false, 2);
  Clients clients(server.port);
  clients.replay(server, steps);
}

TEST(ProtocolGuideEndToEnd, OfTwoPlayersWithinReachTheLowerSlotIsHitNotTheNearer) {
  const std::vector<Step> steps = example("Two players in the line of fire");
  ASSERT_GE(steps.size(), 20u);
  RunningServer server = exampleServer();
  Clients clients(server.port);
  clients.replay(server, steps);
}

// Every example of the guide is one of those replayed above.
TEST(ProtocolGuideEndToEnd, EveryWorkedExampleIsReplayed) {
  const std::set<std::string> replayed = {"Joining",
                                          "A wrong token",
                                          "Waiting for the welcome",
                                          "A hit at a stated angle",
                                          "Reconnecting after a map change",
                                          "Two players joining at once",
                                          "An out-of-date client",
                                          "Who is already in",
                                          "A death in Last Man Standing",
                                          "Two players in the line of fire"};
  const std::string guide = guideText();
  const size_t section = guide.find("\n## Worked examples\n");
  ASSERT_NE(section, std::string::npos);
  const size_t end = guide.find("\n## ", section + 1);
  std::istringstream lines(guide.substr(section, end == std::string::npos ? std::string::npos : end - section));
  std::set<std::string> shown;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("### ", 0) == 0) shown.insert(line.substr(4));
  }
  EXPECT_EQ(shown, replayed);
}

// Six clients join at once and read their slots by the guide's rule (the
// first "*connect*" after "*hi*"); the server's own word for it, the name
// "Player N" a slot is given, says the same. Either each asks as soon as
// its welcome has come, while the others are still joining, or all ask
// once every one has joined (half with the map check before, half after).
TEST(ProtocolGuideEndToEnd, SixClientsJoiningAtOnceEachLearnTheirOwnSlot) {
  for (const bool askAtOnce : {true, false}) {
    RunningServer server;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<TestClient>(server.port));
    for (auto& client : clients) client->sendTcp("*VC*" + std::string(kDefaultVersionToken) + "$");
    for (size_t i = 0; i < clients.size(); ++i) {
      ASSERT_TRUE(clients[i]->waitForTcp("*hi*")) << askAtOnce;
      if (askAtOnce) clients[i]->sendTcp("*mapok*$");
    }
    for (size_t i = 0; !askAtOnce && i < clients.size(); ++i) {
      clients[i]->sendTcp(i % 2 == 0 ? "*mapok*$*CP*$" : "*CP*$*mapok*$");
    }
    std::set<int> slots;
    for (auto& client : clients) {
      const std::optional<std::string> own = client->waitForTcp("*connect*");
      ASSERT_TRUE(own) << askAtOnce;
      const int slot = std::stoi(own->substr(9));
      slots.insert(slot);
      client->sendTcp("*UPTIME*$");
      EXPECT_TRUE(client->waitForTcp("*smsg*You, Player " + std::to_string(slot) + ", have been connected"))
          << "slot " << slot << (askAtOnce ? ", asked at once" : ", asked after every join");
    }
    EXPECT_EQ(slots, (std::set<int>{1, 2, 3, 4, 5, 6})) << askAtOnce;
  }
}

TEST(ProtocolGuideEndToEnd, TheDefaultTokenOfTheGuideJoins) {
  const std::string guide = guideText();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(guide, match, std::regex("the default token, these 105 characters:\\s+`([^`]+)`")));
  const std::string token = match[1];
  EXPECT_EQ(token.size(), 105u);
  RunningServer server;  // no --version-token
  TestClient client(server.port);
  EXPECT_EQ(client.join(token), 1);
}

}  // namespace
}  // namespace zindle::testing
