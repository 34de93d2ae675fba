// What a beat's sending holds back and when it lets it go: the per-peer and
// per-connection buffers of CoalescingTransport over the fake transport, on
// their own and under the server, on a manual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "game/map_rotation.h"
#include "game/periodic_tasks.h"
#include "net/coalescing_transport.h"
#include "server/main_loop.h"
#include "server/run_server.h"
#include "state/player_table.h"
#include "storage/map_files.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

constexpr size_t kBound = CoalescingTransport::kDatagramPayloadBytes;

// A numbered message of the given length, "$" included.
std::string numbered(int number, size_t length) {
  std::string text = "\x18" "n\x18" + std::to_string(number) + ",";
  text.resize(length - 1, 'x');
  return text + "$";
}

// The numbers of the messages in bytes, in order.
std::vector<int> numbersIn(const std::string& bytes) {
  std::vector<int> numbers;
  for (const Text& message : splitServerMessages(bytes)) {
    const std::string text = toUtf8(message);
    numbers.push_back(std::stoi(text.substr(3)));
  }
  return numbers;
}

std::vector<std::string> sendsTo(const FakeTransport& fake, ConnectionId connection) {
  std::vector<std::string> sends;
  for (const FakeTransport::Sent& send : fake.sent) {
    if (send.connection == connection) sends.push_back(send.bytes);
  }
  return sends;
}

struct Buffers : ::testing::Test {
  Buffers() {
    fake.addPeer(101, "127.0.0.1");
    fake.addPeer(102, "127.0.0.1");
    fake.queueConnect(11);
    fake.pollEvent();
  }
  FakeTransport fake;
  CoalescingTransport coalescing{fake};
};

TEST_F(Buffers, EachPeerGetsItsMessagesOfTheBeatInOneDatagramAtTheBeat) {
  coalescing.sendText(101, "a$");
  const ConnectionId both[] = {101, 102};
  coalescing.sendToMany(both, "b$");
  coalescing.sendText(102, "c$");
  coalescing.sendText(101, "d$");
  EXPECT_TRUE(fake.sent.empty());
  EXPECT_TRUE(coalescing.holdsMessages());
  EXPECT_FALSE(coalescing.isIdle());

  coalescing.sendHeldMessages();
  EXPECT_EQ(sendsTo(fake, 101), std::vector<std::string>{"a$b$d$"});
  EXPECT_EQ(sendsTo(fake, 102), std::vector<std::string>{"b$c$"});
  EXPECT_FALSE(coalescing.holdsMessages());
  // A beat with nothing made sends nothing.
  coalescing.sendHeldMessages();
  EXPECT_EQ(fake.sent.size(), 2u);
}

// Messages of many lengths, more than a datagram holds: each datagram leaves
// as soon as the next message would not fit, none is larger than the bound,
// none ends inside a message, and together they hold every message in order.
TEST_F(Buffers, ADatagramLeavesAtTheBoundWithWholeMessagesOnly) {
  int made = 0;
  for (; made < 200; ++made) coalescing.sendText(101, numbered(made, 20 + static_cast<size_t>(made * 37) % 300));
  const std::vector<std::string> early = sendsTo(fake, 101);
  ASSERT_FALSE(early.empty());  // before the beat
  coalescing.sendHeldMessages();
  const std::vector<std::string> datagrams = sendsTo(fake, 101);
  EXPECT_EQ(datagrams.size(), early.size() + 1);
  std::string all;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const std::string& datagram = datagrams[i];
    EXPECT_LE(datagram.size(), kBound) << i;
    EXPECT_EQ(datagram.back(), '$') << i;
    EXPECT_EQ(datagram.substr(0, 3), "\x18n\x18") << i;
    all += datagram;
  }
  std::vector<int> expected(static_cast<size_t>(made));
  for (int i = 0; i < made; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(numbersIn(all), expected);
  // As few datagrams as fit: each one sent early had no room for the next.
  for (size_t i = 0; i + 1 < datagrams.size(); ++i) {
    const size_t next = datagrams[i + 1].find('$') + 1;
    EXPECT_GT(datagrams[i].size() + next, kBound) << i;
  }
}

