// Which connections are refused, when connections without a slot are
// closed, and how a TCP stream is cut into whole messages.
#include <gtest/gtest.h>

#include "protocol/connection_guard.h"
#include "storage/ban_list.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

using Texts = std::vector<std::string>;

TEST(StreamBuffer, KeepsWhatFollowsTheLastTerminatorUntilItIsComplete) {
  // Protocol text in plain notation, sent in the client's encoding.
  struct Step {
    std::string bytes;
    std::string complete;
    std::string partialAfter;
    bool dropped;
  };
  const std::string tooLong(kMaxPartialMessageBytes, 'x');
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"whole", {{"*C*hi$", "*C*hi$", "", false}}},
      {"split in two", {{"*C*he", "", "*C*he", false}, {"llo$", "*C*hello$", "", false}}},
      {"two and a half", {{"a$b$c", "a$b$", "c", false}, {"d$e", "cd$", "e", false}}},
      {"at the limit is kept", {{tooLong, "", tooLong, false}}},
      {"beyond the limit is dropped",
       {{tooLong, "", tooLong, false}, {"y", "", "", true}, {"z$", "z$", "", false}}},
  };
  for (const Case& c : cases) {
    std::string partial;
    for (const Step& step : c.steps) {
      StreamRead read = appendToStream(partial, clientBytes(step.bytes));
      EXPECT_EQ(read.complete, clientBytes(step.complete)) << c.name;
      EXPECT_EQ(partial, clientBytes(step.partialAfter)) << c.name;
      EXPECT_EQ(!read.dropped.empty(), step.dropped) << c.name;
    }
  }
}

TEST(ConnectionGuard, ABannedAddressAndOneOverItsLimitAreClosedWithoutASlot) {
  TestServer test;
  test.server.state.banList.push_back(U"10.0.0.66");
  test.server.state.banCount = 1;
  test.server.defences.maxConnectionsPerAddress = 2;
  test.server.settings.maxPlayers = 8;

  EXPECT_EQ(test.connect(21, "10.0.0.66"), 0);
  EXPECT_EQ(test.connect(22, "10.0.0.66"), 0);
  EXPECT_EQ(test.connect(23, "10.0.0.7"), 1);
  EXPECT_EQ(test.connect(24, "10.0.0.7"), 2);
  EXPECT_EQ(test.connect(25, "10.0.0.7"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_GT(test.connect(30 + i, "127.0.0.1"), 0);  // exempt

  EXPECT_EQ(test.transport.closed, (std::vector<ConnectionId>{21, 22, 25}));
  EXPECT_TRUE(test.transport.sent.empty());
  EXPECT_EQ(test.consoleTexts(), (Texts{"Refused connection from banned address 10.0.0.66",  // once a minute
                                        "Incoming Connection: Client 1 ID 23 IP 10.0.0.7",
                                        "Incoming Connection: Client 2 ID 24 IP 10.0.0.7",
                                        "Too many connections from 10.0.0.7",
                                        "Incoming Connection: Client 3 ID 30 IP 127.0.0.1",
                                        "Incoming Connection: Client 4 ID 31 IP 127.0.0.1",
                                        "Incoming Connection: Client 5 ID 32 IP 127.0.0.1"}));

  // A connection that ends makes room for another from its address.
  test.transport.queueDisconnect(24);
  test.handleQueuedEvents();
  EXPECT_EQ(test.connect(26, "10.0.0.7"), 2);

  // At the limit, a connection of the address that no longer holds a slot
  // gives way to a new one instead of refusing it.
  test.send(23, "*Connect*$");
  EXPECT_EQ(test.connect(27, "10.0.0.7"), 1);
  EXPECT_EQ(test.transport.closed, (std::vector<ConnectionId>{21, 22, 25, 23}));
  EXPECT_EQ(test.connect(28, "10.0.0.7"), 0);
}

// Joining and leaving in a loop: twice the per-address limit at once, then
// that many a second; 127.0.0.1 is free of it.
TEST(ConnectionGuard, AnAddressConnectingInALoopIsHeldToItsRate) {
  TestServer test;
  test.server.defences.maxConnectionsPerAddress = 2;
  ConnectionId next = 40;
  const auto connectAndLeave = [&](const std::string& address) {
    const ConnectionId connection = next++;
    const bool admitted = test.connect(connection, address) > 0;
    if (admitted) {
      test.transport.queueDisconnect(connection);
      test.handleQueuedEvents();
    }
    return admitted;
  };
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += connectAndLeave("10.0.0.7") ? 1 : 0;
  EXPECT_EQ(admitted, 4);
  EXPECT_EQ(test.server.counters.refusedConnectRate, 6);
  EXPECT_TRUE(connectAndLeave("10.0.0.8"));  // another address has its own
  test.clock.advance(500);                  // one a half second for a limit of 2
  EXPECT_TRUE(connectAndLeave("10.0.0.7"));
  EXPECT_FALSE(connectAndLeave("10.0.0.7"));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(connectAndLeave("127.0.0.1"));
}

TEST(ConnectionGuard, AConnectionIsClosedTenSecondsAfterItsSlotIsFreed) {
  TestServer test;
  test.join(11);
  test.join(12);
  test.connect(13);
  test.send(13, "*Connect*$");  // out of date: its slot is freed at once
  test.send(12, "*DISCON*$");
  guardConnections(test.server);
  test.clock.advance(kUnboundConnectionLifeMs - 1);
  guardConnections(test.server);
  EXPECT_TRUE(test.transport.closed.empty());

  test.clock.advance(1);
  guardConnections(test.server);
  EXPECT_EQ(test.transport.closed, (std::vector<ConnectionId>{12, 13}));
  EXPECT_EQ(test.server.defences.openConnections.size(), 1u);  // the joined player's
  test.clock.advance(60000);
  guardConnections(test.server);
  EXPECT_EQ(test.transport.closed.size(), 2u);
}

TEST(ConnectionGuard, StrangerLinesBeyondTenASecondAreSummarisedOnceAMinute) {
  TestServer test;
  test.transport.addPeer(90, "10.9.9.9");
  for (int i = 0; i < 30; ++i) {
    test.transport.queueData(90, std::string(300, '*'));  // a datagram without terminator
    test.handleQueuedEvents();
  }
  const Texts lines = test.consoleTexts();
  ASSERT_EQ(lines.size(), 10u);
  // 300 literal "*" read as " Star " each: the line quotes 200 characters.
  std::string stars;
  for (int i = 0; i < 300; ++i) stars += " Star ";
  EXPECT_EQ(lines[0], "unterminated string " + stars.substr(0, 200) + ".... Possible hack attempt by 0");
  test.console.lines.clear();
  test.clock.set(60000);
  guardConnections(test.server);
  EXPECT_EQ(test.consoleTexts(), (Texts{"20 similar log lines suppressed"}));
}

}  // namespace
}  // namespace zindle::testing
