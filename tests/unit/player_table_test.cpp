/*
 * Checks the tables behind the server: player slots, map grid, random draws and the search for a
 * free cell. The slot tests share a pattern: mark or fill slots, call one function, then look at
 * slot 0 and the slots above maxPlayers too, since those are no player slots. Resetting one slot
 * is checked by printing whole slots with describe, after fillSlot has made the fields differ from
 * their reset values. Cell searches run on queued draws, so each retry is known beforehand.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/numbers.h"
#include "state/player_table.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

// Every field of a slot, so that "nothing else changed" can be checked whole.
std::string describe(const PlayerSlot& p) {
  std::ostringstream out;
  // A field missing from this list would escape the comparisons, so a new slot field belongs here
  // and in fillSlot.
  out << p.hitImmuneTicks << ' ' << p.hitImmune << ' ' << p.moveScalar << ' ' << p.campCheckTime << ' ' << p.campX
      << ' ' << p.campY << ' ' << p.x << ' ' << p.y << ' ' << p.lifeState << ' ' << p.tcpConnection << ' '
      << p.weapon << ' ' << p.team << ' ' << p.joined << ' ' << p.connectTime << ' ' << p.moveState << ' '
      << p.shotState << ' ' << p.health << ' ' << p.aimAngle << ' ' << p.connection << ' ' << toUtf8(p.name) << ' '
      << p.kills << ' ' << p.wValue << ' ' << p.deaths << ' ' << p.lastMessageTime << ' ' << p.flagCaptures << ' '
      << p.roundsWon << ' ' << toUtf8(p.vText);
  return out.str();
}

// A slot with every field set to something other than its reset value.
void fillSlot(PlayerSlot& p, int seed) {
  // The seed makes slots differ in connections, name and some times, so a reset that hit or copied
  // the wrong slot shows up.
  p.hitImmuneTicks = seed + 1;
  p.hitImmune = 1;
  p.moveScalar = 2.5f;
  p.campCheckTime = seed + 3;
  p.campX = 4.0f;
  p.campY = 5.0f;
  p.x = 6000.0f;
  p.y = 7000.0f;
  p.lifeState = 1;
  p.tcpConnection = seed + 100;
  p.weapon = 9;
  p.team = 2;
  p.joined = 1;
  p.connectTime = seed + 11;
  p.moveState = 12;
  p.shotState = 13;
  p.health = 14;
  p.aimAngle = 15;
  p.connection = seed + 200;
  p.name = U"Player " + formatInteger(seed);
  p.kills = 17;
  p.wValue = 18;
  p.deaths = 19;
  p.lastMessageTime = 20;
  p.flagCaptures = 21;
  p.roundsWon = 22;
  p.vText = U"v text";
}

TEST(InitializeTables, GivesTheStartUpValues) {
  TestServer t;
  Server& s = t.server;
  initializeTables(s);
  EXPECT_EQ(s.teams.names[1], U"Red");
  EXPECT_EQ(s.teams.names[2], U"Blue");
  EXPECT_EQ(s.teams.names[3], U"Team 3");
  EXPECT_EQ(s.teams.names[4], U"Team 4");
  EXPECT_EQ(s.teams.names[5], U"");
  EXPECT_EQ(s.teams.names[0], U"");
  // With changedAt at -1, the wait of more than 30000 ms before an object is placed is over at
  // clock 30000.
  for (const MapObject& row : s.mapObjects) {
    EXPECT_EQ(row.state, -1);
    EXPECT_EQ(row.changedAt, -1);
  }
  EXPECT_EQ(s.mapGrid.columns(), 1001);
  EXPECT_EQ(s.mapGrid.rows(), 1001);
  EXPECT_EQ(s.mapGrid.freeCellCount(), 0);
  // The built-in maxPlayers of 8 decides which slots start as never spawned.
  for (int64_t slot = 1; slot <= 8; ++slot) {
    EXPECT_EQ(s.slot(slot).lifeState, -1);
    EXPECT_EQ(s.slot(slot).moveState, -1);
    EXPECT_EQ(s.slot(slot).shotState, -1);
    EXPECT_EQ(s.slot(slot).connection, -1);
  }
  EXPECT_EQ(s.slot(9).lifeState, 0);
  EXPECT_EQ(s.slot(9).shotState, 0);
  EXPECT_EQ(s.slot(0).lifeState, 0);
}

TEST(FindFreeSlot, GivesTheLowestFreePlayerSlotOrMinusOne) {
  TestServer t;
  Server& s = t.server;
  s.settings.maxPlayers = 4;
  for (int64_t slot = 0; slot <= kMaxPlayerSlots; ++slot) s.slot(slot).connection = kNoConnection;
  s.slot(1).connection = 11;
  s.slot(2).connection = 12;
  EXPECT_EQ(findFreeSlot(s), 3);
  s.slot(3).connection = 13;
  s.slot(4).connection = 14;
  // Slot 0 and the slots above maxPlayers are free but are no player slots.
  EXPECT_EQ(findFreeSlot(s), -1);
  s.slot(2).connection = kNoConnection;
  EXPECT_EQ(findFreeSlot(s), 2);
}

TEST(SlotOfConnection, SearchesPlayerSlotsInOrderAndNeverSlotZero) {
  TestServer t;
  Server& s = t.server;
  s.settings.maxPlayers = 6;
  // Gives each slot two numbers of its own, so a hit tells both the slot and the field that
  // matched.
  for (int64_t slot = 0; slot <= kMaxPlayerSlots; ++slot) {
    s.slot(slot).connection = 1000 + slot;
    s.slot(slot).tcpConnection = 2000 + slot;
  }
  // Slot 3 holds 42 in tcpConnection and slot 5 holds it in connection. The lower slot wins, so
  // both fields are compared slot by slot, not one field across all slots first.
  s.slot(3).tcpConnection = 42;
  s.slot(5).connection = 42;
  EXPECT_EQ(slotOfConnection(s, 42), 3);
  EXPECT_EQ(slotOfConnection(s, 1005), 0);  // now unused: slot 5 holds 42
  EXPECT_EQ(slotOfConnection(s, 2006), 6);
  // 0 means not found, so slot 0 can never be reported as a match; slot 7 is past the maxPlayers
  // of 6.
  s.slot(0).connection = 77;
  s.slot(7).connection = 78;
  EXPECT_EQ(slotOfConnection(s, 77), 0);
  EXPECT_EQ(slotOfConnection(s, 78), 0);
}

TEST(ResetSlot, ClearsTheSessionFieldsOfThatSlotOnly) {
  TestServer t;
  Server& s = t.server;
  for (int64_t slot = 0; slot <= kMaxPlayerSlots; ++slot) fillSlot(s.slot(slot), static_cast<int>(slot));
  const PlayerTable before = s.players;
  resetSlot(s, 4);

  const PlayerSlot& p = s.slot(4);
  // Starts from the old content, so fields not assigned below, such as weapon, wValue and the
  // camping position, are expected to survive. lifeState goes to 0, not to the -1 that start-up
  // gives the player slots, while x and y go to -1.
  PlayerSlot expected = before[4];
  expected.joined = 0;
  expected.tcpConnection = -1;
  expected.connection = -1;
  expected.flagCaptures = 0;
  expected.deaths = 0;
  expected.kills = 0;
  expected.roundsWon = 0;
  expected.health = 0;
  expected.lifeState = 0;
  expected.moveState = -1;
  expected.shotState = -1;
  expected.team = 0;
  expected.aimAngle = 0;
  expected.lastMessageTime = 0;
  expected.name.clear();
  expected.x = -1.0f;
  expected.y = -1.0f;
  EXPECT_EQ(describe(p), describe(expected));
  EXPECT_EQ(p.vText, U"v text");
  EXPECT_EQ(p.weapon, 9);
  EXPECT_EQ(p.connectTime, 15);
  for (int64_t slot = 0; slot <= kMaxPlayerSlots; ++slot) {
    if (slot == 4) continue;
    EXPECT_EQ(describe(s.slot(slot)), describe(before[static_cast<size_t>(slot)])) << slot;
  }
}

TEST(ResetAllSlots, ResetsThePlayerSlotsOnly) {
  TestServer t;
  Server& s = t.server;
  s.settings.maxPlayers = 3;
  for (int64_t slot = 0; slot <= kMaxPlayerSlots; ++slot) fillSlot(s.slot(slot), static_cast<int>(slot));
  resetAllSlots(s);
  for (int64_t slot = 1; slot <= 3; ++slot) EXPECT_EQ(s.slot(slot).connection, -1) << slot;
  EXPECT_EQ(s.slot(0).connection, 200);
  EXPECT_EQ(s.slot(4).connection, 204);
}

TEST(CountJoinedPlayers, CountsJoinedPlayerSlots) {
  TestServer t;
  Server& s = t.server;
  s.settings.maxPlayers = 5;
  s.slot(0).joined = 1;
  s.slot(2).joined = 1;
  s.slot(5).joined = 1;
  s.slot(3).joined = 2;  // only exactly 1 counts
  s.slot(6).joined = 1;  // beyond maxPlayers
  countJoinedPlayers(s);
  // Only slots 2 and 5 qualify.
  EXPECT_EQ(s.state.joinedCount, 2);
}

TEST(RandomUpTo, CoversBothEndsAndNothingBeyond) {
  SeededRandom random;
  std::set<int64_t> seen;
  // Twelve possible values in 3000 draws: the chance of missing one of them is negligible.
  for (int draw = 0; draw < 3000; ++draw) {
    int64_t value = random.upTo(11);
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 11);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 12u);
  // The limit itself can be drawn, so 0 leaves a single value; a negative limit gives the same.
  EXPECT_EQ(random.upTo(0), 0);
  EXPECT_EQ(random.upTo(-5), 0);
}

// One bit a cell: every cell inside answers as the value it was given would
// (1 or more is free), whatever its place in a storage word, and every point
// outside is blocked.
TEST(MapGrid, AnswersForEveryCellInsideAndOutsideAsTheValuesWould) {
  MapGrid grid;
  const int64_t columns = 13, rows = 11;  // 143 cells: words are not filled evenly
  grid.reset(columns, rows);
  auto value = [](int64_t x, int64_t y) { return (x * 7 + y * 3) % 5 - 2; };  // -2..2
  int64_t free = 0;
  for (int64_t y = 0; y < rows; ++y) {
    for (int64_t x = 0; x < columns; ++x) {
      grid.set(x, y, value(x, y));
      free += value(x, y) >= 1 ? 1 : 0;
    }
  }
  // Writes outside the grid must change nothing: in a flat bit array an unchecked position could
  // fall on another row's cell or past the end. The loop and the count below would show a stray
  // free cell inside.
  grid.set(-1, 0, 5);
  grid.set(columns, rows - 1, 5);
  for (int64_t y = -3; y < rows + 3; ++y) {
    for (int64_t x = -3; x < columns + 3; ++x) {
      const bool inside = x >= 0 && y >= 0 && x < columns && y < rows;
      EXPECT_EQ(grid.isFree(x, y), inside && value(x, y) >= 1) << x << "," << y;
    }
  }
  EXPECT_EQ(grid.freeCellCount(), free);
  grid.set(1, 0, 9);
  grid.set(1, 0, 3);  // free twice counts once
  grid.set(2, 0, -7);
  // value(1, 0) is 7 % 5 - 2 = 0, blocked before and free now; value(2, 0) is 14 % 5 - 2 = 2, free
  // before and blocked now. The count thus gains one and loses one.
  EXPECT_EQ(grid.freeCellCount(), free + (value(1, 0) >= 1 ? 0 : 1) - (value(2, 0) >= 1 ? 1 : 0));
  // A reset to a larger size drops the old cells: 1,0 was free a moment ago. 4100 is the last
  // index of 4101 columns.
  grid.reset(4095 + 6, 4095 + 6);
  EXPECT_FALSE(grid.isFree(4100, 4100));
  EXPECT_FALSE(grid.isFree(1, 0));
  EXPECT_EQ(grid.freeCellCount(), 0);
}

TEST(RandomFreeCell, DrawsBothCoordinatesAgainUntilTheCellIsFree) {
  TestServer t;
  Server& s = t.server;
  s.state.mapWidth = 2;
  s.state.mapHeight = 1;
  s.mapGrid.reset(8, 7);
  s.mapGrid.set(2, 1, 1);
  // The pairs are 2,0 and 0,1, both blocked, then 2,1. The second pair already has the right y,
  // but it is not kept for the next try.
  for (int64_t draw : {2, 0, 0, 1, 2, 1}) t.random.push(draw);
  Cell cell = randomFreeCell(s);
  EXPECT_EQ(cell.x, 2);
  EXPECT_EQ(cell.y, 1);
  EXPECT_EQ(t.random.remaining(), 0u);
}

TEST(RandomFreeCell, GivesCellZeroZeroWhenTheMapHasNoFreeCell) {
  TestServer t;
  Server& s = t.server;
  // The grid before any map is loaded, then a loaded map of walls only.
  Cell cell = randomFreeCell(s);
  EXPECT_EQ(cell.x, 0);
  EXPECT_EQ(cell.y, 0);
  s.state.mapWidth = 3;
  s.state.mapHeight = 3;
  s.mapGrid.reset(9, 9);
  for (int64_t y = 0; y <= 3; ++y) {
    for (int64_t x = 0; x <= 3; ++x) s.mapGrid.set(x, y, x == 2 && y == 2 ? 1 : -4);
  }
  s.mapGrid.set(2, 2, 0);  // the last free cell becomes a wall
  // These draws name the cell that has just become a wall, so it must not be returned. The test
  // does not require that they are used up.
  t.random.push(2);
  t.random.push(2);
  cell = randomFreeCell(s);
  EXPECT_EQ(cell.x, 0);
  EXPECT_EQ(cell.y, 0);
}

}  // namespace
}  // namespace zindle::testing
