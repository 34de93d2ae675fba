// The checking of zindle-bots: what counts as a relay of ours, what is
// malformed, and what is expected.
#include <gtest/gtest.h>

#include "relay_check.h"

namespace zindle::bots {
namespace {

// Three bots in slots 2, 5 and 7 of a server with 8 slots.
struct Ledger : ::testing::Test {
  Ledger() {
    ledger.setSlot(0, 2);
    ledger.setSlot(1, 5);
    ledger.setSlot(2, 7);
  }
  RelayLedger ledger{3, 8};
};

TEST(SplitMessages, DecodesTheStarAndKeepsAnUnfinishedMessageForTheNextRead) {
  std::string pending;
  EXPECT_EQ(splitMessages(pending, "\x18m\x18" "2,1,1,1000$\x18" "A\x18" "5,"),
            std::vector<std::string>{"*m*2,1,1,1000"});
  EXPECT_EQ(pending, "*A*5,");
  EXPECT_EQ(splitMessages(pending, "3$"), std::vector<std::string>{"*A*5,3"});
  EXPECT_EQ(pending, "");
}

TEST(OutgoingText, CarriesTheSequenceNumberInARelayedField) {
  EXPECT_EQ(outgoingText(Kind::move, 361), "*m*361,1,1000$");
  EXPECT_EQ(outgoingText(Kind::aim, 4), "*A*4$");
  EXPECT_EQ(outgoingText(Kind::shot, 9), "*s*9,45$");
  EXPECT_EQ(outgoingText(Kind::chat, 12), "*C*bot 12$");
}

TEST(OutgoingText, CarriesThePlayersAimWhereItHasOne) {
  EXPECT_EQ(outgoingText(Kind::move, 361, 270), "*m*361,270,1000$");
  EXPECT_EQ(outgoingText(Kind::shot, 9, 0), "*s*9,0$");
  EXPECT_EQ(outgoingText(Kind::aim, 4, 90), "*A*4$");  // its only field is the sequence number
}

TEST_F(Ledger, CountsWhatIsExpectedAndReceivedWithItsLatency) {
  ledger.recordSent(0, Kind::move, 1000);
  ledger.recordSent(0, Kind::move, 2000);
  ledger.recordSent(1, Kind::aim, 3000);
  ledger.recordSent(2, Kind::chat, 4000);
  ledger.recordUptimeRequest(1, 5000);
  EXPECT_EQ(ledger.relaysExpected(), 3 * 2);
  EXPECT_EQ(ledger.tcpExpected(), 3 + 1);

  ledger.receiveUdp(1, "*m*2,1,1,1000", 1500);
  ledger.receiveUdp(2, "*m*2,1,1,1000", 1700);
  ledger.receiveUdp(1, "*m*2,2,2,1000", 2100);
  ledger.receiveUdp(0, "*A*5,1", 3300);
  ledger.receiveTcp(2, "*CM*7,Player 7 - bot 1", 4100);  // the sender gets its chat too
  ledger.receiveTcp(0, "*CM*7,Player 7 - bot 1", 4200);
  ledger.receiveTcp(1, "*smsg*You, Player 5, have been connected for 0 Minutes. The server has been up for 0 minutes",
                    5900);
  ledger.receiveUdp(0, "*say*100", 6000);  // not a relay: ignored

  EXPECT_EQ(ledger.relaysReceived(), 4);
  EXPECT_EQ(ledger.tcpReceived(), 3);
  EXPECT_EQ(ledger.malformed(), 0);
  EXPECT_EQ(ledger.latenciesNs(), (std::vector<int64_t>{500, 700, 100, 300}));
  EXPECT_EQ(ledger.uptimeRttNs(), std::vector<int64_t>{900});
}

// A map change takes every slot: the bots join again in others, and what
// the change took (an answer, a chat line still on its way) is not awaited.
TEST_F(Ledger, AfterAMapChangeTheNewSlotsCountAndWhatTheChangeTookIsNotAwaited) {
  ledger.recordUptimeRequest(1, 1000);
  EXPECT_TRUE(ledger.awaitsUptime(1));
  ledger.recordSent(2, Kind::chat, 1000);
  ledger.receiveTcp(2, "*CM*7,Player 7 - bot 1", 1100);  // one of three bots got it
  ledger.newSlots();
  EXPECT_FALSE(ledger.awaitsUptime(1));
  EXPECT_EQ(ledger.tcpExpected(), ledger.tcpReceived());
  ledger.setSlot(0, 7);
  ledger.setSlot(1, 2);
  ledger.setSlot(2, 3);
  ledger.recordSent(0, Kind::move, 2000);
  ledger.receiveUdp(1, "*m*7,1,1,1000", 2300);  // slot 7 is bot 0 now
  ledger.receiveUdp(2, "*m*5,1,1,1000", 2300);  // slot 5 is nobody's: another player
  EXPECT_EQ(ledger.malformed(), 0);
  EXPECT_EQ(ledger.relaysReceived(), 1);
  EXPECT_EQ(ledger.foreign(), 1);
  ledger.recordUptimeRequest(1, 3000);
  ledger.receiveTcp(1, "*smsg*You, Player 2, have been connected for 0 Minutes. The server has been up for 1 minutes",
                    3400);
  EXPECT_EQ(ledger.tcpExpected(), ledger.tcpReceived());
  EXPECT_EQ(ledger.uptimeRttNs(), std::vector<int64_t>{400});
}

TEST_F(Ledger, EverythingNotAsSentIsMalformed) {
  ledger.recordSent(0, Kind::move, 0);
  ledger.recordSent(0, Kind::shot, 0);
  ledger.recordSent(1, Kind::chat, 0);
  const struct {
    int receiver;
    bool tcp;
    const char* message;
  } cases[] = {
      {1, false, "*m*2,1,1"},             // a field missing
      {1, false, "*m*2,1,x,1000"},        // not a number
      {1, false, "*m*2,1,1,999"},         // a value changed
      {1, false, "*m*2,2,2,1000"},        // never sent
      {1, false, "*m*0,1,1,1000"},        // no such slot
      {1, false, "*m*9,1,1,1000"},        // beyond the server's slots
      {0, false, "*m*2,1,1,1000"},        // the sender's own message back
      {1, false, "*s*2,1,40"},            // a value changed
      {0, true, "*CM*5,Player 4 - bot 1"},  // another name
      {0, true, "*CM*5,Player 5 - bot 2"},  // never sent
      {0, true, "*CM*5 Player 5"},          // not a chat relay
      {0, true, "*smsg*You, Player 2, have been connected for 1 Minutes."},  // no request
  };
  int64_t expected = 0;
  for (const auto& c : cases) {
    if (c.tcp) {
      ledger.receiveTcp(c.receiver, c.message, 0);
    } else {
      ledger.receiveUdp(c.receiver, c.message, 0);
    }
    EXPECT_EQ(ledger.malformed(), ++expected) << c.message;
  }
  EXPECT_EQ(ledger.relaysReceived(), 0);
  EXPECT_FALSE(ledger.problems().empty());
}

TEST_F(Ledger, EachMessageMustComeBackWithTheAimItWasSentWith) {
  ledger.recordSent(0, Kind::move, 0, 123);
  ledger.recordSent(0, Kind::move, 0);  // without an aim: seq % 360
  ledger.recordSent(0, Kind::shot, 0, 200);
  ledger.receiveUdp(1, "*m*2,1,123,1000", 10);
  ledger.receiveUdp(1, "*m*2,2,2,1000", 10);
  ledger.receiveUdp(1, "*s*2,1,200", 10);
  EXPECT_EQ(ledger.malformed(), 0);
  EXPECT_EQ(ledger.relaysReceived(), 3);
  for (const char* changed : {"*m*2,1,1,1000", "*s*2,1,45"}) {  // the usual angles, not the ones sent
    ledger.receiveUdp(2, changed, 10);
  }
  EXPECT_EQ(ledger.malformed(), 2);
}

TEST_F(Ledger, ARepeatedRelayIsMalformedAndAnotherPlayersIsIgnored) {
  ledger.recordSent(0, Kind::move, 0);
  ledger.receiveUdp(1, "*m*2,1,1,1000", 10);
  ledger.receiveUdp(1, "*m*2,1,1,1000", 20);
  EXPECT_EQ(ledger.malformed(), 1);
  ledger.receiveUdp(1, "*m*3,1,1,1000", 30);  // slot 3 is no bot of ours
  EXPECT_EQ(ledger.foreign(), 1);
  EXPECT_EQ(ledger.malformed(), 1);
  EXPECT_EQ(ledger.relaysReceived(), 1);
}

TEST(Percentile, PicksTheNearestRankOfTheSortedValues) {
  EXPECT_EQ(percentile({}, 0.99), 0);
  EXPECT_EQ(percentile({5, 1, 3}, 0.5), 3);
  std::vector<int64_t> hundred;
  for (int64_t i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(percentile(hundred, 0.99), 99);
  EXPECT_EQ(percentile(hundred, 1.0), 100);
}

}  // namespace
}  // namespace zindle::bots
