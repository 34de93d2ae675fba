// The network layer of the real binary over loopback: connect, join, the
// answers to wrong tokens and a full server, disconnects, UDP binding and the
// map check, each seen in the bytes on the client's sockets and in the log.
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "digest.h"
#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

const std::string kToken = kDefaultVersionToken;

TEST(NetworkEndToEnd, AClientConnectsJoinsAndIsWelcomed) {
  RunningServer server(ConfigLines().set(3, "3").set(6, "3"));
  TestClient client(server.port);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(server.waitForOutput("Incoming Connection: Client 1 ID 1 IP 127.0.0.1"));

  client.sendTcp("*VC*" + kToken + "$");
  EXPECT_EQ(client.waitForTcp("*hi*"), "*hi*");
  EXPECT_EQ(client.waitForTcp("*max*"), "*max*3");
  EXPECT_EQ(client.waitForTcp("*gamemode*"), "*gamemode*3");
  // The real bytes behind the readable form: "*" in these tests stands for byte 0x18. The literals
  // are split before "3" because a hex escape takes in all the hex digits that follow, so "\x183"
  // would be one escape. No wait is needed, as the three messages have already come.
  EXPECT_EQ(client.rawTcp(0ms), "\x18hi\x18$\x18max\x18" "3$\x18gamemode\x18" "3$");

  client.sendTcp("*connected*$");
  EXPECT_EQ(client.waitForTcp("*smsg*"),
            "*smsg*Successfully connected to Test Server - Playing on map Test Map - Message of the day: Hello there");
}

TEST(NetworkEndToEnd, AWrongTokenIsAnsweredOldAndTheSlotIsFreed) {
  RunningServer server;
  TestClient old(server.port);
  old.sendTcp("*VC*not the token$");
  // The log shows the server's own token and the one received, four spaces apart.
  EXPECT_TRUE(server.waitForOutput(kToken + "    not the token"));
  // This answer ends with "$", unlike the bare "OLD" sent for "*Connect*" in the next test.
  EXPECT_EQ(old.rawTcp(), "OLD$");

  TestClient next(server.port);
  // Slot 1 is given again while the ID goes on counting to 2.
  EXPECT_TRUE(server.waitForOutput("Incoming Connection: Client 1 ID 2 IP 127.0.0.1"));
  // Freeing the slot does not close the socket: the refused client's connection stays open.
  EXPECT_FALSE(old.closedByServer(300ms));
}

TEST(NetworkEndToEnd, AnOutOfDateClientGetsTheThreeBytesOld) {
  RunningServer server;
  TestClient old(server.port);
  old.sendTcp("*Connect*$");
  EXPECT_EQ(old.rawTcp(), "OLD");
}

TEST(NetworkEndToEnd, AFullServerAnswersOverloadAndClosesTheConnection) {
  RunningServer server(ConfigLines().set(6, "2"));
  TestClient first(server.port);
  TestClient second(server.port);
  ASSERT_EQ(first.join(kToken), 1);
  ASSERT_EQ(second.join(kToken), 2);

  TestClient third(server.port);
  // A connection without a slot is logged as client -1 but still uses up an ID.
  EXPECT_TRUE(server.waitForOutput("Incoming Connection: Client -1 ID 3 IP 127.0.0.1\r\n"));
  EXPECT_TRUE(server.waitForOutput("Overflowing"));
  EXPECT_EQ(third.rawTcp(), "Overload$");
  EXPECT_TRUE(third.closedByServer());

  // The server is ended first, so that the log is complete before the order of its lines is
  // checked.
  server.process->signal(SIGTERM);
  ASSERT_EQ(server.process->waitForExit(), 0);
  const std::vector<std::string> lines = logTexts(server.log());
  auto overflowing = std::find(lines.begin(), lines.end(), "Overflowing");
  ASSERT_NE(overflowing, lines.end());
  // Waiting for both outputs does not show their order; the log must have the connection line
  // directly before "Overflowing".
  EXPECT_EQ(*(overflowing - 1), "Incoming Connection: Client -1 ID 3 IP 127.0.0.1");
}

TEST(NetworkEndToEnd, ADisconnectIsAnnouncedToTheOthers) {
  RunningServer server;
  TestClient first(server.port);
  TestClient second(server.port);
  ASSERT_EQ(first.join(kToken), 1);
  ASSERT_EQ(second.join(kToken), 2);
  // The socket is closed with no "*DISCON*" message, so the server has to notice the loss itself.
  second.closeTcp();
  EXPECT_EQ(first.waitForTcp("*discon*"), "*discon*2");

  // The freed slot is given again.
  TestClient third(server.port);
  EXPECT_EQ(third.join(kToken), 2);
}

