#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "server/loop_schedule.h"
#include "server/main_loop.h"
#include "server/run_server.h"
#include "state/player_table.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

// A manual clock whose sleeps can be cut short at a chosen moment, the way
// input ends the real loop's wait, with something done then.
class InterruptibleClock final : public Clock {
 public:
  int64_t elapsedMs() override { return now_; }
  void sleepMs(int64_t milliseconds) override {
    const int64_t end = now_ + (milliseconds > 0 ? milliseconds : 0);
    if (interruptAt_ > now_ && interruptAt_ <= end) {
      now_ = interruptAt_;
      interruptAt_ = -1;
      // The action may set the next interruption.
      std::function<void()> action = std::move(onInterrupt_);
      if (action) action();
      return;
    }
    now_ = end;
  }
  void interruptAt(int64_t at, std::function<void()> action) {
    interruptAt_ = at;
    onInterrupt_ = std::move(action);
  }

 private:
  int64_t now_ = 0;
  int64_t interruptAt_ = -1;
  std::function<void()> onInterrupt_;
};

// A server as start-up leaves it, with nobody on it, whose passes are
// recorded with their times.
struct LoopRig {
  LoopRig() {
    connectLayers(server);
    initializeTables(server);
    server.state.versionToken = U"test-token";
    for (int64_t slot = 0; slot <= server.settings.maxPlayers; ++slot) server.slot(slot).connection = kNoConnection;
  }
  // Runs the loop until the clock passes endMs (or the loop ends itself);
  // returns the time of every pass.
  std::vector<int64_t> run(int64_t endMs, int64_t exitWhenEmptySeconds = 0,
                           const std::function<bool()>& allocated = {}) {
    std::vector<int64_t> passes;
    end = runMainLoop(
        server, [&] { return clock.elapsedMs() > endMs; }, {}, [&] { passes.push_back(clock.elapsedMs()); },
        exitWhenEmptySeconds, allocated);
    return passes;
  }

  bool consoleHasLine(const std::string& text) const {
    for (const std::string& line : console.lines) {
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    }
    return false;
  }

  LoopEnd end = LoopEnd::stopRequested;
  InterruptibleClock clock;
  ScriptedRandom random;
  FakeTransport transport;
  CapturedConsole console;
  FixedLocalTime localTime;
  Server server{Platform{clock, random, transport, console, localTime}};
};

TEST(EmptyServerLoop, SleepsFromOneTimedTaskToTheNextAndRunsEachOnTime) {
  LoopRig rig;
  rig.server.state.mapObjectCount = 2;  // placed for the first time at 30000 ms
  const std::vector<int64_t> passes = rig.run(31000);
  // The first pass keeps the beat; after it only the log re-open (every
  // 5000 ms, on the first millisecond past it), the recount (every 10000)
  // and the objects' placement wake the loop, each when it is due, or at
  // the next beat when it falls due within 16 ms of a pass.
  EXPECT_EQ(passes, (std::vector<int64_t>{16, 5001, 10001, 10017, 15018, 20002, 20019, 25020, 30000, 30016,
                                          30032}));
  EXPECT_EQ(rig.server.mapObjects[1].changedAt, 30000);
  EXPECT_EQ(rig.server.mapObjects[2].state, 1);
  EXPECT_EQ(rig.server.state.logReopenTime, 30032);
  EXPECT_EQ(rig.server.state.recountTime, 30016);
  EXPECT_EQ(rig.server.nextWakeMs.load(), 35033);
}

TEST(EmptyServerLoop, TheFirstConnectionBringsBackTheBeatAtOnce) {
  LoopRig rig;
  rig.clock.interruptAt(7000, [&] { rig.transport.queueConnect(11); });
  const std::vector<int64_t> passes = rig.run(7100);
  ASSERT_EQ(passes.size(), 9u);
  EXPECT_EQ(passes[0], 16);
  EXPECT_EQ(passes[1], 5001);
  // Woken by the connection: a pass at once, then one every 16 ms.
  for (size_t i = 2; i < passes.size(); ++i) EXPECT_EQ(passes[i], 7000 + 16 * static_cast<int64_t>(i - 2));
  EXPECT_EQ(slotOfConnection(rig.server, 11), 1);
}

