/*
 * Sends client message text through the server and checks two results: the fields stored in the
 * sender's slot, and the messages that leave on each channel. A test builds an Arena, passes text
 * to arena.from with a slot number, and reads back arena.received for the UDP or TCP side of a
 * slot. Sends pile up in the fake transport, so a test with a second step calls clearSent in
 * between. The state report at the end compares raw sends instead, because there the grouping of
 * messages matters.
 */
#include <gtest/gtest.h>
#include <limits>

#include "arena.h"
#include "game/handlers.h"
#include "net/send.h"
#include "protocol/dispatcher.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;

enum class Channel { udp, tcp };

// What one message from slot 1 makes the server send, on which channel, and
// whether the sender gets it too.
struct RelayCase {
  std::string inbound;
  Texts expected;
  Channel channel;
  bool toSender;
};

TEST(Relays, GoToTheOthersOnTheirChannel) {
  // An inbound position goes out under another name, *UL* becoming *L*, and a respawn sends the
  // position before *X*. Numbers are parsed and written anew, so 007 leaves as 7, yet 4294967386
  // keeps its bits above the 32nd. The last three rows relay nothing.
  const RelayCase cases[] = {
      {"*UL*1500,2500$", {"*L*1,1500,2500"}, Channel::udp, false},
      {"*m*3,90,1500$", {"*m*1,3,90,1500"}, Channel::udp, false},
      {"*WS*1500$", {"*WS*1,1500"}, Channel::udp, true},
      {"*A*45$", {"*A*1,45"}, Channel::udp, false},
      {"*s*2,4294967386$", {"*s*1,2,4294967386"}, Channel::udp, false},
      {"*SW*007$", {"*SW*1,7"}, Channel::udp, false},
      {"*J*$", {"*J*1"}, Channel::udp, false},
      {"*R*5$", {"*R*1,5"}, Channel::udp, false},
      {"*mgj*-5$", {"*mgj*1,-5"}, Channel::udp, false},
      {"*QD*$", {"*QD*1"}, Channel::udp, false},
      {"*bump*5$", {"*bump*5"}, Channel::udp, true},
      {"*D*$", {"*D*1"}, Channel::tcp, false},
      {"*P*ab,c, d$", {"*P*1,ab,c, d"}, Channel::tcp, false},
      {"*X*1500,2500$", {"*L*1,1500,2500", "*X*1"}, Channel::tcp, false},
      {"*V*hello$", {}, Channel::tcp, false},
      {"*W*7$", {}, Channel::tcp, false},
      {"*Q*999$", {}, Channel::tcp, false},
  };
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.inbound);
    Arena arena;
    arena.from(1, c.inbound);
    const bool udp = c.channel == Channel::udp;
    EXPECT_EQ(arena.received(Arena::udp(2)), udp ? c.expected : Texts{});
    EXPECT_EQ(arena.received(Arena::tcp(2)), udp ? Texts{} : c.expected);
    // Slot 3 has no UDP peer: both channels reach its TCP connection.
    EXPECT_EQ(arena.received(Arena::tcp(3)), c.expected);
    EXPECT_EQ(arena.received(Arena::udp(1)), udp && c.toSender ? c.expected : Texts{});
    EXPECT_EQ(arena.received(Arena::tcp(1)), !udp && c.toSender ? c.expected : Texts{});
  }
}

TEST(Movement, KeepsTheLowThirtyTwoBitsAndRelaysTheStoredValues) {
  Arena arena;
  // 4294967297 is 2^32 + 1 and is stored as 1; -4294967206 is -2^32 + 90 and is stored as 90. The
  // third field is stored divided by 1000 and rounded to a whole number when relayed, so 1500.4
  // leaves as 1500.
  arena.from(1, "*m*4294967297,-4294967206,1500.4$");
  const PlayerSlot& player = arena.server.slot(1);
  EXPECT_EQ(player.moveState, 1);
  EXPECT_EQ(player.aimAngle, 90);
  EXPECT_FLOAT_EQ(player.moveScalar, 1.5004f);
  EXPECT_EQ(arena.received(Arena::udp(2)), Texts{"*m*1,1,90,1500"});

  arena.transport.clearSent();
  // 2^32 + 2 is stored as weapon 2, but unlike the *m* fields the relayed number is the one
  // received, not the stored one.
  arena.from(1, "*SW*4294967298$");
  EXPECT_EQ(player.weapon, 2);
  EXPECT_EQ(arena.received(Arena::udp(2)), Texts{"*SW*1,4294967298"});
}

