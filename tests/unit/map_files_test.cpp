/*
 * Tests how the server reads its list of maps and the map files it names, from raw bytes on disk
 * to the state, grid and console lines that result. Each test first enters a temporary directory,
 * because map names resolve to "<name>.dat" in the working directory, then writes its files and
 * calls the code. The tests go from the list to the header check, then to loadMap, which puts a
 * map in play on a TestServer, and to readMap, which fills a LoadedMap without a server. Console
 * lines are compared in full, so their wording and order are part of what is fixed here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "digest.h"

#include "storage/map_files.h"
#include "storage/text_file.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

std::vector<std::string> texts(std::initializer_list<const char*> lines) { return {lines.begin(), lines.end()}; }

// A map file with the given header lines and cells.
std::string mapBytes(const std::string& title, const std::string& width, const std::string& height,
                     const std::string& objects, const std::vector<int>& cells, const std::string& lineEnd = "\r\n") {
  // The cells are neither counted nor padded, so a test can pass too few or too many for its size.
  // A complete map has (width + 1) * (height + 1) of them.
  std::string out = title + lineEnd + width + lineEnd + height + lineEnd + objects + lineEnd;
  for (int cell : cells) out += std::to_string(cell) + lineEnd;
  return out;
}

TEST(ReadMapList, ReadsEveryNameAndChecksItsFile) {
  InTemporaryDirectory dir;
  // A 1 x 1 map with no cell lines is enough here, since checking a listed map stops at its
  // header.
  for (const char* name : {"one", "two", "three"}) dir.write(std::string(name) + ".dat", mapBytes("T", "1", "1", "0", {}));
  // The second list mixes LF and a lone CR and has no line end after its last name; both must give
  // the same three names.
  for (const std::string& list : {std::string("one\r\ntwo\r\nthree\r\n"), std::string("one\ntwo\rthree")}) {
    TestServer t;
    dir.write("maps.list", list);
    // A leftover position, to show that reading the list sets it back to 1, the first entry.
    t.server.state.mapListPosition = 7;
    ASSERT_TRUE(readMapList(t.server));
    EXPECT_EQ(t.consoleTexts(), texts({"Reading map list", "Read one", "Read two", "Read three", "3 maps found"}));
    EXPECT_EQ(t.server.state.mapCount, 3);
    // Entries count from 1, so index 2 is the second name.
    EXPECT_EQ(t.server.state.mapList[2], U"two");
    EXPECT_EQ(t.server.state.mapListPosition, 1);
  }
}

// An empty line is not skipped: it names the file ".dat". The first read fails because that file
// is missing, the second succeeds once it exists. The line end after the last name adds no entry,
// so the count is 3 and not 4.
TEST(ReadMapList, AnEmptyLineIsAnEmptyName) {
  InTemporaryDirectory dir;
  dir.write("a.dat", mapBytes("T", "1", "1", "0", {}));
  dir.write("maps.list", "a\r\n\r\na\r\n");
  TestServer t;
  EXPECT_FALSE(readMapList(t.server));
  EXPECT_EQ(t.consoleTexts(), texts({"Reading map list", "Read a", "Read ", "Error! Map  not found!"}));
  dir.write(".dat", mapBytes("T", "1", "1", "0", {}));
  TestServer found;
  ASSERT_TRUE(readMapList(found.server));
  EXPECT_EQ(found.server.state.mapCount, 3);
  EXPECT_EQ(found.server.state.mapList[2], U"");
}

// One bad map fails the whole list, and the names after it are not looked at: in the first case
// the second "good" leaves no "Read" line. An empty list still reports its count of 0 before it
// fails.
TEST(ReadMapList, EndsAtTheFirstMapThatCannotBeLoaded) {
  InTemporaryDirectory dir;
  dir.write("good.dat", mapBytes("T", "1", "1", "0", {}));
  dir.write("wide.dat", mapBytes("T", "4096", "1", "0", {}));
  struct Case {
    const char* list;
    std::vector<std::string> expected;
  } cases[] = {
      {"good\r\nlost\r\ngood\r\n", texts({"Reading map list", "Read good", "Read lost", "Error! Map lost not found!"})},
      {"wide\r\ngood\r\n", texts({"Reading map list", "Read wide", "Error! Map wide has an unusable size!"})},
      {"", texts({"Reading map list", "0 maps found", "No maps to play"})},
  };
  for (const Case& c : cases) {
    TestServer t;
    dir.write("maps.list", c.list);
    EXPECT_FALSE(readMapList(t.server)) << c.list;
    EXPECT_EQ(t.consoleTexts(), c.expected) << c.list;
  }
}

TEST(ReadMapList, AMissingListIsReportedOnTheConsoleOnly) {
  InTemporaryDirectory dir;
  TestServer t;
  // With echo off, the message must still reach the console.
  t.server.settings.echo = 0;
  t.server.log.open("server.log");
  EXPECT_FALSE(readMapList(t.server));
  t.server.log.close();
  // Undated, printed whatever echo says, and not in the log file.
  EXPECT_EQ(t.console.lines, texts({"Map file couldn't be read! Press enter to quit"}));
  EXPECT_EQ(logTexts(dir.read("server.log")), texts({"Reading map list"}));
}

// The limit is tested from both sides: exactly 50 names bring no notice, 52 names bring the notice
// as the last line, after the count.
TEST(ReadMapList, UsesTheFirstFiftyMaps) {
  InTemporaryDirectory dir;
  std::string list;
  for (int n = 1; n <= 50; ++n) {
    const std::string name = std::string("m").append(std::to_string(n));
    dir.write(name + ".dat", mapBytes("T", "1", "1", "0", {}));
    list += name + "\r\n";
  }
  {
    TestServer t;
    dir.write("maps.list", list);
    ASSERT_TRUE(readMapList(t.server));
    EXPECT_EQ(t.server.state.mapCount, 50);
    EXPECT_EQ(t.consoleTexts().back(), "50 maps found");
  }
  // The 51st and 52nd names are not read, so their missing files do not matter.
  TestServer t;
  dir.write("maps.list", list + "m51\r\nm52\r\n");
  ASSERT_TRUE(readMapList(t.server));
  EXPECT_EQ(t.server.state.mapCount, 50);
  // With entries counted from 1, the fiftieth map sits at index 50, so the list needs room for 51
  // elements.
  EXPECT_EQ(t.server.state.mapList[50], U"m50");
  std::vector<std::string> lines = t.consoleTexts();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 3], "Read m50");
  EXPECT_EQ(lines[lines.size() - 2], "50 maps found");
  EXPECT_EQ(lines[lines.size() - 1], "Only the first 50 maps are used");
}

// 4095 is the largest width or height accepted and 0 the smallest. A number too long for 64 bits
// must be refused and not wrap into the range. Text that is no number reads as 0, which would be
// usable, so the refusal of "$FFFFFFFF" shows that this form is read as a number.
TEST(CheckMap, ReadsOnlyTheHeaderAndRefusesUnusableSizes) {
  InTemporaryDirectory dir;
  struct Case {
    const char* width;
    const char* height;
    MapUsability expected;
  } cases[] = {
      {"0", "0", MapUsability::usable},
      {"4095", "4095", MapUsability::usable},  // no cells follow: only the header is read
      {"-1", "5", MapUsability::unusableSize},
      {"5", "-1", MapUsability::unusableSize},
      {"4096", "5", MapUsability::unusableSize},
      {"5", "4096", MapUsability::unusableSize},
      {"99999999999999999999", "5", MapUsability::unusableSize},
      {"5", "$FFFFFFFF", MapUsability::unusableSize},
  };
  for (const char* lineEnd : {"\r\n", "\n", "\r"}) {
    for (const Case& c : cases) {
      dir.write("m.dat", mapBytes("Title", c.width, c.height, "0", {}, lineEnd));
      EXPECT_EQ(checkMap(U"m"), c.expected) << c.width << " x " << c.height << " " << (lineEnd[0] == '\r');
    }
  }
  EXPECT_EQ(checkMap(U"absent"), MapUsability::missing);
  // A directory with the right name counts as missing, unlike a pipe or a device, which is
  // unreadable.
  dir.makeDirectory("folder.dat");
  EXPECT_EQ(checkMap(U"folder"), MapUsability::missing);
}

TEST(LoadMap, FillsTheGridRowByRow) {
  InTemporaryDirectory dir;
  // Width 2 and height 1 mean 3 x 2 cells, since both edges count. Row 0 takes 10, 0, -3 and row 1
  // takes 1, 0, 15; the seventh value, 99, is left over. A cell is free when its value is above 0,
  // so -3 blocks just as 0 does.
  dir.write("small.dat", mapBytes("Small  map ", "2", "1", "4", {10, 0, -3, 1, 0, 15, 99}));
  TestServer t;
  ASSERT_TRUE(loadMap(t.server, U"small"));
  EXPECT_EQ(t.consoleTexts(),
            texts({"Reading map small", "1", "Map is Small  map ", "x: 2, y: 1", "Num Obj: 4", "Done"}));
  const ServerState& state = t.server.state;
  EXPECT_EQ(state.currentMap, U"small");
  // The title keeps its double and trailing spaces.
  EXPECT_EQ(state.mapTitle, U"Small  map ");
  EXPECT_EQ(state.mapWidth, 2);
  EXPECT_EQ(state.mapHeight, 1);
  EXPECT_EQ(state.mapObjectCount, 4);
  const MapGrid& grid = t.server.mapGrid;
  // Six more than the header's width and height: 2 + 6 and 1 + 6.
  EXPECT_EQ(grid.columns(), 8);
  EXPECT_EQ(grid.rows(), 7);
  EXPECT_TRUE(grid.isFree(0, 0));
  EXPECT_FALSE(grid.isFree(1, 0));
  EXPECT_FALSE(grid.isFree(2, 0));
  EXPECT_TRUE(grid.isFree(0, 1));  // the fourth cell line
  EXPECT_FALSE(grid.isFree(1, 1));
  EXPECT_TRUE(grid.isFree(2, 1));
  EXPECT_FALSE(grid.isFree(3, 0));  // beyond the file's extent, and the extra line is ignored
  EXPECT_FALSE(grid.isFree(0, 2));
}

// A map put in play starts a match: the teams' totals of the last one go,
// the totals since start-up stay.
TEST(LoadMap, StartsTheTeamsTotalsOfTheMatchFromNothing) {
  InTemporaryDirectory dir;
  dir.write("ten.dat", mapBytes("Ten", "10", "10", "0", std::vector<int>(121, 1)));
  TestServer t;
  // Both totals start at the same figure, so the checks below can tell the one that is cleared
  // from the one that stays.
  t.server.teams.kills[1] = 12;
  t.server.teams.matchKills[1] = 12;
  t.server.teams.matchKills[2] = 8;
  t.server.teams.matchCaptures[2] = 3;
  ASSERT_TRUE(loadMap(t.server, U"ten"));
  EXPECT_EQ(t.server.teams.kills[1], 12);
  EXPECT_EQ(t.server.teams.matchKills, (std::array<int64_t, kTeamRows>{}));
  EXPECT_EQ(t.server.teams.matchCaptures, (std::array<int64_t, kTeamRows>{}));
}

// The file covers 0 to 10 each way, 11 x 11 = 121 cells, while the grid runs from 0 to 15. The
// cells beyond the file stay blocked, so the free count is exactly 121.
TEST(LoadMap, GivesTheGridSixMoreCellsEachWay) {
  InTemporaryDirectory dir;
  dir.write("ten.dat", mapBytes("Ten", "10", "10", "0", std::vector<int>(121, 1)));
  TestServer t;
  ASSERT_TRUE(loadMap(t.server, U"ten"));
  EXPECT_EQ(t.server.mapGrid.columns(), 16);
  EXPECT_EQ(t.server.mapGrid.rows(), 16);
  EXPECT_TRUE(t.server.mapGrid.isFree(10, 10));
  EXPECT_FALSE(t.server.mapGrid.isFree(15, 15));
  EXPECT_EQ(t.server.mapGrid.freeCellCount(), 121);
}

// A truncated file, even an empty one, loads without an error. In the first case the cells end
// after 5 and 6, so (2, 0) is blocked; in the second the height line is missing and reads as 0.
TEST(LoadMap, AShortFileReadsMissingLinesAsZero) {
  InTemporaryDirectory dir;
  struct Case {
    std::string bytes;
    int64_t width, height;
  } cases[] = {
      {"Short\r\n2\r\n1\r\n0\r\n5\r\n6", 2, 1},
      {"Short\n3", 3, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    dir.write("short.dat", c.bytes);
    TestServer t;
    ASSERT_TRUE(loadMap(t.server, U"short"));
    EXPECT_EQ(t.server.state.mapWidth, c.width);
    EXPECT_EQ(t.server.state.mapHeight, c.height);
    EXPECT_EQ(t.server.state.mapObjectCount, 0);
    EXPECT_FALSE(t.server.mapGrid.isFree(2, 0));
  }
  TestServer t;
  dir.write("short.dat", "Short\r\n2\r\n1\r\n0\r\n5\r\n6\r\nwall\r\n");
  ASSERT_TRUE(loadMap(t.server, U"short"));
  EXPECT_TRUE(t.server.mapGrid.isFree(0, 0));
  EXPECT_TRUE(t.server.mapGrid.isFree(1, 0));
  EXPECT_FALSE(t.server.mapGrid.isFree(2, 0));  // not a number
  EXPECT_FALSE(t.server.mapGrid.isFree(0, 1));  // missing
}

// The count is clamped to 0..256 and the map still loads. The console shows the stored figure, not
// the file's text: "257" prints as 256.
TEST(LoadMap, KeepsTheObjectCountWithinTheTable) {
  InTemporaryDirectory dir;
  struct Case {
    const char* line;
    int64_t stored;
  } cases[] = {{"256", 256}, {"257", 256}, {"99999999999", 256}, {"-1", 0}, {"abc", 0}};
  for (const Case& c : cases) {
    dir.write("m.dat", mapBytes("T", "1", "1", c.line, {1, 1, 1, 1}));
    TestServer t;
    ASSERT_TRUE(loadMap(t.server, U"m"));
    EXPECT_EQ(t.server.state.mapObjectCount, c.stored) << c.line;
    EXPECT_TRUE(t.consoleHas("Num Obj: " + std::to_string(c.stored))) << c.line;
  }
}

TEST(LoadMap, ASecondLoadDiscardsTheFirstMap) {
  InTemporaryDirectory dir;
  // One row of four free cells, x from 0 to 3. The second map covers just x 0 and 1, so (2, 0)
  // would still be free if the old grid were kept.
  dir.write("first.dat", mapBytes("First", "3", "0", "2", {1, 1, 1, 1}));
  dir.write("second.dat", mapBytes("Second", "1", "0", "1", {0, 7}));
  TestServer t;
  ASSERT_TRUE(loadMap(t.server, U"first"));
  t.server.mapObjects[1] = MapObject{1, 2000, 0, 2, 5, 123};
  // The last row lies far beyond the second map's single object; it must be reset too, as the loop
  // below checks the whole table.
  t.server.mapObjects[256].state = 1;
  ASSERT_TRUE(loadMap(t.server, U"second"));
  for (const MapObject& row : t.server.mapObjects) {
    EXPECT_EQ(row.state, -1);
    EXPECT_EQ(row.x, -1);
    EXPECT_EQ(row.changedAt, -1);
  }
  EXPECT_FALSE(t.server.mapGrid.isFree(0, 0));
  EXPECT_TRUE(t.server.mapGrid.isFree(1, 0));
  EXPECT_FALSE(t.server.mapGrid.isFree(2, 0));
  EXPECT_EQ(t.server.mapGrid.freeCellCount(), 1);
  EXPECT_EQ(t.server.state.mapTitle, U"Second");
}

// A map that cannot be loaded leaves the current one as it was, with one
// line saying why.
TEST(LoadMap, ARefusedMapLeavesTheCurrentMapAsItWas) {
  InTemporaryDirectory dir;
  dir.write("good.dat", mapBytes("Good", "1", "1", "0", {1, 1, 1, 1}));
  dir.write("huge.dat", mapBytes("Huge", "5", "100000", "0", {1}));
  dir.makeDirectory("folder.dat");
  struct Case {
    const char* name;
    const char* line;
  } cases[] = {
      {"huge", "Could not load map huge: unusable size"},
      {"gone", "Could not load map gone: not found"},
      {"folder", "Could not load map folder: not found"},
  };
  for (const Case& c : cases) {
    TestServer t;
    ASSERT_TRUE(loadMap(t.server, U"good"));
    // Set after the load, because loading resets the rows to -1; a refused load that touched the
    // table would lose this value.
    t.server.mapObjects[2].state = 1;
    // Drops the lines of the successful load, so that the refusal must be the one line left.
    t.console.lines.clear();
    EXPECT_FALSE(loadMap(t.server, fromUtf8(c.name)));
    EXPECT_EQ(t.consoleTexts(), texts({c.line}));
    EXPECT_EQ(t.server.state.currentMap, U"good");
    EXPECT_EQ(t.server.state.mapTitle, U"Good");
    EXPECT_EQ(t.server.state.mapHeight, 1);
    EXPECT_EQ(t.server.mapGrid.freeCellCount(), 4);
    EXPECT_EQ(t.server.mapObjects[2].state, 1);
  }
}

// The header decides before anything is made for the map, from the bytes
// the cells then come from. Text that is not a number reads as 0, and so do
// missing lines.
TEST(ReadMap, TakesTheSizeFromTheBytesItLoadsAndRefusesSizesOutsideTheGrid) {
  InTemporaryDirectory dir;
  struct Case {
    std::string bytes;
    MapUsability expected;
    int64_t width, height;
  } cases[] = {
      {mapBytes("T", "-1", "2", "0", {}), MapUsability::unusableSize, 0, 0},
      {mapBytes("T", "2", "-5", "0", {}), MapUsability::unusableSize, 0, 0},
      {mapBytes("T", "4096", "2", "0", {}), MapUsability::unusableSize, 0, 0},
      {mapBytes("T", "2", "4096", "0", {}), MapUsability::unusableSize, 0, 0},
      {mapBytes("T", "2000000000", "2000000000", "0", {1, 1}), MapUsability::unusableSize, 0, 0},
      {mapBytes("T", "4294967297", "1", "0", {1, 1}), MapUsability::unusableSize, 0, 0},  // 2^32 + 1
      {"T\r\n2000000000", MapUsability::unusableSize, 0, 0},  // the height line is missing
      {mapBytes("T", "4095", "0", "0", {1}), MapUsability::usable, 4095, 0},
      {mapBytes("T", "garbage", "x1", "0", {1}), MapUsability::usable, 0, 0},
      {mapBytes("T", "3abc", "1", "0", {1}), MapUsability::usable, 3, 1},
      {"T\r\n2", MapUsability::usable, 2, 0},
      {"", MapUsability::usable, 0, 0},
  };
  for (const Case& c : cases) {
    dir.write("m.dat", c.bytes);
    LoadedMap map;
    // A value no map can have, to reveal any write to the result of a refused map.
    map.width = -7;
    EXPECT_EQ(readMap(U"m", map), c.expected) << c.bytes;
    // The header check and the full read must agree, or a map accepted in the list could be
    // refused when its turn comes.
    EXPECT_EQ(checkMap(U"m"), c.expected) << c.bytes;
    if (c.expected != MapUsability::usable) {
      EXPECT_EQ(map.width, -7) << c.bytes;  // nothing of a refused map is handed out
      continue;
    }
    EXPECT_EQ(map.name, U"m");
    EXPECT_EQ(map.width, c.width) << c.bytes;
    EXPECT_EQ(map.height, c.height) << c.bytes;
    EXPECT_EQ(map.grid.columns(), c.width + 6) << c.bytes;
    EXPECT_EQ(map.grid.rows(), c.height + 6) << c.bytes;
    // The fingerprint covers the file's bytes as they are, line ends included, not the parsed
    // values.
    EXPECT_EQ(toUtf8(map.fingerprint), sha3Hex(c.bytes)) << c.bytes;
  }
}

TEST(ReadMap, RefusesWhatIsNoRegularFileOrTooLarge) {
  InTemporaryDirectory dir;
  ASSERT_EQ(::mkfifo("pipe.dat", 0600), 0);  // opening it must not wait for a writer
  // The link is followed to a device that yields bytes without end, so reading to the end of the
  // file would not return.
  ASSERT_EQ(::symlink("/dev/zero", "zero.dat"), 0);
  dir.write("big.dat", mapBytes("Big", "1", "1", "0", {1, 1, 1, 1}));
  // Sparse: no disk is used for it.
  std::filesystem::resize_file("big.dat", static_cast<uintmax_t>(kMaxMapFileBytes) + 1);
  struct Case {
    const char32_t* name;
    MapUsability expected;
    const char32_t* reason;
  } cases[] = {
      {U"pipe", MapUsability::unreadable, U"cannot be read"},
      {U"zero", MapUsability::unreadable, U"cannot be read"},
      {U"big", MapUsability::tooLarge, U"too large"},
      {U"absent", MapUsability::missing, U"not found"},
  };
  for (const Case& c : cases) {
    LoadedMap map;
    EXPECT_EQ(readMap(c.name, map), c.expected) << toUtf8(c.name);
    EXPECT_EQ(mapRefusalReason(c.expected), c.reason);
    TestServer t;
    // loadMap must pass on the same reason that readMap's result stands for.
    EXPECT_FALSE(loadMap(t.server, c.name));
    EXPECT_EQ(t.consoleTexts(),
              std::vector<std::string>{"Could not load map " + toUtf8(c.name) + ": " + toUtf8(c.reason)});
  }
}

// The file is read in chunks: a CR LF cut between two chunks is one line
// end, and a line longer than a chunk is still one line.
TEST(ReadMap, ReadsLinesAcrossChunks) {
  InTemporaryDirectory dir;
  // With chunks of 65536 bytes, a title of 65535 puts the CR last in the first chunk and the LF
  // first in the next; 65536 fills a chunk exactly, and 200000 spans several. If the cut CR LF
  // counted as two line ends, an empty line would be read as the width, giving 0 instead of 2.
  for (size_t titleLength : {size_t{65535}, size_t{65536}, size_t{200000}}) {
    const std::string bytes = mapBytes(std::string(titleLength, 'T'), "2", "1", "3", {1, 0, 1, 0, 1, 0});
    dir.write("m.dat", bytes);
    LoadedMap map;
    ASSERT_EQ(readMap(U"m", map), MapUsability::usable);
    EXPECT_EQ(map.width, 2) << titleLength;
    EXPECT_EQ(map.height, 1) << titleLength;
    EXPECT_EQ(map.objectCount, 3) << titleLength;
    // The rows are 1, 0, 1 and 0, 1, 0, which leaves (0, 0), (2, 0) and (1, 1) free. A line lost
    // or added at a chunk's edge would shift them.
    EXPECT_EQ(map.grid.freeCellCount(), 3) << titleLength;
    EXPECT_TRUE(map.grid.isFree(2, 0));
    EXPECT_TRUE(map.grid.isFree(1, 1));
    EXPECT_EQ(toUtf8(map.fingerprint), sha3Hex(bytes));
  }
}

}  // namespace
}  // namespace zindle::testing
