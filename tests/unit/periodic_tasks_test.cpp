/*
 * Checks the work the server does on its own as time passes: dropping silent connections, ending
 * hit immunity, announcing campers, putting map objects back and starting or ending rounds. Most
 * tests call one task directly, while the capture the flag test goes through whole passes. Time
 * and chance are under the test's control: it sets the clock and queues random draws first, then
 * runs the task and reads what each connection was sent and what the console logged. Both records
 * pile up until cleared, so a test clears them before a step whose exact output it compares. Time
 * limits are tried at the last millisecond that does nothing and at the next one.
 */
#include <gtest/gtest.h>

#include "game/periodic_tasks.h"
#include "server/main_loop.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

using Messages = std::vector<std::string>;

// Returns everything sent to the connection since the last clearSent(), in order, so a comparison
// with a list also fails on an extra message.
Messages received(const TestServer& test, ConnectionId connection) { return utf8(test.messagesTo(connection)); }

// Three joined players on connections 11, 12 and 13 (slots 1, 2, 3), all
// heard from at the given time, with no camping check due; nothing sent or
// logged yet.
void joinThree(TestServer& test, int64_t now) {
  for (ConnectionId connection : {11, 12, 13}) test.join(connection);
  test.clock.set(now);
  for (int64_t number = 1; number <= 3; ++number) {
    // The players joined before the clock was moved. Without this, a jump to 500000 would count as
    // silence far beyond the 180000 ms limit and all three would be timed out.
    test.server.slot(number).lastMessageTime = now;
    test.server.slot(number).campCheckTime = now;
  }
  // Comes last because joining itself sends messages to the players already there.
  test.transport.clearSent();
  test.console.lines.clear();
}

// The clock stands at 0 after SetUp, so a test that never moves it runs its passes without any
// time going by.
struct ThreePlayers : ::testing::Test {
  TestServer test;
  void SetUp() override { joinThree(test, 0); }
  PlayerSlot& slot(int64_t number) { return test.server.slot(number); }
};

using SlotTasks = ThreePlayers;

TEST(SlotTimeOut, ASilentPlayerIsTimedOutOnlyAfterMoreThan180000Ms) {
  struct Case {
    int64_t silence;
    bool timedOut;
  } cases[] = {{180000, false}, {180001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silence);
    TestServer fresh;
    joinThree(fresh, 500000);
    // Slot 2 is due for a camping check too: a timed-out player must not get it.
    fresh.server.slot(2).lastMessageTime = 500000 - c.silence;
    fresh.server.slot(2).campCheckTime = 0;

    slotTasks(fresh.server);

    if (c.timedOut) {
      // The others get the announcement and the leave message; the player being dropped gets only
      // the leave message before its connection closes.
      const Messages others{"*smsg*Player 2 timed out!", "*discon*2"};
      EXPECT_EQ(received(fresh, 11), others);
      EXPECT_EQ(received(fresh, 13), others);
      EXPECT_EQ(received(fresh, 12), Messages{"*discon*2"});
      EXPECT_EQ(fresh.consoleTexts(), Messages{"Server: Player 2 timed out!"});
      EXPECT_EQ(fresh.transport.closed, std::vector<ConnectionId>{12});
      // Closed and forgotten at once: no record of it outlives the close.
      EXPECT_EQ(fresh.server.defences.openConnections.count(12), 0u);
      // All three connections share one address, so closing one must lower its count from 3 to 2;
      // a count left too high would outlive the player.
      EXPECT_EQ(fresh.server.defences.connectionsPerAddress.at("127.0.0.1"), 2);
      EXPECT_EQ(fresh.server.slot(2).connection, kNoConnection);
      EXPECT_EQ(fresh.server.slot(2).joined, 0);
    } else {
      // Slot 2 has not moved since it joined, so the position is 0.0,0.0 and the distance logged
      // for the check is 0.
      const Messages camping{"*smsg*Player 2 is camping at 0.0,0.0"};
      EXPECT_EQ(received(fresh, 11), camping);
      EXPECT_EQ(received(fresh, 12), camping);
      EXPECT_EQ(fresh.consoleTexts(), Messages{"0"});
      EXPECT_TRUE(fresh.transport.closed.empty());
      EXPECT_EQ(fresh.server.slot(2).joined, 1);
    }
  }
}

