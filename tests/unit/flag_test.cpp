/*
 * Checks how the game server handles the capture the flag messages *GF*, *FD*, *FA* and *HF*. The
 * fixture sets up a running round, and the tests write positions and teams straight into the
 * slots, send a message on one connection and compare both the messages that went out and the
 * state left behind. Positions count 1000 to a cell, while a team's base is held in whole cells.
 * Sent messages pile up until clearSent, so a comparison sees everything sent since the last
 * clear.
 */
#include <gtest/gtest.h>

#include "test_server.h"

namespace zindle::testing {
namespace {

using Messages = std::vector<std::string>;

// Two joined players (slots 1 and 2 on connections 11 and 12) in Capture
// the flag, a round running with the flag at cell (7, 8) and the base of
// team 2 at cell (3, 4).
struct FlagMessages : ::testing::Test {
  TestServer test;
  void SetUp() override {
    test.server.settings.gameMode = 4;
    test.join(11);
    test.join(12);
    test.server.state.roundState = 2;
    test.server.state.flagX = 7000;
    test.server.state.flagY = 8000;
    test.server.teams.base[2] = {3, 4};
    test.clock.set(5000);
    // Drops whatever the joins sent, so that the exact lists compared in the tests start out
    // empty.
    test.transport.clearSent();
  }
  PlayerSlot& slot(int64_t number) { return test.server.slot(number); }
  void place(int64_t number, float x, float y, int32_t team) {
    slot(number).x = x;
    slot(number).y = y;
    slot(number).team = team;
  }
  Messages toOther() const { return utf8(test.messagesTo(12)); }
};

// The player stands on the flag's row, so the distance is the difference in x alone. The limit is
// exclusive: 4900 and 4999 are near enough, 5000 is not.
TEST_F(FlagMessages, TheFlagIsTakenWithinFiveCells) {
  struct Case {
    float x;
    bool taken;
  } cases[] = {{7000.0f + 4900.0f, true}, {7000.0f + 5000.0f, false}, {7000.0f - 4999.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    // An earlier case may have left player 1 as the carrier, which would spoil the check for a
    // refused take.
    test.server.state.flagCarrier = 0;
    test.transport.clearSent();
    place(1, c.x, 8000.0f, 1);
    test.send(11, "*GF*$");
    EXPECT_EQ(toOther(), c.taken ? (Messages{"*FR*1", "*smsg*Red got the flag!"}) : Messages{});
    EXPECT_EQ(test.server.state.flagCarrier, c.taken ? 1 : 0);
    // A take changes the carrier only; the stored position stays where the flag was picked up.
    EXPECT_EQ(test.server.state.flagX, 7000);
  }
}

TEST_F(FlagMessages, ATakeWhileAnotherCarriesMovesTheFlagToTheNewcomerAtOnce) {
  place(1, 7000.0f, 8000.0f, 1);
  place(2, 7000.0f, 8000.0f, 0);
  test.send(11, "*GF*$");
  test.transport.clearSent();
  test.send(12, "*GF*$");
  // Team 0 has the empty name.
  EXPECT_EQ(toOther(), (Messages{"*FR*2", "*smsg* got the flag!"}));
  EXPECT_EQ(test.server.state.flagCarrier, 2);
}

TEST_F(FlagMessages, ADropLeavesTheFlagAtTheSendersRoundedPositionWhoeverCarriedIt) {
  test.server.state.flagCarrier = 1;
  // The two values tell the roundings apart: 99.6 becomes 100, so nothing is cut off, and the tie
  // 1234.5 becomes 1234, where rounding halves up would give 1235.
  place(2, 1234.5f, 99.6f, 2);
  test.send(12, "*FD*$");
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*smsg*Blue lost the flag!", "*FP*1234,100"}));
  EXPECT_EQ(test.server.state.flagCarrier, 0);
  EXPECT_EQ(test.server.state.flagX, 1234);
  EXPECT_EQ(test.server.state.flagY, 100);
}

TEST_F(FlagMessages, ACaptureWithinTenCellsOfTheOwnBaseWinsTheRound) {
  struct Case {
    // The base at cell (3, 4) is position (3000, 4000) and the player's y is 4000, so again x
    // alone decides: 9900 away captures, exactly 10000 does not.
    float x;
    bool captured;
  } cases[] = {{3000.0f + 9900.0f, true}, {3000.0f + 10000.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    // A capture ends the round and moves the flag, so each case puts back the state that the one
    // before may have changed.
    test.server.state.roundState = 2;
    test.server.state.roundOver = 0;
    test.server.state.flagCarrier = 1;
    slot(1).flagCaptures = 0;
    test.server.teams.matchCaptures = {};
    test.transport.clearSent();
    place(1, c.x, 4000.0f, 2);
    // These two totals are not reset between cases, so they are compared by their growth.
    const int64_t capturesBefore = test.server.counters.captures;
    const int64_t journaledBefore = test.server.journal.lastNumber();
    test.send(11, "*FA*$");
    // Counted for the metrics and journaled, once per capture.
    EXPECT_EQ(test.server.counters.captures, capturesBefore + (c.captured ? 1 : 0));
    EXPECT_EQ(test.server.journal.lastNumber(), journaledBefore + (c.captured ? 1 : 0));
    if (c.captured) {
      EXPECT_EQ(toOther(), (Messages{"*FR*-1", "*smsg*Blue has won!", "*ST*"}));
      EXPECT_EQ(test.server.state.roundState, 1);
      EXPECT_EQ(test.server.state.roundOver, 1);
      EXPECT_EQ(test.server.state.roundEndTime, 5000);
      EXPECT_EQ(test.server.state.flagCarrier, 0);
      EXPECT_EQ(test.server.state.flagX, 0);
      EXPECT_EQ(test.server.state.flagY, 0);
      EXPECT_EQ(slot(1).flagCaptures, 1);
      EXPECT_EQ(test.server.teams.matchCaptures[2], 1) << "the capturer's team's, this match";
      // The last number grew by exactly one above, so the newest entry is the one this capture
      // wrote.
      const JournalEntry& capture = *test.server.journal.entry(test.server.journal.lastNumber());
      EXPECT_EQ(capture.kind, JournalKind::capture);
      EXPECT_EQ(capture.time, 5000);
      EXPECT_EQ(capture.slot, 1);
      EXPECT_EQ(capture.name, U"Player 1");
      EXPECT_EQ(capture.team, 2);
      EXPECT_EQ(capture.text, U"Blue");
    } else {
      EXPECT_EQ(toOther(), Messages{});
      EXPECT_EQ(test.server.state.roundState, 2);
      EXPECT_EQ(test.server.state.flagCarrier, 1);
      EXPECT_EQ(slot(1).flagCaptures, 0);
      EXPECT_EQ(test.server.teams.matchCaptures[2], 0);
    }
  }
}

TEST_F(FlagMessages, ACaptureFromATeamWithoutABaseIsIgnored) {
  // Every base row is (0, 0) here, and so is the player: only the team
  // number can refuse these captures.
  test.server.teams.base[2] = {0, 0};
  for (int32_t team : {5, 10, -1, 2147483647}) {
    SCOPED_TRACE(team);
    place(1, 0.0f, 0.0f, team);
    test.send(11, "*FA*$");
    EXPECT_EQ(toOther(), Messages{});
    EXPECT_EQ(test.server.state.roundState, 2);
  }
  // The same spot with team 4 does capture, which shows that the distance was never what refused
  // the others.
  place(1, 0.0f, 0.0f, 4);
  test.send(11, "*FA*$");
  EXPECT_EQ(toOther(), (Messages{"*FR*-1", "*smsg*Team 4 has won!", "*ST*"}));
}

TEST_F(FlagMessages, AfterACaptureTheFlagLiesAtCellZeroUntilTheNextRound) {
  place(1, 3000.0f, 4000.0f, 2);
  test.send(11, "*FA*$");
  test.transport.clearSent();
  // Four cells from (0, 0), so within the five-cell reach, though the capture has set roundState
  // to 1.
  place(2, 4000.0f, 0.0f, 1);
  test.send(12, "*GF*$");
  EXPECT_EQ(toOther(), (Messages{"*FR*2", "*smsg*Red got the flag!"}));
}

TEST_F(FlagMessages, WhoHasTheFlagIsAnsweredToTheSenderInEveryMode) {
  test.server.settings.gameMode = 1;
  test.send(12, "*HF*$");
  // With no carrier the name is left empty, but the answer is still sent.
  EXPECT_EQ(toOther(), Messages{"*smsg* has the flag"});
  EXPECT_TRUE(test.messagesTo(11).empty());
  test.server.state.flagCarrier = 1;
  test.transport.clearSent();
  ++test.server.state.passNumber;  // asked once a pass
  test.send(12, "*HF*$");
  EXPECT_EQ(toOther(), Messages{"*smsg*Player 1 has the flag"});
}

TEST_F(FlagMessages, TakeDropAndCaptureDoNothingOutsideCaptureTheFlag) {
  test.server.settings.gameMode = 3;
  // Player, flag and base 2 all share one position, so distance refuses nothing and the mode alone
  // is tested.
  place(1, 3000.0f, 4000.0f, 2);
  test.server.state.flagX = 3000;
  test.server.state.flagY = 4000;
  test.send(11, "*GF*$*FD*$*FA*$");
  EXPECT_EQ(toOther(), Messages{});
  EXPECT_EQ(test.server.state.flagCarrier, 0);
  EXPECT_EQ(test.server.state.roundState, 2);
}

}  // namespace
}  // namespace zindle::testing
