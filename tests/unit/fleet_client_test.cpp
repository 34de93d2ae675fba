#include <gtest/gtest.h>

#include <algorithm>

#include "fake_sidecar_http.h"
#include "fleet/body_string.h"
#include "fleet/fleet_client.h"
#include "json_fields.h"

namespace zindle::testing {
namespace {

using Strings = std::vector<std::string>;

// The fleet client against the fake sidecar, stepped at the times it asks
// for on a manual clock. The main loop is on time unless loopStuck is set:
// it then stops moving nextWakeMs on.
struct Fleet {
  ManualClock clock;
  std::atomic<int64_t> nextWakeMs{0};
  FakeSidecarHttp sidecar{clock};
  FleetClient client{sidecar, clock, nextWakeMs};
  FleetView view{U"arena", 1, 8, {}};
  bool loopStuck = false;
  int64_t dueMs = 0;

  void stepNow() {
    if (!loopStuck) nextWakeMs = clock.elapsedMs() + 16;
    dueMs = client.step(view, {});
  }
  // Every step due up to and including endMs.
  void runUntil(int64_t endMs) {
    while (dueMs <= endMs) {
      clock.set(std::max(clock.elapsedMs(), dueMs));
      stepNow();
    }
  }
  std::vector<int64_t> timesOf(const std::string& path) const {
    std::vector<int64_t> times;
    for (const RecordedSidecarCall& call : sidecar.callsTo(path)) {
      if (call.path == path) times.push_back(call.atMs);
    }
    return times;
  }
  Strings log() {
    Strings lines;
    for (const Text& line : client.takeLogLines()) lines.push_back(toUtf8(line));
    return lines;
  }
};

TEST(FleetClient, ReadyIsRetriedWithBackOffUntilTheSidecarAnswersAndTheOutageIsLoggedOnce) {
  Fleet fleet;
  fleet.sidecar.answer = [&fleet](const SidecarCall&) {
    return fleet.clock.elapsedMs() < 10000 ? FakeSidecarHttp::refused() : FakeSidecarHttp::ok();
  };
  fleet.runUntil(30000);
  // 0.5 s doubling to 5 s between tries, the last one taken.
  EXPECT_EQ(fleet.timesOf("/ready"), (std::vector<int64_t>{0, 500, 1500, 3500, 7500, 12500}));
  EXPECT_TRUE(fleet.client.ready());
  EXPECT_EQ(fleet.log(), (Strings{"Agones sidecar unreachable (POST /health): Failed to connect to 127.0.0.1 port "
                                  "9358 after 0 ms: Connection refused",
                                  "Agones sidecar reachable again", "Agones sidecar took Ready"}));

  // A later outage is one line again, however many calls fail in it.
  fleet.sidecar.answer = [](const SidecarCall&) { return FakeSidecarHttp::status(503, "{}"); };
  fleet.runUntil(40000);
  fleet.sidecar.answer = {};
  fleet.runUntil(50000);
  EXPECT_EQ(fleet.log(), (Strings{"Agones sidecar unreachable (POST /health): answered 503",
                                  "Agones sidecar reachable again"}));
}

TEST(FleetClient, HealthIsPingedEveryTwoSecondsOnlyWhileTheLoopKeepsItsAppointments) {
  Fleet fleet;
  fleet.runUntil(6000);
  fleet.loopStuck = true;  // from 6000 on: its last word was 6016
  fleet.runUntil(11999);
  fleet.loopStuck = false;
  fleet.runUntil(16000);
  // 8000 is within 2 s of 6016; 10000 is not; the first look after the
  // loop runs again pings.
  EXPECT_EQ(fleet.timesOf("/health"), (std::vector<int64_t>{0, 2000, 4000, 6000, 8000, 12000, 14000, 16000}));
  EXPECT_EQ(fleet.log(), (Strings{"Agones sidecar took Ready"}));
}

TEST(FleetClient, LabelsAndCapacityAreSetAtStartAndALabelAgainWhenItChanges) {
  Fleet fleet;
  fleet.stepNow();
  EXPECT_EQ(fleet.sidecar.summaries(), (Strings{
                                           "POST /health {}",
                                           "POST /ready {}",
                                           "PUT /metadata/label {\"key\":\"map\",\"value\":\"arena\"}",
                                           "PUT /metadata/label {\"key\":\"mode\",\"value\":\"1\"}",
                                           "PATCH /v1beta1/lists/players {\"capacity\":\"8\"}",
                                       }));
  fleet.sidecar.clear();
  fleet.view.mapName = U"castle";
  fleet.stepNow();
  fleet.view.gameMode = 4;
  fleet.stepNow();
  fleet.stepNow();
  EXPECT_EQ(fleet.sidecar.summaries(), (Strings{
                                           "PUT /metadata/label {\"key\":\"map\",\"value\":\"castle\"}",
                                           "PUT /metadata/label {\"key\":\"mode\",\"value\":\"4\"}",
                                       }));
}

TEST(FleetClient, ListValuesFollowTheJoinedSlotsRemovalsFirst) {
  const std::string add = "POST /v1beta1/lists/players:addValue ";
  const std::string remove = "POST /v1beta1/lists/players:removeValue ";
  struct Step {
    std::vector<FleetPlayer> players;
    Strings calls;
  } steps[] = {
      {{}, {}},
      {{{1, 100, U"Ann"}}, {add + "{\"value\":\"1:Ann\"}"}},
      {{{1, 100, U"Ann"}, {2, 150, U"Cy"}}, {add + "{\"value\":\"2:Cy\"}"}},
      // Slot 1 taken by another player: the old value goes, then the new one.
      {{{1, 200, U"Bob"}, {2, 150, U"Cy"}}, {remove + "{\"value\":\"1:Ann\"}", add + "{\"value\":\"1:Bob\"}"}},
      // A rename changes the value.
      {{{1, 200, U"Bob"}, {2, 150, U"Cyd"}}, {remove + "{\"value\":\"2:Cy\"}", add + "{\"value\":\"2:Cyd\"}"}},
      // Bob left and came back to slot 1 within one pass, Cyd left.
      {{{1, 300, U"Bob"}},
       {remove + "{\"value\":\"1:Bob\"}", remove + "{\"value\":\"2:Cyd\"}", add + "{\"value\":\"1:Bob\"}"}},
      {{}, {remove + "{\"value\":\"1:Bob\"}"}},
  };
  Fleet fleet;
  fleet.stepNow();
  for (const Step& step : steps) {
    fleet.sidecar.clear();
    fleet.view.players = step.players;
    fleet.stepNow();
    EXPECT_EQ(fleet.sidecar.summaries("/v1beta1/lists/players:"), step.calls) << step.calls.size();
  }
}

TEST(FleetClient, AValueAlreadyPresentOrAbsentIsDoneAndAFailureIsTriedAgain) {
  const std::string add = "/v1beta1/lists/players:addValue";
  const std::string remove = "/v1beta1/lists/players:removeValue";
  struct Case {
    std::string path;  // the call answered with the reply, once
    SidecarReply reply;
    size_t calls;  // to that path in all
    Strings log;
  } cases[] = {
      {add, FakeSidecarHttp::status(409, "{\"code\":6,\"message\":\"already exists\"}"), 1, {}},
      {add, FakeSidecarHttp::status(500, "{\"code\":2,\"message\":\"already exists. Value: 1:Ann already in List\"}"),
       1, {}},
      {remove, FakeSidecarHttp::status(404, "{\"code\":5,\"message\":\"not found\"}"), 1, {}},
      {remove, FakeSidecarHttp::status(500, "{\"code\":2,\"message\":\"not found. Value: 1:Ann not found\"}"), 1,
       {}},
      // Refused: said with the sidecar's answer, and asked again after the
      // back-off.
      {add, FakeSidecarHttp::status(400, "{\"code\":11,\"message\":\"out of range\"}"), 2,
       {"Agones sidecar refused POST " + add + ": 400 {\"code\":11,\"message\":\"out of range\"}"}},
      {add, FakeSidecarHttp::status(503, "{}"), 2,
       {"Agones sidecar unreachable (POST " + add + "): answered 503", "Agones sidecar reachable again"}},
      {remove, FakeSidecarHttp::refused(), 2,
       {"Agones sidecar unreachable (POST " + remove + "): Failed to connect to 127.0.0.1 port 9358 after 0 ms: "
        "Connection refused",
        "Agones sidecar reachable again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.reply.status));
    Fleet fleet;
    // Allocated already: only the list's calls are at stake.
    fleet.client.noteAllocated();
    fleet.stepNow();
    fleet.log();
    bool answered = false;
    fleet.sidecar.answer = [&](const SidecarCall& call) {
      if (call.path != c.path || answered) return FakeSidecarHttp::ok();
      answered = true;
      return c.reply;
    };
    fleet.view.players = {{1, 100, U"Ann"}};
    fleet.stepNow();
    fleet.runUntil(1000);
    fleet.view.players = {};
    fleet.stepNow();
    fleet.runUntil(2000);
    EXPECT_EQ(fleet.sidecar.callsTo(c.path).size(), c.calls);
    EXPECT_EQ(fleet.sidecar.callsTo(c.path == add ? remove : add).size(), 1u);
    EXPECT_EQ(fleet.log(), c.log);
  }
}

// The sidecar answers 500 for most of what it will not do, with its reason
// in the body.
TEST(FleetClient, ARefusedCallIsSaidOnceWithTheAnswerAndRetriedWithBackOffWhileTheOthersGoOn) {
  Fleet fleet;
  const std::string refusal = "{\"code\":2,\"message\":\"invalid label value\"}";
  fleet.sidecar.answer = [&](const SidecarCall& call) {
    if (call.path == "/metadata/label" && call.body.find("arena") != std::string::npos &&
        fleet.clock.elapsedMs() < 20000) {
      return FakeSidecarHttp::status(500, refusal);
    }
    return FakeSidecarHttp::ok();
  };
  fleet.view.players = {{1, 100, U"Ann"}};
  fleet.runUntil(30000);
  std::vector<int64_t> mapLabels;
  for (const RecordedSidecarCall& call : fleet.sidecar.callsTo("/metadata/label")) {
    if (call.body.find("arena") != std::string::npos) mapLabels.push_back(call.atMs);
  }
  // 0.5 s doubling to 5 s, until taken.
  EXPECT_EQ(mapLabels, (std::vector<int64_t>{0, 500, 1500, 3500, 7500, 12500, 17500, 22500}));
  // Everything else went through at once, and only once.
  for (const std::string path : {"/v1beta1/lists/players:addValue", "/v1beta1/lists/players", "/ready"}) {
    EXPECT_EQ(fleet.timesOf(path), (std::vector<int64_t>{0})) << path;
  }
  EXPECT_EQ(fleet.sidecar.summaries("/metadata/label").size(), mapLabels.size() + 1);
  // One line, with the sidecar's answer; a refusal is no outage.
  EXPECT_EQ(fleet.log(), (Strings{"Agones sidecar took Ready",
                                  "Asked the Agones sidecar to allocate this server: a player joined",
                                  "Agones sidecar refused PUT /metadata/label: 500 " + refusal}));

  // A refusal of something no longer wanted is forgotten: the label's new
  // value is what is asked for, once.
  fleet.sidecar.answer = [&](const SidecarCall& call) {
    return call.body.find("castle") != std::string::npos ? FakeSidecarHttp::status(500, refusal)
                                                        : FakeSidecarHttp::ok();
  };
  fleet.view.mapName = U"castle";
  fleet.stepNow();
  fleet.view.mapName = U"dungeon";
  fleet.sidecar.clear();
  fleet.runUntil(60000);
  EXPECT_EQ(fleet.sidecar.summaries("/metadata/label"),
            (Strings{"PUT /metadata/label {\"key\":\"map\",\"value\":\"dungeon\"}"}));
  EXPECT_EQ(fleet.log(), (Strings{"Agones sidecar refused PUT /metadata/label: 500 " + refusal}));
}

TEST(FleetClient, AllocateIsAskedOnceWhenAPlayerJoinsAServerNotKnownToBeAllocated) {
  Fleet fleet;
  fleet.runUntil(10000);
  EXPECT_TRUE(fleet.sidecar.callsTo("/allocate").empty());
  fleet.log();
  fleet.sidecar.clear();
  fleet.view.players = {{1, 100, U"Ann"}};
  fleet.stepNow();
  // Before the player is listed: a fleet scaling down cannot take it then.
  EXPECT_EQ(fleet.sidecar.summaries(), (Strings{"POST /allocate {}",
                                                "POST /v1beta1/lists/players:addValue {\"value\":\"1:Ann\"}"}));
  EXPECT_EQ(fleet.log(), (Strings{"Asked the Agones sidecar to allocate this server: a player joined"}));
  fleet.view.players = {};
  fleet.stepNow();
  fleet.view.players = {{2, 200, U"Bob"}};
  fleet.runUntil(20000);
  EXPECT_EQ(fleet.sidecar.callsTo("/allocate").size(), 1u);

  // Refused, it is asked again with back-off; a server the sidecar says is
  // Allocated is not asked for at all.
  Fleet refused;
  refused.sidecar.answer = [&](const SidecarCall& call) {
    return call.path == "/allocate" && refused.clock.elapsedMs() < 1000
               ? FakeSidecarHttp::status(500, "{\"code\":2,\"message\":\"not ready\"}")
               : FakeSidecarHttp::ok();
  };
  refused.view.players = {{1, 100, U"Ann"}};
  refused.runUntil(10000);
  EXPECT_EQ(refused.timesOf("/allocate"), (std::vector<int64_t>{0, 500, 1500}));
  Fleet allocated;
  allocated.client.noteAllocated();
  allocated.view.players = {{1, 100, U"Ann"}};
  allocated.runUntil(10000);
  EXPECT_TRUE(allocated.sidecar.callsTo("/allocate").empty());
  EXPECT_EQ(allocated.sidecar.callsTo("/v1beta1/lists/players:addValue").size(), 1u);
}

TEST(FleetClient, NamesAreWrittenAsValidJsonStringsWhateverTheyHold) {
  struct Case {
    Text text;
    std::string json;
  } cases[] = {
      {U"Ann", "\"Ann\""},
      {U"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {U"\"},{\"key\":\"x", "\"\\\"},{\\\"key\\\":\\\"x\""},
      {U"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {Text{U'\0', U'\x01', U'\x1f', U'\x7f', U'\x85', U'\u2028', U'\u2029'},
       "\"\\u0000\\u0001\\u001f\\u007f\\u0085\\u2028\\u2029\""},
      {U"caf\u00e9 \u202e \U0001F600", "\"caf\xC3\xA9 \xE2\x80\xAE \xF0\x9F\x98\x80\""},
      // No scalar value: a surrogate, a number past U+10FFFF.
      {Text{U'a', static_cast<char32_t>(0xD800), static_cast<char32_t>(0x110000)}, "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bodyString(c.text), c.json) << toUtf8(c.text);
    // A strict JSON reader reads the body back as the name that went in.
    const auto fields = readJsonFields("{\"value\":" + bodyString(c.text) + "}");
    ASSERT_TRUE(fields) << c.json;
    if (c.text.find(static_cast<char32_t>(0xD800)) == Text::npos) {
      EXPECT_EQ(fields->at("value"), toUtf8(c.text));
    }
  }

  // As the list value's body.
  Fleet fleet;
  fleet.view.players = {{3, 0, U"\"}\\\n"}};
  fleet.stepNow();
  EXPECT_EQ(fleet.sidecar.summaries("/v1beta1/lists/players:"),
            (Strings{"POST /v1beta1/lists/players:addValue {\"value\":\"3:\\\"}\\\\\\n\"}"}));
}

}  // namespace
}  // namespace zindle::testing
