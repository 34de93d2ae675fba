// What the sidecar says of the GameServer: its JSON read safely, and the
// rounds of GET /gameserver and the watch that find the allocation.
#include <gtest/gtest.h>

#include "fake_sidecar_http.h"
#include "fleet/game_server.h"
#include "fleet/game_server_watch.h"

namespace zindle::testing {
namespace {

using Strings = std::vector<std::string>;

// A bare GameServer as GET /gameserver returns it. The labels, address and ports are there to be
// read past; the port's own "name" in particular must not be taken for the server's.
std::string gameServer(const std::string& name, const std::string& state) {
  return "{\"object_meta\":{\"name\":\"" + name + "\",\"labels\":{\"agones.dev/sdk-map\":\"arena\"}},"
         "\"status\":{\"state\":\"" + state + "\",\"address\":\"10.0.0.7\",\"ports\":[{\"name\":\"game-tcp\","
         "\"port\":7001}]}}";
}

// The same object wrapped in "result", the form in which the watch delivers each of its lines.
std::string watchLine(const std::string& name, const std::string& state) {
  return "{\"result\":" + gameServer(name, state) + "}";
}

// Each case pairs a text with the name and state expected from it, or nullopt where the whole text
// must be refused. A missing field does not refuse it: the Shutdown case has no object_meta and
// yields an empty name. An "error" beside a good "result" does. The texts with 100000 brackets
// must come back as refusals too, however deep the nesting goes.
TEST(GameServerJson, TheNameAndStateOfABareOrAWrappedGameServerAndNothingOfAnythingElse) {
  struct Case {
    std::string json;
    std::optional<std::pair<std::string, std::string>> facts;
  } cases[] = {
      {gameServer("zindle-abc12-x7k2p", "Ready"), {{"zindle-abc12-x7k2p", "Ready"}}},
      {watchLine("zindle-abc12-x7k2p", "Allocated"), {{"zindle-abc12-x7k2p", "Allocated"}}},
      {" {\"status\" : {\"state\":\"Allocated\"} , \"object_meta\":{\"name\":\"a\\u0062\\/c\"}}\r\n",
       {{"ab/c", "Allocated"}}},
      // Numbers, literals and arrays are read past; a name inside an array
      // or further down is not the GameServer's.
      {"{\"x\":[-1.5e+3,true,false,null,{\"object_meta\":{\"name\":\"no\"}}],\"object_meta\":{\"uid\":\"1\","
       "\"annotations\":{\"name\":\"no\"},\"name\":\"yes\"},\"status\":{\"counters\":{},\"state\":\"Ready\"}}",
       {{"yes", "Ready"}}},
      {"{\"result\":{\"status\":{\"state\":\"Shutdown\"}}}", {{"", "Shutdown"}}},
      // The gateway's error line, and what is not a GameServer.
      {"{\"error\":{\"grpc_code\":14,\"message\":\"unavailable\"}}", std::nullopt},
      {"{\"result\":" + gameServer("a", "Ready") + ",\"error\":{}}", std::nullopt},
      {"{}", std::nullopt},
      {std::string("[").append(gameServer("a", "Ready")).append("]"), std::nullopt},
      {"", std::nullopt},
      // Not JSON: each is refused whole.
      {gameServer("a", "Ready") + "x", std::nullopt},
      {"{\"object_meta\":{\"name\":\"a\"}", std::nullopt},
      {"{\"object_meta\":{\"name\":\"a\tb\"}}", std::nullopt},
      {"{\"object_meta\":{\"name\":\"\\ud800\"}}", std::nullopt},
      {"{\"object_meta\":{\"name\":\"\\q\"}}", std::nullopt},
      {"{\"status\":{\"state\":\"Ready\"},\"n\":01}", std::nullopt},
      {"{\"status\":{\"state\":\"Ready\"},\"n\":tru}", std::nullopt},
      {"{'status':1}", std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
      {"{\"a\":" + std::string(100000, '{'), std::nullopt},
  };
  for (const Case& c : cases) {
    // Cut short because some of the cases are 100000 characters and longer.
    SCOPED_TRACE(c.json.substr(0, 120));
    const std::optional<GameServerFacts> facts = readGameServer(c.json);
    // Has to be an ASSERT: the checks below dereference c.facts on the strength of facts alone.
    ASSERT_EQ(facts.has_value(), c.facts.has_value());
    if (facts) {
      EXPECT_EQ(facts->name, c.facts->first);
      EXPECT_EQ(facts->state, c.facts->second);
    }
  }
  // A pair of surrogate escapes is one code point.
  const auto emoji = readGameServer("{\"object_meta\":{\"name\":\"\\ud83d\\ude00\"}}");
  ASSERT_TRUE(emoji);
  EXPECT_EQ(emoji->name, "\xF0\x9F\x98\x80");
}

// Rounds stepped on a manual clock at the times they ask for.
struct Watch {
  // Members are built in this order, and both the sidecar and the watch are handed the clock, so
  // it has to come first.
  ManualClock clock;
  FakeSidecarHttp sidecar{clock};
  int allocatedCalls = 0;
  // The callback holds this, so a Watch must stay where it was built; a copy would go on counting
  // in the original.
  GameServerWatch watch{sidecar, clock, [this] { ++allocatedCalls; }};

  // Returns the time at which each round started. A round's result is the absolute time of the
  // next one, and kFinished lies beyond the end times used here, so an allocation ends the loop as
  // well.
  std::vector<int64_t> roundsUntil(int64_t endMs) {
    std::vector<int64_t> times;
    int64_t due = 0;
    while (due <= endMs) {
      // The first due time is 0, which may already be past; max keeps the clock from being set
      // back.
      clock.set(std::max(clock.elapsedMs(), due));
      times.push_back(clock.elapsedMs());
      due = watch.round({});
    }
    return times;
  }
  Strings log() {
    Strings lines;
    for (const Text& line : watch.takeLogLines()) lines.push_back(toUtf8(line));
    return lines;
  }
};

TEST(GameServerWatch, TheWatchsLinesBringTheAllocationAndTheWatchEndsThere) {
  Watch w;
  // The GET reports Ready, so the round goes on to the watch. Its first line repeats that state
  // and logs nothing new, the second is not JSON and is skipped, and the third brings the
  // allocation.
  w.sidecar.answer = [](const SidecarCall&) { return FakeSidecarHttp::status(200, gameServer("gs-1", "Ready")); };
  w.sidecar.streamAnswer = [](const SidecarCall&) {
    return FakeSidecarHttp::StreamAnswer{FakeSidecarHttp::ok(),
                                         {watchLine("gs-1", "Ready"), "not json", watchLine("gs-1", "Allocated"),
                                          watchLine("gs-1", "Shutdown")}};
  };
  // No round has run yet, so there is no name, and a budget of 0 leaves no time to wait for one.
  EXPECT_EQ(w.watch.waitForName(0), "");
  EXPECT_FALSE(w.watch.allocated());
  EXPECT_EQ(w.watch.round({}), GameServerWatch::kFinished);
  EXPECT_EQ(w.sidecar.summaries(), (Strings{"GET /gameserver ", "GET /watch/gameserver "}));
  // Nothing after the allocation is read.
  EXPECT_EQ(w.sidecar.linesTaken, 3u);
  EXPECT_TRUE(w.watch.allocated());
  EXPECT_EQ(w.allocatedCalls, 1);
  EXPECT_EQ(w.watch.name(), "gs-1");
  EXPECT_EQ(w.watch.waitForName(5000), "gs-1");
  EXPECT_EQ(w.log(), (Strings{"Agones GameServer gs-1, state Ready", "Agones GameServer gs-1 allocated"}));
  // Allocated for good: no more calls.
  w.sidecar.clear();
  EXPECT_EQ(w.watch.round({}), GameServerWatch::kFinished);
  EXPECT_TRUE(w.sidecar.calls.empty());
}

TEST(GameServerWatch, AnAllocationBeforeTheWatchBeganIsFoundByTheGetBeforeIt) {
  Watch w;
  w.sidecar.answer = [](const SidecarCall&) { return FakeSidecarHttp::status(200, gameServer("gs-2", "Allocated")); };
  EXPECT_EQ(w.watch.round({}), GameServerWatch::kFinished);
  // The GET already says Allocated, so the watch is not opened at all.
  EXPECT_EQ(w.sidecar.summaries(), (Strings{"GET /gameserver "}));
  EXPECT_EQ(w.allocatedCalls, 1);
}

TEST(GameServerWatch, ARefusedWatchIsSaidOnceAndTheGameServerPolledWithBackOffUntilAllocated) {
  Watch w;
  w.sidecar.answer = [&w](const SidecarCall&) {
    return FakeSidecarHttp::status(200, gameServer("gs-3", w.clock.elapsedMs() < 20000 ? "Ready" : "Allocated"));
  };
  w.sidecar.streamAnswer = [](const SidecarCall&) {
    return FakeSidecarHttp::StreamAnswer{FakeSidecarHttp::status(404, "{\"code\":5,\"message\":\"Not Found\"}"), {}};
  };
  // The waits are 500, 1000, 2000 and 4000, then 5000 each time. The state changes at 20000,
  // between two rounds, so the GET at 22500 is the first to see it. Seven watches were refused by
  // then, yet the log holds a single line about it.
  EXPECT_EQ(w.roundsUntil(60000), (std::vector<int64_t>{0, 500, 1500, 3500, 7500, 12500, 17500, 22500}));
  EXPECT_TRUE(w.watch.allocated());
  EXPECT_EQ(w.log(), (Strings{"Agones GameServer gs-3, state Ready",
                              "Agones sidecar refused GET /watch/gameserver: 404 {\"code\":5,\"message\":\"Not Found\"}",
                              "Agones GameServer gs-3 allocated"}));
}

TEST(GameServerWatch, AWatchThatRanIsTakenUpAgainSoonAndOutagesAreLeftToTheFleetClient) {
  Watch w;
  int round = 0;
  // The count goes up when the watch is called, after the GET of the same round. The GET of the
  // third round therefore still sees 2 and is refused, and the name can only come from the watch's
  // line.
  w.sidecar.answer = [&round](const SidecarCall&) {
    return round < 3 ? FakeSidecarHttp::refused() : FakeSidecarHttp::status(503, "{}");
  };
  w.sidecar.streamAnswer = [&round](const SidecarCall&) {
    ++round;
    // Two outages, then a watch that ran and ended, then a gateway's 503s.
    if (round < 3) return FakeSidecarHttp::StreamAnswer{FakeSidecarHttp::refused(), {}};
    if (round == 3) return FakeSidecarHttp::StreamAnswer{FakeSidecarHttp::ok(), {watchLine("gs-4", "Ready")}};
    return FakeSidecarHttp::StreamAnswer{FakeSidecarHttp::status(503, "{}"), {}};
  };
  // Two outages wait 500 and 1000. The watch that ran at 1500 resets the back-off, so the next
  // round comes at 2000, and the 503s then wait 500, 1000 and 2000 again. After 5500 the next wait
  // is 4000, which lands at 9500, past the end.
  EXPECT_EQ(w.roundsUntil(9000), (std::vector<int64_t>{0, 500, 1500, 2000, 2500, 3500, 5500}));
  // Neither the refused connections nor the 503s leave a line here, unlike the 404 in the test
  // before.
  EXPECT_EQ(w.log(), (Strings{"Agones GameServer gs-4, state Ready"}));
  EXPECT_FALSE(w.watch.allocated());
  // Before the first answer the wait for the name ends with the budget;
  // after it, at once, even without a name.
  Watch fresh;
  fresh.sidecar.answer = [](const SidecarCall&) { return FakeSidecarHttp::refused(); };
  fresh.watch.round({});
  EXPECT_EQ(fresh.watch.waitForName(60000), "");
}

}  // namespace
}  // namespace zindle::testing