TEST(NetworkEndToEnd, UdpSideMessagesGoByDatagramOnceBoundAndOverTcpBefore) {
  RunningServer server;
  TestClient unbound(server.port);
  ASSERT_EQ(unbound.join(kToken), 1);
  // This client joined without binding UDP, so its answer has to fall back to TCP.
  unbound.sendTcp("*reqhealth*$");
  EXPECT_EQ(unbound.waitForTcp("*say*"), "*say*100");

  TestClient bound(server.port);
  // The second argument makes the join bind UDP as well.
  ASSERT_EQ(bound.join(kToken, true), 2);
  // Two messages in one write; each gets its own answer by datagram.
  bound.sendTcp("*CP*$*havemap*$");
  EXPECT_EQ(bound.waitForUdp("*MN*"), "*MN*testmap");
  // The digest is taken over the bytes of the map file as stored in the server's directory.
  EXPECT_EQ(bound.waitForUdp("*compare*"), "*compare*" + sha3Hex(server.directory.read("testmap.dat")));
  // Datagrams from the bound peer are handled as its slot.
  bound.sendUdp("*reqhealth*$");
  EXPECT_EQ(bound.waitForUdp("*say*"), "*say*100");
  // "*mapok*" is answered over TCP whatever is bound.
  bound.sendUdp("*mapok*$");
  EXPECT_EQ(bound.waitForTcp("*connect*"), "*connect*2");
  // Nothing more may follow over TCP: the other answers went by datagram.
  EXPECT_TRUE(bound.drainTcp(100ms).empty());
}

TEST(NetworkEndToEnd, TwoClientsJoinBindCheckTheMapAndLeave) {
  RunningServer server;
  TestClient first(server.port);
  TestClient second(server.port);
  ASSERT_EQ(first.join(kToken, true), 1);
  ASSERT_EQ(second.join(kToken, true), 2);
  // A player already in the game is told of the second one's arrival over TCP, even with UDP
  // bound.
  EXPECT_EQ(first.waitForTcp("*connect*"), "*connect*2");

  const std::string digest = sha3Hex(server.directory.read("testmap.dat"));
  for (TestClient* client : {&first, &second}) {
    client->sendTcp("*CP*$");
    EXPECT_EQ(client->waitForUdp("*MN*"), "*MN*testmap");
    client->sendTcp("*havemap*$");
    EXPECT_EQ(client->waitForUdp("*compare*"), "*compare*" + digest);
  }

  // Leaving by message, not by closing the socket, also gives the others a farewell with the
  // score.
  first.sendTcp("*DISCON*$");
  EXPECT_EQ(second.waitForTcp("*discon*"), "*discon*1");
  EXPECT_EQ(second.waitForTcp("*smsg*"), "*smsg*Player 1 has left with 0 kills and 0 deaths");

  server.process->signal(SIGTERM);
  ASSERT_EQ(server.process->waitForExit(), 0);
  const std::vector<std::string> lines = logTexts(server.log());
  const std::vector<std::string> expected = {"Incoming Connection: Client 1 ID 1 IP 127.0.0.1",
                                             "Incoming Connection: Client 2 ID 2 IP 127.0.0.1",
                                             "Server :: Player 1 left with 0 kills and 0 deaths"};
  auto at = lines.begin();
  for (const std::string& line : expected) {
    // The search goes on from the last match, so the lines must come in this order, though others
    // may stand between them. Once one is missing, the position stays at the end and the later
    // ones fail too.
    at = std::find(at, lines.end(), line);
    EXPECT_NE(at, lines.end()) << line;
  }
}

TEST(NetworkEndToEnd, APeerThatVanishesMidReplyDoesNotEndTheServer) {
  RunningServer server;
  {
    TestClient gone(server.port);
    ASSERT_EQ(gone.join(kToken), 1);
    std::string many;
    // Many requests in one write make it likely that the server is still answering when the block
    // ends and the client goes away.
    for (int i = 0; i < 300; ++i) many += "*UPTIME*$";
    gone.sendTcp(many);
  }
  TestClient next(server.port);
  // Either slot is right: 1 if the server has already noticed the loss, 2 if it has not.
  EXPECT_GE(next.join(kToken), 1);
  EXPECT_TRUE(server.process->running());
}

TEST(NetworkEndToEnd, ARestartOnTheSamePortIsNotRefusedWhileOldConnectionsLinger) {
  RunningServer server;
  {
    TestClient client(server.port);
    ASSERT_EQ(client.join(kToken), 1);
    // The server closes first, so its side of the connection lingers.
    server.process->signal(SIGTERM);
    ASSERT_EQ(server.process->waitForExit(), 0);
    EXPECT_TRUE(client.closedByServer());
  }
  // Otherwise the "Server initialized." of the first run could satisfy the wait below before the
  // new process has started.
  std::filesystem::remove(server.directory.file("stdout.txt"));
  // The same directory means the same configuration, and so the same port.
  ServerProcess again(server.directory);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (again.output().find("Server initialized.") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(10 * 1000);
  }
  EXPECT_NE(again.output().find("Server initialized."), std::string::npos) << again.output();
  TestClient client(server.port);
  EXPECT_EQ(client.join(kToken), 1);
}

// A server directory whose configuration names the given port.
std::optional<int> runOnPort(TempDirectory& directory, const std::string& port) {
  directory.write("config.dat", ConfigLines().set(5, port).text());
  directory.write("maps.list", "testmap\r\n");
  directory.write("testmap.dat", mapFileText("Test Map", 5, 5, 0));
  ServerProcess process(directory);
  return process.waitForExit();
}

