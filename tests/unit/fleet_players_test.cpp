// The players list as the game changes it: every kind of leave takes out
// exactly the value the join put in.
#include <gtest/gtest.h>

#include "admin/admin_commands.h"
#include "fake_sidecar_http.h"
#include "fleet/fleet_client.h"
#include "game/map_rotation.h"
#include "game/periodic_tasks.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using Strings = std::vector<std::string>;

// A game server whose view is published to a fleet client after each act,
// as the main loop does after a pass. Maps a and b are files in the working
// directory; a is played.
struct PublishedGame : InTemporaryDirectory {
  PublishedGame() {
    playFirstOfTwoMaps(*this, test);
    publish();
  }
  void publish() {
    nextWakeMs = test.clock.elapsedMs();
    refreshFleetView(test.server, view);
    client.step(view, {});
  }
  void type(const std::string& line) {
    test.server.state.commandLine = fromUtf8(line);
    runAdminCommand(test.server, 0);
  }
  Strings listCalls() const { return sidecar.summaries("/v1beta1/lists/players:"); }

  TestServer test;
  std::atomic<int64_t> nextWakeMs{0};
  FakeSidecarHttp sidecar{test.clock};
  FleetClient client{sidecar, test.clock, nextWakeMs};
  FleetView view;
};

TEST(FleetPlayers, EveryKindOfLeaveRemovesTheValueTheJoinAdded) {
  struct Case {
    const char* name;
    std::function<void(PublishedGame&)> leave;
  } cases[] = {
      {"DISCON", [](PublishedGame& game) { game.test.send(11, "*DISCON*$"); }},
      {"connection lost",
       [](PublishedGame& game) {
         game.test.transport.queueDisconnect(11);
         game.test.handleQueuedEvents();
       }},
      {"kick", [](PublishedGame& game) { game.type("kick 1"); }},
      {"ban", [](PublishedGame& game) { game.type("ban 1"); }},
      {"time-out",
       [](PublishedGame& game) {
         game.test.clock.advance(180001);
         slotTasks(game.test.server);
       }},
      {"map change", [](PublishedGame& game) { changeMap(game.test.server); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishedGame game;
    ASSERT_EQ(game.test.join(11), 1);
    game.test.send(11, "*me*Ann$");
    game.publish();
    c.leave(game);
    game.publish();
    EXPECT_EQ(game.listCalls(), (Strings{
                                    "POST /v1beta1/lists/players:addValue {\"value\":\"1:Ann\"}",
                                    "POST /v1beta1/lists/players:removeValue {\"value\":\"1:Ann\"}",
                                }));
  }
}

TEST(FleetPlayers, AMapChangeIsLabelledAndItsPlayersComeBackAsNewEntries) {
  PublishedGame game;
  game.test.join(11);
  game.publish();
  changeMap(game.test.server);
  // Back on a new connection within the same pass: one entry out, one in.
  game.test.join(12);
  game.publish();
  EXPECT_EQ(game.sidecar.summaries("/metadata/label"), (Strings{
                                                           "PUT /metadata/label {\"key\":\"map\",\"value\":\"a\"}",
                                                           "PUT /metadata/label {\"key\":\"mode\",\"value\":\"1\"}",
                                                           "PUT /metadata/label {\"key\":\"map\",\"value\":\"b\"}",
                                                       }));
  EXPECT_EQ(game.listCalls(), (Strings{
                                  "POST /v1beta1/lists/players:addValue {\"value\":\"1:Player 1\"}",
                                  "POST /v1beta1/lists/players:removeValue {\"value\":\"1:Player 1\"}",
                                  "POST /v1beta1/lists/players:addValue {\"value\":\"1:Player 1\"}",
                              }));
}

}  // namespace
}  // namespace zindle::testing