TEST(Movement, RespawnResetsHealthLifeAndWeapon) {
  Arena arena;
  PlayerSlot& player = arena.server.slot(1);
  player.health = -40;
  player.lifeState = 1;
  player.weapon = 4;
  arena.from(1, "*X*2500,-1500$");
  EXPECT_EQ(player.health, 100);
  EXPECT_EQ(player.lifeState, 0);
  EXPECT_EQ(player.weapon, -1);
  EXPECT_FLOAT_EQ(player.x, 2500.0f);
  EXPECT_FLOAT_EQ(player.y, -1500.0f);
}

TEST(Movement, ADeadPlayersMovementIsStoredAndRelayed) {
  Arena arena;
  arena.server.slot(1).lifeState = 1;
  arena.from(1, "*UL*700,800$");
  EXPECT_FLOAT_EQ(arena.server.slot(1).x, 700.0f);
  EXPECT_EQ(arena.received(Arena::udp(2)), Texts{"*L*1,700,800"});
}

TEST(Movement, JumpMakesThePlayerImmuneAfresh) {
  Arena arena;
  arena.server.slot(1).hitImmuneTicks = 17;
  arena.from(1, "*J*$");
  EXPECT_EQ(arena.server.slot(1).hitImmune, 1);
  EXPECT_EQ(arena.server.slot(1).hitImmuneTicks, 0);
}

TEST(Movement, StoredTextAndNumbersForTheStateReport) {
  Arena arena;
  // One input holds three messages, each ended by $. The text of *V* is not split at its comma.
  arena.from(1, "*V*a, b$*W*-3$*Q*999$");
  EXPECT_EQ(toUtf8(arena.server.slot(1).vText), "a, b");
  EXPECT_EQ(arena.server.slot(1).wValue, -3);
  EXPECT_EQ(arena.server.slot(1).health, 125);  // a pack is 25, whatever the number
}

