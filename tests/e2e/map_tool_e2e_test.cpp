// zindle-map: drawings to map files and back, pictures, checks, and the
// example maps kept in both forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e_harness.h"
#include "png_picture.h"
#include "tool_process.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

// Runs the tool with the test's own directory as its working directory, so plain names such as
// "yard.txt" are found there and come back unchanged in its messages.
ToolRun mapTool(const TempDirectory& dir, const std::vector<std::string>& arguments) {
  return runTool(ZINDLE_MAP_BINARY, arguments, dir.path());
}

// Written exactly as "to-text" prints a drawing, header order and final newline included, because
// the round trip compares whole texts. The extra wall at (3, 1) makes the rows unequal, so cells
// written in a wrong order show up.
const std::string kDrawing =
    "title: Little Yard\n"
    "objects: 2\n"
    "#####\n"
    "#..##\n"
    "#...#\n"
    "#####\n";

TEST(MapToolEndToEnd, ADrawingBecomesAMapFileAndIsDrawnBackTheSame) {
  TempDirectory dir;
  dir.write("yard.txt", kDrawing);
  ASSERT_EQ(mapTool(dir, {"from-text", "yard.txt", "yard.dat"}).exitCode, 0);
  // Title, highest x and y, objects, then one cell a line, row by row.
  EXPECT_EQ(dir.read("yard.dat"), crlfLines({"Little Yard", "4", "3", "2", "0", "0", "0", "0", "0", "0", "1", "1",
                                             "0",           "0", "0", "1", "1", "1", "0", "0", "0", "0", "0", "0"}));
  // The drawing is made from the map file alone, so title and object count must have survived in
  // it.
  const ToolRun back = mapTool(dir, {"to-text", "yard.dat"});
  EXPECT_EQ(back.exitCode, 0);
  EXPECT_EQ(back.output, kDrawing);
  // Options give what the drawing leaves out.
  dir.write("bare.txt", "..\n.#\n");
  ASSERT_EQ(mapTool(dir, {"from-text", "bare.txt", "bare.dat", "--title=Bare", "--objects=1"}).exitCode, 0);
  // Two columns and two rows give highest x 1 and highest y 1, then one object. The cells follow
  // as 1, 1 for ".." and 1, 0 for ".#": free is 1, wall is 0.
  EXPECT_EQ(dir.read("bare.dat"), crlfLines({"Bare", "1", "1", "1", "1", "1", "1", "0"}));
}

TEST(MapToolEndToEnd, ABrokenDrawingIsRefusedWithItsLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"###\n#.\n###\n", "zindle-map: bad.txt: line 2: the row has 2 cells, the first has 3\n"},
      {"title: T\n#x#\n", "zindle-map: bad.txt: line 2: column 2 is neither \"#\" (wall) nor \".\" (free)\n"},
      {"title: T\n", "zindle-map: bad.txt: the drawing has no rows\n"},
  };
  for (const auto& [drawing, message] : cases) {
    // A new directory for each case, so that no file of an earlier case can affect the check for
    // "bad.dat".
    TempDirectory dir;
    dir.write("bad.txt", drawing);
    const ToolRun run = mapTool(dir, {"from-text", "bad.txt", "bad.dat"});
    EXPECT_EQ(run.exitCode, 1) << drawing;
    EXPECT_EQ(run.errors, message);
    // A refused drawing must not leave a partial map behind.
    EXPECT_FALSE(dir.exists("bad.dat"));
  }
}

