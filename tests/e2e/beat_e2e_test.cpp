// What the server sends in a beat goes out together (--send-interval, the
// pass by default): the real binary over loopback, as clients read it. How
// much it saves is measured by bench/run.sh; here, that nothing a client
// relies on changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

const std::string kToken = kDefaultVersionToken;
constexpr size_t kBound = 1200;

// A datagram's messages as a client splits them: "*" back from U+0018, at
// each "$".
std::vector<std::string> messagesOf(const std::string& datagram) {
  std::vector<std::string> messages;
  std::string current;
  for (char c : datagram) {
    if (c == '$') {
      messages.push_back(current);
      current.clear();
    } else {
      current.push_back(c == '\x18' ? '*' : c);
    }
  }
  return messages;
}

// Whole messages only: the datagram ends with a terminator and every message
// in it begins with a tag.
void expectWholeMessages(const std::string& datagram, const std::string& context) {
  ASSERT_FALSE(datagram.empty()) << context;
  EXPECT_EQ(datagram.back(), '$') << context;
  for (const std::string& message : messagesOf(datagram)) {
    EXPECT_TRUE(message.size() >= 3 && message[0] == '*' && message.find('*', 1) != std::string::npos)
        << context << ": " << message;
  }
}

double milliseconds(std::chrono::steady_clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

// One player moves 50 times a second, each datagram a move and an aim; the
// other receives every one, in order, in whole datagrams within the bound.
// At the beat a move and its aim share a datagram; sent at once, each
// message is a datagram of its own, as before there was a beat.
TEST(BeatEndToEnd, MovesArriveInOrderInWholeDatagramsWithinTheBound) {
  for (const char* interval : {"16", "0"}) {
    const bool beat = std::string(interval) != "0";
    ServerOptions options;
    options.arguments = {std::string("--send-interval=") + interval};
    RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 4)}}, options);
    TestClient mover(server.port);
    TestClient watcher(server.port);
    ASSERT_EQ(mover.join(kToken, true), 1) << interval;
    ASSERT_EQ(watcher.join(kToken, true), 2) << interval;
    watcher.takeDatagrams(100ms);

    constexpr int kMoves = 100;
    std::vector<std::chrono::steady_clock::time_point> sentAt;
    std::vector<TestClient::Datagram> datagrams;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kMoves; ++i) {
      sentAt.push_back(std::chrono::steady_clock::now());
      mover.sendUdp("*m*" + std::to_string(i) + ",90,1000$*A*" + std::to_string(i) + "$");
      next += 20ms;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      for (TestClient::Datagram& d : watcher.takeDatagrams(std::max(wait, 1ms))) datagrams.push_back(std::move(d));
    }
    for (TestClient::Datagram& d : watcher.takeDatagrams(500ms)) datagrams.push_back(std::move(d));

    std::vector<int> moves;
    std::vector<int> aims;
    double latest = 0;
    for (const TestClient::Datagram& datagram : datagrams) {
      EXPECT_LE(datagram.bytes.size(), kBound) << interval;
      expectWholeMessages(datagram.bytes, interval);
      const std::vector<std::string> messages = messagesOf(datagram.bytes);
      if (!beat) {
        EXPECT_EQ(messages.size(), 1u) << interval;
      }
      for (const std::string& message : messages) {
        const std::vector<long> numbers = numbersOf(message);
        if (message.rfind("*m*1,", 0) == 0) {
          moves.push_back(static_cast<int>(numbers[1]));
          latest = std::max(latest, milliseconds(datagram.at - sentAt[static_cast<size_t>(numbers[1])]));
        } else if (message.rfind("*A*1,", 0) == 0) {
          aims.push_back(static_cast<int>(numbers[1]));
        }
      }
      // A move and the aim that came with it are made in one read: held,
      // they leave in one datagram.
      if (beat) {
        EXPECT_EQ(messages.size() % 2, 0u) << datagram.bytes;
      }
    }
    std::vector<int> expected(kMoves);
    for (int i = 0; i < kMoves; ++i) expected[static_cast<size_t>(i)] = i;
    EXPECT_EQ(moves, expected) << interval;
    EXPECT_EQ(aims, expected) << interval;
    // A beat late at most, which a busy machine may stretch: only a relay
    // held far past any beat fails here.
    EXPECT_LT(latest, 1000.0) << interval;
    RecordProperty(std::string("latest_relay_ms_interval_") + interval, std::to_string(latest));
    if (beat) {
      EXPECT_LE(datagrams.size(), static_cast<size_t>(kMoves)) << interval;
    } else {
      EXPECT_EQ(datagrams.size(), static_cast<size_t>(2 * kMoves)) << interval;
    }
  }
}