TEST_F(Buffers, ALargerMessageAndATextWithoutTerminatorEachGoAloneInTheirPlace) {
  const std::string big = numbered(1, 1500);
  coalescing.sendText(101, "a$");
  coalescing.sendText(101, big);
  coalescing.sendText(101, "b$");
  coalescing.sendText(101, "OLD");
  coalescing.sendText(101, "c$");
  coalescing.sendHeldMessages();
  EXPECT_EQ(sendsTo(fake, 101), (std::vector<std::string>{"a$", big, "b$", "OLD", "c$"}));
}

TEST_F(Buffers, ATcpConnectionGetsOneWriteABeatAndAnEarlyOneAtItsBound) {
  coalescing.sendText(11, "one$");
  coalescing.sendText(11, "two$");
  coalescing.sendText(11, "OLD");
  EXPECT_TRUE(fake.sent.empty());
  coalescing.sendHeldMessages();
  EXPECT_EQ(sendsTo(fake, 11), std::vector<std::string>{"one$two$OLD"});
  // The ends go with the write, so that the send queue's limit still drops
  // a message whole.
  EXPECT_EQ(fake.messageWrites, (std::vector<std::vector<uint32_t>>{{4, 8, 11}}));

  fake.clearSent();
  const std::string piece(1000, 'p');
  for (int i = 0; i < 70; ++i) coalescing.sendText(11, piece + "$");
  ASSERT_EQ(fake.sent.size(), 1u);  // as many as 64 KiB holds, before the beat
  EXPECT_EQ(fake.sent[0].bytes.size(), 65u * 1001);
  coalescing.sendHeldMessages();
  ASSERT_EQ(fake.sent.size(), 2u);
  EXPECT_EQ(fake.sent[1].bytes.size(), 5u * 1001);
}

TEST_F(Buffers, AConnectionsHeldBytesLeaveBeforeItIsClosed) {
  coalescing.sendText(11, "bye$");
  coalescing.sendText(101, "peer$");
  coalescing.closeConnection(11);
  ASSERT_EQ(fake.closed, std::vector<ConnectionId>{11});
  EXPECT_EQ(fake.sentBeforeClose, std::vector<size_t>{1});
  EXPECT_EQ(sendsTo(fake, 11), std::vector<std::string>{"bye$"});
  // Another connection's bytes wait for the beat.
  EXPECT_TRUE(sendsTo(fake, 101).empty());
}

TEST_F(Buffers, NothingIsLeftBehindAtTheStop) {
  for (const char* how : {"flushSends", "closeAll"}) {
    FakeTransport inner;
    inner.addPeer(101, "127.0.0.1");
    inner.queueConnect(11);
    inner.pollEvent();
    CoalescingTransport front(inner);
    front.sendText(11, "*smsg*Server shutting down$");
    front.sendText(101, "*m*1,2,3$");
    if (std::string(how) == "flushSends") {
      front.flushSends(1000);
    } else {
      front.closeAll();
      EXPECT_TRUE(inner.closedAll);
      EXPECT_EQ(inner.sentBeforeCloseAll, 2u) << how;
    }
    EXPECT_EQ(inner.bytesTo(11), "*smsg*Server shutting down$") << how;
    EXPECT_EQ(inner.bytesTo(101), "*m*1,2,3$") << how;
    EXPECT_FALSE(front.holdsMessages()) << how;
  }
}

// The source of a datagram that got no peer is forgotten at the next poll,
// long before the beat: it is answered at once.
TEST_F(Buffers, WhatTheTransportDoesNotHoldAsAConnectionGoesAtOnce) {
  coalescing.sendText(7, "OLD");
  EXPECT_EQ(sendsTo(fake, 7), std::vector<std::string>{"OLD"});
  EXPECT_EQ(coalescing.bufferCount(), 2u - 2u);
}