// Takes a port on all interfaces, so it collides with the server whatever local address that
// binds. The caller owns the descriptor and must keep it open for as long as the port is to stay
// taken.
int bindAny(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (type == SOCK_STREAM) ::listen(fd, 1);
  return fd;
}

const std::string kTcpFailure = "Could not create TCP socket. Please make sure nothing's using this port.";
const std::string kUdpFailure = "Could not create UDP socket. Please make sure nothing's using this port.";

TEST(NetworkEndToEnd, APortThatCannotBeUsedEndsStartUpWithItsLine) {
  struct Case {
    const char* name;
    int blockType;  // 0: none, the port itself is unusable
    // Empty where a blocker is used: the free port is known only when the case runs.
    std::string port;
    std::string expected;
  } cases[] = {
      {"port out of range", 0, "70000", kTcpFailure},
      {"port zero", 0, "0", kTcpFailure},
      {"TCP port taken", SOCK_STREAM, "", kTcpFailure},
      {"UDP port taken", SOCK_DGRAM, "", kUdpFailure},
  };
  for (Case& c : cases) {
    TempDirectory directory;
    int blocker = -1;
    if (c.blockType != 0) {
      int port = freePort();
      blocker = bindAny(c.blockType, port);
      c.port = std::to_string(port);
    }
    EXPECT_EQ(runOnPort(directory, c.port), 1) << c.name;
    // Closed only after the server has ended; earlier, the port would be free again and the start
    // could succeed.
    if (blocker >= 0) ::close(blocker);
    const std::vector<std::string> lines = logTexts(directory.read("server.log"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected), lines.end()) << c.name;
    // The other line must be absent, so a log naming both sockets fails. A port unusable for both
    // is reported for TCP alone.
    const std::string& other = c.expected == kTcpFailure ? kUdpFailure : kTcpFailure;
    EXPECT_EQ(std::find(lines.begin(), lines.end(), other), lines.end()) << c.name;
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "Server initialized."), lines.end()) << c.name;
  }
}

}  // namespace
}  // namespace zindle::testing

namespace zindle::testing {
namespace {

// Bytes a broken or hostile client might send: protocol characters, every
// kind of tag head, invalid UTF-8, zero bytes and huge numbers, in random
// order.
std::string garbage(std::mt19937& random, size_t length) {
  // The zero byte needs the counted constructor, since a literal would end at it and give an empty
  // string. "\x18" stands apart from "C" because C is a hex digit and would be taken into the
  // escape.
  static const std::vector<std::string> pieces = {
      "\x18", "\x19", "*", "$", ",", std::string(1, '\0'), "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xE2\x82", "\x18H\x18", "\x18m\x18", "\x18UL\x18", "\x18RO\x18", "\x18T\x18", "\x18U\x18",
      "\x18" "C\x18scon ", "\x18me\x18", "\x18whois\x18", "\x18K\x18", "\x18X\x18", "\x18Q\x18",
      "\x18spa\x18\x19", "\x18uid\x18", "\x18VC\x18", "\x18" "Connect\x18", "99999999999999999999", "-1", "NaN",
      "1e39", "2147483648", "$ffffffffffffffff", "brisk lamp"};
  std::string bytes;
  while (bytes.size() < length) bytes += pieces[random() % pieces.size()];
  return bytes;
}

TEST(NetworkEndToEnd, GarbageFromPlayersAndStrangersLeavesTheServerServing) {
  RunningServer server(ConfigLines().set(3, "4"));
  TestClient player(server.port);
  ASSERT_GT(player.join(kToken, true), 0);
  TestClient stranger(server.port);
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(20261215);
  for (int round = 0; round < 60; ++round) {
    // The closing 0x19 ends the player's last message in each round; the stranger, who never
    // joined, may leave one unfinished.
    player.sendRawTcp(garbage(random, 64 + random() % 6000) + "\x19");
    stranger.sendRawTcp(garbage(random, 200));
    player.sendUdp(garbage(random, 1 + random() % 3000));
  }
  // A newcomer joins at once: new arrivals come first and connections are
  // served in turn, however much the others have sent.
  TestClient newcomer(server.port);
  ASSERT_GT(newcomer.join(kToken), 0);
  // A closed connection is reported only after all its data has been read,
  // so two disconnect notices mean every byte has been worked through.
  player.closeTcp();
  stranger.closeTcp();
  // One wait for each of the two leavers, with a long limit because the server first has to work
  // through their backlog.
  EXPECT_TRUE(newcomer.waitForTcp("*discon*", 60s));
  EXPECT_TRUE(newcomer.waitForTcp("*discon*", 60s));
  newcomer.sendTcp("*UPTIME*$");
  EXPECT_TRUE(newcomer.waitForTcp("*smsg*You, "));
  EXPECT_TRUE(server.process->running());
}

}  // namespace
}  // namespace zindle::testing
