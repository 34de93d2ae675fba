/*
 * Drives the server's connect, disconnect and data events through a TestServer, whose transport
 * records what is sent and closed and whose clock is set by hand. A slot carries two ids:
 * tcpConnection, which stays with the TCP stream, and connection, the channel its replies use,
 * which "*uid*" can move to a UDP peer. The tests follow a slot from being handed out, through
 * such a binding, to being freed. Queued events take effect when handleQueuedEvents runs, and
 * output recorded during setup is cleared first where exact output is compared.
 */
#include <gtest/gtest.h>

#include "state/player_table.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

TEST(ConnectEvent, GivesTheLowestFreeSlotAndKeepsItsOtherFields) {
  TestServer test;
  test.connect(11);
  test.connect(12);
  // Slot 3 is still free at this point. The planted values show what a new connection leaves
  // alone: ids, times, health and name are written, while vText, weapon and kills survive.
  PlayerSlot& third = test.server.slot(3);
  third.vText = U"left over";
  third.weapon = 7;
  third.kills = 4;
  test.clock.set(5000);
  test.console.lines.clear();

  EXPECT_EQ(test.connect(13, "10.1.2.3"), 3);

  EXPECT_EQ(test.consoleTexts(), std::vector<std::string>{"Incoming Connection: Client 3 ID 13 IP 10.1.2.3"});
  EXPECT_EQ(test.server.state.lastConnectSlot, 3);
  EXPECT_EQ(third.tcpConnection, 13);
  EXPECT_EQ(third.connection, 13);
  EXPECT_EQ(third.connectTime, 5000);
  EXPECT_EQ(third.lastMessageTime, 5000);
  EXPECT_EQ(third.health, 100);
  EXPECT_EQ(third.name, U"Player 3");
  EXPECT_EQ(third.joined, 0);
  EXPECT_EQ(third.vText, U"left over");
  EXPECT_EQ(third.weapon, 7);
  EXPECT_EQ(third.kills, 4);
  EXPECT_TRUE(test.transport.sent.empty());
}

TEST(ConnectEvent, AFullTableAnswersOverloadAndClosesTheConnection) {
  TestServer test;
  test.server.settings.maxPlayers = 2;
  test.join(11);
  test.join(12);
  // This is a copy, not a reference, so the comparison below can notice a change made by the
  // refused connection.
  const PlayerTable before = test.server.players;
  test.console.lines.clear();
  test.transport.clearSent();

  EXPECT_EQ(test.connect(13, "10.0.0.9"), 0);

  // The helper reports 0 when no slot was given, but the server records -1 and prints that as the
  // client number.
  EXPECT_EQ(test.server.state.lastConnectSlot, -1);
  EXPECT_EQ(test.consoleTexts(),
            (std::vector<std::string>{"Incoming Connection: Client -1 ID 13 IP 10.0.0.9", "Overflowing"}));
  EXPECT_EQ(test.transport.bytesTo(13), "Overload$");
  EXPECT_EQ(test.transport.sent.size(), 1u);
  EXPECT_EQ(test.transport.closed, std::vector<ConnectionId>{13});
  // Slot 0 is compared as well, since the refusal must not write there either.
  for (int64_t slot = 0; slot <= 2; ++slot) {
    EXPECT_EQ(test.server.slot(slot).connection, before[static_cast<size_t>(slot)].connection);
    EXPECT_EQ(test.server.slot(slot).name, before[static_cast<size_t>(slot)].name);
  }

  // A connection bound to no slot that ends acts on slot 0 and tells every
  // joined player.
  test.server.slot(0).name = U"stale";
  test.transport.queueDisconnect(13);
  test.handleQueuedEvents();
  EXPECT_EQ(utf8(test.messagesTo(11)), std::vector<std::string>{"*discon*0"});
  EXPECT_EQ(utf8(test.messagesTo(12)), std::vector<std::string>{"*discon*0"});
  // The emptied name shows that the reset really ran on slot 0, while the joined players keep
  // their slots.
  EXPECT_EQ(test.server.slot(0).name, U"");
  EXPECT_EQ(test.server.slot(1).joined, 1);
  EXPECT_EQ(test.server.slot(2).joined, 1);
}