TEST_F(Buffers, BuffersOfConnectionsThatAreGoneDoNotAccumulate) {
  for (ConnectionId id = 1000; id < 1200; ++id) {
    fake.queueConnect(id);
    fake.pollEvent();
    coalescing.sendText(id, "x$");
  }
  coalescing.sendHeldMessages();
  EXPECT_EQ(coalescing.bufferCount(), 200u);
  for (ConnectionId id = 1000; id < 1200; ++id) {
    fake.queueDisconnect(id);
    fake.pollEvent();
  }
  // The buffers go within a bounded number of beats.
  for (int beat = 0; beat < 1024; ++beat) coalescing.sendHeldMessages();
  EXPECT_EQ(coalescing.bufferCount(), 0u);
}

// ---- Under the server -----------------------------------------------------

// Three joined players: 1 and 2 with bound UDP peers 101 and 102, 3 on TCP
// alone, so that its fast traffic comes over TCP.
void joinThree(TestServer& t) {
  for (ConnectionId tcp : {11, 12, 13}) t.join(tcp);
  for (ConnectionId peer : {101, 102}) {
    t.transport.addPeer(peer, "127.0.0.1");
    t.send(peer, "*uid*" + std::to_string(peer - 100) + "$");
  }
  t.server.transport.sendHeldMessages();
}

// Every message the server composes, through every primitive and on both
// channels, and a player who leaves.
void playScript(TestServer& t) {
  for (int i = 0; i < 5; ++i) t.send(101, "*m*" + std::to_string(i) + ",90,1000$");
  t.send(102, "*A*45$");
  t.send(11, "*C*hello there$");
  t.send(12, "*me*Second$");
  t.send(13, "*m*7,180,500$");
  t.send(101, "*U*$");
  t.send(11, "*reqhealth*$");
  t.send(13, "*UPTIME*$");
  t.send(12, "*DISCON*$");
  t.send(101, "*m*9,0,0$");
}

TEST(ServerBeat, EveryReceiverGetsTheSameBytesInTheSameOrderAndTheCountersAgree) {
  TestServer atOnce;
  TestServer held(16);
  std::map<ConnectionId, size_t> heldSends;
  for (TestServer* t : {&atOnce, &held}) {
    joinThree(*t);
    t->transport.clearSent();
    playScript(*t);
  }
  for (ConnectionId connection : {11, 12, 13, 101, 102}) heldSends[connection] = sendsTo(held.transport, connection).size();
  // Nothing has left yet but what the size bound let go.
  EXPECT_EQ(heldSends[102] + heldSends[13], 0u);
  held.server.transport.sendHeldMessages();
  for (ConnectionId connection : {11, 12, 13, 101, 102}) {
    EXPECT_EQ(held.transport.bytesTo(connection), atOnce.transport.bytesTo(connection)) << connection;
  }
  // One datagram for peer 102's beat, where it got one a message before.
  EXPECT_EQ(sendsTo(held.transport, 102).size(), 1u);
  EXPECT_GT(sendsTo(atOnce.transport, 102).size(), 5u);
  EXPECT_EQ(sendsTo(held.transport, 13).size(), 1u);
  EXPECT_EQ(held.server.counters.messagesOut, atOnce.server.counters.messagesOut);
  EXPECT_EQ(held.server.counters.bytesOut, atOnce.server.counters.bytesOut);
  EXPECT_EQ(held.consoleTexts(), atOnce.consoleTexts());
}

// A slot's peer changes with a second "*uid*": what was made for the first
// peer goes to it, what was made after to the second, as when each message
// left at once.
TEST(ServerBeat, AMessageHeldForAPeerGoesToItAfterTheSlotBindsAnother) {
  TestServer atOnce;
  TestServer held(16);
  for (TestServer* t : {&atOnce, &held}) {
    joinThree(*t);
    t->transport.clearSent();
    t->send(102, "*m*1,0,0$");
    t->transport.addPeer(111, "127.0.0.1");
    // A bound peer keeps its slot while it is heard: the client's new one
    // binds after a silence, as when a NAT moved its port.
    t->clock.advance(t->server.fairPlay.bindingSilenceMs);
    t->send(111, "*uid*1$");
    t->send(102, "*m*2,0,0$");
  }
  held.server.transport.sendHeldMessages();
  EXPECT_EQ(utf8(held.messagesTo(101)), std::vector<std::string>{"*m*2,1,0,0"});
  EXPECT_EQ(utf8(held.messagesTo(111)), std::vector<std::string>{"*m*2,2,0,0"});
  for (ConnectionId connection : {101, 111}) {
    EXPECT_EQ(held.transport.bytesTo(connection), atOnce.transport.bytesTo(connection)) << connection;
  }
}

