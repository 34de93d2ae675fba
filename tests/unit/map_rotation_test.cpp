#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "e2e_harness.h"
#include "game/map_rotation.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

using Messages = std::vector<std::string>;

// Maps are files in the working directory, so each world has a fresh one.
// The list is a, b, c (each a 10 x 10 open map); the server plays a, entry
// 1, since clock 0; two players are joined on connections 11 and 12.
class World {
 public:
  // The working directory must be the temporary one before the server looks up a map. Clearing
  // comes last, after the joins, so that rotated() starts out false.
  World() {
    std::filesystem::current_path(directory.path());
    useList({"a", "b", "c"});
    for (const char* name : {"a", "b", "c"}) writeMap(name);
    test.server.state.currentMap = U"a";
    test.server.settings.fragsTillMapChange = 10;
    test.server.settings.timeTillMapChange = 30;
    test.join(11);
    test.join(12);
    test.transport.clearSent();
    test.console.lines.clear();
  }
  // This body runs before the members are destroyed, so the process has left the temporary
  // directory by the time its TempDirectory goes away.
  ~World() { std::filesystem::current_path(previous_); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  void useList(const std::vector<std::string>& names) {
    ServerState& state = test.server.state;
    state.mapCount = static_cast<int64_t>(names.size());
    for (size_t i = 0; i < names.size(); ++i) state.mapList[i + 1] = fromUtf8(names[i]);
    state.mapListPosition = 1;
    state.mapStartTime = 0;
  }
  void writeMap(const std::string& name) { directory.write(name + ".dat", mapFileText("Map " + name, 10, 10, 2)); }
  // Only the header is read before a map is refused.
  void writeOversizedMap(const std::string& name) {
    directory.write(name + ".dat", "Map " + name + "\r\n2000000000\r\n2000000000\r\n2\r\n");
  }
  void removeMap(const std::string& name) { std::filesystem::remove(directory.file(name + ".dat")); }
  bool rotated() const { return !test.messagesTo(11).empty(); }
  std::string currentMap() const { return toUtf8(test.server.state.currentMap); }

 private:
  std::filesystem::path previous_ = std::filesystem::current_path();

 public:
  TempDirectory directory;
  TestServer test;
};

struct Rotation : ::testing::Test {
  // Declared before the reference below, which binds to a member of it.
  World world;
  TestServer& test = world.test;
};

TEST(RotationByKills, EnoughKillsByOnePlayerRotateOnceTheGuardHasPassed) {
  // More than 60000 ms must have passed since the map started: 60000 is refused and 60001 is
  // enough. World sets the kill limit to 10, so 9 never triggers, and all the times lie far below
  // the 30 minutes that would rotate by themselves.
  struct Case {
    int32_t kills;
    int64_t now;
    bool rotates;
  } cases[] = {{10, 60000, false}, {10, 60001, true}, {12, 61000, true}, {9, 61000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    SCOPED_TRACE(c.kills);
    World fresh;
    fresh.test.server.slot(2).kills = c.kills;
    fresh.test.clock.set(c.now);
    checkRotation(fresh.test.server);
    EXPECT_EQ(fresh.rotated(), c.rotates);
    EXPECT_EQ(fresh.currentMap(), c.rotates ? "b" : "a");
  }
}

// What the status page tells of the coming rotation is what the rotation
// then does.
TEST(RotationOutlook, TellsWhatTheNextPassWillDo) {
  struct Case {
    const char* name;
    int64_t fragsTillMapChange;
    int64_t timeTillMapChange;
    int32_t kills1;
    int32_t kills2;
    int64_t now;
    int64_t killsLeft;
    int64_t dueAtMs;
  } cases[] = {
      {"kills far off, in the guard", 10, 30, 3, 7, 30000, 3, 30 * 60000},
      {"enough kills, in the guard", 10, 30, 10, 0, 60000, 0, 30 * 60000},
      {"enough kills, the guard over", 10, 30, 12, 0, 60001, 0, 30 * 60000},
      {"a leader below zero", 10, 30, -2, -5, 61000, 12, 30 * 60000},
      {"by time only, a moment early", 0, 30, 50, 0, 30 * 60000 - 1, -1, 30 * 60000},
      {"by time only, due", 0, 30, 50, 0, 30 * 60000, -1, 30 * 60000},
      {"one minute waits for the guard", 0, 1, 0, 0, 60000, -1, 60001},
      {"neither", 0, 0, 50, 0, 100 * 60000, -1, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World fresh;
    Server& server = fresh.test.server;
    server.settings.fragsTillMapChange = c.fragsTillMapChange;
    server.settings.timeTillMapChange = c.timeTillMapChange;
    server.slot(1).kills = c.kills1;
    server.slot(2).kills = c.kills2;
    fresh.test.clock.set(c.now);
    const RotationOutlook outlook = rotationOutlook(server);
    EXPECT_TRUE(outlook.rotates);
    EXPECT_EQ(outlook.nextMap, U"b");
    EXPECT_EQ(outlook.killsLeft, c.killsLeft);
    EXPECT_EQ(outlook.dueAtMs, c.dueAtMs);
    EXPECT_EQ(outlook.notBeforeMs, 60001);
    const bool due = (outlook.killsLeft == 0 && c.now >= outlook.notBeforeMs) || c.now >= outlook.dueAtMs;
    checkRotation(server);
    EXPECT_EQ(fresh.rotated(), due);
  }

  World last;
  last.test.server.state.mapListPosition = 3;
  EXPECT_EQ(rotationOutlook(last.test.server).nextMap, U"a");
  last.useList({"a"});
  EXPECT_FALSE(rotationOutlook(last.test.server).rotates);
}

TEST_F(Rotation, AChangeOverTellsEveryoneFreesEverySlotLoadsTheNextMapAndPauses) {
  test.server.slot(1).kills = 10;
  test.clock.set(61000);
  checkRotation(test.server);

  const Messages told{"*smsg*Match won by Player 1 with 10 kills", "*RECONNECT*"};
  EXPECT_EQ(utf8(test.messagesTo(11)), told);
  EXPECT_EQ(utf8(test.messagesTo(12)), told);
  for (int64_t slot = 1; slot <= 8; ++slot) EXPECT_EQ(test.server.slot(slot).connection, kNoConnection);
  // The connections stay open.
  EXPECT_TRUE(test.transport.closed.empty());
  const ServerState& state = test.server.state;
  EXPECT_EQ(toUtf8(state.currentMap), "b");
  EXPECT_EQ(toUtf8(state.mapTitle), "Map b");
  EXPECT_EQ(state.mapListPosition, 2);
  // The two pauses of 1000 and 7000 ms went through the clock.
  EXPECT_EQ(test.clock.elapsedMs(), 69000);
  EXPECT_EQ(state.mapStartTime, 69000);

  const Messages log = test.consoleTexts();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "Match won by Player 1 with 10 kills");
  EXPECT_EQ(log[1], "Reading map b");
  const Messages tail(log.end() - 3, log.end());
  EXPECT_EQ(tail, (Messages{"Standing by for server revive", "Reviving Servers", "Servers revived"}));

  // Everyone is gone, so no second change follows in the next pass.
  test.transport.clearSent();
  checkRotation(test.server);
  EXPECT_FALSE(world.rotated());
}

// What goes in play is what was read before anyone was told to reconnect:
// the file is not read again, whatever became of it meanwhile.
TEST_F(Rotation, TheChangeOverPutsInPlayTheMapAsItWasRead) {
  LoadedMap map;
  ASSERT_EQ(readMap(U"b", map), MapUsability::usable);
  world.removeMap("b");
  changeOver(test.server, std::move(map));
  EXPECT_EQ(world.currentMap(), "b");
  EXPECT_EQ(toUtf8(test.server.state.mapTitle), "Map b");
  EXPECT_EQ(test.server.mapGrid.freeCellCount(), 121);
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*smsg*Match over with no winner: nobody scored", "*RECONNECT*"}));
}

// The round in play, its flag and bases, and the match's team totals
// belong to the map: a change-over leaves none of them to the next, while
// the server run's team kills ("*who*") go on.
TEST_F(Rotation, AChangeOverEndsTheRoundAndTheMatchsTeamTotals) {
  ServerState& state = test.server.state;
  test.server.settings.gameMode = 4;
  state.roundState = 2;
  state.flagX = 39000;
  state.flagY = 28000;
  state.flagCarrier = 1;
  test.server.teams.base[1] = {38, 27};
  test.server.teams.kills[1] = 34;
  test.server.teams.matchKills[1] = 12;
  test.server.teams.matchCaptures[2] = 3;
  LoadedMap map;
  ASSERT_EQ(readMap(U"b", map), MapUsability::usable);
  changeOver(test.server, std::move(map));
  EXPECT_EQ(state.roundState, 0);
  EXPECT_EQ(state.roundOver, 0);
  EXPECT_EQ(std::make_tuple(state.flagX, state.flagY, state.flagCarrier), std::make_tuple(0, 0, 0));
  EXPECT_EQ(test.server.teams.base[1].x, 0);
  EXPECT_EQ(test.server.teams.base[1].y, 0);
  EXPECT_EQ(test.server.teams.matchKills[1], 0);
  EXPECT_EQ(test.server.teams.matchCaptures[2], 0);
  EXPECT_EQ(test.server.teams.kills[1], 34);
}

TEST_F(Rotation, TimeRotatesAtTheFirstPassWithTheWholeMinutesPassed) {
  // A limit of 0 switches kills off, so the 50 kills below cannot cause the change and only time
  // can.
  test.server.settings.fragsTillMapChange = 0;
  test.server.slot(1).kills = 50;
  // One millisecond short of 1800000 is still 29 whole minutes.
  test.clock.set(30 * 60000 - 1);
  checkRotation(test.server);
  EXPECT_FALSE(world.rotated());
  test.clock.set(30 * 60000);
  checkRotation(test.server);
  EXPECT_TRUE(world.rotated());
  EXPECT_EQ(toUtf8(test.server.state.currentMap), "b");
  EXPECT_EQ(test.server.state.mapStartTime, 30 * 60000 + 8000);
}

TEST_F(Rotation, NothingRotatesWithRotationSwitchedOffOrASingleMap) {
  test.server.settings.fragsTillMapChange = 0;
  test.server.settings.timeTillMapChange = 0;
  test.server.slot(1).kills = 50;
  test.clock.set(100 * 60000);
  checkRotation(test.server);
  EXPECT_FALSE(world.rotated());

  // Both limits are now on and long exceeded, with 50 kills and 100 minutes, so only the single
  // list entry can hold the change back.
  test.server.settings.fragsTillMapChange = 10;
  test.server.settings.timeTillMapChange = 30;
  world.useList({"a"});
  checkRotation(test.server);
  EXPECT_FALSE(world.rotated());
}

TEST_F(Rotation, ThePositionWrapsFromTheLastMapToTheFirst) {
  test.server.state.mapListPosition = 3;
  test.server.state.currentMap = U"c";
  // Called directly, past the limits and the guard that checkRotation applies.
  changeMap(test.server);
  EXPECT_EQ(test.server.state.mapListPosition, 1);
  EXPECT_EQ(toUtf8(test.server.state.currentMap), "a");
}

// A refused map is logged and skipped before anyone is disturbed; the
// position ends on the map loaded. The current entry comes last.
TEST(RotationSkips, MapsThatCannotBeLoadedAreSkipped) {
  struct Case {
    std::vector<std::string> missing;
    std::vector<std::string> oversized;
    const char* loaded;
    int64_t position;
    Messages refusals;
  } cases[] = {
      {{"b"}, {}, "c", 3, {"Could not load map b: not found"}},
      {{}, {"b"}, "c", 3, {"Could not load map b: unusable size"}},
      {{"b"}, {"c"}, "a", 1, {"Could not load map b: not found", "Could not load map c: unusable size"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loaded);
    World fresh;
    for (const std::string& name : c.missing) fresh.removeMap(name);
    for (const std::string& name : c.oversized) fresh.writeOversizedMap(name);
    fresh.test.server.slot(1).kills = 10;
    fresh.test.clock.set(70000);
    checkRotation(fresh.test.server);
    const Messages log = fresh.test.consoleTexts();
    ASSERT_GT(log.size(), c.refusals.size() + 1);
    EXPECT_EQ(Messages(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(c.refusals.size())), c.refusals);
    // Every map is read before anyone is told anything, the match's result
    // included.
    EXPECT_EQ(log[c.refusals.size()], "Match won by Player 1 with 10 kills");
    EXPECT_EQ(log[c.refusals.size() + 1], "Reading map " + std::string(c.loaded));
    EXPECT_EQ(fresh.currentMap(), c.loaded);
    EXPECT_EQ(fresh.test.server.state.mapListPosition, c.position);
    EXPECT_EQ(utf8(fresh.test.messagesTo(11)), (Messages{"*smsg*Match won by Player 1 with 10 kills", "*RECONNECT*"}));
  }
}

// The journal's last match end, for the reason it gives.
std::optional<MatchEndReason> lastMatchEnd(const GameJournal& journal) {
  for (int64_t number = journal.lastNumber(); number > 0; --number) {
    const JournalEntry* entry = journal.entry(number);
    if (entry != nullptr && entry->kind == JournalKind::matchEnd) return entry->reason;
  }
  return std::nullopt;
}

// --matches: the matches counted are those somebody played that ended by
// their rule; the last of them ends the server without a change-over.
TEST_F(Rotation, TheServerEndsAtTheEndOfTheLastMatchSomebodyPlayed) {
  ServerState& state = test.server.state;
  state.matchLimit = 2;
  // The operator's change ends a match with players: not counted.
  LoadedMap map;
  ASSERT_EQ(readMap(U"b", map), MapUsability::usable);
  changeOver(test.server, std::move(map));
  EXPECT_EQ(state.matchesPlayed, 0);
  EXPECT_FALSE(state.matchHadPlayer);
  // Nobody came back: a match by time nobody played is not counted.
  test.clock.set(30 * 60000);
  checkRotation(test.server);
  EXPECT_EQ(world.currentMap(), "b");
  EXPECT_EQ(state.matchesPlayed, 0);

  test.join(13);
  test.server.slot(1).kills = 10;
  test.transport.clearSent();
  test.console.lines.clear();
  test.clock.set(state.mapStartTime + 60001);
  checkRotation(test.server);
  EXPECT_EQ(world.currentMap(), "c");
  EXPECT_EQ(utf8(test.messagesTo(13)), (Messages{"*smsg*Match won by Player 1 with 10 kills", "*RECONNECT*"}));
  EXPECT_EQ(state.matchesPlayed, 1);
  EXPECT_FALSE(test.server.exitRequested);
  EXPECT_EQ(test.consoleTexts().back(), "Match 1 of 2 played");

  // The last: by kills and by time in the same pass, ended once.
  test.join(14);
  test.server.slot(1).kills = 10;
  test.transport.clearSent();
  test.console.lines.clear();
  const int64_t endedAt = state.mapStartTime + 30 * 60000;
  test.clock.set(endedAt);
  checkRotation(test.server);
  EXPECT_TRUE(test.server.exitRequested);
  EXPECT_TRUE(allMatchesPlayed(state));
  EXPECT_EQ(state.matchesPlayed, 2);
  EXPECT_EQ(test.consoleTexts(),
            (Messages{"Match won by Player 1 with 10 kills", "Match 2 of 2 played: the server ends"}));
  EXPECT_EQ(lastMatchEnd(test.server.journal), MatchEndReason::kills);
  // Told who won; nobody told to reconnect, no pause, nothing freed: the
  // stop tells them.
  EXPECT_EQ(utf8(test.messagesTo(14)), Messages{"*smsg*Match won by Player 1 with 10 kills"});
  test.transport.clearSent();
  EXPECT_EQ(test.clock.elapsedMs(), endedAt);
  EXPECT_EQ(world.currentMap(), "c");
  EXPECT_EQ(test.server.slot(1).joined, 1);
  checkRotation(test.server);
  EXPECT_EQ(state.matchesPlayed, 2);
  EXPECT_TRUE(test.messagesTo(14).empty());
}

TEST_F(Rotation, WithoutALimitNoMatchIsCountedOrEndsTheServer) {
  test.server.slot(1).kills = 10;
  test.clock.set(61000);
  checkRotation(test.server);
  EXPECT_EQ(world.currentMap(), "b");
  EXPECT_EQ(test.server.state.matchesPlayed, 0);
  EXPECT_FALSE(test.server.exitRequested);
}

TEST_F(Rotation, WhenNoMapCanBeLoadedTheGameGoesOnAndTheNextTryWaitsAPeriod) {
  world.removeMap("a");
  world.removeMap("b");
  world.writeOversizedMap("c");
  test.server.slot(1).kills = 10;
  test.clock.set(70000);
  checkRotation(test.server);

  EXPECT_EQ(test.consoleTexts(), (Messages{"Could not load map b: not found", "Could not load map c: unusable size",
                                           "Could not load map a: not found"}));
  EXPECT_FALSE(world.rotated());
  EXPECT_EQ(test.server.slot(1).joined, 1);
  EXPECT_EQ(test.server.slot(1).kills, 10);
  EXPECT_EQ(toUtf8(test.server.state.currentMap), "a");
  EXPECT_EQ(test.server.state.mapListPosition, 1);
  EXPECT_EQ(test.server.state.mapStartTime, 70000);
  EXPECT_EQ(test.clock.elapsedMs(), 70000);

  // The guard holds the next try back; after it the usable map is found.
  world.writeMap("b");
  test.console.lines.clear();
  test.clock.set(130000);
  checkRotation(test.server);
  EXPECT_FALSE(world.rotated());
  test.clock.set(130001);
  checkRotation(test.server);
  EXPECT_TRUE(world.rotated());
  EXPECT_EQ(toUtf8(test.server.state.currentMap), "b");
}

}  // namespace
}  // namespace zindle::testing
