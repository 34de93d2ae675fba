// "zindle-server --check": one finding per fault, each with its file and
// line, and the verdict in the exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "e2e_harness.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

// A configuration without a finding, on a port nothing uses: the check
// binds it.
ConfigLines cleanConfig() { return ConfigLines().set(5, std::to_string(freePort())); }

// A folder whose files have no finding.
void prepareCleanFiles(const TempDirectory& dir) {
  dir.write("config.dat", cleanConfig().text());
  dir.write("maps.list", "testmap\r\n");
  dir.write("testmap.dat", mapFileText("Test Map", 20, 20, 4));
  dir.write("bans.dat", "10.0.0.5\r\n");
}

// The whole report: the findings, the settings in effect, the verdict.
ToolRun fullCheck(const TempDirectory& dir, std::vector<std::string> arguments = {},
                  const std::vector<std::string>& environment = {}) {
  arguments.insert(arguments.begin(), "--check");
  if (environment.empty()) return runTool(ZINDLE_SERVER_BINARY, arguments, dir.path());
  // Through env(1), which sets the variables for the server alone.
  std::vector<std::string> command = environment;
  command.push_back(ZINDLE_SERVER_BINARY);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runTool("/usr/bin/env", command, dir.path());
}

// The report's section of the settings in effect, from its heading to the
// verdict; empty when it has none.
std::string settingsSection(const std::string& output) {
  const size_t start = output.find("Settings in effect:\n");
  if (start == std::string::npos) return {};
  const size_t verdict = output.rfind('\n', output.size() - 2);
  return verdict == std::string::npos || verdict < start ? std::string() : output.substr(start, verdict + 1 - start);
}

// The findings and the verdict; the section of the settings is tested on
// its own (below).
ToolRun check(const TempDirectory& dir, std::vector<std::string> arguments = {}) {
  ToolRun run = fullCheck(dir, std::move(arguments));
  const std::string section = settingsSection(run.output);
  if (!section.empty()) run.output.erase(run.output.find(section), section.size());
  return run;
}

TEST(CheckEndToEnd, CleanFilesHaveNoFindingAndNothingIsStarted) {
  TempDirectory dir;
  prepareCleanFiles(dir);
  const ToolRun run = check(dir);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "No findings. The server would start.\n");
  // Output and exit code would not show that a server had been started on the way; these files in
  // the folder would.
  EXPECT_FALSE(dir.exists("server.log"));
  EXPECT_FALSE(dir.exists("zindle.sock"));
}

TEST(CheckEndToEnd, EachBrokenFileGivesOneFindingWithItsLine) {
  struct Case {
    const char* fault;
    void (*spoil)(const TempDirectory&);
    std::string finding;
    int exitCode;
  } cases[] = {
      {"game mode",
       [](const TempDirectory& d) { d.write("config.dat", cleanConfig().set(3, "7").text()); },
       "config.dat:3: game mode 7 is not 1 to 4", 0},
      {"port", [](const TempDirectory& d) { d.write("config.dat", ConfigLines().set(5, "70000").text()); },
       "config.dat:5: port 70000 is not 1 to 65535", 1},
      {"max players",
       [](const TempDirectory& d) { d.write("config.dat", cleanConfig().set(6, "200").text()); },
       "config.dat:6: max players 200 is not 1 to 100 (limited to that)", 0},
      {"negative interval",
       [](const TempDirectory& d) { d.write("config.dat", cleanConfig().set(15, "-5").text()); },
       "config.dat:15: camping interval -5 is negative", 0},
      {"not a number",
       [](const TempDirectory& d) { d.write("config.dat", cleanConfig().set(4, "1x").text()); },
       "config.dat:4: echo: \"1x\" is not a number (reads as 1)", 0},
      {"no configuration", [](const TempDirectory& d) { std::filesystem::remove(d.file("config.dat")); },
       "config.dat: cannot be read", 1},
      {"missing map", [](const TempDirectory& d) { d.write("maps.list", "testmap\r\nlost\r\n"); },
       "maps.list:2: map lost: lost.dat cannot be read", 1},
      {"cells missing",
       [](const TempDirectory& d) {
         std::string map = mapFileText("Test Map", 20, 20, 4);
         d.write("testmap.dat", map.substr(0, map.size() - 3));
       },
       "testmap.dat:444: 440 cell lines, 441 needed: the missing cells read as walls", 0},
      {"cells over",
       [](const TempDirectory& d) { d.write("testmap.dat", mapFileText("Test Map", 20, 20, 4) + "1\r\n"); },
       "testmap.dat:446: 1 line after the last of the 441 cells is ignored", 0},
      {"no free cell", [](const TempDirectory& d) { d.write("testmap.dat", "Walls\r\n1\r\n0\r\n0\r\n0\r\n0\r\n"); },
       "testmap.dat: no free cell: players and objects have nowhere to be placed", 0},
      {"map size", [](const TempDirectory& d) { d.write("testmap.dat", mapFileText("Huge", 20, 4096, 0)); },
       "testmap.dat:3: height 4096 is not 0 to 4095", 1},
      // The limits of a map's load: no file is read past them.
      {"map too large",
       [](const TempDirectory& d) {
         std::filesystem::resize_file(d.file("testmap.dat"), uintmax_t{256} * 1024 * 1024 + 1);  // sparse
       },
       "testmap.dat: too large (more than 268435456 bytes)", 1},
      {"map no regular file",
       [](const TempDirectory& d) {
         std::filesystem::remove(d.file("testmap.dat"));
         ::mkfifo(d.file("testmap.dat").c_str(), 0600);
       },
       "maps.list:1: map testmap: testmap.dat cannot be read", 1},
      {"ban", [](const TempDirectory& d) { d.write("bans.dat", "10.0.0.5\r\n10.0.0.05\r\n"); },
       "bans.dat:2: \"10.0.0.05\" is not an IPv4 address (it bans nothing)", 0},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    prepareCleanFiles(dir);
    c.spoil(dir);
    const ToolRun run = check(dir);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.fault;
    EXPECT_EQ(run.output,
              c.finding + "\n1 finding. The server would " + (c.exitCode == 0 ? "start" : "not start") + ".\n")
        << c.fault;
  }
}

