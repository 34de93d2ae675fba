/*
 * Follows the server's status figures along their path: counters raised while messages and
 * connections are handled, a snapshot copied from the live server, and the JSON, metrics text and
 * web page made for readers. The text tests share one hand-built snapshot, smallSnapshot(), and
 * need no server, while the counter and snapshot tests drive a TestServer. StatusService joins the
 * two halves: a snapshot is published first, then the loop is watched, and later answers age that
 * snapshot by the clock. Process figures, page colours and layout, and the --status option are
 * tested on their own.
 */
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <unistd.h>

#include "admin/admin_commands.h"
#include "base/numbers.h"
#include "game/periodic_tasks.h"
#include "server/command_line.h"
#include "server/status_service.h"
#include "status/process_figures.h"
#include "status/status_page.h"
#include "status/status_snapshot.h"
#include "status/status_texts.h"
#include "http_test_server.h"
#include "test_server.h"
#include "version/version_check.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

// Looks for a whole line, so that "zindle_captures_total 2" isn't found in "zindle_captures_total
// 25". The second test covers a line at the very start, where no newline precedes it: rfind from
// position 0 can match only there. A last line without its newline counts as absent.
bool hasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(StatusCounters, MessagesAreCountedByTagWhereTheyArriveAndLeave) {
  TestServer test;
  test.useOpenMap(20, 20);
  test.join(11);
  test.join(12);
  // Whatever the joins sent and received is wiped from the counters and from the transport's
  // record together. Both have to start from the same moment, since bytesOut is compared below
  // with the bytes recorded for 12.
  test.server.counters = Counters();
  test.transport.clearSent();
  test.send(11, "*m*1,2,3$*zz*junk$*m*4,5,6$");
  const Counters& counters = test.server.counters;
  // Three messages arrived. The two *m* share an entry, while *zz*, though shaped like a tag,
  // falls under "other": a client can't add entries by making up tags, and the size of 2 confirms
  // it.
  EXPECT_EQ(counters.messagesIn.at(U"*m*"), 2);
  EXPECT_EQ(counters.messagesIn.at(U"other"), 1);
  EXPECT_EQ(counters.messagesIn.size(), 2u);
  // Relayed to the one other player, once per message.
  EXPECT_EQ(counters.messagesOut.at(U"*m*"), 2);
  // The bytes received cover the raw text, with the $ terminators and the unrecognised message
  // included.
  EXPECT_EQ(counters.bytesIn, static_cast<int64_t>(clientBytes("*m*1,2,3$*zz*junk$*m*4,5,6$").size()));
  EXPECT_EQ(counters.bytesOut, static_cast<int64_t>(test.transport.bytesTo(12).size()));
}

TEST(StatusCounters, RefusalsKicksBansAndTimeOutsAreCountedWhereTheyHappen) {
  TestServer test;
  test.useOpenMap(20, 20);
  test.server.state.banList.push_back(U"10.0.0.66");
  test.server.state.banCount = 1;
  test.server.defences.maxConnectionsPerAddress = 1;
  // Connection 21 meets the ban. 22 takes the one place its address is allowed, without joining,
  // and 23 is refused for that same address. With 22 in slot 1, the three joins fill slots 2 to 4,
  // so "kick 4" removes 33.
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
  // 32 has to speak after the clock has moved, or it would be as silent as the others. That leaves
  // 22 and 31 to time out; 33 was already kicked and isn't counted a second time.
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
  // The four cases run through one server, so each check has to replace the outcome before it.
  // With no host the outcome is 0; an answer of 3000 gives 1, 2999 gives 2, the value that
  // metricsText() labels out_of_date, and a 404 gives 3.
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
  // A tag runs from the first star through the second. Text without two stars is filed under
  // "other", and so is a tag that is too long, which keeps long client text from becoming a key in
  // the table.
  const struct {
    const char32_t* message;
    const char32_t* tag;
  } cases[] = {{U"*m*1,2", U"*m*"}, {U"*smsg*hello", U"*smsg*"}, {U"hello", U"other"},
               {U"*", U"other"},     {U"", U"other"},               {U"*averyveryverylongtag*", U"other"}};
  for (const auto& c : cases) EXPECT_EQ(messageTag(c.message), c.tag) << toUtf8(c.message);

  Counters counters;
  // countOut() takes the tag, the size of one message and the number of receivers. 500 different
  // tags at 10 bytes, each to 2 receivers, make 1000 messages and 10000 bytes. The table may hold
  // 65 entries at most, yet its sum must still be 1000: a message whose tag gets no entry is
  // counted under another, not dropped.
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
  // A grid value of 0 closes a cell and 1 frees it. useOpenMap(4, 2) gives a map of 5 columns, not
  // 4, as the check below shows.
  test.server.mapGrid.set(1, 0, 0);
  test.join(11);
  // 12 connects without joining. It holds slot 2 and counts in playersConnected but gets no entry
  // in players, so the second entry is slot 3. Code that reads players has to go by the slot
  // member, not by the index.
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
  // Pointers are compared here, not contents: given the previous snapshot, takeStatusSnapshot()
  // can reuse its map instead of copying the grid again. Since several snapshots may then point to
  // one map, a change has to go into a new copy, as the next step shows.
  EXPECT_EQ(second->map, first->map);

  // A map load makes a new copy.
  ++test.server.counters.mapChanges;
  test.server.mapGrid.set(1, 0, 1);
  const auto third = takeStatusSnapshot(test.server, second);
  EXPECT_NE(third->map, second->map);
  EXPECT_TRUE(third->map->grid.isFree(1, 0));
}

