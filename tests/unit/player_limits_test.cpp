#include <gtest/gtest.h>

#include "base/token_bucket.h"
#include "server/main_loop.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;

TEST(TokenBucket, GivesItsBurstThenRefillsAtItsRate) {
  struct Step {
    int64_t atMs;
    int tries;
    int granted;
  } steps[] = {
      {0, 12, 10},       // the burst, full from the start
      {199, 1, 0},       // 199 ms make 0.995 of a token
      {200, 2, 1},       // 200 ms make one
      {1200, 6, 5},      // five a second
      {100000, 12, 10},  // a long silence fills it to the burst, no further
      {99000, 1, 0},     // a clock that went back refills nothing
      {99200, 1, 1},
  };
  TokenBucket bucket(5, 10);
  for (const Step& step : steps) {
    int granted = 0;
    for (int i = 0; i < step.tries; ++i) granted += bucket.take(step.atMs) ? 1 : 0;
    EXPECT_EQ(granted, step.granted) << "at " << step.atMs;
  }
}

// Players on connections 11, 12 and 13 (slots 1 to 3), joined, on an open map.
struct ThreeJoined {
  ThreeJoined() {
    test.useOpenMap(20, 20);
    test.server.settings.password = U"secret";
    for (ConnectionId connection : {11, 12, 13}) test.join(connection);
    clear();
  }
  void clear() {
    test.transport.clearSent();
    test.console.lines.clear();
  }
  Texts to(ConnectionId connection) const { return utf8(test.messagesTo(connection)); }
  Texts said() const {
    Texts lines;
    for (const std::string& line : test.consoleTexts()) {
      if (line.find(" said ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  TestServer test;
};

// Each copy in a text, each read, and each pass: what the sender and the
// others get, against what one copy alone gets them.
TEST(OncePerPass, RequestsWhoseAnswerGrowsWithTheServerAreAnsweredOncePerPassPerPlayer) {
  struct Case {
    const char* request;
    CostlyRequest kind;
    bool random = false;  // the answer differs each time: compared by count
  } cases[] = {
      {"*U*$", CostlyRequest::stateReport},
      {"*who*$", CostlyRequest::statistics},
      {"*connected*$", CostlyRequest::connected},
      {"*CP*$", CostlyRequest::mapName},
      {"*havemap*$", CostlyRequest::haveMap},
      {"*UPTIME*$", CostlyRequest::uptime},
      {"*spa*$", CostlyRequest::spawnPoint, true},
      {"*reqhealth*$", CostlyRequest::health},
      {"*HF*$", CostlyRequest::flagHolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ThreeJoined players;
    TestServer& test = players.test;
    // Capture the flag with a round running: "*connected*" tells everyone.
    test.server.settings.gameMode = 4;
    test.server.state.roundState = 2;
    test.server.mapObjects[1] = MapObject{1, 1000, 1000, 1, 1, 0};
    const std::string request = c.request;
    const size_t index = static_cast<size_t>(c.kind);

    test.send(11, request);
    const Texts once = players.to(11);
    const Texts onceToOthers = players.to(12);
    ASSERT_FALSE(once.empty());

    // Three copies in one text, then one more read, within the same pass.
    runPass(test.server);
    players.clear();
    test.send(11, request + request + request);
    test.send(11, request);
    EXPECT_EQ(c.random ? players.to(11).size() : 0, c.random ? once.size() : 0);
    if (!c.random) {
      EXPECT_EQ(players.to(11), once);
    }
    EXPECT_EQ(players.to(12), onceToOthers);
    EXPECT_EQ(test.server.counters.repeatedRequestsDropped[index], 3);

    // Another player in the same pass is answered all the same.
    players.clear();
    test.send(12, request);
    EXPECT_FALSE(players.to(12).empty());
    EXPECT_EQ(test.server.counters.repeatedRequestsDropped[index], 3);

    // The next pass answers again, once.
    runPass(test.server);
    players.clear();
    test.send(11, request + request);
    EXPECT_EQ(players.to(11).size(), once.size());
    EXPECT_EQ(test.server.counters.repeatedRequestsDropped[index], 4);
    // The other kinds were never held back.
    for (size_t other = 0; other < kCostlyRequests; ++other) {
      if (other != index) {
        EXPECT_EQ(test.server.counters.repeatedRequestsDropped[other], 0) << other;
      }
    }
  }
}

// A request without an answer is held to the same pace: consumed, counted.
TEST(OncePerPass, AMapRequestWithoutAnAnswerIsCountedAndWhoisIsOncePerSlotAskedAbout) {
  ThreeJoined players;
  TestServer& test = players.test;
  test.send(11, "*sendmap*$*sendmap*$*sendmap*$");
  EXPECT_EQ(test.server.counters.repeatedRequestsDropped[static_cast<size_t>(CostlyRequest::sendMap)], 2);

  // A newcomer asking for every name in one write gets them all, once.
  players.clear();
  test.send(11, "*whois*1$*whois*2$*whois*3$*whois*2$*whois*-1$*whois*500$");
  EXPECT_EQ(players.to(11), (Texts{"*say*Player 1", "*say*Player 2", "*say*Player 3", "*say*"}));
  EXPECT_EQ(test.server.counters.repeatedRequestsDropped[static_cast<size_t>(CostlyRequest::whois)], 2);
  // Another player asks about the same slots for itself.
  players.clear();
  test.send(12, "*whois*2$");
  EXPECT_EQ(players.to(12), Texts{"*say*Player 2"});
  // The next pass answers again.
  runPass(test.server);
  players.clear();
  test.send(11, "*whois*2$*whois*2$");
  EXPECT_EQ(players.to(11), Texts{"*say*Player 2"});
}

// Four players hold the longest texts a message can carry; one asks for the
// state every pass. What it is sent in a few seconds is its byte budget a
// second, and at most one answer more, not an answer a pass.
TEST(OncePerPass, StateReportsSendAPlayerAtMostItsBytesASecondWhateverTheTextsHold) {
  ThreeJoined players;
  TestServer& test = players.test;
  test.join(14);
  for (int64_t slot = 1; slot <= 4; ++slot) test.server.slot(slot).vText = Text(64 * 1024, U'v');
  const int64_t seconds = 3;
  int64_t answered = 0;
  for (int64_t now = 0; now < seconds * 1000; now += 16) {
    test.clock.set(now);
    runPass(test.server);
    const size_t before = test.transport.sent.size();
    test.send(11, "*U*$");
    answered += test.transport.sent.size() > before ? 1 : 0;
  }
  const int64_t oneAnswer = 4 * (64 * 1024 + 100);
  const auto sent = static_cast<int64_t>(test.transport.bytesTo(11).size());
  EXPECT_LE(sent, seconds * kStateReportBytesPerSecond + 2 * oneAnswer);
  EXPECT_GE(answered, seconds);  // an answer larger than the budget still goes, about once a second
  EXPECT_GT(test.server.counters.stateReportsWithheld, 100);
  // Another player's budget is its own.
  players.clear();
  test.send(12, "*U*$");
  EXPECT_FALSE(players.to(12).empty());
}

TEST(OncePerPass, TheKindsAreMarkedApartAndANewPlayerInTheSlotStartsAfresh) {
  ThreeJoined players;
  TestServer& test = players.test;
  test.send(11, "*U*$*who*$*connected*$");
  EXPECT_EQ(test.server.counters.repeatedRequestsDropped, (std::array<int64_t, kCostlyRequests>{}));

  // Slot 1 is left and taken again within the same pass.
  test.transport.queueDisconnect(11);
  test.handleQueuedEvents();
  ASSERT_EQ(test.join(14), 1);
  players.clear();
  test.send(14, "*who*$");
  EXPECT_EQ(players.to(14).size(), 1u);
  EXPECT_EQ(test.server.counters.repeatedRequestsDropped[static_cast<size_t>(CostlyRequest::statistics)], 0);
}

class ChatLimit : public ::testing::Test, public InTemporaryDirectory, public ThreeJoined {};

// Lines of slot 1 at given times: how many reach the others and the log, and
// whether the log says the player was limited.
TEST_F(ChatLimit, FiveLinesASecondWithABurstOfTenAndTheLimitLoggedOnceAMinute) {
  struct Step {
    int64_t atMs;
    int lines;
    int shown;
    bool limitLogged;
  } steps[] = {
      {0, 12, 10, true},       // the burst; the first dropped line is logged
      {100, 1, 0, false},      // half a line's worth
      {200, 2, 1, false},      // one line's worth; within the minute, no further word
      {59999, 12, 10, false},  // full again
      {60000, 1, 0, true},     // a minute after the last word
      {61000, 6, 5, false},
  };
  int64_t dropped = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.atMs);
    test.clock.set(step.atMs);
    clear();
    for (int i = 0; i < step.lines; ++i) test.send(11, "*C*line " + std::to_string(i) + "$");
    EXPECT_EQ(static_cast<int>(to(12).size()), step.shown);
    EXPECT_EQ(static_cast<int>(said().size()), step.shown);
    EXPECT_EQ(test.consoleHas("Chat from Player 1 limited"), step.limitLogged);
    dropped += step.lines - step.shown;
    EXPECT_EQ(test.server.counters.chatLinesDropped, dropped);
  }
  // Another player's allowance is its own.
  clear();
  test.send(12, "*C*still here$");
  EXPECT_EQ(to(13), Texts{"*CM*2,Player 2 - still here"});
}

// With slot 1's allowance spent, what still goes through and what does not.
TEST_F(ChatLimit, RenamesAndTeamChangesCountTheRemoteConsoleAndTheCheatPhraseAreNeverDropped) {
  test.server.settings.gameMode = 3;
  for (int i = 0; i < 10; ++i) test.send(11, "*C*x$");
  clear();

  test.send(11, "*C*more$");
  test.send(11, "*me*Renamed$");
  test.send(11, "*T*2$");
  EXPECT_TRUE(to(12).empty());
  EXPECT_EQ(toUtf8(test.server.slot(1).name), "Player 1");
  EXPECT_EQ(test.server.slot(1).team, 0);
  EXPECT_EQ(test.consoleTexts(), Texts{"Chat from Player 1 limited"});
  EXPECT_EQ(test.server.counters.chatLinesDropped, 3);

  // A name request is no line for everyone.
  test.send(11, "*whois*2$");
  EXPECT_EQ(to(11), Texts{"*say*Player 2"});

  // The operator's command runs; only its echo in the log is held back.
  clear();
  test.send(11, "*C*scon secret motd limited$");
  EXPECT_EQ(toUtf8(test.server.settings.motd), "limited");
  EXPECT_EQ(test.consoleTexts(), Texts{"Remote command by Player 1 (127.0.0.1): motd limited"});

  // The cheat phrase still gets the speaker kicked, in a name as in a line.
  clear();
  test.send(11, "*C*now brisk lamp$");
  EXPECT_EQ(to(12), Texts{"*smsg*Player 1 Tried To use brisk lamp ... But got kicked For it. No cheats on this server!"});
  EXPECT_EQ(test.server.slot(1).connection, kNoConnection);
  for (int i = 0; i < 10; ++i) test.send(12, "*C*y$");
  clear();
  test.send(12, "*me*brisk lamp$");
  EXPECT_EQ(test.server.slot(2).connection, kNoConnection);
  EXPECT_EQ(to(13).size(), 1u);
}

TEST_F(ChatLimit, ANewPlayerInAResetSlotHasTheWholeBurst) {
  for (int i = 0; i < 11; ++i) test.send(11, "*C*x$");
  test.send(11, "*DISCON*$");
  ASSERT_EQ(test.join(14), 1);
  clear();
  for (int i = 0; i < 10; ++i) test.send(14, "*C*fresh$");
  EXPECT_EQ(to(12).size(), 10u);
  EXPECT_FALSE(test.consoleHas("Chat from Player 1 limited"));
}

// Every log line a player can cause draws on one budget: a burst of 20, then
// 5 a second, whatever the kind, with one line a minute saying so. The game
// itself goes on: what was relayed is relayed.
class LogBudget : public ::testing::Test, public InTemporaryDirectory, public ThreeJoined {
 protected:
  // The claims here are the flood's, not the referee's business.
  LogBudget() { test.server.fairPlay.modes.fill(CheckMode::off); }
  int64_t lines() const { return static_cast<int64_t>(test.consoleTexts().size()); }
  Texts notices() const {
    Texts found;
    for (const std::string& line : test.consoleTexts()) {
      if (line.rfind("Log lines from ", 0) == 0) found.push_back(line);
    }
    return found;
  }
};

TEST_F(LogBudget, KillReportsRenamesChatAndLeavesShareOneBudgetWithANoticeOnceAMinute) {
  test.server.settings.gameMode = 3;
  std::string flood;
  for (int i = 0; i < 30; ++i) flood += "*K*2,3$";
  test.send(11, flood);
  EXPECT_EQ(lines(), kPlayerLogLineBurst + 1);  // the burst and the notice
  EXPECT_EQ(notices(), Texts{"Log lines from Player 1 limited (1 dropped)"});
  EXPECT_EQ(to(12).size(), 30u);  // every report relayed all the same
  EXPECT_EQ(test.server.counters.playerLogLinesDropped, 10);

  // Other kinds find the budget spent: shown, but not logged.
  clear();
  test.send(11, "*me*Ann$*C*hello$*T*2$");
  EXPECT_EQ(toUtf8(test.server.slot(1).name), "Ann");
  EXPECT_EQ(to(12), (Texts{"*smsg*Player 1 is now known as Ann", "*CM*1,Ann - hello", "*T*1,2",
                           "*smsg*Ann changed team to Blue"}));
  EXPECT_EQ(lines(), 0);
  // The other players' budgets are their own.
  test.send(12, "*K*1,3$");
  EXPECT_EQ(lines(), 1);

  // A second later, five more; a minute after the notice, the next one says
  // how many went unwritten since.
  test.clock.set(1000);
  clear();
  test.send(11, flood);
  EXPECT_EQ(lines(), kPlayerLogLinesPerSecond);
  test.clock.set(60000);
  clear();
  test.send(11, flood);
  // 9 after the first notice, 3, then 25, and the one that brings it.
  EXPECT_EQ(notices(), Texts{"Log lines from Ann limited (" + std::to_string(9 + 3 + 25 + 1) + " dropped)"});
}

// Leaving and joining again does not refill it: the address keeps it. A
// player from another address has its own.
TEST_F(LogBudget, TheAddressKeepsTheBudgetAcrossLeavingAndJoiningAgain) {
  std::string flood;
  for (int i = 0; i < 30; ++i) flood += "*K*2,3$";
  test.send(11, flood + "*DISCON*$");
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(test.join(20 + round), 1);
    clear();
    test.send(20 + round, "*me*Fresh " + std::to_string(round) + "$*DISCON*$");
    EXPECT_EQ(lines(), 0) << round;
  }
  // Nor does joining again before the drained slot is gone: a second slot
  // of the address starts as empty as its emptiest.
  ASSERT_EQ(test.join(30), 1);
  test.send(30, flood);
  ASSERT_EQ(test.join(31), 4);
  clear();
  test.send(31, "*me*Second$*DISCON*$");
  test.send(30, "*DISCON*$");
  EXPECT_EQ(lines(), 0);
  ASSERT_EQ(test.join(40, "10.0.0.9"), 1);
  clear();
  test.send(40, "*me*Other$");
  EXPECT_EQ(test.consoleTexts(), Texts{"Server: Player 1 is now known As Other"});
  // A budget is kept until it is full again, and then let go.
  test.clock.set(10000);
  test.send(40, "*DISCON*$");  // its leave line takes one: 19 are left
  ASSERT_EQ(test.join(41), 1);  // the new player takes 127.0.0.1's
  ASSERT_EQ(test.server.defences.logBudgetsByAddress.size(), 1u);
  EXPECT_EQ(test.server.defences.logBudgetsByAddress.begin()->first, "10.0.0.9");
  test.clock.set(20000);
  test.send(41, "*DISCON*$");  // 10.0.0.9's is full by now; this leave keeps 127.0.0.1's 19
  ASSERT_EQ(test.server.defences.logBudgetsByAddress.size(), 1u);
  EXPECT_EQ(test.server.defences.logBudgetsByAddress.begin()->first, "127.0.0.1");
}

}  // namespace
}  // namespace zindle::testing