TEST(MapToolEndToEnd, APictureHasOneSquarePerCellWallsDarkAndFreeCellsLight) {
  TempDirectory dir;
  dir.write("yard.txt", kDrawing);
  ASSERT_EQ(mapTool(dir, {"from-text", "yard.txt", "yard.dat"}).exitCode, 0);
  ASSERT_EQ(mapTool(dir, {"png", "yard.dat", "yard.png", "--cell=5"}).exitCode, 0);
  const Picture picture = readPicture(dir.file("yard.png"));
  EXPECT_EQ(picture.width, 25);   // 5 cells across
  EXPECT_EQ(picture.height, 20);  // 4 rows
  // Three values a pixel: 25 * 20 * 3 = 1500. The test stops here on a wrong size, since the pixel
  // lookups below count on it.
  ASSERT_EQ(picture.pixels.size(), 25u * 20u * 3u);
  // The sum of the three channels, so the test asks for dark or light and leaves the exact colours
  // free to change.
  auto brightness = [](Rgb rgb) { return rgb.red + rgb.green + rgb.blue; };
  // Pixel 2 is the middle of a 5 pixel square. Cell (1, 1) starts at pixel 5, so its middle is 7;
  // cell (3, 1) has its middle at (17, 7).
  EXPECT_LT(brightness(picture.at(2, 2)), 300);              // cell (0, 0): wall
  EXPECT_GT(brightness(picture.at(7, 7)), 500);              // cell (1, 1): free
  EXPECT_LT(brightness(picture.at(3 * 5 + 2, 5 + 2)), 300);  // cell (3, 1): wall

  // A large map: the default cell size keeps the picture within 2048 pixels.
  dir.write("wide.dat", mapFileText("Wide", 999, 9, 0));
  // Highest x 999 means 1000 cells across. Two pixels a cell give 2000; three would give 3000,
  // over the limit. The 10 rows then make 20 pixels.
  ASSERT_EQ(mapTool(dir, {"png", "wide.dat", "wide.png"}).exitCode, 0);
  const Picture wide = readPicture(dir.file("wide.png"));
  EXPECT_EQ(wide.width, 2000);
  EXPECT_EQ(wide.height, 20);
}

TEST(MapToolEndToEnd, CheckReportsWhatTheServersCheckReports) {
  TempDirectory dir;
  std::string map = mapFileText("Test Map", 20, 20, 4);
  // Cuts the last cell's digit and its line end "\r\n". A map with highest x and y 20 has 21 * 21
  // = 441 cells after 4 header lines, so 440 cells remain and the last line is 4 + 440 = 444.
  dir.write("testmap.dat", map.substr(0, map.size() - 3));
  const ToolRun run = mapTool(dir, {"check", "testmap.dat"});
  // A finding alone does not fail the check: the exit code is 0 as long as the server can load the
  // map.
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output,
            "testmap.dat:444: 440 cell lines, 441 needed: the missing cells read as walls\n"
            "1 finding. The server can load the map.\n");
  dir.write("huge.dat", mapFileText("Huge", 4096, 1, 0));
  const ToolRun huge = mapTool(dir, {"check", "huge.dat"});
  EXPECT_EQ(huge.exitCode, 1);
  EXPECT_EQ(huge.output, "huge.dat:2: width 4096 is not 0 to 4095\n1 finding. The server cannot load the map.\n");
}

TEST(MapToolEndToEnd, TheExampleMapsAndTheirDrawingsAgree) {
  const std::filesystem::path examples = std::filesystem::path(ZINDLE_SOURCE_DIR) / "examples";
  TempDirectory dir;
  int maps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(examples)) {
    // The server configuration has the same extension but is no map.
    if (entry.path().extension() != ".dat" || entry.path().filename() == "config.dat") continue;
    ++maps;
    const std::string name = entry.path().stem().string();
    const std::filesystem::path drawing = examples / (name + ".txt");
    ASSERT_TRUE(std::filesystem::exists(drawing)) << name;
    const ToolRun made = mapTool(dir, {"from-text", drawing.string(), name + ".dat"});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    // Read in binary, so that the line ends are compared as they are stored.
    std::ifstream original(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dir.read(name + ".dat"), bytes) << name;
  }
  // Without a lower bound the test would pass on a directory in which the loop found no maps.
  EXPECT_GE(maps, 2);
}

}  // namespace
}  // namespace zindle::testing