// What the page shows of a match is the match's: the team totals since its
// map was loaded, the deaths over all its rounds.
TEST(StatusSnapshot, TeamTotalsAndDeathsAreTheMatchsOwn) {
  TestServer test;
  test.useOpenMap(4, 2);
  test.server.settings.gameMode = 2;
  test.server.state.roundState = 2;
  test.join(11);
  test.join(12);
  // Each total differs between its two forms, so that a mix-up shows: 34 against 12 for the team's
  // kills, 2 against 7 for the player's deaths. Only 12 and 7, the match's figures, may reach the
  // snapshot.
  test.server.teams.kills[1] = 34;
  test.server.teams.matchKills[1] = 12;
  test.server.teams.matchCaptures[2] = 3;
  PlayerSlot& out = test.server.slot(1);
  out.deaths = 2;
  out.matchDeaths = 7;
  out.roundsWon = 1;
  test.server.slot(2).flagCaptures = 4;
  const auto snapshot = takeStatusSnapshot(test.server, nullptr);
  EXPECT_EQ(snapshot->teamKills[1], 12);
  EXPECT_EQ(snapshot->teamCaptures[2], 3);
  ASSERT_EQ(snapshot->players.size(), 2u);
  EXPECT_EQ(snapshot->players[0].deaths, 7);
  EXPECT_EQ(snapshot->players[0].roundsWon, 1);
  // Slot 1 has 2 deaths while a round of mode 2, Last Man Standing, is running, and is out. Slot
  // 2, whose deaths aren't touched, is still in.
  EXPECT_TRUE(snapshot->players[0].out);
  EXPECT_FALSE(snapshot->players[1].out);
  EXPECT_EQ(snapshot->players[1].captures, 4);
}

TEST(StatusSnapshot, TakesTheFeedTheRotationAndConnectionTimesAndSharesTheFeedUntilItGrows) {
  TestServer test;
  test.useOpenMap(20, 20);
  ServerState& state = test.server.state;
  // The map list is filled from index 1, so a position of 3 with a count of 3 stands on the last
  // entry.
  state.mapCount = 3;
  state.mapList[1] = U"a";
  state.mapList[2] = U"b";
  state.mapList[3] = U"c";
  state.mapListPosition = 3;
  state.mapStartTime = 0;
  test.server.settings.fragsTillMapChange = 10;
  test.server.settings.timeTillMapChange = 30;
  test.clock.set(1000);
  test.join(11);
  test.server.slot(1).kills = 7;
  test.clock.set(20000);

  const auto first = takeStatusSnapshot(test.server, nullptr);
  EXPECT_EQ(first->takenAtMs, 20000);
  // The player joined at 1000 and the snapshot is taken at 20000, hence 19000.
  EXPECT_EQ(first->players.at(0).connectedMs, 19000);
  EXPECT_TRUE(first->rotates);
  EXPECT_EQ(first->nextMap, U"a");  // after the last entry, the first
  // The map started at 0 and may run for 30 minutes, so 1800000 - 20000 leaves 1780000 ms. By
  // kills, the player's 7 out of 10 leave 3. The guard also counts from the map's start and has
  // 40001 ms to go.
  EXPECT_EQ(first->rotationInMs, 30 * 60000 - 20000);
  EXPECT_EQ(first->rotationKillsLeft, 3);
  EXPECT_EQ(first->rotationGuardMs, 60001 - 20000);
  ASSERT_TRUE(first->feed);
  EXPECT_TRUE(first->feed->empty());

  test.server.journal.noteChat(20000, 1, U"Player 1", U"hi");
  const auto second = takeStatusSnapshot(test.server, first);
  ASSERT_EQ(second->feed->size(), 1u);
  EXPECT_EQ(second->feed->back().text, U"hi");
  // The chat line went into a new feed, and the one that the first snapshot holds stays empty, so
  // a reader still using an older snapshot sees no change. With nothing added since, the third
  // snapshot points to the second's feed.
  EXPECT_TRUE(first->feed->empty());
  const auto third = takeStatusSnapshot(test.server, second);
  EXPECT_EQ(third->feed, second->feed);

  // The feed holds the latest entries, oldest first.
  for (int64_t i = 0; i < kStatusFeedEntries + 5; ++i) test.server.journal.noteKill(20000 + i, 1, U"A", 2, U"B", U"x");
  const auto fourth = takeStatusSnapshot(test.server, third);
  ASSERT_EQ(fourth->feed->size(), static_cast<size_t>(kStatusFeedEntries));
  // Entry numbers rise by one, so when the last is n, the oldest one kept is n -
  // kStatusFeedEntries + 1. The loop wrote five kills more than fit, which pushes out the chat
  // line and the first five kills.
  EXPECT_EQ(fourth->feed->back().number, test.server.journal.lastNumber());
  EXPECT_EQ(fourth->feed->front().number, test.server.journal.lastNumber() - kStatusFeedEntries + 1);

  // A new match starts the feed again: nothing of the last map's carries over.
  test.server.journal.noteMatchStart(20100, U"b", U"", 1);
  const auto afterChange = takeStatusSnapshot(test.server, fourth);
  // The match start moves the feed's beginning but is no entry in it, so the feed is empty until
  // something happens on the new map.
  EXPECT_TRUE(afterChange->feed->empty());
  test.server.journal.noteChat(20200, 1, U"Player 1", U"new map");
  const auto onNewMap = takeStatusSnapshot(test.server, afterChange);
  ASSERT_EQ(onNewMap->feed->size(), 1u);
  EXPECT_EQ(onNewMap->feed->front().text, U"new map");

  test.server.settings.fragsTillMapChange = 0;
  test.server.settings.timeTillMapChange = 0;
  const auto fifth = takeStatusSnapshot(test.server, fourth);
  // -1 stands for a limit that isn't set. It has to differ from 0, which would say that the change
  // is due now.
  EXPECT_EQ(fifth->rotationInMs, -1);
  EXPECT_EQ(fifth->rotationKillsLeft, -1);
}