TEST(DisconnectEvent, FreesTheSlotAndTellsTheOtherJoinedPlayers) {
  TestServer test;
  test.join(11);
  test.join(12);
  test.join(13);
  // Connection 14 holds slot 4 but has not joined, so the broadcast must pass it by.
  test.connect(14);
  test.server.slot(2).kills = 3;
  test.console.lines.clear();
  test.transport.clearSent();

  test.transport.queueDisconnect(12);
  test.handleQueuedEvents();

  EXPECT_EQ(utf8(test.messagesTo(11)), std::vector<std::string>{"*discon*2"});
  EXPECT_EQ(utf8(test.messagesTo(13)), std::vector<std::string>{"*discon*2"});
  EXPECT_TRUE(test.messagesTo(12).empty());
  EXPECT_TRUE(test.messagesTo(14).empty());
  const PlayerSlot& left = test.server.slot(2);
  EXPECT_EQ(left.connection, kNoConnection);
  EXPECT_EQ(left.tcpConnection, kNoConnection);
  EXPECT_EQ(left.joined, 0);
  // Freeing has to clear the kills, because a connect keeps whatever count it finds in the slot.
  EXPECT_EQ(left.kills, 0);
  EXPECT_TRUE(test.console.lines.empty());
  EXPECT_EQ(findFreeSlot(test.server), 2);
}

TEST(DisconnectEvent, OfATcpConnectionWhoseSlotBoundAUdpPeerStillFindsTheSlot) {
  TestServer test;
  test.join(11);
  test.join(12);
  test.transport.addPeer(40, "127.0.0.1");
  // From here slot 2 replies through peer 40 while its tcpConnection stays 12. The disconnect
  // below names 12, so a search by connection alone would miss the slot.
  test.send(40, "*uid*2$");
  test.transport.clearSent();
  test.transport.queueDisconnect(12);
  test.handleQueuedEvents();
  EXPECT_EQ(utf8(test.messagesTo(11)), std::vector<std::string>{"*discon*2"});
  EXPECT_EQ(test.server.slot(2).connection, kNoConnection);
}

TEST(DataEvent, AnOutOfDateClientGetsOldAndItsSlotIsFreed) {
  TestServer test;
  test.join(11);
  test.join(12);
  test.transport.clearSent();

  // The health request behind the first message goes unanswered: a single send of "OLD" is the
  // whole reply. The connection stays open although its slot is freed.
  test.send(12, "*Connect*whatever$*reqhealth*$");

  EXPECT_EQ(test.transport.bytesTo(12), "OLD");
  EXPECT_EQ(test.transport.sent.size(), 1u);
  EXPECT_EQ(test.server.slot(2).connection, kNoConnection);
  EXPECT_EQ(test.server.slot(2).joined, 0);
  EXPECT_TRUE(test.transport.closed.empty());
  EXPECT_EQ(test.connect(13), 2);

  // Its first text is answered even when nothing terminates it.
  test.send(13, "*Connect*");
  EXPECT_EQ(test.transport.bytesTo(13), "OLD");
}