// Values a client can send that lie far outside the fields' ranges.
TEST(Movement, HugeAndNotANumberInputsAreSafe) {
  // For *m*, NaN leaves as 0 and values beyond 64 bits leave as the nearest end of that range.
  // *WS* carries the lowest 64-bit number through unchanged.
  struct Case {
    std::string inbound;
    std::string relayed;
  } cases[] = {
      // 10^30 wraps to 64 bits, then is stored as the nearest float32.
      {"*UL*1000000000000000000000000000000,-7$", "*L*1,5076944363720802304,-7"},
      {"*m*1,2,NaN$", "*m*1,1,2,0"},
      {"*m*1,2,+Infinity$", "*m*1,1,2,9223372036854775807"},
      {"*m*1,2,-1e39$", "*m*1,1,2,-9223372036854775808"},
      {"*WS*-9223372036854775808$", "*WS*1,-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inbound);
    Arena arena;
    arena.from(1, c.inbound);
    EXPECT_EQ(arena.received(Arena::udp(2)), Texts{c.relayed});
  }
}

TEST(Movement, HealthPacksWrapAtTheFieldsLimit) {
  Arena arena;
  PlayerSlot& player = arena.server.slot(1);
  // Adding 25 to max - 10 passes the top by 15; the first step over lands on min, so the result is
  // min + 14.
  player.health = std::numeric_limits<int32_t>::max() - 10;
  arena.from(1, "*Q*1$");
  EXPECT_EQ(player.health, std::numeric_limits<int32_t>::min() + 14);

  player.health = 100;
  const MessageFields none;
  // The handler gets no slot number and must find the player through the server, so the message
  // from slot 1 above comes first. A million packs of 25 on top of 100 give 25000100: health has
  // no cap at this level.
  for (int i = 0; i < 1000000; ++i) handleHealthPack(arena.server, none);
  EXPECT_EQ(player.health, 25000100);
}

TEST(Spawn, AnswersAFreeCellInCellsToTheSenderOnly) {
  Arena arena;
  // Value 0 blocks cell 3,4, so the first pair of draws is refused and the second, 30,6, is the
  // answer.
  arena.server.mapGrid.set(3, 4, 0);
  arena.random.push(3);
  arena.random.push(4);  // blocked: both drawn again
  arena.random.push(30);
  arena.random.push(6);
  arena.from(2, "*spa*$");
  EXPECT_EQ(arena.received(Arena::tcp(2)), Texts{"*spa*30,6"});
  EXPECT_EQ(arena.received(Arena::udp(2)), Texts{});
  EXPECT_EQ(arena.received(Arena::tcp(1)), Texts{});
  EXPECT_EQ(arena.random.remaining(), 0u);
  EXPECT_FLOAT_EQ(arena.server.slot(2).x, 0.0f);  // the position is the client's to send
}

TEST(Spawn, AMapWithoutAFreeCellAnswersCellZeroInsteadOfHanging) {
  Arena arena;
  // The reset leaves every cell blocked; redrawing until a free cell turns up would never end.
  arena.server.mapGrid.reset(36, 36);
  arena.from(1, "*spa*$");
  EXPECT_EQ(arena.received(Arena::tcp(1)), Texts{"*spa*0,0"});
}

// The raw sends to one connection, each decoded as one text.
std::vector<std::string> sendsTo(const Arena& arena, ConnectionId connection) {
  std::vector<std::string> sends;
  for (const FakeTransport::Sent& sent : arena.transport.sent) {
    if (sent.connection == connection) sends.push_back(sent.bytes);
  }
  return sends;
}

// Encodes the expected text, so a raw send matches only if it bundles the same messages in the
// same order.
std::string wire(const std::u32string& text) { return encodeMessage(text); }

TEST(StateReport, SendsTwoTextsPerJoinedSlotWithTheShotStateOnlyWhenSet) {
  Arena arena;
  arena.connect(14);  // connected, not joined: not reported
  // The later *s* overwrites the angle from *m*, so the report shows 45, not 90. The scalar 1500.6
  // is reported rounded as 1501.
  arena.from(1, "*UL*1500,2500$*m*3,90,1500.6$*s*2,45$*V*hi$*W*7$");
  arena.server.slot(1).team = 2;
  arena.server.slot(3).health = -5;
  arena.transport.clearSent();

  // The fields of *U* have no effect. Each joined slot, the requester included, gives one UDP send
  // and one TCP send; only slot 1 has a shot state, so only its UDP text ends in *s*.
  arena.from(2, "*U*anything, at all$");
  EXPECT_EQ(sendsTo(arena, Arena::udp(2)),
            (Texts{wire(U"*L*1,1500,2500$*m*1,3,45$*WS*1,1501$*s*1,2,45"),
                   wire(U"*L*2,0,0$*m*2,-1,0$*WS*2,0"), wire(U"*L*3,0,0$*m*3,-1,0$*WS*3,0")}));
  EXPECT_EQ(sendsTo(arena, Arena::tcp(2)),
            (Texts{wire(U"*V*1,hi$*Q*1,100$*W*1,7$*T*1,2"), wire(U"*V*2,$*Q*2,100$*W*2,0$*T*2,0"),
                   wire(U"*V*3,$*Q*3,-5$*W*3,0$*T*3,0")}));
  EXPECT_EQ(arena.received(Arena::tcp(1)), Texts{});
}

}  // namespace
}  // namespace zindle::testing