TEST(EmptyServerLoop, WaitsForTimedRotationAndADecidedRoundsPause) {
  LoopRig rig;
  rig.server.settings.timeTillMapChange = 2;  // minutes
  rig.server.state.mapCount = 2;
  rig.server.state.roundOver = 1;
  rig.server.state.roundEndTime = 3000;
  rig.run(0);  // one pass at 16
  EXPECT_EQ(nextTimedTaskMs(rig.server), 5001);
  rig.server.state.logReopenTime = 20000;
  rig.server.state.recountTime = -1;  // switched off by a version check
  EXPECT_EQ(nextTimedTaskMs(rig.server), 13001);
  rig.server.state.roundOver = 0;
  rig.server.state.logReopenTime = 200000;
  EXPECT_EQ(nextTimedTaskMs(rig.server), 120000);
  rig.server.settings.timeTillMapChange = 1;  // the minute's guard: one past it
  EXPECT_EQ(nextTimedTaskMs(rig.server), 60001);
}

TEST(EmptyServerLoop, IsNotEmptyWhileAnythingIsThere) {
  struct Case {
    const char* what;
    std::function<void(TestServer&)> make;
    bool empty;
  };
  const Case cases[] = {
      {"nothing", [](TestServer&) {}, true},
      {"a connection in its handshake", [](TestServer& t) { t.connect(11); }, false},
      {"a joined player", [](TestServer& t) { t.join(11); }, false},
      {"a player who left", [](TestServer& t) {
         t.join(11);
         t.transport.queueDisconnect(11);
         t.handleQueuedEvents();
       }, true},
      {"input waiting", [](TestServer& t) { t.transport.queueConnect(11); }, false},
      {"a flag round a stale count would start", [](TestServer& t) {
         t.server.settings.gameMode = 4;
         t.server.state.joinedCount = 2;
       }, false},
  };
  for (const Case& c : cases) {
    TestServer t;
    c.make(t);
    EXPECT_EQ(serverIsEmpty(t.server), c.empty) << c.what;
  }
}

TEST(EmptyServerExit, EndsOnlyAUsedServerOnceNobodyHasBeenThereForTheTime) {
  TestServer t;
  EmptyServerExit never(0);
  EmptyServerExit exit(30);
  const auto at = [&](int64_t ms) { t.clock.set(ms); };
  at(100000);
  EXPECT_FALSE(exit.due(t.server));  // never used: a fresh server waits for ever
  EXPECT_EQ(exit.dueAtMs(), INT64_MAX);
  at(100016);
  t.connect(11);
  EXPECT_FALSE(exit.due(t.server));  // only connected: not yet used
  t.join(12);
  at(100032);
  EXPECT_FALSE(exit.due(t.server));
  EXPECT_FALSE(never.due(t.server));
  t.transport.queueDisconnect(11);
  t.transport.queueDisconnect(12);
  t.handleQueuedEvents();
  at(110000);
  EXPECT_FALSE(exit.due(t.server));
  EXPECT_EQ(exit.dueAtMs(), 140000);
  at(120000);
  t.join(13);  // somebody came back: the count starts again when they go
  EXPECT_FALSE(exit.due(t.server));
  EXPECT_EQ(exit.dueAtMs(), INT64_MAX);
  resetAllSlots(t.server);  // a map change frees every slot...
  at(128000);
  t.server.state.mapStartTime = 128000;
  EXPECT_FALSE(exit.due(t.server));
  at(150000);
  t.server.state.mapStartTime = 150000;  // ...and one while empty restarts the count
  EXPECT_FALSE(exit.due(t.server));
  at(179999);
  EXPECT_FALSE(exit.due(t.server));
  at(180000);
  EXPECT_TRUE(exit.due(t.server));
  EXPECT_FALSE(never.due(t.server));
}