// Silent too long: the player hears of its own drop, and then its
// connection closes; the others hear at the beat.
TEST(ServerBeat, ATimedOutPlayerGetsItsLastWordsBeforeItsConnectionCloses) {
  TestServer t(16);
  t.server.settings.announceCamping = 0;
  joinThree(t);
  t.transport.clearSent();
  t.clock.set(200000);
  for (int64_t slot : {1, 3}) t.server.slot(slot).lastMessageTime = 200000;
  slotTasks(t.server);
  ASSERT_EQ(t.transport.closed, std::vector<ConnectionId>{12});
  ASSERT_EQ(t.transport.sentBeforeClose.size(), 1u);
  const std::vector<FakeTransport::Sent> before(t.transport.sent.begin(),
                                                t.transport.sent.begin() + static_cast<long>(t.transport.sentBeforeClose[0]));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].connection, 12);
  EXPECT_EQ(splitServerMessages(before[0].bytes).back(), U"*discon*2");
  EXPECT_TRUE(t.messagesTo(11).empty());
  t.server.transport.sendHeldMessages();
  EXPECT_EQ(utf8(t.messagesTo(11)), (std::vector<std::string>{"*smsg*Player 2 timed out!", "*discon*2"}));
}

// Maps are read from the working directory: a fresh one with map "b".
struct MapFolder {
  MapFolder() {
    std::filesystem::current_path(directory.path());
    directory.write("b.dat", mapFileText("Map b", 10, 10, 2));
  }
  ~MapFolder() { std::filesystem::current_path(previous); }
  MapFolder(const MapFolder&) = delete;
  MapFolder& operator=(const MapFolder&) = delete;
  std::filesystem::path previous = std::filesystem::current_path();
  TempDirectory directory;
};

TEST(ServerBeat, PlayersAreToldToReconnectBeforeTheMapChangesPausesBegin) {
  MapFolder folder;
  TestServer t(16);
  joinThree(t);
  t.transport.clearSent();
  std::vector<std::vector<std::string>> toldAtEachPause;
  t.server.upper.beforePause = [&] {
    toldAtEachPause.push_back({});
    for (ConnectionId tcp : {11, 12, 13}) {
      for (const std::string& message : utf8(t.messagesTo(tcp))) toldAtEachPause.back().push_back(message);
    }
  };
  LoadedMap map;
  ASSERT_EQ(readMap(U"b", map), MapUsability::usable);
  changeOver(t.server, std::move(map));
  ASSERT_EQ(toldAtEachPause.size(), 2u);
  // The end's result first, then the reconnection, to each of the three.
  std::vector<std::string> told;
  for (int player = 0; player < 3; ++player) {
    told.push_back("*smsg*Match over with no winner: nobody scored");
    told.push_back("*RECONNECT*");
  }
  EXPECT_EQ(toldAtEachPause[0], told);
}

// ---- In the main loop, on a manual clock ------------------------------------

// A manual clock whose sleeps end at the moments actions are due, the way
// input ends the real loop's wait; each action runs then.
class ScheduledClock final : public Clock {
 public:
  int64_t elapsedMs() override { return now_; }
  void sleepMs(int64_t milliseconds) override {
    const int64_t end = now_ + std::max<int64_t>(milliseconds, 0);
    if (!actions_.empty() && actions_.begin()->first <= end) {
      auto next = actions_.begin();
      now_ = std::max(now_, next->first);
      std::function<void()> action = std::move(next->second);
      actions_.erase(next);
      action();
      return;
    }
    now_ = end;
  }
  void at(int64_t when, std::function<void()> action) { actions_.emplace(when, std::move(action)); }

 private:
  int64_t now_ = 0;
  std::multimap<int64_t, std::function<void()>> actions_;
};

