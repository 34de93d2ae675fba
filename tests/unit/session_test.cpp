/*
 * Checks a player's session from the handshake to the leave message, by feeding client texts to a
 * test server and reading what the fake transport and console recorded. A connection first takes a
 * slot, then joins with "*VC*" and the right token, and only joined slots receive broadcasts. A
 * UDP peer can be bound to a slot with "*uid*", after which the slot's answers go to that peer.
 * Time comes from a clock the tests set by hand, and held notices and time-outs happen only when
 * slotTasks runs. Slot numbers follow the order of connecting, with a freed slot given out again.
 */
#include <gtest/gtest.h>

#include "game/join_notices.h"
#include "game/periodic_tasks.h"
#include "state/player_table.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

using Messages = std::vector<std::string>;

TEST(Handshake, AWrongTokenIsToldOldOverTcpAndFreesTheSlot) {
  // Besides a wholly different token, the cases try a change of case, a trailing space and nothing
  // at all, so the comparison has to be exact.
  for (const char* token : {"bad token", "TEST-TOKEN", "test-token ", ""}) {
    TestServer test;
    test.join(11);
    test.connect(12);
    test.console.lines.clear();
    test.transport.clearSent();

    // The health request behind the token must go unanswered: the text is dropped after the
    // refusal.
    test.send(12, std::string("*VC*") + token + "$*reqhealth*$");

    // The console shows the expected token, four spaces and the token received, so an operator can
    // see how the two differ.
    EXPECT_EQ(test.console.lines, Messages{std::string("test-token    ") + token}) << token;
    // Compared as raw bytes because this answer carries no 0x18 marks around its name, unlike the
    // other messages.
    EXPECT_EQ(test.transport.bytesTo(12), "OLD$") << token;
    EXPECT_TRUE(test.messagesTo(11).empty()) << token;
    EXPECT_EQ(test.server.slot(2).connection, kNoConnection) << token;
    EXPECT_EQ(test.server.slot(2).joined, 0) << token;
    // The slot is free although the server has not closed the connection. The next client can
    // therefore take slot 2 while 12 is still open.
    EXPECT_TRUE(test.transport.closed.empty()) << token;
    EXPECT_EQ(test.connect(13), 2) << token;
  }
}

TEST(Handshake, TheRightTokenJoinsAnnouncesAndDropsTheRestOfTheText) {
  TestServer test;
  test.server.settings.maxPlayers = 5;
  test.server.settings.gameMode = 3;
  test.join(11);
  test.connect(12);
  test.connect(13);
  // An unusual time, so that campCheckTime can only have come from the moment of joining.
  test.clock.set(4321);
  test.console.lines.clear();
  test.transport.clearSent();

  test.send(12, "*VC*test-token$*reqhealth*$*UPTIME*$");

  const PlayerSlot& player = test.server.slot(2);
  EXPECT_EQ(player.joined, 1);
  EXPECT_EQ(player.campCheckTime, 4321);
  // The player limit and game mode are the values set above. No uptime or health answer follows,
  // since the texts after the token are dropped.
  EXPECT_EQ(test.transport.bytesTo(12), "\x18hi\x18$\x18max\x18" "5$\x18gamemode\x18" "3$");
  // The join is told to the others only: the new player gets no "*connect*2" here, and 13 hears
  // nothing because it holds a slot without having joined.
  EXPECT_EQ(utf8(test.messagesTo(11)), Messages{"*connect*2"});
  EXPECT_TRUE(test.messagesTo(13).empty());
  EXPECT_TRUE(test.console.lines.empty());
}

