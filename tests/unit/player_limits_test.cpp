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
  } cases[] = {
      {"*U*$", CostlyRequest::stateReport},
      {"*who*$", CostlyRequest::statistics},
      {"*connected*$", CostlyRequest::connected},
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
    EXPECT_EQ(players.to(11), once);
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
    EXPECT_EQ(players.to(11), once);
    EXPECT_EQ(test.server.counters.repeatedRequestsDropped[index], 4);
    // The other kinds were never held back.
    for (size_t other = 0; other < kCostlyRequests; ++other) {
      if (other != index) {
        EXPECT_EQ(test.server.counters.repeatedRequestsDropped[other], 0) << other;
      }
    }
  }
}

TEST(OncePerPass, TheKindsAreMarkedApartAndANewPlayerInTheSlotStartsAfresh) {
  ThreeJoined players;
  TestServer& test = players.test;
  test.send(11, "*U*$*who*$*connected*$");
  EXPECT_EQ(test.server.counters.repeatedRequestsDropped, (std::array<int64_t, kCostlyRequests>{0, 0, 0}));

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

}  // namespace
}  // namespace zindle::testing
