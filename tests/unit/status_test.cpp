#include <gtest/gtest.h>

#include "admin/admin_commands.h"
#include "base/numbers.h"
#include "game/periodic_tasks.h"
#include "server/command_line.h"
#include "server/status_service.h"
#include "status/status_snapshot.h"
#include "status/status_texts.h"
#include "http_test_server.h"
#include "test_server.h"
#include "version/version_check.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

bool hasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(StatusCounters, MessagesAreCountedByTagWhereTheyArriveAndLeave) {
  TestServer test;
  test.useOpenMap(20, 20);
  test.join(11);
  test.join(12);
  test.server.counters = Counters();
  test.transport.clearSent();
  test.send(11, "*m*1,2,3$*zz*junk$*m*4,5,6$");
  const Counters& counters = test.server.counters;
  EXPECT_EQ(counters.messagesIn.at(U"*m*"), 2);
  EXPECT_EQ(counters.messagesIn.at(U"other"), 1);
  EXPECT_EQ(counters.messagesIn.size(), 2u);
  // Relayed to the one other player, once per message.
  EXPECT_EQ(counters.messagesOut.at(U"*m*"), 2);
  EXPECT_EQ(counters.bytesIn, static_cast<int64_t>(clientBytes("*m*1,2,3$*zz*junk$*m*4,5,6$").size()));
  EXPECT_EQ(counters.bytesOut, static_cast<int64_t>(test.transport.bytesTo(12).size()));
}

TEST(StatusCounters, RefusalsKicksBansAndTimeOutsAreCountedWhereTheyHappen) {
  TestServer test;
  test.useOpenMap(20, 20);
  test.server.state.banList.push_back(U"10.0.0.66");
  test.server.state.banCount = 1;
  test.server.defences.maxConnectionsPerAddress = 1;
  test.connect(21, "10.0.0.66");
  test.connect(22, "10.0.0.7");
  test.connect(23, "10.0.0.7");
  test.join(31);
  test.join(32);
  test.join(33);
  test.server.state.commandLine = U"kick 4";
  runAdminCommand(test.server, 0);
  // Everyone but one player falls silent.
  test.clock.advance(200000);
  test.send(32, "*UPTIME*$");
  slotTasks(test.server);
  const Counters& counters = test.server.counters;
  EXPECT_EQ(counters.refusedBanned, 1);
  EXPECT_EQ(counters.refusedPerAddress, 1);
  EXPECT_EQ(counters.kicks, 1);
  EXPECT_EQ(counters.bans, 0);
  // The unjoined connection from 10.0.0.7 and the silent player.
  EXPECT_EQ(counters.timeOuts, 2);
}

TEST(StatusCounters, TheLastVersionCheckOutcomeIsKept) {
  InTemporaryDirectory cwd;
  HttpTestServer http;
  TestServer test;
  const std::string path = "/infofiles/zindleserverversion.txt";
  const struct {
    std::string host;
    std::string response;
    int64_t outcome;
  } cases[] = {{"", "", 0},
               {http.host(), HttpTestServer::ok("3000\r\n"), 1},
               {http.host(), HttpTestServer::ok("2999\r\n"), 2},
               {http.host(), HttpTestServer::response(404, "Not Found", ""), 3}};
  for (const auto& c : cases) {
    if (!c.response.empty()) http.respond(path, c.response);
    test.server.state.versionServerHost = c.host;
    checkVersion(test.server);
    EXPECT_EQ(test.server.counters.versionCheckOutcome, c.outcome) << c.response;
  }
}

TEST(StatusCounters, TagsAreShortAndTheTableIsBounded) {
  const struct {
    const char32_t* message;
    const char32_t* tag;
  } cases[] = {{U"*m*1,2", U"*m*"}, {U"*smsg*hello", U"*smsg*"}, {U"hello", U"other"},
               {U"*", U"other"},     {U"", U"other"},               {U"*averyveryverylongtag*", U"other"}};
  for (const auto& c : cases) EXPECT_EQ(messageTag(c.message), c.tag) << toUtf8(c.message);

  Counters counters;
  for (int i = 0; i < 500; ++i) counters.countOut(U"*t" + formatInteger(i) + U"*", 10, 2);
  EXPECT_LE(counters.messagesOut.size(), 65u);
  int64_t total = 0;
  for (const auto& [tag, count] : counters.messagesOut) total += count;
  EXPECT_EQ(total, 1000);
  EXPECT_EQ(counters.bytesOut, 10000);
}