TEST(EmptyServerExit, AnAllocatedServerThatNobodyJoinsEndsThatLongAfterItsAllocation) {
  TestServer t;
  EmptyServerExit exit(300);
  const auto at = [&](int64_t ms) { t.clock.set(ms); };
  at(1000);
  EXPECT_FALSE(exit.due(t.server, false));  // Ready, waiting for a match: for ever
  EXPECT_EQ(exit.dueAtMs(), INT64_MAX);
  at(50000);
  EXPECT_FALSE(exit.due(t.server, true));
  EXPECT_EQ(exit.dueAtMs(), 350000);
  at(80000);
  t.server.state.mapStartTime = 80000;  // a map change: nobody left for it
  EXPECT_FALSE(exit.due(t.server, true));
  EXPECT_EQ(exit.dueAtMs(), 350000);
  at(100000);
  t.connect(11);  // somebody on the way in holds it...
  EXPECT_FALSE(exit.due(t.server, true));
  EXPECT_EQ(exit.dueAtMs(), INT64_MAX);
  t.transport.queueDisconnect(11);
  t.handleQueuedEvents();
  at(120000);  // ...and the count starts again when they go, joined or not
  EXPECT_FALSE(exit.due(t.server, true));
  at(419999);
  EXPECT_FALSE(exit.due(t.server, true));
  at(420000);
  EXPECT_TRUE(exit.due(t.server, true));
}

TEST(EmptyServerExit, TheSleepingLoopEndsExactlyWhenTheTimeIsUp) {
  LoopRig rig;
  rig.clock.interruptAt(1000, [&] {
    rig.transport.queueConnect(11);
    rig.transport.queueData(11, clientBytes("*VC*test-token$"));
    rig.clock.interruptAt(1500, [&] { rig.transport.queueDisconnect(11); });
  });
  const std::vector<int64_t> passes = rig.run(INT64_MAX / 2, 2);
  // Beating while the player was there, then one pass after it left, then
  // asleep until the two seconds are up.
  ASSERT_GE(passes.size(), 3u);
  EXPECT_EQ(passes[passes.size() - 2], 1512);
  EXPECT_EQ(passes.back(), 3512);
  EXPECT_EQ(rig.clock.elapsedMs(), 3512);
  EXPECT_TRUE(rig.consoleHasLine("Nobody for 2 seconds: the server ends"));
}

// A fleet's server waits Ready, perhaps for hours; the match its players get
// starts its clock when it is first used, allocated or joined, and an
// allocation that brings nobody ends it that long after.
TEST(FleetLoop, TheMatchsClockStartsAtTheFirstUseAndAnAllocationNobodyJoinsEndsTheServer) {
  LoopRig rig;
  bool allocated = false;
  rig.clock.interruptAt(7000, [&] { allocated = true; });
  const std::vector<int64_t> passes = rig.run(INT64_MAX / 2, 30, [&] { return allocated; });
  // The server's allocation wakes the loop (the fleet's wake-up); here the
  // clock's interruption does.
  const auto first = std::find_if(passes.begin(), passes.end(), [](int64_t at) { return at >= 7000; });
  ASSERT_NE(first, passes.end());
  EXPECT_EQ(rig.server.state.mapStartTime, *first);
  EXPECT_EQ(rig.end, LoopEnd::nobodyLeft);
  EXPECT_EQ(passes.back(), *first + 30000);
  EXPECT_TRUE(rig.consoleHasLine("Nobody for 30 seconds: the server ends"));

  // The first join, before any allocation is heard of, starts it too.
  LoopRig joined;
  joined.clock.interruptAt(20000, [&] {
    joined.transport.queueConnect(11);
    joined.transport.queueData(11, clientBytes("*VC*test-token$"));
  });
  joined.run(21000, 0, [] { return false; });
  EXPECT_GE(joined.server.state.mapStartTime, 20000);
  EXPECT_LE(joined.server.state.mapStartTime, 20016);

  // Outside a fleet a join leaves the clock alone.
  LoopRig alone;
  alone.clock.interruptAt(20000, [&] {
    alone.transport.queueConnect(11);
    alone.transport.queueData(11, clientBytes("*VC*test-token$"));
  });
  alone.run(21000);
  EXPECT_EQ(alone.server.state.mapStartTime, 0);
}

TEST(FleetLoop, TheLoopEndsAfterThePassThatEndedTheLastMatch) {
  LoopRig rig;
  rig.server.state.matchLimit = 1;
  rig.clock.interruptAt(3000, [&] { rig.server.state.matchesPlayed = 1; });
  const std::vector<int64_t> passes = rig.run(INT64_MAX / 2);
  EXPECT_EQ(rig.end, LoopEnd::matchesPlayed);
  EXPECT_EQ(passes.back(), 3000);
}

}  // namespace
}  // namespace zindle::testing