// "*VC*" + token + "*uid*" + n from UDP peer 40; slot 1 joined and slot 2
// only connected, both on TCP from 127.0.0.1; slot 3 free.
TEST(Handshake, UidAfterTheTokenBindsThePeerWithoutJoiningOrAnswering) {
  // A peer is bound only if the slot is in use and its address equals that of the slot's TCP
  // connection. The third case fails on the address alone; the later ones name a free slot,
  // numbers with no player behind them, or no number.
  struct Case {
    const char* text;
    const char* peerAddress;
    int64_t boundSlot;  // 0: nothing bound
  } cases[] = {
      {"*VC*test-token$*uid*1$", "127.0.0.1", 1},
      {"*VC*test-token$*uid*2$*reqhealth*$", "127.0.0.1", 2},
      {"*VC*test-token$*uid*1$", "192.168.0.5", 0},
      {"*VC*test-token$*uid*3$", "127.0.0.1", 0},
      {"*VC*test-token$*uid*0$", "127.0.0.1", 0},
      {"*VC*test-token$*uid*9$", "127.0.0.1", 0},
      {"*VC*test-token$*uid*x$", "127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    TestServer test;
    test.join(11);
    test.connect(12);
    test.transport.addPeer(40, c.peerAddress);
    test.transport.clearSent();

    test.send(40, c.text);

    // Binding replaces the slot's connection with the peer, so 40 stands here on success and the
    // TCP connection otherwise.
    EXPECT_EQ(test.server.slot(1).connection, c.boundSlot == 1 ? 40 : 11) << c.text;
    EXPECT_EQ(test.server.slot(2).connection, c.boundSlot == 2 ? 40 : 12) << c.text;
    EXPECT_EQ(test.server.slot(3).connection, kNoConnection) << c.text;
    EXPECT_EQ(test.server.slot(1).joined, 1) << c.text;
    EXPECT_EQ(test.server.slot(2).joined, 0) << c.text;
    // Slot 0 is no player's slot, and an id that cannot be read must not end up marking it as
    // joined.
    EXPECT_EQ(test.server.slot(0).joined, 0) << c.text;
    EXPECT_TRUE(test.transport.sent.empty()) << c.text;
  }
}

TEST(Handshake, AConnectionBoundToNoSlotNeverJoins) {
  TestServer test;
  test.server.settings.maxPlayers = 1;
  test.join(11);
  test.connect(12);  // overflowing: bound to no slot
  test.transport.addPeer(40, "127.0.0.1");
  test.transport.clearSent();

  // Two ways to be without a slot: 12 came when the only slot was taken, and 40 is a UDP peer that
  // has not sent "*uid*". Neither the right token nor a later request may get an answer.
  for (ConnectionId from : {ConnectionId{12}, ConnectionId{40}}) {
    test.send(from, "*VC*test-token$");
    test.send(from, "*reqhealth*$");
    EXPECT_EQ(test.server.slot(0).joined, 0);
  }
  EXPECT_TRUE(test.transport.sent.empty());
}

// A server with two joined players and one that is only connected. The names are set before
// joining, and the greetings are cleared at the end so that tests see just the answers to their
// own messages.
struct ConnectedFixture : TestServer {
  ConnectedFixture() {
    server.settings.serverName = U"Srv";
    server.settings.motd = U"Be nice";
    server.state.mapTitle = U"Arena";
    join(11);
    join(12);
    connect(13);
    transport.clearSent();
  }
  // Puts a present object into a row. Position comes before kind and variant in MapObject, but
  // after them in the "*CO*" message.
  void place(size_t row, int64_t kind, int64_t variant, int64_t x, int64_t y) {
    server.mapObjects[row] = MapObject{1, x, y, kind, variant, 0};
  }
  static constexpr const char* kWelcome =
      "*smsg*Successfully connected to Srv - Playing on map Arena - Message of the day: Be nice";
};

TEST(ConnectedMessage, SendsThePresentObjectsOfRows1To255ThenTheWelcome) {
  ConnectedFixture test;
  // Rows 0 and 256 lie just outside the range that is sent and row 255 just inside, so an error of
  // one at either end shows.
  test.place(0, 1, 1, 1, 1);
  test.place(2, 2, 5, 3000, 4000);
  test.place(7, 1, 1, 1500, 2500);
  test.place(255, 2, 11, 0, 999);
  test.place(256, 1, 1, 5, 5);
  // A first field of -1 marks the row as empty; its other values look valid and must not be sent.
  test.server.mapObjects[3] = MapObject{-1, 100, 100, 1, 1, 0};
  test.server.state.roundState = 2;  // only Capture the flag shows the bases

  test.send(12, "*connected*$");

  EXPECT_EQ(utf8(test.messagesTo(12)), (Messages{"*CO*2,2,5,3000,4000", "*CO*7,1,1,1500,2500",
                                                  "*CO*255,2,11,0,999", ConnectedFixture::kWelcome}));
  EXPECT_TRUE(test.messagesTo(11).empty());
}

TEST(ConnectedMessage, WithoutObjectsSendsOnlyTheWelcome) {
  ConnectedFixture test;
  test.send(11, "*connected*$");
  EXPECT_EQ(utf8(test.messagesTo(11)), Messages{ConnectedFixture::kWelcome});
}

TEST(ConnectedMessage, CaptureTheFlagWithARunningRoundShowsBasesAndFlagToEveryone) {
  // Of these round states only 2 counts as running. In the others the sender gets just the objects
  // and the welcome, and the other players get nothing.
  for (int64_t roundState : {0, 1, 2}) {
    ConnectedFixture test;
    test.server.settings.gameMode = 4;
    test.server.state.roundState = roundState;
    for (int64_t team = 1; team <= 4; ++team) {
      // Bases are stored in map cells and sent in units of 1000: team 1 at cell (2, 11) is sent as
      // 2000,11000. The flag's position is already in those units and goes out unchanged.
      test.server.teams.base[static_cast<size_t>(team)] = {team * 2, team + 10};
    }
    test.server.state.flagX = 12500;
    test.server.state.flagY = 7000;
    test.place(4, 1, 1, 2000, 3000);

    test.send(12, "*connected*$");

    const Messages state = {"*teampos*1,2000,11000", "*teampos*2,4000,12000", "*teampos*3,6000,13000",
                            "*teampos*4,8000,14000", "*FP*12500,7000"};
    // The bases and the flag come before the objects, and the welcome is last.
    Messages toSender = roundState == 2 ? state : Messages{};
    toSender.push_back("*CO*4,1,1,2000,3000");
    toSender.push_back(ConnectedFixture::kWelcome);
    EXPECT_EQ(utf8(test.messagesTo(12)), toSender) << roundState;
    EXPECT_EQ(utf8(test.messagesTo(11)), roundState == 2 ? state : Messages{}) << roundState;
    EXPECT_TRUE(test.messagesTo(13).empty()) << roundState;
  }
}

TEST(UptimeMessage, CountsWholeMinutesSinceConnectAndStartUp) {
  // Both counts are rounded down, each from its own start. At 120000 the player has been there for
  // 119000 ms, which is 1 minute, and the server for 2. At 121000 the player's count reaches 2 as
  // well, and at 60999 it is still 0, as 59999 ms fall just short of a minute.
  struct Case {
    int64_t now;
    const char* expected;
  } cases[] = {
      {120000, "*smsg*You, Player 1, have been connected for 1 Minutes. The server has been up for 2 minutes"},
      {121000, "*smsg*You, Player 1, have been connected for 2 Minutes. The server has been up for 2 minutes"},
      {60999, "*smsg*You, Player 1, have been connected for 0 Minutes. The server has been up for 1 minutes"},
  };
  for (const Case& c : cases) {
    TestServer test;
    test.clock.set(1000);
    test.join(11);  // connected at 1000, server up since 0
    test.transport.clearSent();
    test.clock.set(c.now);
    test.send(11, "*UPTIME*$");
    EXPECT_EQ(utf8(test.messagesTo(11)), Messages{c.expected}) << c.now;
  }
}

TEST(LeaveMessage, AnnouncesLogsAndFreesTheSlotButKeepsTheConnection) {
  TestServer test;
  test.join(11);
  test.join(12);
  test.join(13);
  test.connect(14);
  // A reference into the table, so the checks after the leave see the slot as it was reset.
  PlayerSlot& leaver = test.server.slot(2);
  leaver.name = U"Bob";
  leaver.kills = 3;
  leaver.deaths = 1;
  test.console.lines.clear();
  test.transport.clearSent();

  // The chat text behind "*DISCON*" must not reach anyone, as its sender has no slot by then.
  test.send(12, "*DISCON*$*C*hi$");

  // The name and the score are read before the slot is reset; afterwards they would be gone from
  // the announcement.
  const Messages announced = {"*discon*2", "*smsg*Bob has left with 3 kills and 1 deaths"};
  EXPECT_EQ(utf8(test.messagesTo(11)), announced);
  EXPECT_EQ(utf8(test.messagesTo(13)), announced);
  EXPECT_TRUE(test.messagesTo(12).empty());
  EXPECT_TRUE(test.messagesTo(14).empty());
  EXPECT_EQ(test.consoleTexts(), Messages{"Server :: Bob left with 3 kills and 1 deaths"});
  EXPECT_EQ(leaver.connection, kNoConnection);
  EXPECT_EQ(leaver.joined, 0);
  // The server leaves the connection open and only lets go of the slot.
  EXPECT_TRUE(test.transport.closed.empty());
}

TEST(HealthRequest, AnswersTheHealthOverTheSlotsConnection) {
  TestServer test;
  test.join(11);
  test.join(12);
  test.transport.clearSent();
  test.send(11, "*reqhealth*$");
  EXPECT_EQ(utf8(test.messagesTo(11)), Messages{"*say*100"});

  test.transport.addPeer(40, "127.0.0.1");
  // After this the slot answers over peer 40, even when the request arrives over TCP connection 12
  // as below.
  test.send(40, "*uid*2$");
  test.server.slot(2).health = 37;
  test.send(12, "*reqhealth*$");
  EXPECT_EQ(utf8(test.messagesTo(40)), Messages{"*say*37"});
  EXPECT_TRUE(test.messagesTo(12).empty());
}

// A slot taken by a connection that never joins would be held for ever.
TEST(UnjoinedSlot, IsClosedAndFreedAfter10000MsWithoutABroadcast) {
  TestServer test;
  test.connect(11);
  test.join(12);
  test.transport.addPeer(40, "127.0.0.1");
  test.send(40, "*uid*1$");  // binding does not join
  // Slot 2 is heard from at 9000, so at 10001 it has been silent for only 1001 ms and stays. Slot
  // 1 has not joined since time 0.
  test.clock.set(9000);
  test.send(12, "*reqhealth*$");
  test.console.lines.clear();
  test.transport.clearSent();

  // Exactly 10000 ms is still allowed; one millisecond more ends it.
  test.clock.set(10000);
  slotTasks(test.server);
  EXPECT_EQ(test.server.slot(1).connection, 40);
  EXPECT_TRUE(test.transport.closed.empty());

  test.clock.set(10001);
  slotTasks(test.server);
  EXPECT_TRUE(test.consoleHas("Server: Player 1 timed out!"));
  // The slot's current connection is the bound peer 40, but what gets closed is the TCP connection
  // it was opened with.
  EXPECT_EQ(test.transport.closed, std::vector<ConnectionId>{11});
  EXPECT_EQ(test.server.slot(1).connection, kNoConnection);
  EXPECT_EQ(test.server.slot(1).tcpConnection, kNoConnection);
  // The joined player (busy with its own per-slot tasks) hears nothing of it.
  for (const std::string& message : utf8(test.messagesTo(12))) {
    EXPECT_EQ(message.find("discon"), std::string::npos) << message;
    EXPECT_EQ(message.find("timed out"), std::string::npos) << message;
  }
  EXPECT_TRUE(test.messagesTo(11).empty());
  EXPECT_TRUE(test.messagesTo(40).empty());
  EXPECT_EQ(test.server.slot(2).joined, 1);
  // Slot 1 can be given out again, and being the lowest free one it is the next choice.
  EXPECT_EQ(findFreeSlot(test.server), 1);
}

// A slot's reset leaves it alive (lifeState 0) where its last player stood
// after the reset, near cell (0, 0); its next player joins unspawned, like
// one in a slot never used, and no shot finds it before its "*X*".
TEST(Handshake, APlayerInAReusedSlotCannotBeHitBeforeItSpawns) {
  TestServer test;
  test.useOpenMap(30, 30);
  test.server.settings.announceCamping = 0;
  test.join(11);
  test.join(12);
  // Spawns the first player of slot 2 and lets it leave, so that the slot has been used and reset
  // before 13 takes it.
  test.send(12, "*X*9500,9500$*DISCON*$");
  ASSERT_EQ(test.join(13), 2);
  // -1 stands for joined but not yet spawned, as opposed to the 0 that the reset leaves.
  EXPECT_EQ(test.server.slot(2).lifeState, -1);
  test.send(11, "*X*1500,1500$*A*180$");
  test.transport.clearSent();
  // This shot names slot 2 as its target and would hit if the slot still counted as alive near (0,
  // 0). The same text is sent again after the spawn, so only the spawn can explain the different
  // result.
  test.send(11, "*H*1,2,40,3$");
  EXPECT_TRUE(test.messagesTo(13).empty());
  EXPECT_EQ(test.server.slot(2).health, 100);
  // Spawned there, it is hit as any player.
  test.send(13, "*X*0,0$");
  test.send(11, "*H*1,2,40,3$");
  // The hit takes its 40 from the full health of 100.
  EXPECT_EQ(test.server.slot(2).health, 60);
}

}  // namespace
}  // namespace zindle::testing