TEST(StatusSnapshot, CopiesJoinedPlayersAndSharesTheMapUntilItChanges) {
  TestServer test;
  test.useOpenMap(4, 2);
  test.server.mapGrid.set(1, 0, 0);
  test.join(11);
  test.connect(12);
  test.join(13);
  test.server.slot(1).x = 1500.0f;
  test.server.slot(1).y = 500.0f;
  test.server.slot(1).kills = 3;
  test.server.slot(1).lifeState = 0;
  test.server.slot(3).lifeState = 1;
  const auto first = takeStatusSnapshot(test.server, nullptr);
  ASSERT_EQ(first->players.size(), 2u);
  EXPECT_EQ(first->players[0].slot, 1);
  EXPECT_EQ(first->players[0].kills, 3);
  EXPECT_EQ(first->players[0].x, 1500.0);
  EXPECT_TRUE(first->players[0].alive);
  EXPECT_EQ(first->players[1].slot, 3);
  EXPECT_FALSE(first->players[1].alive);
  EXPECT_EQ(first->playersConnected, 3);
  ASSERT_TRUE(first->map);
  EXPECT_EQ(first->map->columns, 5);
  EXPECT_FALSE(first->map->grid.isFree(1, 0));
  EXPECT_TRUE(first->map->grid.isFree(0, 0));

  // The copy stays as it was; the next one shares the map.
  test.server.slot(1).kills = 4;
  const auto second = takeStatusSnapshot(test.server, first);
  EXPECT_EQ(first->players[0].kills, 3);
  EXPECT_EQ(second->players[0].kills, 4);
  EXPECT_EQ(second->map, first->map);

  // A map load makes a new copy.
  ++test.server.counters.mapChanges;
  test.server.mapGrid.set(1, 0, 1);
  const auto third = takeStatusSnapshot(test.server, second);
  EXPECT_NE(third->map, second->map);
  EXPECT_TRUE(third->map->grid.isFree(1, 0));
}

TEST(StatusTexts, JsonStringsAreEscapedForAScriptToo) {
  const struct {
    const char32_t* text;
    const char* json;
  } cases[] = {{U"plain", "\"plain\""},
               {U"a\"b\\c", "\"a\\\"b\\\\c\""},
               {U"line\nend\x01", "\"line\\u000aend\\u0001\""},
               {U"</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\""},
               {U"caf\u00e9 \u2028", "\"caf\xc3\xa9 \\u2028\""}};
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << toUtf8(c.text);
  EXPECT_EQ(labelValue(U"a\"b\\c\nd\u00e9"), "a\\\"b\\\\c\\nd\xc3\xa9");
}

StatusSnapshot smallSnapshot() {
  StatusSnapshot s;
  s.uptimeMs = 61500;
  s.serverName = U"Test \"Server\"";
  s.serverVersion = U"3000";
  s.mapName = U"arena";
  s.mapTitle = U"Arena";
  s.gameMode = 4;
  s.roundState = 2;
  s.maxPlayers = 8;
  s.flagX = 2500;
  s.flagY = 3500;
  s.flagCarrier = 0;
  s.teamCount = 2;
  s.teamNames[1] = U"Red";
  s.teamNames[2] = U"Blue";
  s.teamKills[1] = 5;
  s.playersConnected = 2;
  s.players.push_back({1, U"Ann", 5, 1, 1, true, 1499.6, 500.0});
  s.players.push_back({3, U"Bob", 0, 2, 2, false, 0.0, 20000.0});
  auto map = std::make_shared<MapStatus>();
  map->generation = 7;
  map->columns = 6;
  map->rows = 2;
  map->grid.reset(12, 8);
  for (int64_t x : {0, 2, 3, 5}) map->grid.set(x, 0, 1);
  map->grid.set(4, 1, 1);
  s.map = map;
  return s;
}

TEST(StatusTexts, TheStatusQueryHoldsTheGameAndNothingElse) {
  EXPECT_EQ(statusJson(smallSnapshot()),
            "{\"serverName\":\"Test \\\"Server\\\"\",\"version\":\"3000\",\"uptimeSeconds\":61,"
            "\"map\":{\"name\":\"arena\",\"title\":\"Arena\",\"generation\":7,\"columns\":6,\"rows\":2},"
            "\"gameMode\":4,\"gameModeName\":\"Capture the flag\",\"roundState\":2,\"roundStateName\":\"running\","
            "\"maxPlayers\":8,\"flag\":{\"active\":true,\"x\":2500,\"y\":3500,\"carrier\":0},"
            "\"players\":[{\"slot\":1,\"name\":\"Ann\",\"kills\":5,\"deaths\":1,\"team\":1,\"alive\":true,"
            "\"x\":1500,\"y\":500},{\"slot\":3,\"name\":\"Bob\",\"kills\":0,\"deaths\":2,\"team\":2,"
            "\"alive\":false,\"x\":0,\"y\":20000}],"
            "\"teams\":[{\"team\":1,\"name\":\"Red\",\"kills\":5},{\"team\":2,\"name\":\"Blue\",\"kills\":0}]}");
}