struct LoopWithBeat {
  explicit LoopWithBeat(int64_t sendIntervalMs)
      : server(Platform{clock, random, sendIntervalMs > 0 ? static_cast<Transport&>(coalescing) : fake, console,
                        localTime}) {
    connectLayers(server);
    initializeTables(server);
    server.state.versionToken = U"test-token";
    server.state.sendIntervalMs = sendIntervalMs;
    for (int64_t slot = 0; slot <= server.settings.maxPlayers; ++slot) server.slot(slot).connection = kNoConnection;
  }
  ScheduledClock clock;
  ScriptedRandom random;
  FakeTransport fake;
  CoalescingTransport coalescing{fake};
  CapturedConsole console;
  FixedLocalTime localTime;
  Server server;
};

// Two players join at 100; at 1000 player 1 moves. With the beat, player 2
// hears of it at the first pass after 1000, not before; at once without.
TEST(LoopBeat, WhatInputMakesBetweenPassesLeavesAtTheNextPass) {
  for (int64_t interval : {16, 0}) {
    LoopWithBeat rig(interval);
    rig.clock.at(100, [&] {
      for (ConnectionId tcp : {11, 12}) {
        rig.fake.queueConnect(tcp);
        rig.fake.queueData(tcp, clientBytes("*VC*test-token$"));
      }
      rig.fake.addPeer(102, "127.0.0.1");
      rig.fake.queueData(102, clientBytes("*uid*2$"));
    });
    rig.clock.at(1000, [&] {
      rig.fake.clearSent();
      rig.fake.queueData(11, clientBytes("*m*1,90,1000$"));
    });
    size_t sentAt1003 = 99;
    rig.clock.at(1003, [&] { sentAt1003 = sendsTo(rig.fake, 102).size(); });
    std::vector<std::pair<int64_t, size_t>> passes;
    runMainLoop(
        rig.server, [&] { return rig.clock.elapsedMs() > 1100; }, {},
        [&] { passes.emplace_back(rig.clock.elapsedMs(), sendsTo(rig.fake, 102).size()); });
    EXPECT_EQ(sentAt1003, interval > 0 ? 0u : 1u) << interval;
    int64_t firstPassAfter = -1;
    for (const auto& [time, sent] : passes) {
      if (time < 1000) continue;
      if (firstPassAfter < 0) {
        firstPassAfter = time;
        EXPECT_LE(time - 1000, 16) << interval;
        EXPECT_EQ(sent, 1u) << interval;
      }
    }
    EXPECT_GT(firstPassAfter, 1003) << interval;
    EXPECT_EQ(utf8(splitServerMessages(rig.fake.bytesTo(102))), std::vector<std::string>{"*m*1,1,90,1000"})
        << interval;
    teardown(rig.server);
  }
}

// The last player leaves at 505 and the server falls asleep; at 2000 a
// command (the console's, woken by it) sends something: it leaves at that
// wake-up, and the server sleeps again.
TEST(LoopBeat, WhatAnEmptyServerHoldsLeavesAtItsWakeUpAndItSleepsAgain) {
  LoopWithBeat rig(16);
  rig.fake.addPeer(102, "127.0.0.1");
  rig.clock.at(100, [&] {
    rig.fake.queueConnect(11);
    rig.fake.queueData(11, clientBytes("*VC*test-token$"));
  });
  rig.clock.at(505, [&] { rig.fake.queueDisconnect(11); });
  rig.clock.at(2000, [&] { rig.server.transport.sendText(102, "late$"); });
  std::vector<std::pair<int64_t, std::string>> passes;
  runMainLoop(
      rig.server, [&] { return rig.clock.elapsedMs() > 4000; }, {},
      [&] { passes.emplace_back(rig.clock.elapsedMs(), rig.fake.bytesTo(102)); });
  std::vector<int64_t> later;
  for (const auto& [time, sent] : passes) {
    if (time > 505) later.push_back(time);
  }
  // The pass that found the server empty, the wake-up's, and no other until
  // the log's re-open at 5001.
  ASSERT_EQ(later.size(), 2u);
  EXPECT_LE(later[0], 521);
  EXPECT_EQ(later[1], 2000);
  EXPECT_EQ(passes.back().second, "late$");
}

}  // namespace
}  // namespace zindle::testing
