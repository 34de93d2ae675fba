/*
 * Checks how outgoing text becomes bytes and which connections the send functions choose. Encoding
 * turns each asterisk into the byte 0x18, writes the rest as UTF-8 and ends the message with "$".
 * The other tests call the send functions on a server with a fake transport, which records each
 * message with its connection and also the groups of receivers it was handed. Slots are filled in
 * the order of connecting, so the order of the setup calls decides which slot number belongs to
 * which connection.
 */
#include <gtest/gtest.h>

#include "net/send.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

// Taking unsigned char lets values above 0x7F, such as 0xC3, stand in the braces without a
// narrowing error where char is signed.
std::string bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

TEST(OutgoingEncoding, TurnsAsterisksIntoU0018AndAppendsTheTerminator) {
  struct Case {
    const char32_t* text;
    std::string wire;
  } cases[] = {
      {U"*smsg*Hi", bytes({0x18, 0x73, 0x6D, 0x73, 0x67, 0x18, 0x48, 0x69, 0x24})},
      {U"*K*5", bytes({0x18, 0x4B, 0x18, 0x35, 0x24})},
      // A "$" inside the text is sent as it is.
      {U"*C*a$b", bytes({0x18, 0x43, 0x18, 0x61, 0x24, 0x62, 0x24})},
      {U"", "$"},
      {U"*smsg*\u00e9\u20ac", bytes({0x18, 0x73, 0x6D, 0x73, 0x67, 0x18, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x24})},
  };
  // For example, "*K*5" becomes 18 4B 18 35 and then 24 for the terminator; the empty text becomes
  // the terminator alone.
  for (const Case& c : cases) {
    TestServer test;
    test.join(7);
    test.transport.clearSent();
    sendTcp(test.server, 1, c.text);
    EXPECT_EQ(test.transport.bytesTo(7), c.wire) << toUtf8(c.text);
    // Encoded into bytes that held something longer before.
    std::string wire = "left over from a longer message";
    // The buffer is longer than the short cases, so bytes that were appended to or left standing
    // would show up in the comparison.
    encodeMessageInto(c.text, wire);
    EXPECT_EQ(wire, c.wire) << toUtf8(c.text);
  }
}

// Slots 1..4 joined on TCP connections 11..14, slot 2 with UDP peer 102
// bound, slot 5 connected on 15 but not joined.
struct Table : TestServer {
  // The order matters: slots 1 to 5 are handed out as the connections arrive, and "*uid*2" can
  // bind the peer only once slot 2 exists. Clearing comes last so that the greetings of the setup
  // are not counted as test messages.
  Table() {
    for (ConnectionId id = 11; id <= 14; ++id) join(id);
    connect(15);
    transport.addPeer(102, "127.0.0.1");
    send(102, "*uid*2$");
    transport.clearSent();
  }
  // Lists the connections in sending order, one entry per message, and checks on the way that each
  // message carries the same five bytes.
  std::vector<ConnectionId> receivers() const {
    std::vector<ConnectionId> out;
    for (const FakeTransport::Sent& sent : transport.sent) {
      // The literal is split because a hex escape takes in every hex digit that follows: "\x181"
      // would be read as one escape.
      EXPECT_EQ(sent.bytes, "\x18x\x18" "1$");
      out.push_back(sent.connection);
    }
    return out;
  }
};

TEST(SendPrimitives, ReachJoinedSlotsOnlyInAscendingOrderOverTheirChannel) {
  using Ids = std::vector<ConnectionId>;
  struct Case {
    const char* name;
    void (*send)(Server&);
    Ids expected;
  } cases[] = {
      {"broadcastTcp", [](Server& s) { broadcastTcp(s, U"*x*1"); }, Ids{11, 12, 13, 14}},
      {"broadcastUdp", [](Server& s) { broadcastUdp(s, U"*x*1"); }, Ids{11, 102, 13, 14}},
      {"broadcastTcpExcept", [](Server& s) { broadcastTcpExcept(s, 3, U"*x*1"); }, Ids{11, 12, 14}},
      {"broadcastUdpExcept", [](Server& s) { broadcastUdpExcept(s, 3, U"*x*1"); }, Ids{11, 102, 14}},
      {"sendTcp bound slot", [](Server& s) { sendTcp(s, 2, U"*x*1"); }, Ids{12}},
      {"sendUdp bound slot", [](Server& s) { sendUdp(s, 2, U"*x*1"); }, Ids{102}},
      // Until a peer is bound, the Udp primitives reach the player over TCP.
      {"sendUdp unbound slot", [](Server& s) { sendUdp(s, 4, U"*x*1"); }, Ids{14}},
      {"sendTcp not joined", [](Server& s) { sendTcp(s, 5, U"*x*1"); }, Ids{}},
      {"sendUdp not joined", [](Server& s) { sendUdp(s, 5, U"*x*1"); }, Ids{}},
      {"sendTcp free slot", [](Server& s) { sendTcp(s, 6, U"*x*1"); }, Ids{}},
      {"sendTcp slot 0", [](Server& s) { sendTcp(s, 0, U"*x*1"); }, Ids{}},
      {"sendUdp beyond the table", [](Server& s) { sendUdp(s, 101, U"*x*1"); }, Ids{}},
  };
  // A new table for each case keeps the messages of one send out of the next result.
  for (const Case& c : cases) {
    Table table;
    c.send(table.server);
    EXPECT_EQ(table.receivers(), c.expected) << c.name;
  }
}

// The transport gets a broadcast's receivers in one call, so that it can
// send their datagrams together; each receiver still counts as one message.
TEST(SendPrimitives, ABroadcastHandsAllItsReceiversToTheTransportAtOnce) {
  Table table;
  // The setup has already sent bytes, so only the difference is compared. Messages are counted by
  // their "*x*" tag, which the setup does not use.
  const int64_t bytesBefore = table.server.counters.bytesOut;
  broadcastUdpExcept(table.server, 3, U"*x*1");
  sendTcp(table.server, 1, U"*x*1");
  broadcastTcp(table.server, U"*x*1");
  // The single sendTcp goes to 11 but forms no batch, so there are two batches for three calls. In
  // all 3 + 1 + 4 = 8 messages of 5 bytes are sent.
  const std::vector<std::vector<ConnectionId>> batches = {{11, 102, 14}, {11, 12, 13, 14}};
  EXPECT_EQ(table.transport.batches, batches);
  EXPECT_EQ(table.receivers(), (std::vector<ConnectionId>{11, 102, 14, 11, 11, 12, 13, 14}));
  EXPECT_EQ(table.server.counters.messagesOut.at(U"*x*"), 8);
  EXPECT_EQ(table.server.counters.bytesOut - bytesBefore, 8 * 5);
}

TEST(SendPrimitives, BroadcastExceptTheOnlyJoinedSlotSendsNothing) {
  TestServer test;
  // These two take slots 1 and 2 without joining, so 13 gets slot 3, the one left out below.
  test.connect(11);
  test.connect(12);
  test.join(13);
  test.transport.clearSent();
  broadcastTcpExcept(test.server, 3, U"*x*1");
  broadcastUdpExcept(test.server, 3, U"*x*1");
  EXPECT_TRUE(test.transport.sent.empty());
}

}  // namespace
}  // namespace zindle::testing