TEST(SlotTimeOut, AConnectionThatNeverJoinsIsDroppedSilently10000MsAfterConnecting) {
  TestServer fresh;
  const int64_t joinedSlot = fresh.join(11);
  // Connects without joining, which puts the slot under the shorter limit of 10000 ms instead of
  // 180000.
  const int64_t idleSlot = fresh.connect(12);
  // Keeps the joined player clear of both the time-out and the camping check, so whatever the
  // passes produce comes from the idle slot.
  fresh.server.slot(joinedSlot).lastMessageTime = 10001;
  fresh.server.slot(joinedSlot).campCheckTime = 10001;
  fresh.transport.clearSent();
  fresh.console.lines.clear();

  fresh.clock.set(10000);
  slotTasks(fresh.server);
  EXPECT_NE(fresh.server.slot(idleSlot).connection, kNoConnection);

  fresh.clock.set(10001);
  slotTasks(fresh.server);
  EXPECT_EQ(fresh.server.slot(idleSlot).connection, kNoConnection);
  EXPECT_EQ(fresh.transport.closed, std::vector<ConnectionId>{12});
  EXPECT_EQ(fresh.server.defences.openConnections.count(12), 0u);
  // Silent towards the players only: the console still gets its line, while connection 11 is sent
  // nothing.
  EXPECT_EQ(fresh.consoleTexts(), Messages{"Server: Player 2 timed out!"});
  EXPECT_TRUE(received(fresh, 11).empty());
  EXPECT_EQ(fresh.server.slot(joinedSlot).joined, 1);
}

TEST_F(SlotTasks, HitImmunityEndsOnThePassThatCountsThe41st) {
  slot(2).hitImmune = 1;
  slot(2).hitImmuneTicks = 0;
  // The clock does not move during these passes, so immunity is measured in passes and not in
  // milliseconds. After 40 the counter reads 40 and immunity still holds; the 41st clears both.
  for (int pass = 1; pass <= 40; ++pass) slotTasks(test.server);
  EXPECT_EQ(slot(2).hitImmune, 1);
  EXPECT_EQ(slot(2).hitImmuneTicks, 40);
  slotTasks(test.server);
  EXPECT_EQ(slot(2).hitImmune, 0);
  EXPECT_EQ(slot(2).hitImmuneTicks, 0);
  // A player without immunity counts nothing.
  EXPECT_EQ(slot(1).hitImmuneTicks, 0);
}

TEST_F(SlotTasks, CampingIsAnnouncedBelowTheDistanceAndEveryCheckLogsTheDistance) {
  test.server.settings.campingInterval = 20000;
  test.server.settings.campingDistance = 5000;
  struct Case {
    // Slot 2 stands at x = 12000 with y unchanged, so 7001 is a distance of 4999, below the 5000
    // limit, and 7000 is exactly 5000, which is not camping. In the last case exactly 20000 ms
    // have gone by, so no check is made.
    float campX;
    int64_t sinceCheck;
    const char* logged;  // nullptr: no check at all
    bool announced;
  } cases[] = {
      {7001.0f, 20001, "4999", true},
      {7000.0f, 20001, "5000", false},
      {7001.0f, 20000, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.campX);
    test.clock.set(100000);
    // The other two players are not due, so a logged distance can only be slot 2's.
    for (int64_t number : {1, 3}) slot(number).campCheckTime = 100000;
    slot(2).campCheckTime = 100000 - c.sinceCheck;
    slot(2).x = 12000.0f;
    slot(2).y = 3500.0f;
    slot(2).campX = c.campX;
    slot(2).campY = 3500.0f;
    test.transport.clearSent();
    test.console.lines.clear();

    slotTasks(test.server);

    // Positions are sent in cells, a thousandth of the stored value: 12000 and 3500 become 12.0
    // and 3.5.
    const Messages announcement =
        c.announced ? Messages{"*smsg*Player 2 is camping at 12.0,3.5"} : Messages{};
    EXPECT_EQ(received(test, 11), announcement);
    EXPECT_EQ(received(test, 12), announcement);
    EXPECT_EQ(test.consoleTexts(), c.logged ? Messages{c.logged} : Messages{});
    if (c.logged) {
      EXPECT_EQ(slot(2).campCheckTime, 100000);
      // A check moves the reference point to where the player stands now, announced or not, so the
      // next distance is measured from there. This is why each case sets campX again.
      EXPECT_EQ(slot(2).campX, 12000.0f);
    } else {
      EXPECT_EQ(slot(2).campX, c.campX);
    }
  }
}