namespace zindle::testing {
namespace {

// Slot 1 has joined (its "*hi*" came) but not yet asked for its slot when
// slot 2, and then slot 3, join.
void joinTwoWhileTheFirstHasNotAsked(TestServer& test) {
  // Settles the starting point of the tests below: slot 1 has an accepted token, its "*mapok*" is
  // outstanding, and the joins of slots 2 and 3 are waiting for it.
  test.server.settings.announceCamping = 0;
  test.connect(11);
  test.send(11, "*VC*test-token$");
  test.join(12);
  test.join(13);
}

TEST(JoinNotices, AreHeldForAPlayerUntilItsOwnSlotHasBeenToldToIt) {
  TestServer test;
  joinTwoWhileTheFirstHasNotAsked(test);
  // Holding is decided for each receiver. Slot 2 hears of slot 3 at once, while nothing about
  // either join has reached slot 1.
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*hi*", "*max*8", "*gamemode*1"}));
  EXPECT_EQ(utf8(test.messagesTo(12)), (Messages{"*hi*", "*max*8", "*gamemode*1", "*connect*3"}));
  test.transport.clearSent();

  // Its own answer first, and the answers sent with it right behind; the
  // joins it was kept from follow at the next pass's slot tasks, in slot
  // order.
  test.send(11, "*mapok*$*CP*$");
  // "*mapok*" is answered with the player's own slot and "*CP*" with the map name. The held joins
  // are not sent within the message itself, so they cannot come between the two answers.
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*connect*1", "*MN*map"}));
  slotTasks(test.server);
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*connect*1", "*MN*map", "*connect*2", "*connect*3"}));
  // A second pass must not repeat the notices, so the total stays at four messages.
  slotTasks(test.server);
  EXPECT_EQ(test.messagesTo(11).size(), 4u);

  // From now on a join is told to it at once.
  test.join(14);
  EXPECT_EQ(utf8(test.messagesTo(11)).back(), "*connect*4");
}

TEST(JoinNotices, LeaveOutAPlayerThatHasGoneAndEndForAClientThatNeverAsks) {
  TestServer test;
  joinTwoWhileTheFirstHasNotAsked(test);
  // Slot 2 leaves while its notice is still held for slot 1. The notice is then dropped, as it
  // would announce a player who is no longer there.
  test.send(12, "*DISCON*$");
  test.transport.clearSent();

  // Slot 1 joined at time 0, so this is the last millisecond of the hold. One more and the notices
  // go out although the client has not asked.
  test.clock.set(kJoinNoticeHoldMs);
  slotTasks(test.server);
  EXPECT_TRUE(test.messagesTo(11).empty());
  test.clock.set(kJoinNoticeHoldMs + 1);
  slotTasks(test.server);
  EXPECT_EQ(utf8(test.messagesTo(11)), Messages{"*connect*3"});
}

TEST(JoinNotices, AFreedSlotHoldsNothingForItsNextPlayer) {
  TestServer test;
  joinTwoWhileTheFirstHasNotAsked(test);
  // Slot 1 is freed with the notices for slots 2 and 3 still held.
  test.send(11, "*DISCON*$");
  test.transport.clearSent();
  // The next player in slot 1 asks at once: it hears of no join but those
  // after its own.
  test.connect(15);
  test.send(15, "*VC*test-token$*mapok*$");
  // Sent once more because whatever follows the token in the same text is dropped, the first
  // "*mapok*" included.
  test.send(15, "*mapok*$");
  slotTasks(test.server);
  // Neither "*connect*2" nor "*connect*3" appears, even after a pass of slotTasks: what was held
  // for the former player went with the slot.
  EXPECT_EQ(utf8(test.messagesTo(15)), (Messages{"*hi*", "*max*8", "*gamemode*1", "*connect*1"}));
}

}  // namespace
}  // namespace zindle::testing
