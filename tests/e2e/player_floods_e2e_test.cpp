// What one joined player can still make the server do for it, against the
// real binary, each beside honest players: its lines in the log, however it
// floods and however often it leaves and joins again; the requests answered
// one for one; the state report's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

const std::string kToken = kDefaultVersionToken;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int startingWith(const std::vector<std::string>& messages, const std::string& prefix) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                        [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

// What a player adds to the log at most: its burst of 20 lines, then 5 a
// second, and a notice a minute, each under 500 bytes; a line or two more
// for the clock's edges.
size_t playerLogBound(double seconds) {
  return static_cast<size_t>((20 + 5 * (seconds + 1) + 2) * 500);
}

// The log and standard output a stopped server left, without what they
// held before the flood.
struct Growth {
  size_t log = 0;
  size_t output = 0;
};

Growth stopAndMeasure(RunningServer& server, size_t logBefore, size_t outputBefore) {
  server.process->signal(SIGTERM);
  EXPECT_EQ(server.process->waitForExit(10s), 0);
  return Growth{server.log().size() - logBefore, server.process->output().size() - outputBefore};
}

// One message of every inbound tag a joined player can send and stay in the
// game, with fields where the tag has them, names and lines that change.
std::string everyTag(int round) {
  const std::string n = std::to_string(round);
  return "*spa*$*C*line " + n + "$*me*Name " + n + "$*m*1,2,3$*s*1,2$*SW*3$*UL*5000,5000$*H*1,2,5,10$*U*$*A*90$"
         "*D*$*K*2,3$*R*1$*X*4,4$*mgj*1$*Q*1$*who*$*CP*$*havemap*$*sendmap*$*mapok*$*T*1$*connected*$*GF*$"
         "*FD*$*HF*$*FA*$*J*$*QD*$*RO*1$*P*a,b$*V*text " + n + "$*W*1$*UPTIME*$*reqhealth*$*bump*1$*whois*2$"
         "*WS*1$*C*scon wrong " + n + "$";
}

// Three seconds of every tag at about a megabyte a second from one player,
// while another moves and a third watches: the log and the console (echo is
// on) grow by at most the player's budget, and every move is relayed.
TEST(PlayerFloodsEndToEnd, AFloodOfEveryTagGrowsTheLogAndTheConsoleByAtMostThePlayersBudget) {
  RunningServer server;
  TestClient flooder(server.port);
  TestClient mover(server.port);
  TestClient watcher(server.port);
  ASSERT_EQ(flooder.join(kToken), 1);
  ASSERT_EQ(mover.join(kToken), 2);
  ASSERT_EQ(watcher.join(kToken), 3);
  watcher.drainTcp(50ms);
  ASSERT_TRUE(server.waitForOutput("Server initialized."));
  // What the server wrote so far is on disk at the next flush; the growth is
  // measured from a log whose size no longer moves.
  std::this_thread::sleep_for(5500ms);
  const size_t logBefore = server.log().size();
  const size_t outputBefore = server.process->output().size();

  const auto start = Clock::now();
  int round = 0;
  int moves = 0;
  int relayed = 0;
  size_t sent = 0;
  // Everyone reads as a client does: what the flood makes the server tell
  // them must not pile up unread.
  const auto readAll = [&](std::chrono::milliseconds settle) {
    flooder.drainTcp(0ms);
    flooder.drainUdp(0ms);
    mover.drainTcp(0ms);
    relayed += startingWith(watcher.drainTcp(settle), "*m*2,");
  };
  while (secondsSince(start) < 3.0 && sent < 4'000'000) {
    std::string text;
    while (text.size() < 16 * 1024) text += everyTag(round++);
    flooder.sendTcp(text);
    sent += text.size();
    if (round % 40 == 0) mover.sendTcp("*m*" + std::to_string(moves++) + ",0,0$");
    readAll(0ms);
    std::this_thread::sleep_for(5ms);
  }
  const double seconds = secondsSince(start);
  ASSERT_GT(sent, 1'000'000u) << "the flood was too slow to show anything";
  readAll(500ms);
  EXPECT_EQ(relayed, moves);

  const Growth growth = stopAndMeasure(server, logBefore, outputBefore);
  // The stop adds its own few lines; the player's budget is the rest.
  const size_t bound = playerLogBound(seconds) + 1000;
  EXPECT_LE(growth.log, bound) << sent << " bytes sent in " << seconds << " s";
  EXPECT_LE(growth.output, bound);
  EXPECT_NE(server.log().find("Log lines from "), std::string::npos);
}

// Join, rename, leave, again and again, from one address: the log budget
// stays with the address, so the log grows no faster than one player's.
TEST(PlayerFloodsEndToEnd, LeavingAndJoiningAgainFromOneAddressDoesNotRefillTheLogBudget) {
  RunningServer server;
  TestClient honest(server.port);
  ASSERT_EQ(honest.join(kToken), 1);
  ASSERT_TRUE(server.waitForOutput("Server initialized."));
  std::this_thread::sleep_for(5500ms);
  const size_t logBefore = server.log().size();
  const size_t outputBefore = server.process->output().size();

  const auto start = Clock::now();
  int cycles = 0;
  while (secondsSince(start) < 3.0 && cycles < 400) {
    TestClient cycler(server.port);
    if (cycler.join(kToken) == 0) break;
    cycler.sendTcp("*me*Name " + std::to_string(cycles) + "$*DISCON*$");
    ++cycles;
  }
  const double seconds = secondsSince(start);
  ASSERT_GT(cycles, 30);

  const Growth growth = stopAndMeasure(server, logBefore, outputBefore);
  // Besides the player's budget, each connection's "Incoming Connection"
  // line, which the limiter of strangers' lines holds to 10 a second.
  const size_t bound = playerLogBound(seconds) + static_cast<size_t>((10 * (seconds + 1)) * 120) + 1000;
  EXPECT_LE(growth.log, bound) << cycles << " cycles in " << seconds << " s";
}

// Every request answered one for one, a hundred copies a write for two
// seconds: each is answered at most once a pass, and nothing reaches the log.
TEST(PlayerFloodsEndToEnd, RequestsAnsweredOneForOneAreAnsweredAtMostOnceAPassWhateverTheFlood) {
  RunningServer server;
  TestClient flooder(server.port);
  TestClient other(server.port);
  ASSERT_EQ(flooder.join(kToken), 1);
  ASSERT_EQ(other.join(kToken), 2);
  const std::string requests = "*CP*$*havemap*$*UPTIME*$*spa*$*reqhealth*$*whois*2$*HF*$";
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += requests;

  std::vector<std::string> answers;
  const auto start = Clock::now();
  while (secondsSince(start) < 2.0) {
    flooder.sendTcp(burst);
    for (std::string& message : flooder.drainTcp(5ms)) answers.push_back(std::move(message));
  }
  for (std::string& message : flooder.drainTcp(300ms)) answers.push_back(std::move(message));
  const double seconds = secondsSince(start);
  // Another player is answered all the while.
  other.sendTcp("*UPTIME*$");
  EXPECT_TRUE(other.waitForTcp("*smsg*You, Player 2, have been connected for"));

  // A 16 ms beat, and a few passes more where the loop catches up its beat.
  const int most = static_cast<int>(seconds * 1000 / 16) + 8;
  for (const std::string prefix : {"*MN*", "*compare*", "*smsg*You, Player 1,", "*spa*", "*say*100",
                                   "*say*Player 2", "*smsg* has the flag"}) {
    const int count = startingWith(answers, prefix);
    EXPECT_GT(count, 0) << prefix;
    EXPECT_LE(count, most) << prefix << " in " << seconds << " s";
  }
  for (const std::string& line : logTexts(server.log())) EXPECT_EQ(line.find("Player 1"), std::string::npos) << line;
}

// Four players hold texts of 60,000 characters; a fifth asks for the state
// twenty times a second. What it is sent is its budget of 256 KiB a second
// (and an answer more), not four texts each time.
TEST(PlayerFloodsEndToEnd, StateReportsOfLongTextsSendAtMostTheBudgetInBytesASecond) {
  RunningServer server;
  std::vector<std::unique_ptr<TestClient>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<TestClient>(server.port));
    ASSERT_EQ(holders.back()->join(kToken), i + 1);
    holders.back()->sendTcp("*V*" + std::string(60000, 'v') + "$");
  }
  TestClient asker(server.port);
  ASSERT_EQ(asker.join(kToken), 5);
  // The texts are stored once each holder's whole message has come.
  for (int i = 0; i < 100; ++i) {
    TestClient::waitForNextPass();
    asker.sendTcp("*U*$");
    const std::vector<std::string> answer = asker.drainTcp(100ms);
    if (std::count_if(answer.begin(), answer.end(), [](const std::string& m) { return m.size() > 60000; }) == 4) {
      break;
    }
  }

  size_t bytes = 0;
  int answers = 0;
  const auto start = Clock::now();
  while (secondsSince(start) < 3.0) {
    asker.sendTcp("*U*$");
    for (const std::string& message : asker.drainTcp(50ms)) {
      bytes += message.size() + 1;
      if (message.rfind("*V*1,", 0) == 0) ++answers;
    }
  }
  for (const std::string& message : asker.drainTcp(300ms)) bytes += message.size() + 1;
  const double seconds = secondsSince(start);
  const size_t oneAnswer = 4 * 60100;
  EXPECT_LE(bytes, static_cast<size_t>((seconds + 1) * 256 * 1024) + 2 * oneAnswer) << answers << " answers";
  EXPECT_GE(answers, 2);
}

}  // namespace
}  // namespace zindle::testing