TEST(StatusTexts, TheMapIsFourCellsAHexDigitRowByRow) {
  // Row 0: cells 0, 2, 3 free (1011), then 5 (0100); row 1: cell 4 (0000 1000).
  EXPECT_EQ(mapJson(*smallSnapshot().map), "{\"generation\":7,\"columns\":6,\"rows\":2,\"cells\":\"b408\"}");
}

TEST(StatusTexts, MetricsFollowTheExpositionFormat) {
  StatusSnapshot s = smallSnapshot();
  s.counters.countIn(U"*m*");
  s.counters.countIn(U"*m*");
  s.counters.countOut(U"*sm\"s\\g*", 4, 3);
  s.counters.refusedBanned = 2;
  s.counters.versionCheckOutcome = 2;
  for (double seconds : {0.0002, 0.003, 1.0}) s.counters.passDurations.observe(seconds);
  s.droppedMessages = 9;
  const std::string text = metricsText(s);
  for (const char* line : {
           "# TYPE zindle_players_joined gauge",
           "zindle_players_joined 2",
           "zindle_players_connected 2",
           "zindle_uptime_seconds 61.5",
           "# TYPE zindle_messages_received_total counter",
           "zindle_messages_received_total{tag=\"*m*\"} 2",
           "zindle_messages_sent_total{tag=\"*sm\\\"s\\\\g*\"} 3",
           "zindle_sent_bytes_total 12",
           "zindle_send_queue_dropped_messages_total 9",
           "zindle_connections_refused_total{reason=\"banned\"} 2",
           "zindle_connections_refused_total{reason=\"per_address\"} 0",
           "zindle_version_check_outcome{outcome=\"out_of_date\"} 1",
           "zindle_version_check_outcome{outcome=\"up_to_date\"} 0",
           "# TYPE zindle_pass_duration_seconds histogram",
           "zindle_pass_duration_seconds_bucket{le=\"0.0001\"} 0",
           "zindle_pass_duration_seconds_bucket{le=\"0.00025\"} 1",
           "zindle_pass_duration_seconds_bucket{le=\"0.0025\"} 1",
           "zindle_pass_duration_seconds_bucket{le=\"0.005\"} 2",
           "zindle_pass_duration_seconds_bucket{le=\"0.25\"} 2",
           "zindle_pass_duration_seconds_bucket{le=\"+Inf\"} 3",
           "zindle_pass_duration_seconds_count 3",
           "zindle_pass_duration_seconds_sum 1.0032",
           "zindle_build_info{version=\"3000\"} 1",
       }) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
  EXPECT_EQ(text.back(), '\n');
}

TEST(StatusService, MetricsSayLiveHowFarTheLoopIsPastItsAppointment) {
  TestServer t;
  StatusService service;
  service.publish(t.server);  // the last snapshot a stuck loop left
  service.watchLoop(t.server.nextWakeMs, t.clock);
  struct Case {
    int64_t nextWakeMs;
    int64_t nowMs;
    const char* line;
  };
  for (const Case& c : {Case{5000, 4000, "zindle_main_loop_behind_seconds 0"},
                        Case{5000, 5000, "zindle_main_loop_behind_seconds 0"},
                        Case{5000, 17500, "zindle_main_loop_behind_seconds 12.5"}}) {
    t.server.nextWakeMs.store(c.nextWakeMs);
    t.clock.set(c.nowMs);
    const HttpAnswer answer = service.metrics();
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(hasLine(answer.body, c.line)) << c.line << "\n" << answer.body;
  }
}

TEST(StatusCommandLine, StatusTakesAnOptionalAddressAndAPort) {
  const CommandLine none = parseCommandLine({});
  EXPECT_EQ(none.statusPort, 0);
  const CommandLine portOnly = parseCommandLine({"--status=9100"});
  EXPECT_TRUE(portOnly.error.empty());
  EXPECT_EQ(portOnly.statusAddress, "127.0.0.1");
  EXPECT_EQ(portOnly.statusPort, 9100);
  const CommandLine both = parseCommandLine({"--status=0.0.0.0:9200"});
  EXPECT_EQ(both.statusAddress, "0.0.0.0");
  EXPECT_EQ(both.statusPort, 9200);
  for (const char* refused : {"--status=", "--status=0", "--status=65536", "--status=:9100", "--status=a:b",
                              "--status=1.2.3.4:", "--status=-5", "--status=123456"}) {
    EXPECT_FALSE(parseCommandLine({refused}).error.empty()) << refused;
  }
}

}  // namespace
}  // namespace zindle::testing