// "*uid*" from UDP peer 40 at the given address, with slot 2 joined from
// 127.0.0.1 on TCP 12 and slot 3 free.
TEST(DataEvent, UidBindsAUdpPeerOnlyToAnOccupiedSlotFromTheSameAddress) {
  // Binding takes a terminated message, the number of an occupied slot and a matching address. "
  // 2xyz" still names slot 2, because number reading skips the leading blank and stops at the
  // first letter. Without its "$", "*uid*2" binds nothing.
  struct Case {
    const char* text;
    const char* peerAddress;
    bool bound;
  } cases[] = {
      {"*uid*2$", "127.0.0.1", true},
      {"*uid*2$*reqhealth*$", "127.0.0.1", true},
      {"*uid* 2xyz$", "127.0.0.1", true},
      {"*uid*2$", "127.0.0.2", false},
      {"*uid*3$", "127.0.0.1", false},
      {"*uid*0$", "127.0.0.1", false},
      {"*uid*9$", "127.0.0.1", false},
      {"*uid*-1$", "127.0.0.1", false},
      {"*uid*2", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    TestServer test;
    test.join(11);
    test.join(12);
    test.transport.addPeer(40, c.peerAddress);
    test.transport.clearSent();
    test.send(40, c.text);
    // A binding replaces connection only. When it is refused, the slot keeps TCP connection 12 as
    // its channel.
    EXPECT_EQ(test.server.slot(2).connection, c.bound ? 40 : 12) << c.text;
    EXPECT_EQ(test.server.slot(2).tcpConnection, 12) << c.text;
    EXPECT_EQ(test.server.slot(3).connection, kNoConnection) << c.text;
    // Nothing that followed "*uid*" is dispatched, and nothing answers it.
    EXPECT_TRUE(test.transport.sent.empty()) << c.text;
  }
}

TEST(DataEvent, UidFromTheSlotsOwnTcpConnectionDropsTheRestOfTheRead) {
  TestServer test;
  test.join(11);
  test.transport.clearSent();
  test.send(11, "*uid*5$*reqhealth*$");
  EXPECT_TRUE(test.transport.sent.empty());
  // The leftover text must be empty as well, or the dropped health request could be handled with a
  // later read.
  EXPECT_EQ(test.server.state.receivedText, U"");
}

// Two players behind one address: neither's TCP connection can become the
// other's channel, and a datagram peer serves one slot at a time.
TEST(DataEvent, UidBindsNoOtherTcpConnectionAndAPeerToOneSlotOnly) {
  TestServer test;
  test.join(11);
  test.join(12);
  // Both players share an address and slot 1 is occupied, so the address check alone would let
  // connection 12 take over slot 1.
  test.send(12, "*uid*1$");
  EXPECT_EQ(test.server.slot(1).connection, 11);
  EXPECT_EQ(test.server.slot(2).connection, 12);

  test.transport.addPeer(40, "127.0.0.1");
  test.send(40, "*uid*1$");
  test.send(40, "*uid*2$");
  // Binding peer 40 to slot 2 takes it away from slot 1, which falls back to its own TCP
  // connection 11.
  EXPECT_EQ(test.server.slot(1).connection, 11);
  EXPECT_EQ(test.server.slot(2).connection, 40);
}

TEST(DataEvent, ABoundPeersDatagramsAreHandledAsItsSlot) {
  TestServer test;
  test.join(11);
  test.join(12);
  test.transport.addPeer(40, "127.0.0.1");
  test.send(40, "*uid*2$");
  test.transport.clearSent();
  test.send(40, "*reqhealth*$");
  EXPECT_EQ(test.server.state.senderSlot, 2);
  // The reply goes to the bound peer and not to TCP connection 12, although both belong to slot 2.
  EXPECT_EQ(utf8(test.messagesTo(40)), std::vector<std::string>{"*say*100"});
  EXPECT_TRUE(test.messagesTo(12).empty());
}

TEST(DataEvent, DataFromABannedAddressIsDrainedAndIgnored) {
  TestServer test;
  test.server.state.banList.push_back(U"10.0.0.66");
  // The count is a field separate from the list, so an entry added by hand has to set both.
  test.server.state.banCount = 1;
  test.join(11, "10.0.0.66");
  test.server.slot(1).joined = 1;
  test.clock.set(9000);
  test.console.lines.clear();
  test.transport.clearSent();

  test.send(11, "*reqhealth*$*UPTIME*$");
  test.send(11, "unterminated");

  EXPECT_TRUE(test.transport.sent.empty());
  EXPECT_TRUE(test.console.lines.empty());
  // A handled message would have stamped the slot with the clock's 9000.
  EXPECT_EQ(test.server.slot(1).lastMessageTime, 0);
  // Nothing is left to read, so the ignored bytes were taken from the transport and can't pile up
  // there.
  EXPECT_EQ(test.transport.readData(11, 4096), "");
}

}  // namespace
}  // namespace zindle::testing