TEST(StatusTexts, JsonStringsAreEscapedForAScriptToo) {
  // Quotes, backslashes and control characters have to be escaped in any JSON. The characters <, >
  // and & are escaped as well, because inside a script element a </script> in the text would end
  // it, and so is U+2028, which older script engines read as a line end. The accented letter stays
  // as its two UTF-8 bytes.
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

// Fixture for the text tests, with values that show how each figure is rounded: 61500 ms of uptime
// is 61 seconds, 90500 ms until the rotation is 91, and an x of 1499.6 is 1500. The players sit in
// slots 1 and 3, so an index can't pass for a slot number. A number changed here changes the
// expected texts of several tests below.
StatusSnapshot smallSnapshot() {
  StatusSnapshot s;
  s.uptimeMs = 61500;
  s.serverName = U"Test \"Server\"";
  s.serverVersion = U"3000";
  s.buildVersion = U"v2.1-4-g\"0c1d";
  s.mapName = U"arena";
  s.mapTitle = U"Arena";
  s.gameMode = 4;
  s.roundState = 2;
  s.maxPlayers = 8;
  s.flagX = 2500;
  s.flagY = 3500;
  s.flagCarrier = 1;
  s.teamCount = 2;
  s.teamNames[1] = U"Red";
  s.teamNames[2] = U"Blue";
  // This match's totals, not the server run's.
  s.teamKills[1] = 3;
  s.teamCaptures[1] = 1;
  s.bases[1] = {4, 1};
  s.bases[2] = {1, 0};
  s.playersConnected = 2;
  // The initialisers go by position: slot, name, kills, deaths, team, alive, x, y, connected
  // milliseconds, fair play level, captures, rounds won, out. Swapping two members of the same
  // type in the struct would still compile and put the numbers under the wrong names.
  s.players.push_back({1, U"Ann", 5, 1, 1, true, 1499.6, 500.0, 125000, 0, 1, 0, false});
  s.players.push_back({3, U"Bob", 0, 2, 2, false, 0.0, 20000.0, 3000, 0, 0, 2, true});
  s.takenAtMs = 100000;
  s.rotates = true;
  s.nextMap = U"dune";
  s.rotationInMs = 90500;
  s.rotationKillsLeft = 4;
  s.rotationGuardMs = 0;
  // An entry holds its number, time, kind, a slot and name, a second slot and name, a text and a
  // team. In a kill the first pair is the victim and the second the killer; in a capture the text
  // is the team's name. The times lie 5, 1 and 0 seconds before takenAtMs.
  auto feed = std::make_shared<StatusFeed>(3);
  (*feed)[0] = {7, 95000, JournalKind::kill, 3, U"Bob", 1, U"Ann", U"Was owned by", 0};
  (*feed)[1] = {8, 99000, JournalKind::chat, 1, U"Ann", 0, U"", U"gg", 0};
  (*feed)[2] = {9, 100000, JournalKind::capture, 1, U"Ann", 0, U"", U"Red", 1};
  s.feed = feed;
  auto map = std::make_shared<MapStatus>();
  map->generation = 7;
  map->columns = 6;
  map->rows = 2;
  // The grid is made with 12 and 8 although the map is 6 by 2, so what mapJson() writes has to
  // follow columns and rows, not the grid's own size.
  map->grid.reset(12, 8);
  for (int64_t x : {0, 2, 3, 5}) map->grid.set(x, 0, 1);
  map->grid.set(4, 1, 1);
  s.map = map;
  return s;
}

TEST(StatusTexts, TheStatusQueryHoldsTheGameAndNothingElse) {
  // The whole answer is compared, so a member added, dropped or moved fails here. carrierName and
  // teamName are looked up from the slot and team numbers in the snapshot. Elapsed times are
  // rounded down, but the time left is rounded up, so it doesn't read 0 while some is left.
  EXPECT_EQ(statusJson(smallSnapshot()),
            "{\"serverName\":\"Test \\\"Server\\\"\",\"version\":\"3000\",\"build\":\"v2.1-4-g\\\"0c1d\","
            "\"uptimeSeconds\":61,"
            "\"map\":{\"name\":\"arena\",\"title\":\"Arena\",\"generation\":7,\"columns\":6,\"rows\":2},"
            "\"gameMode\":4,\"gameModeName\":\"Capture the flag\",\"hasTeams\":true,\"hasRounds\":true,"
            "\"roundState\":2,\"roundStateName\":\"running\",\"maxPlayers\":8,"
            "\"rotation\":{\"nextMap\":\"dune\",\"secondsLeft\":91,\"killsLeft\":4,\"guardSecondsLeft\":0},"
"\"vote\":null,"
            "\"flag\":{\"active\":true,\"x\":2500,\"y\":3500,\"carrier\":1,\"inPlay\":true,\"carrierName\":\"Ann\"},"
            "\"bases\":[{\"team\":1,\"name\":\"Red\",\"x\":4,\"y\":1},{\"team\":2,\"name\":\"Blue\",\"x\":1,\"y\":0}],"
            "\"players\":[{\"slot\":1,\"name\":\"Ann\",\"kills\":5,\"deaths\":1,\"team\":1,"
            "\"captures\":1,\"roundsWon\":0,\"out\":false,\"fairPlayLevel\":0,\"connectedSeconds\":125,"
            "\"alive\":true,\"x\":1500,\"y\":500,\"teamName\":\"Red\"},"
            "{\"slot\":3,\"name\":\"Bob\",\"kills\":0,\"deaths\":2,\"team\":2,"
            "\"captures\":0,\"roundsWon\":2,\"out\":true,\"fairPlayLevel\":0,"
            "\"connectedSeconds\":3,\"alive\":false,\"x\":0,\"y\":20000,\"teamName\":\"Blue\"}],"
            "\"teams\":[{\"team\":1,\"name\":\"Red\",\"kills\":3,\"captures\":1},"
            "{\"team\":2,\"name\":\"Blue\",\"kills\":0,\"captures\":0}],"
            "\"feed\":[{\"number\":7,\"secondsAgo\":5,\"kind\":\"kill\",\"victim\":{\"slot\":3,\"name\":\"Bob\"},"
            "\"killer\":{\"slot\":1,\"name\":\"Ann\"},\"text\":\"Was owned by\"},"
            "{\"number\":8,\"secondsAgo\":1,\"kind\":\"chat\",\"player\":{\"slot\":1,\"name\":\"Ann\"},"
            "\"text\":\"gg\"},"
            "{\"number\":9,\"secondsAgo\":0,\"kind\":\"capture\",\"player\":{\"slot\":1,\"name\":\"Ann\"},"
            "\"team\":1,\"teamName\":\"Red\"}]}");

  // Without a rotation to come, and without a feed yet.
  StatusSnapshot quiet = smallSnapshot();
  quiet.rotates = false;
  quiet.feed = nullptr;
  const std::string json = statusJson(quiet);
  EXPECT_NE(json.find(",\"rotation\":null,"), std::string::npos) << json;
  // These 11 characters are the very end of the answer. A feed pointer that is null is written as
  // an empty array, so a script can loop over it without a check.
  EXPECT_EQ(json.substr(json.size() - 11), ",\"feed\":[]}") << json;
  // By time or by kills alone.
  quiet.rotates = true;
  // A limit of -1 comes out as null while the other keeps its number; the rotation object itself
  // stays, unlike above, where rotates is false.
  quiet.rotationInMs = -1;
  EXPECT_NE(statusJson(quiet).find("\"secondsLeft\":null,\"killsLeft\":4,"), std::string::npos);
  quiet.rotationInMs = 2000;
  quiet.rotationKillsLeft = -1;
  EXPECT_NE(statusJson(quiet).find("\"secondsLeft\":2,\"killsLeft\":null,"), std::string::npos);
  // The players' vote in progress, its texts escaped as every other.
  quiet.vote.active = true;
  quiet.vote.kind = VoteKind::kick;
  quiet.vote.subject = U"kick </script> (slot 3)";
  quiet.vote.callerSlot = 1;
  quiet.vote.callerName = U"Ann";
  quiet.vote.yes = 2;
  quiet.vote.no = 1;
  quiet.vote.needed = 2;
  quiet.vote.joined = 4;
  // 12500 ms are rounded up to 13 seconds, like the rotation's time left. The joined count is
  // written under the name "players".
  quiet.voteMsLeft = 12500;
  EXPECT_NE(statusJson(quiet).find(",\"vote\":{\"kind\":\"kick\",\"subject\":\"kick \\u003c/script\\u003e (slot 3)\","
                                   "\"caller\":{\"slot\":1,\"name\":\"Ann\"},\"yes\":2,\"no\":1,\"needed\":2,"
                                   "\"players\":4,\"secondsLeft\":13},"),
            std::string::npos)
      << statusJson(quiet);
}

// The durations are as of the snapshot; an answer made later moves them on.
TEST(StatusTexts, DurationsMoveOnWithTheSnapshotsAge) {
  // The age is added before rounding: 61500 + 2500 is 64 seconds, where rounding each part first
  // would give 63. In the same way 125000 becomes 127 and 3000 becomes 5, the rotation falls from
  // 90500 to 88000, and the feed entries age from 5 and 0 seconds to 7 and 2.
  const StatusSnapshot s = smallSnapshot();
  const std::string json = statusJson(s, 2500);
  for (const char* part : {"\"uptimeSeconds\":64,", "\"connectedSeconds\":127,", "\"connectedSeconds\":5,",
                           "\"secondsLeft\":88,", "\"number\":7,\"secondsAgo\":7,", "\"number\":9,\"secondsAgo\":2,"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  // Past its moment, a rotation is due, not overdue.
  EXPECT_NE(statusJson(s, 95000).find("\"secondsLeft\":0,"), std::string::npos);
  EXPECT_TRUE(hasLine(metricsText(s, 2500), "zindle_uptime_seconds 64"));
}

// Names and lines come from any client: in the JSON they are strings whose
// markup characters are escaped, so that no text can end the string, add a
// member, or be read as markup by a page that quotes it.
TEST(StatusTexts, HostileTextInTheFeedStaysInItsString) {
  const char32_t* hostile[] = {
      U"<img src=x onerror=alert(1)>",
      U"</script><script>alert(1)</script>",
      U"\"},{\"kind\":\"chat\",\"text\":\"forged",
      U"back\\slash\\\"",
      U"&lt;b&gt; &amp;",
      U"line\u2028break\u2029\n\r\x1b[2J\x7f",
  };
  for (const char32_t* text : hostile) {
    SCOPED_TRACE(toUtf8(text));
    StatusSnapshot s = smallSnapshot();
    auto feed = std::make_shared<StatusFeed>(2);
    (*feed)[0] = {1, 1000, JournalKind::kill, 3, text, 1, text, U"Was owned by", 0};
    (*feed)[1] = {2, 2000, JournalKind::chat, 1, text, 0, U"", text, 0};
    s.feed = feed;
    s.players[0].name = text;
    const std::string json = statusJson(s);
    // jsonString() is checked by itself above, so its result can serve here as the expected form
    // of the text, both as a name and as a chat line.
    const std::string quoted = jsonString(text);
    EXPECT_NE(json.find("\"victim\":{\"slot\":3,\"name\":" + quoted + "}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"player\":{\"slot\":1,\"name\":" + quoted + "},\"text\":" + quoted + "}"),
              std::string::npos)
        << json;
    // The comparisons above would still pass if jsonString() let a character through, so the raw
    // characters are looked for as well. The three bytes below are U+2028 in UTF-8.
    EXPECT_EQ(json.find_first_of("<>&\n\r\x1b\x7f"), std::string::npos) << json;
    EXPECT_EQ(json.find("\xe2\x80\xa8"), std::string::npos) << json;
    // Two entries, whatever the text says.
    size_t kinds = 0;
    // The third hostile text imitates a "kind" member, but its quotes are escaped, so this search
    // passes over it. The snapshot has no vote in progress, whose own "kind" would be counted too.
    for (size_t at = json.find("\"kind\":"); at != std::string::npos; at = json.find("\"kind\":", at + 1)) ++kinds;
    EXPECT_EQ(kinds, 2u) << json;
  }
}

// Team columns only where kills are credited by team; rounds only where
// they are played.
TEST(StatusTexts, TeamsAndRoundsAreShownByGameMode) {
  // Both unknown modes, 0 and 5, are covered because they differ: 5 still has teams and 0 has
  // none. The two flags therefore can't be derived from the mode's name.
  const struct {
    int64_t mode;
    const char* name;
    bool teams;
    bool rounds;
  } cases[] = {{0, "Unknown", false, false},          {1, "Death match", false, false},
               {2, "Last Man Standing", false, true}, {3, "Team Death Match", true, false},
               {4, "Capture the flag", true, true},   {5, "Unknown", true, false}};
  for (const auto& c : cases) {
    StatusSnapshot s = smallSnapshot();
    s.gameMode = c.mode;
    const std::string expected = "\"gameModeName\":\"" + std::string(c.name) + "\",\"hasTeams\":" +
                                 (c.teams ? "true" : "false") + ",\"hasRounds\":" + (c.rounds ? "true" : "false") +
                                 ",";
    EXPECT_NE(statusJson(s).find(expected), std::string::npos) << c.mode << "\n" << statusJson(s);
    EXPECT_TRUE(hasLine(metricsText(s), "zindle_info{version=\"3000\",map=\"arena\",mode=\"" + std::string(c.name) +
                                            "\"} 1"))
        << c.mode;
  }
}

// The first cell of a row is the highest bit of its first digit, and each row starts on a new
// digit, with zeros filling up the last one. Six cells thus take two digits, giving b4 and 08.
// Packed without that padding, the same cells would read b42.
TEST(StatusTexts, TheMapIsFourCellsAHexDigitRowByRow) {
  // Row 0: cells 0, 2, 3 free (1011), then 5 (0100); row 1: cell 4 (0000 1000).
  EXPECT_EQ(mapJson(*smallSnapshot().map), "{\"generation\":7,\"columns\":6,\"rows\":2,\"cells\":\"b408\"}");
}

TEST(StatusTexts, MetricsFollowTheExpositionFormat) {
  StatusSnapshot s = smallSnapshot();
  s.counters.countIn(U"*m*");
  s.counters.countIn(U"*m*");
  // Three receivers of 4 bytes each make the 3 messages and 12 bytes expected below. The quote and
  // the backslash in the tag have to come out escaped in its label.
  s.counters.countOut(U"*sm\"s\\g*", 4, 3);
  s.counters.refusedBanned = 2;
  s.counters.versionCheckOutcome = 2;
  // Histogram buckets are cumulative, each counting the passes up to its bound. 0.0002 first shows
  // at 0.00025, 0.003 joins it at 0.005, and 1.0 lies above 0.25 and appears in +Inf, which equals
  // the count of 3. The sum is 1.0032.
  for (double seconds : {0.0002, 0.003, 1.0}) s.counters.passDurations.observe(seconds);
  s.droppedMessages = 9;
  // These totals belong to the server and differ on purpose from the figures beside them: Ann has
  // 5 kills and team 1 has 3, so a 7 can only come from the counter.
  s.counters.kills = 7;
  s.counters.deaths = 11;
  s.counters.captures = 2;
  s.counters.replayRecordsDropped = 3;
  s.counters.replayRecordsOverBudget = 5;
  s.counters.replayFilesCut = 1;
  const std::string text = metricsText(s);
  // Single lines are checked rather than the whole text, so a new family can be added without
  // touching this list. Reasons and outcomes that stand at 0 are expected too, so their series
  // exist before the first event.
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
           "zindle_build_info{version=\"3000\",build=\"v2.1-4-g\\\"0c1d\"} 1",
           "# TYPE zindle_info gauge",
           "zindle_info{version=\"3000\",map=\"arena\",mode=\"Capture the flag\"} 1",
           "# TYPE zindle_kills_total counter",
           "zindle_kills_total 7",
           "# TYPE zindle_deaths_total counter",
           "zindle_deaths_total 11",
           "# TYPE zindle_captures_total counter",
           "zindle_captures_total 2",
           "# TYPE zindle_replay_records_dropped_total counter",
           "zindle_replay_records_dropped_total 3",
           "# TYPE zindle_replay_records_over_budget_total counter",
           "zindle_replay_records_over_budget_total 5",
           "# TYPE zindle_replays_cut_total counter",
           "zindle_replays_cut_total 1",
       }) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
  // The exposition format wants a line feed after the last line as well, and hasLine() relies on
  // it.
  EXPECT_EQ(text.back(), '\n');
}

TEST(StatusService, MetricsSayLiveHowFarTheLoopIsPastItsAppointment) {
  TestServer t;
  StatusService service;
  service.publish(t.server);  // the last snapshot a stuck loop left
  // The service keeps looking at nextWakeMs and the clock rather than copying their values, as the
  // loop below changes both after this call. They must outlive it; here the server is declared
  // first and so is destroyed last.
  service.watchLoop(t.server.nextWakeMs, t.clock);
  struct Case {
    int64_t nextWakeMs;
    int64_t nowMs;
    const char* line;
  };
  // Nothing is published again between the cases, so the figure has to be worked out when
  // metrics() is called. Waking early or on time gives 0, not a negative number, and 17500 - 5000
  // gives 12.5 seconds.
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

TEST(ProcessFigures, TheStatLineIsReadAfterTheCommandNameWhateverItHolds) {
  // Begins with the state, the third field of /proc/<pid>/stat. Counted from there, 250 and 50 are
  // fields 14 and 15, the user and system ticks, 123456 is field 22, the start, and 2560 is field
  // 24, the resident pages.
  const std::string tail =
      " S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 3 0 123456 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0"
      " 0 17 3 0 0 0 0 0\n";
  // A command name may hold spaces and closing parentheses, so the fields have to be counted from
  // the last ")" on the line. The line with an x reaches as far as the resident pages, so it's the
  // x that gets it refused and not its length.
  const struct {
    std::string line;
    bool read;
  } cases[] = {
      {"4242 (zindle-server)" + tail, true},
      {"4242 (a) (b c) 9 9)" + tail, true},  // a command may name itself so
      {"4242 ()" + tail, true},
      {"4242 (zindle-server) S 1 2 3", false},
      {"4242 zindle-server" + tail, false},
      {"4242 (zindle-server) S 1 2 3 4 5 6 7 8 9 10 x 50 0 0 20 0 3 0 123456 104857600 2560", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<ProcessStat> stat = parseProcessStat(c.line);
    ASSERT_EQ(stat.has_value(), c.read);
    if (!stat) continue;
    EXPECT_EQ(stat->userTicks, 250);
    EXPECT_EQ(stat->systemTicks, 50);
    EXPECT_EQ(stat->startTicks, 123456);
    EXPECT_EQ(stat->residentPages, 2560);
  }
  EXPECT_EQ(parseBootTime("cpu  1 2 3\ncpu0 1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000.0);
  // The key must match as a whole word, so "btimes" isn't taken for "btime", and a value that is
  // no number gives no result rather than 0.
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nbtimes 5\n"), std::nullopt);
  EXPECT_EQ(parseBootTime("btime x\n"), std::nullopt);
}

TEST(ProcessFigures, TheRunningProcessIsMeasuredAsItIs) {
  const ProcessFigures before = readProcessFigures();
  // These tests ask whether each figure could be read, not whether it is above 0. The assertion
  // ends the test before an empty optional would be dereferenced below.
  ASSERT_TRUE(before.cpuSeconds && before.residentBytes && before.openFds && before.maxFds && before.startTimeSeconds);
  EXPECT_GE(*before.cpuSeconds, 0.0);
  EXPECT_GT(*before.residentBytes, 1024.0 * 1024.0);
  EXPECT_GE(*before.openFds, 3.0);
  EXPECT_LE(*before.openFds, *before.maxFds);
  // As the folder tells them, less the descriptor that reads it.
  size_t listed = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++listed;
  // The directory iterator holds a descriptor of its own while it lists the folder, which adds one
  // entry. readProcessFigures() leaves out the one it uses itself.
  EXPECT_EQ(*before.openFds, static_cast<double>(listed - 1));
  // This test process started a moment ago.
  const double now = static_cast<double>(std::time(nullptr));
  // The bounds are wide because the clock here gives whole seconds only, so the start may seem to
  // lie slightly ahead of now.
  EXPECT_GT(*before.startTimeSeconds, now - 600.0);
  EXPECT_LT(*before.startTimeSeconds, now + 2.0);
  // Descriptors opened since are counted, and no more.
  std::vector<int> opened;
  for (int i = 0; i < 5; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const ProcessFigures after = readProcessFigures();
  for (int fd : opened) ::close(fd);
  // The second reading was taken while the five descriptors were still open; closing them first
  // would have brought the count back to the earlier one.
  EXPECT_EQ(*after.openFds, *before.openFds + 5);
  // The start time has to be equal to the last digit, so it can't be worked out from the current
  // time, which would make it drift between readings.
  EXPECT_EQ(*after.startTimeSeconds, *before.startTimeSeconds);
}

TEST(ProcessFigures, AreWrittenUnderTheStandardNamesAndOnlyWhenRead) {
  ProcessFigures figures;
  figures.cpuSeconds = 1.25;
  figures.residentBytes = 4096.0 * 1000;
  figures.openFds = 12;
  figures.maxFds = 1024;
  figures.startTimeSeconds = 1700000000.5;
  // The large values must be written in full. A stream's default six digits would turn 4096000
  // into 4.096e+06 and lose the half second of the start time.
  const std::string text = processMetricsText(figures);
  for (const char* line : {"# TYPE process_cpu_seconds_total counter", "process_cpu_seconds_total 1.25",
                           "# TYPE process_resident_memory_bytes gauge", "process_resident_memory_bytes 4096000",
                           "# TYPE process_open_fds gauge", "process_open_fds 12", "# TYPE process_max_fds gauge",
                           "process_max_fds 1024", "# TYPE process_start_time_seconds gauge",
                           "process_start_time_seconds 1700000000.5"}) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
  // A figure that couldn't be read leaves out its whole family, the TYPE line included, rather
  // than reporting 0, which would look like a measurement.
  figures.maxFds.reset();
  figures.startTimeSeconds.reset();
  const std::string partial = processMetricsText(figures);
  EXPECT_EQ(partial.find("process_max_fds"), std::string::npos) << partial;
  EXPECT_EQ(partial.find("process_start_time_seconds"), std::string::npos) << partial;
  EXPECT_TRUE(hasLine(partial, "process_open_fds 12")) << partial;
}

TEST(StatusService, AnswersMoveTheDurationsOnAndAddTheProcessFigures) {
  TestServer t;
  t.useOpenMap(10, 10);
  t.clock.set(10000);
  StatusService service;
  service.publish(t.server);
  // Before the loop is watched there is no clock to age the snapshot by.
  EXPECT_NE(service.status().body.find("\"uptimeSeconds\":10,"), std::string::npos);
  // From here on an answer adds the clock's advance since the snapshot: taken at 10000 and asked
  // for at 14000, it reports 14 seconds without being published again.
  service.watchLoop(t.server.nextWakeMs, t.clock);
  t.clock.set(14000);
  EXPECT_NE(service.status().body.find("\"uptimeSeconds\":14,"), std::string::npos);
  const std::string metrics = service.metrics().body;
  EXPECT_TRUE(hasLine(metrics, "zindle_uptime_seconds 14")) << metrics;
  for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                             "process_max_fds", "process_start_time_seconds"}) {
    // The leading newline means the family has to follow other lines, and the space after its name
    // stops a longer name from matching.
    EXPECT_NE(metrics.find(std::string("\n# TYPE ") + family + " "), std::string::npos) << family;
  }
}

TEST(StatusPage, EachOfAHundredSlotsHasAColourOfItsOwn) {
  // The set starts with the page's own colours, so insert() fails both when a player's colour
  // repeats and when it equals one of those.
  std::set<std::string> seen{kStatusPageWallColour, kStatusPageFreeColour, kStatusPageFlagColour,
                              kStatusPageRefusedColour, kStatusPageWatchedColour};
  for (long long slot = 1; slot <= kStatusPageColours; ++slot) {
    const std::string colour = statusPagePlayerColour(slot);
    EXPECT_TRUE(std::regex_match(colour, std::regex("#[0-9a-f]{6}"))) << colour;
    EXPECT_TRUE(seen.insert(colour).second) << "slot " << slot << ": " << colour;
    // The colour is in the page, for the script to draw with.
    EXPECT_NE(statusPage().find("'" + colour + "'"), std::string::npos) << colour;
  }
  // Slots beyond the last colour start over from the first, so a high slot number still gets a
  // valid colour.
  EXPECT_STREQ(statusPagePlayerColour(kStatusPageColours + 1), statusPagePlayerColour(1));
}

// No two of the hundred are near twins to the eye, and none is near the
// colours the map is drawn with; the teams' colours are far apart too.
TEST(StatusPage, TheColoursArePlainlyApart) {
  // Fixes the scale that the limits below rest on: 0 for equal colours and 100 from black to
  // white.
  EXPECT_LT(statusPageColourDistance("#ff0000", "#ff0000"), 0.001);
  EXPECT_NEAR(statusPageColourDistance("#000000", "#ffffff"), 100.0, 0.1);
  const std::vector<const char*> drawn{kStatusPageWallColour, kStatusPageFreeColour, kStatusPageFlagColour,
                                       kStatusPageDeathColour, "#ffffff"};
  // Both start far above any real distance and shrink to the closest pair found, so a single
  // comparison at the end covers all the pairs.
  double nearest = 1e9, nearestDrawn = 1e9;
  for (long long slot = 1; slot <= kStatusPageColours; ++slot) {
    for (long long other = slot + 1; other <= kStatusPageColours; ++other) {
      nearest = std::min(nearest, statusPageColourDistance(statusPagePlayerColour(slot), statusPagePlayerColour(other)));
    }
    for (const char* colour : drawn) {
      nearestDrawn = std::min(nearestDrawn, statusPageColourDistance(statusPagePlayerColour(slot), colour));
    }
  }
  EXPECT_GE(nearest, 18.0);
  EXPECT_GE(nearestDrawn, 18.0);
  // The first slots, those of a small game, are farther apart still.
  for (long long slot = 1; slot <= 8; ++slot) {
    for (long long other = slot + 1; other <= 8; ++other) {
      EXPECT_GE(statusPageColourDistance(statusPagePlayerColour(slot), statusPagePlayerColour(other)), 40.0)
          << slot << " " << other;
    }
  }
  for (long long team = 0; team <= 4; ++team) {
    for (long long other = team + 1; other <= 4; ++other) {
      EXPECT_GE(statusPageColourDistance(statusPageTeamColour(team), statusPageTeamColour(other)), 30.0)
          << team << " " << other;
    }
    for (const char* colour : drawn) EXPECT_GE(statusPageColourDistance(statusPageTeamColour(team), colour), 18.0);
    EXPECT_NE(statusPage().find(std::string("'") + statusPageTeamColour(team) + "'"), std::string::npos);
  }
  // A team number outside 0 to 4 falls back to the colour of team 0.
  EXPECT_STREQ(statusPageTeamColour(7), statusPageTeamColour(0));
}

// A scroll box inside the side panel's scroll was the panel's bane: one
// thing scrolls, the side panel itself (in a narrow window, where the panel
// runs on under the map, the whole page).
TEST(StatusPage, TheSidePanelScrollsAsOneWithNoScrollBoxInside) {
  const std::string& page = statusPage();
  // Captures the selector of a rule whose body sets overflow to auto or scroll. Excluding braces
  // keeps a match within one rule, and the selector has to start its line, so this depends on how
  // the page's styles are laid out.
  const std::regex scrolling(R"(\n *([^{}\n]*?) *\{[^{}]*overflow(-x|-y)?: *(auto|scroll))");
  std::vector<std::string> scrollers;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), scrolling); it != std::sregex_iterator(); ++it) {
    scrollers.push_back((*it)[1]);
  }
  EXPECT_EQ(scrollers, (std::vector<std::string>{"#side", "body"}));
}

TEST(StatusPage, TheMapTakesWhatTheWindowLeavesBesideOrAboveTheSidePanel) {
  // The cell size is the smaller of what width and height allow. At 1000 by 700 the width beside
  // the panel decides, at 1920 by 400 the height does. A window 600 wide has the panel below, so
  // 100 columns get 600 / 100 = 6 pixels. A map of 0 by 0 is treated as one cell, which avoids
  // dividing by zero.
  const struct {
    long long columns, rows, width, height;
    double cell;
  } cases[] = {
      {21, 21, 1000, 700, (1000.0 - kStatusPageSidePixels) / 21},  // as wide as it can be
      {21, 21, 1920, 400, 400.0 / 21},                             // as tall as it can be
      {100, 10, 600, 1000, 6.0},                                   // narrow: above the panel, the window's width
      {4096, 4096, 1000, 700, (1000.0 - kStatusPageSidePixels) / 4096},  // less than a pixel a cell
      {0, 0, 1000, 700, 1000.0 - kStatusPageSidePixels},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(statusPageCellPixels(c.columns, c.rows, c.width, c.height), c.cell) << c.columns << " " << c.width;
  }
}

TEST(StatusPage, PutsNoDataInAsMarkupAndLinksTheRawFigures) {
  const std::string& page = statusPage();
  // These calls parse a string as HTML, so a player's name passed to one could become markup. The
  // page's source is searched as plain text, so even a mention in a script comment fails the test.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page.find("outerHTML"), std::string::npos);
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(page.find("document.write"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/status.json\">"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/metrics\">"), std::string::npos);
  // Nothing is fetched from elsewhere.
  EXPECT_EQ(page.find("http"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
}

TEST(StatusCommandLine, StatusTakesAnOptionalAddressAndAPort) {
  // A port of 0 means that the option wasn't given, which is why --status=0 is refused further
  // down instead of being taken as a port.
  const CommandLine none = parseCommandLine({});
  EXPECT_EQ(none.statusPort, 0);
  const CommandLine portOnly = parseCommandLine({"--status=9100"});
  EXPECT_TRUE(portOnly.error.empty());
  // A port alone binds to the loopback address, so the status is reachable from other machines
  // only when an address is named.
  EXPECT_EQ(portOnly.statusAddress, "127.0.0.1");
  EXPECT_EQ(portOnly.statusPort, 9100);
  const CommandLine both = parseCommandLine({"--status=0.0.0.0:9200"});
  EXPECT_EQ(both.statusAddress, "0.0.0.0");
  EXPECT_EQ(both.statusPort, 9200);
  // Refused are an empty value, ports outside 1 to 65535, a colon with nothing before or after it,
  // and a port that isn't a number.
  for (const char* refused : {"--status=", "--status=0", "--status=65536", "--status=:9100", "--status=a:b",
                              "--status=1.2.3.4:", "--status=-5", "--status=123456"}) {
    EXPECT_FALSE(parseCommandLine({refused}).error.empty()) << refused;
  }
}

}  // namespace
}  // namespace zindle::testing