// 40 players moving and aiming 50 times a second, and the watcher asking
// for everyone's state: more than a datagram's worth for it every beat. No
// datagram is larger than the bound or holds a cut message.
TEST(BeatEndToEnd, AFloodOfRelaysToOneReceiverNeverMakesADatagramLargerThanTheBound) {
  RunningServer server(ConfigLines().set(6, "50"));
  TestClient watcher(server.port);
  ASSERT_EQ(watcher.join(kToken, true), 1);
  watcher.takeDatagrams(100ms);
  ToolRun bots;
  std::thread load([&] {
    bots = runTool(ZINDLE_BOTS_BINARY,
                   {"--port=" + std::to_string(server.port), "--players=40", "--rate=50", "--aim", "--relay-only",
                    "--seconds=2", "--quiet", "--machine"},
                   server.directory.path());
  });
  std::vector<TestClient::Datagram> datagrams;
  const auto end = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < end && datagrams.size() < 20000) {
    watcher.sendUdp("*U*$");
    for (TestClient::Datagram& d : watcher.takeDatagrams(50ms)) datagrams.push_back(std::move(d));
  }
  load.join();
  EXPECT_EQ(bots.exitCode, 0) << bots.errors;
  size_t largest = 0;
  size_t fullest = 0;
  for (const TestClient::Datagram& datagram : datagrams) {
    ASSERT_LE(datagram.bytes.size(), kBound);
    expectWholeMessages(datagram.bytes, "flood");
    largest = std::max(largest, datagram.bytes.size());
    fullest = std::max(fullest, messagesOf(datagram.bytes).size());
  }
  // The bound was in play: datagrams were filled close to it.
  EXPECT_GT(largest, kBound - 100);
  EXPECT_GT(fullest, 10u);
}

// The same scripted game against a server that holds its sends for the beat
// and one that sends each message at once: every player's TCP bytes are the
// same, byte for byte, in the same order. Each step waits until its last
// message has reached the third player, so that the order is the script's.
std::vector<std::string> playScriptedGame(const std::string& interval) {
  ServerOptions options;
  options.arguments = {"--send-interval=" + interval};
  RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 4)}}, options);
  TestClient first(server.port);
  TestClient second(server.port);
  TestClient third(server.port);
  EXPECT_EQ(first.join(kToken, true), 1);
  EXPECT_EQ(second.join(kToken, true), 2);
  EXPECT_EQ(third.join(kToken), 3);  // no UDP peer: fast traffic by TCP
  struct Step {
    TestClient& from;
    bool udp;
    std::string text;
    std::string thirdSees;
  };
  const Step steps[] = {
      {first, false, "*C*hello there$", "*CM*1,Player 1 - hello there"},
      {second, false, "*me*Bee$", "*smsg*Player 2 is now known as Bee"},
      {first, true, "*m*5,90,1000$", "*m*1,5,90,1000"},
      {second, true, "*A*45$", "*A*2,45"},
      {first, true, "*s*1,30$", "*s*1,1,30"},
      {third, false, "*UPTIME*$", "*smsg*You, Player 3, have been connected for"},
      {third, false, "*C*and me$", "*CM*3,Player 3 - and me"},
      {first, false, "*DISCON*$", "*smsg*Player 1 has left with"},
  };
  for (const Step& step : steps) {
    if (step.udp) {
      step.from.sendUdp(step.text);
    } else {
      step.from.sendTcp(step.text);
    }
    EXPECT_TRUE(third.waitForTcp(step.thirdSees)) << interval << ": " << step.text;
  }
  return {first.rawTcp(), second.rawTcp(), third.rawTcp()};
}

TEST(BeatEndToEnd, EveryPlayersTcpBytesAreThoseOfTheServerThatSendsEachMessageAtOnce) {
  const std::vector<std::string> held = playScriptedGame("16");
  const std::vector<std::string> atOnce = playScriptedGame("0");
  ASSERT_EQ(held.size(), atOnce.size());
  for (size_t player = 0; player < held.size(); ++player) {
    EXPECT_FALSE(held[player].empty()) << player + 1;
    EXPECT_EQ(held[player], atOnce[player]) << "player " << player + 1;
  }
}

}  // namespace
}  // namespace zindle::testing