TEST_F(SlotTasks, CampingIsNotCheckedWhenSwitchedOff) {
  test.server.settings.announceCamping = 0;
  // The check would be long due by now, yet 100000 ms is still under the time-out limit, so an
  // empty console means that neither the distance nor a time-out was logged.
  test.clock.set(100000);
  slot(2).campCheckTime = 0;
  slotTasks(test.server);
  EXPECT_TRUE(test.consoleTexts().empty());
  EXPECT_TRUE(received(test, 11).empty());
}

TEST(FormatCellPosition, WritesOneDigitRoundedToNearestAndKeepsTheSignOfNegativeZero) {
  struct Case {
    float cells;
    const char* text;
  } cases[] = {
      {12.0f, "12.0"},      {3.5f, "3.5"},         {0.0f, "0.0"},     {-0.0f, "0.0"},     {-0.001f, "-0.0"}, {-0.04f, "-0.0"},
      {0.04f, "0.0"},       {-0.06f, "-0.1"},      {12.26f, "12.3"},  {-1.0f, "-1.0"},   {0.96f, "1.0"},
      {2147483648.0f / 1000.0f, "2147483.8"}, {1e20f, "100000002004087734272.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(toUtf8(formatCellPosition(c.cells)), c.text) << c.cells;
}

TEST(RespawnObjects, PlacesRemovedRowsOnlyAfterMoreThan30000Ms) {
  TestServer test;
  test.useOpenMap(20, 20);
  test.join(11);
  test.transport.clearSent();
  // Only rows 1 to 3 are in use; row 4 is checked below to be still removed.
  test.server.state.mapObjectCount = 3;
  // Rows start removed at clock -1, so a new map's objects come at 30000 ms.
  test.clock.set(29999);
  respawnObjects(test.server);
  EXPECT_TRUE(received(test, 11).empty());

  test.clock.set(30000);
  // Per row: the cell, the kind draw (0 or 1), and a weapon number for kind 2.
  for (int64_t draw : {3, 4, 0}) test.random.push(draw);
  // Cell 5,6 is sent as 5000,6000. The kind draw 1 makes kind 2, which takes a fourth draw, here
  // weapon 11. Row 1 above drew 0, which makes kind 1 with variant 1 and no further draw.
  for (int64_t draw : {5, 6, 1, 11}) test.random.push(draw);
  for (int64_t draw : {0, 0, 1, 0}) test.random.push(draw);
  respawnObjects(test.server);
  EXPECT_EQ(received(test, 11), (Messages{"*CO*1,1,1,3000,4000", "*CO*2,2,11,5000,6000", "*CO*3,2,0,0,0"}));
  const MapObject& second = test.server.mapObjects[2];
  EXPECT_EQ(second.state, 1);
  EXPECT_EQ(second.kind, 2);
  EXPECT_EQ(second.variant, 11);
  EXPECT_EQ(second.changedAt, 30000);
  // Exactly 3 + 4 + 4 = 11 draws were used. One left over would shift every value queued later in
  // this test.
  EXPECT_EQ(test.random.remaining(), 0u);
  EXPECT_EQ(test.server.mapObjects[4].state, -1);

  // Row 2 taken at 50000: back only after 80000.
  test.server.mapObjects[2].state = -1;
  test.server.mapObjects[2].changedAt = 50000;
  test.transport.clearSent();
  test.clock.set(80000);
  respawnObjects(test.server);
  EXPECT_TRUE(received(test, 11).empty());
  test.clock.set(80001);
  // One set of three draws is enough, because rows 1 and 3 are still in place and only row 2 is
  // due.
  for (int64_t draw : {7, 8, 0}) test.random.push(draw);
  respawnObjects(test.server);
  EXPECT_EQ(received(test, 11), Messages{"*CO*2,1,1,7000,8000"});
}

TEST(RespawnObjects, DrawsOnlyKindOneVariantOneOrKindTwoWithAWeaponNumber) {
  TestServer test;
  test.useOpenMap(5, 5);
  test.server.state.mapObjectCount = 256;
  // More than 30000 ms after the starting time of -1, so a single call fills all 256 rows. No
  // draws are queued here, and only the allowed ranges are checked.
  test.clock.set(40000);
  respawnObjects(test.server);
  for (int64_t row = 1; row <= 256; ++row) {
    const MapObject& object = test.server.mapObjects[static_cast<size_t>(row)];
    if (object.kind == 1) {
      EXPECT_EQ(object.variant, 1);
    } else {
      EXPECT_EQ(object.kind, 2);
      EXPECT_GE(object.variant, 0);
      EXPECT_LE(object.variant, 11);
    }
  }
}

// Last Man Standing, driven by its round control directly.
struct StandingRound : ThreePlayers {
  // The base SetUp runs first, so the three players have already joined when the mode becomes Last
  // Man Standing.
  void SetUp() override {
    ThreePlayers::SetUp();
    test.server.settings.gameMode = 2;
  }
};

TEST_F(StandingRound, TheLastPlayerLeftWinsAndTheNextRoundStartsAfterThePause) {
  // Deaths left from before must not count: the start of the round sets them back to 0, or
  // everyone would begin it already out.
  for (int64_t number = 1; number <= 3; ++number) slot(number).deaths = 5;
  test.clock.set(1000);
  standingRoundControl(test.server);
  EXPECT_EQ(received(test, 12), (Messages{"*smsg*Let's see who is the last man standing!", "*go*"}));
  for (int64_t number = 1; number <= 3; ++number) EXPECT_EQ(slot(number).deaths, 0);
  EXPECT_EQ(test.server.state.roundState, 2);

  // Slot 1 is now out, but slots 2 and 3 remain, so the round goes on without a message.
  slot(1).deaths = 2;
  test.transport.clearSent();
  test.clock.set(2000);
  standingRoundControl(test.server);
  EXPECT_TRUE(received(test, 12).empty());

  // Leaves slot 2 as the only player still in. The win is credited once, the state drops from 2 to
  // 1, and the end time of 3000 starts the pause.
  slot(3).deaths = 3;
  test.clock.set(3000);
  standingRoundControl(test.server);
  const Messages won{"*smsg*Player 2 won the round!", "*ST*"};
  EXPECT_EQ(received(test, 11), won);
  EXPECT_EQ(received(test, 12), won);
  EXPECT_EQ(slot(2).roundsWon, 1);
  EXPECT_EQ(test.server.state.roundState, 1);
  EXPECT_EQ(test.server.state.roundOver, 1);
  EXPECT_EQ(test.server.state.roundEndTime, 3000);

  test.transport.clearSent();
  // Exactly 10000 ms after the end, so the pause still holds. The win must not be credited again
  // while slot 2 is still the only one left.
  test.clock.set(13000);
  standingRoundControl(test.server);
  EXPECT_TRUE(received(test, 12).empty());
  EXPECT_EQ(slot(2).roundsWon, 1);

  test.clock.set(13001);
  standingRoundControl(test.server);
  EXPECT_EQ(received(test, 12), (Messages{"*smsg*Let's see who is the last man standing!", "*go*"}));
  EXPECT_EQ(slot(1).deaths, 0);
  EXPECT_EQ(slot(3).deaths, 0);
  EXPECT_EQ(test.server.state.roundState, 2);
  EXPECT_EQ(test.server.state.roundOver, 0);
}

TEST_F(StandingRound, EveryoneOutAtOnceDecidesNothing) {
  // Starts the round, which zeroes the deaths; they have to be set after this call or they would
  // be wiped.
  standingRoundControl(test.server);
  for (int64_t number = 1; number <= 3; ++number) slot(number).deaths = 2;
  test.transport.clearSent();
  // Nobody is left, which is not the same as one being left, so no pass names a winner or ends the
  // round.
  for (int pass = 0; pass < 3; ++pass) standingRoundControl(test.server);
  EXPECT_TRUE(received(test, 11).empty());
  EXPECT_EQ(test.server.state.roundState, 2);
  EXPECT_EQ(test.server.state.roundOver, 0);
  for (int64_t number = 1; number <= 3; ++number) EXPECT_EQ(slot(number).roundsWon, 0);
}

TEST(StandingRoundStart, WaitsForASecondPlayerAndRecountsItself) {
  TestServer test;
  test.server.settings.gameMode = 2;
  test.join(11);
  // One player is not enough: the state stays 0, though the count is already brought up to date.
  // The second join is then noticed by the very next call, with no separate recount in between.
  standingRoundControl(test.server);
  EXPECT_EQ(test.server.state.roundState, 0);
  EXPECT_EQ(test.server.state.joinedCount, 1);
  test.join(12);
  test.transport.clearSent();
  standingRoundControl(test.server);
  EXPECT_EQ(test.server.state.roundState, 2);
  EXPECT_EQ(received(test, 11), (Messages{"*smsg*Let's see who is the last man standing!", "*go*"}));
}

// Capture the flag through whole passes: the round waits for the recount.
TEST(FlagRound, StartsAtTheRecountThatSeesTheSecondPlayerAndAgainAfterTheCapturePause) {
  TestServer test;
  test.server.settings.gameMode = 4;
  // Whole passes also run the slot tasks, and camping messages would upset the exact lists
  // compared below.
  test.server.settings.announceCamping = 0;
  test.useOpenMap(30, 30);
  test.join(11);
  test.clock.set(10001);
  runPass(test.server);  // recount: one player
  test.clock.set(12000);
  test.transport.clearSent();
  test.join(12);
  // Only 4999 ms after the recount at 10001, so the count still says one player and no round
  // starts.
  test.clock.set(15000);
  runPass(test.server);  // the second player is not counted yet
  EXPECT_EQ(received(test, 11), Messages{"*connect*2"});
  EXPECT_EQ(test.server.state.roundState, 0);

  test.transport.clearSent();
  // Flag cell, then the four bases.
  for (int64_t draw : {7, 8, 1, 2, 3, 4, 5, 6, 9, 10}) test.random.push(draw);
  // 10001 ms after the last recount, so this pass counts again, sees two players and starts the
  // round.
  test.clock.set(20002);
  runPass(test.server);
  // The flag's cell is drawn first but sent last: 7,8 ends up in *FP*, and the pairs after it
  // become bases 1 to 4.
  const Messages start{"*teampos*1,1000,2000", "*teampos*2,3000,4000", "*teampos*3,5000,6000",
                       "*teampos*4,9000,10000", "*smsg*All teams, go after the flag!", "*FP*7000,8000"};
  EXPECT_EQ(received(test, 11), start);
  EXPECT_EQ(received(test, 12), start);
  EXPECT_EQ(test.server.state.roundState, 2);
  // Bases are stored in cells, while the message carries them times 1000.
  EXPECT_EQ(test.server.teams.base[4].x, 9);
  EXPECT_EQ(test.server.teams.base[4].y, 10);

  // Slot 2 of team 2 captures at its base.
  test.server.slot(2).team = 2;
  // Base 2 was drawn at cell 3,4, so this puts the player right on it.
  test.server.slot(2).x = 3000.0f;
  test.server.slot(2).y = 4000.0f;
  test.clock.set(21000);
  test.send(12, "*FA*$");
  EXPECT_EQ(test.server.state.roundState, 1);
  test.transport.clearSent();

  // The capture came at 21000, so exactly 10000 ms have passed and the pause still holds; the next
  // round starts one millisecond later.
  test.clock.set(31000);
  runPass(test.server);
  EXPECT_TRUE(received(test, 11).empty());
  for (int64_t draw : {2, 2, 4, 4, 4, 4, 4, 4, 4, 4}) test.random.push(draw);
  test.clock.set(31001);
  runPass(test.server);
  EXPECT_EQ(received(test, 11), (Messages{"*teampos*1,4000,4000", "*teampos*2,4000,4000", "*teampos*3,4000,4000",
                                          "*teampos*4,4000,4000", "*smsg*All teams, go after the flag!",
                                          "*FP*2000,2000"}));
  EXPECT_EQ(test.server.state.roundState, 2);
  EXPECT_EQ(test.server.state.roundOver, 0);
}

}  // namespace
}  // namespace zindle::testing