TEST(CheckEndToEnd, AnExtraLineAtTheTopOfTheConfigurationIsCaught) {
  TempDirectory dir;
  prepareCleanFiles(dir);
  dir.write("config.dat", "Extra\r\n" + cleanConfig().text());
  const ToolRun run = check(dir);
  EXPECT_NE(run.output.find("config.dat:3: game mode: \"Hello there\" is not a number (reads as 0)\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("config.dat:18: lines after line 17 are ignored\n"), std::string::npos) << run.output;
}

TEST(CheckEndToEnd, TheGivenPathsAreTheOnesChecked) {
  TempDirectory dir;
  prepareCleanFiles(dir);
  std::filesystem::rename(dir.file("config.dat"), dir.file("my.cfg"));
  dir.write("my.bans", "nobody\r\n");
  const ToolRun run = check(dir, {"my.cfg", "maps.list", "my.log", "my.bans"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output,
            "my.bans:1: \"nobody\" is not an IPv4 address (it bans nothing)\n1 finding. The server would start.\n");
  // Without a fourth path the server reads and writes bans.dat, so that is
  // the one checked.
  dir.write("bans.dat", "somebody\r\n");
  const ToolRun three = check(dir, {"my.cfg", "maps.list", "my.log"});
  EXPECT_EQ(three.output,
            "bans.dat:1: \"somebody\" is not an IPv4 address (it bans nothing)\n1 finding. The server would start.\n");
}

// Start-up fills an empty working folder from --seed-from first, so the
// files checked are the seed folder's.
TEST(CheckEndToEnd, AnEmptyFolderToBeSeededIsCheckedWithTheSeedFoldersFiles) {
  TempDirectory seed;
  prepareCleanFiles(seed);
  TempDirectory empty;
  const ToolRun run = check(empty, {"--seed-from=" + seed.path()});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, seed.path() +
                            ": the working folder is empty, so start-up first copies this folder's files: checked "
                            "here\n1 finding. The server would start.\n");
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
  // Without the seed folder the same folder has no configuration.
  EXPECT_NE(check(empty).output.find("config.dat: cannot be read\n"), std::string::npos);
  EXPECT_EQ(check(empty).exitCode, 1);
  // A folder that holds anything is not seeded: its own files are checked.
  empty.write("notes.txt", "");
  EXPECT_EQ(check(empty, {"--seed-from=" + seed.path()}).exitCode, 1);
}

TEST(CheckEndToEnd, TheExampleFilesHaveNoFindingButTheirPassword) {
  TempDirectory dir;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(ZINDLE_SOURCE_DIR) + "/examples")) {
    const std::string name = entry.path().filename().string();
    if (name == "maps.list" || entry.path().extension() == ".dat") {
      std::filesystem::copy_file(entry.path(), dir.file(name));
    }
  }
  // On a port of its own: the examples' 6789 may be in use on this machine.
  const ToolRun run = check(dir, {"--port=" + std::to_string(freePort())});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output,
            "config.dat:13: the password is the example's \"change-this-password\", which anyone can read: every remote "
            "command is refused until it is changed\n1 finding. The server would start.\n");
}

}  // namespace
}  // namespace zindle::testing
