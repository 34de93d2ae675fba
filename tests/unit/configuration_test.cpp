/*
 * Checks how config.dat, a file in which the position of a line decides its meaning, is read into
 * the server's settings, announced on the console and in the log, and then overridden by options
 * and variables. A test typically writes the file into a temporary directory, runs
 * readConfiguration on a fresh TestServer and compares the announcements and the stored values.
 * Most files are built from one shared list of lines, with single entries replaced by index.
 * Overrides are a second pass, applied after the read because the read stores the file's values.
 * Where the log is compared, it is opened before the read and closed before its text is fetched.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "storage/configuration.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

// The line end follows the last line too, so a caller that wants a file without a final line end
// has to cut it off.
std::string joined(const std::vector<std::string>& lines, const std::string& lineEnd) {
  std::string out;
  for (const std::string& line : lines) out += line + lineEnd;
  return out;
}

// The index of an entry selects its setting: 0 name, 1 message of the day, 2 mode, 3 echo, 4 port,
// 5 max players, 6 frags, 7 time, 8 sounds, 9 cheats, 10 logging, 11 map sending, 12 password, 13
// to 15 camping, 16 server list. Inserting an entry would shift every later one. The numbers
// exercise the lenient reading: "$1A85" is hexadecimal for 6789, "%1000" is binary for 8, "
// 12abc" gives 12, and "abc" and the empty line give 0.
const std::vector<std::string> kOddLines = {
    "  My  Server  ", "Hi there", "  12abc", "1", "$1A85", "%1000", "-3", "30", "+7", "abc", "1 ", "", "pw ord",
    "1", "20", "5", "2"};

TEST(ReadConfiguration, StoresAndAnnouncesEveryLineInOrder) {
  InTemporaryDirectory dir;
  TestServer t;
  dir.write("config.dat", crlfLines(kOddLines));
  t.server.log.open("server.log");
  ASSERT_TRUE(readConfiguration(t.server));
  t.server.log.close();

  // Seventeen lines give sixteen announcements: the password has none, the three camping lines
  // share one, and "Reading" and "Done!" are added around them. The name keeps its outer and
  // doubled spaces.
  const std::vector<std::string> announced = {
      "Reading config.dat...",
      "Server name is   My  Server  ",
      "Server MOTD is set to Hi there",
      "Game mode is 12",
      "Echo is set to 1",
      "Port is 6789",
      "MaxPlayers is 8",
      "Frags till map change is -3",
      "Time till map change: 30",
      "Sounds are set to 7",
      "Cheats are set to 0",
      "Logging is 1",
      "Map sending is 0",
      "Announce Camping is 1,20000,5000",
      "Announce To Server List is 2",
      "Done!",
  };
  EXPECT_EQ(t.consoleTexts(), announced);
  EXPECT_EQ(logTexts(dir.read("server.log")), announced);

  const ServerSettings& s = t.server.settings;
  EXPECT_EQ(s.serverName, U"  My  Server  ");
  EXPECT_EQ(s.motd, U"Hi there");
  // The file's reader stores 12 as it stands, although an option or variable for the mode is held
  // to 1 to 4.
  EXPECT_EQ(s.gameMode, 12);
  EXPECT_EQ(s.port, 6789);
  EXPECT_EQ(s.maxPlayers, 8);
  EXPECT_EQ(s.fragsTillMapChange, -3);
  EXPECT_EQ(s.timeTillMapChange, 30);
  EXPECT_EQ(s.sounds, 7);
  EXPECT_EQ(s.cheats, 0);
  EXPECT_EQ(s.logging, 1);
  EXPECT_EQ(s.mapSending, 0);
  EXPECT_EQ(s.password, U"pw ord");
  EXPECT_EQ(s.announceCamping, 1);
  // The file gives 20 and 5; both are stored a thousandfold, and the announcement shows the stored
  // numbers.
  EXPECT_EQ(s.campingInterval, 20000);
  EXPECT_EQ(s.campingDistance, 5000);
  EXPECT_EQ(s.announceToServerList, 2);
  // The password is never written anywhere.
  for (const std::string& line : t.console.lines) EXPECT_EQ(line.find("pw ord"), std::string::npos) << line;
  EXPECT_EQ(dir.read("server.log").find("pw ord"), std::string::npos);
}

TEST(ReadConfiguration, ReadsEveryKindOfLineEndAlike) {
  std::vector<std::string> twenty = kOddLines;
  for (const char* extra : {"ignored 18", "ignored 19", "ignored 20"}) twenty.push_back(extra);
  // A CR LF pair has to count as one line end; counted as two, it would put an empty line after
  // each entry and shift every setting. The fourth text lacks its final line end, so the last line
  // must be read without one. The fifth has three lines beyond the seventeenth, which change no
  // checked value and add no announcement.
  for (const std::string& bytes : {joined(kOddLines, "\r\n"), joined(kOddLines, "\n"), joined(kOddLines, "\r"),
                                   joined(kOddLines, "\r\n").substr(0, joined(kOddLines, "\r\n").size() - 2),
                                   joined(twenty, "\r\n")}) {
    InTemporaryDirectory dir;
    TestServer t;
    dir.write("config.dat", bytes);
    ASSERT_TRUE(readConfiguration(t.server));
    EXPECT_EQ(t.server.settings.serverName, U"  My  Server  ");
    EXPECT_EQ(t.server.settings.mapSending, 0);  // an empty line stays a line
    EXPECT_EQ(t.server.settings.password, U"pw ord");
    EXPECT_EQ(t.server.settings.announceToServerList, 2);
    EXPECT_EQ(t.consoleTexts().size(), 16u);
  }
}

TEST(ReadConfiguration, MissingLinesReadAsEmptyOrZero) {
  InTemporaryDirectory dir;
  TestServer t;
  // Twelve lines end with map sending, so the password and everything after it are missing from
  // the file.
  std::vector<std::string> twelve(kOddLines.begin(), kOddLines.begin() + 12);
  dir.write("config.dat", crlfLines(twelve));
  // The old password is set beforehand to show that a missing line overwrites the setting with an
  // empty text instead of leaving the earlier value in place.
  t.server.settings.password = U"old";
  ASSERT_TRUE(readConfiguration(t.server));
  EXPECT_EQ(t.server.settings.password, U"");
  EXPECT_EQ(t.server.settings.announceCamping, 0);
  EXPECT_EQ(t.server.settings.campingInterval, 0);
  EXPECT_EQ(t.server.settings.announceToServerList, 0);
  EXPECT_TRUE(t.consoleHas("Announce Camping is 0,0,0"));

  // An empty file: every text empty, every number 0.
  TestServer empty;
  dir.write("config.dat", "");
  ASSERT_TRUE(readConfiguration(empty.server));
  EXPECT_EQ(empty.server.settings.serverName, U"");
  EXPECT_EQ(empty.server.settings.port, 0);
  EXPECT_EQ(empty.server.settings.fragsTillMapChange, 0);
  EXPECT_EQ(empty.server.settings.timeTillMapChange, 0);
}

TEST(ReadConfiguration, KeepsAByteOrderMarkAndReadsBrokenBytesAsQuestionMarks) {
  InTemporaryDirectory dir;
  TestServer t;
  std::vector<std::string> lines = kOddLines;
  // The three bytes of the mark decode to U+FEFF, which stays as the first character of the name.
  // In the next line C3 A9 is valid UTF-8 and becomes one character, while the lone FF becomes
  // "?".
  lines[0] = "\xEF\xBB\xBFName";
  lines[1] = "caf\xC3\xA9 \xFF!";
  dir.write("config.dat", crlfLines(lines));
  ASSERT_TRUE(readConfiguration(t.server));
  EXPECT_EQ(t.server.settings.serverName, U"\uFEFFName");
  EXPECT_EQ(t.server.settings.motd, U"caf\u00E9 ?!");
}

TEST(ReadConfiguration, LimitsMaxPlayersToThePlayerTable) {
  // The announcement quotes the number as the file gives it, and a limit is reported on the line
  // directly after: "5000000000" is announced in full, then limited to 100. That row also exceeds
  // 32 bits, so the number must not wrap before it is compared. The bounds 1 and 100 themselves
  // cause no extra line.
  struct Case {
    const char* line;
    int64_t used;
    const char* limitedLine;  // nullptr: none
  } cases[] = {
      {"100", 100, nullptr},
      {"1", 1, nullptr},
      {"101", 100, "MaxPlayers limited to 100"},
      {"5000000000", 100, "MaxPlayers limited to 100"},
      {"0", 1, "MaxPlayers limited to 1"},
      {"-5", 1, "MaxPlayers limited to 1"},
  };
  for (const Case& c : cases) {
    InTemporaryDirectory dir;
    TestServer t;
    std::vector<std::string> lines = kOddLines;
    lines[5] = c.line;
    dir.write("config.dat", crlfLines(lines));
    ASSERT_TRUE(readConfiguration(t.server));
    EXPECT_EQ(t.server.settings.maxPlayers, c.used) << c.line;
    std::vector<std::string> texts = t.consoleTexts();
    auto announced = std::find(texts.begin(), texts.end(), std::string("MaxPlayers is ") + c.line);
    ASSERT_NE(announced, texts.end()) << c.line;
    if (c.limitedLine != nullptr) {
      EXPECT_EQ(*(announced + 1), c.limitedLine);
    } else {
      EXPECT_EQ(*(announced + 1), "Frags till map change is -3");
    }
  }
}

// The switches take effect with their own announcement; lines before them
// follow the built-in values, under which both are on.
TEST(ReadConfiguration, EchoAndLoggingTakeEffectMidFile) {
  // Each count is the length of a prefix of the full announcement list. A switch takes effect
  // before its own line is said, so echo "0" leaves 4 console lines, without "Echo is set to 0",
  // and logging "0" leaves 11 log lines, without "Logging is 0". The last row shows that the two
  // switches do not affect each other.
  struct Case {
    const char* echo;
    const char* logging;
    size_t consoleLines;  // announced lines that reach the console
    size_t fileLines;     // and the log file
  } cases[] = {
      {"0", "1", 4, 16},   // the reading line and lines 1 to 3
      {"2", "1", 4, 16},   // anything but 1 is off
      {"1", "0", 16, 11},  // up to "Cheats are set to"
      {"0", "0", 4, 11},
  };
  std::vector<std::string> all;
  {
    InTemporaryDirectory dir;
    TestServer t;
    dir.write("config.dat", crlfLines(kOddLines));
    ASSERT_TRUE(readConfiguration(t.server));
    all = t.consoleTexts();
  }
  for (const Case& c : cases) {
    InTemporaryDirectory dir;
    TestServer t;
    std::vector<std::string> lines = kOddLines;
    lines[3] = c.echo;
    lines[10] = c.logging;
    dir.write("config.dat", crlfLines(lines));
    t.server.log.open("server.log");
    ASSERT_TRUE(readConfiguration(t.server));
    t.server.log.close();
    std::vector<std::string> expected = all;
    expected[4] = std::string("Echo is set to ") + c.echo;
    expected[11] = std::string("Logging is ") + c.logging;
    EXPECT_EQ(t.consoleTexts(), std::vector<std::string>(expected.begin(), expected.begin() + c.consoleLines))
        << c.echo << c.logging;
    EXPECT_EQ(logTexts(dir.read("server.log")),
              std::vector<std::string>(expected.begin(), expected.begin() + c.fileLines))
        << c.echo << c.logging;
  }
}

TEST(ReadConfiguration, AMissingFileIsReportedAndNothingIsRead) {
  InTemporaryDirectory dir;
  dir.makeDirectory("folder.dat");
  // A directory counts as a missing file: both paths give the same message and a false result, and
  // the settings checked keep their built-in values.
  for (const char* path : {"nothing.dat", "folder.dat"}) {
    TestServer t;
    t.server.state.configPath = path;
    EXPECT_FALSE(readConfiguration(t.server));
    EXPECT_EQ(t.consoleTexts(),
              (std::vector<std::string>{std::string("Reading ") + path + "...",
                                        std::string("Failed to read ") + path +
                                            "! Please run the configurator first! Press enter To quit"}));
    EXPECT_EQ(t.server.settings.serverName, U"Unnamed Zindle Server");
    EXPECT_EQ(t.server.settings.maxPlayers, 8);
  }
}

}  // namespace
}  // namespace zindle::testing

namespace zindle::testing {
namespace {

// After the file's own announcements, each setting an option or a variable
// gives is said in line order as it is stored; the file's lines read as
// they always did.
TEST(ConfigurationOverrides, AreSaidAfterTheFileInLineOrderAndWin) {
  InTemporaryDirectory dir;
  TestServer t;
  dir.write("config.dat", crlfLines(kOddLines));
  // The entries are deliberately not in the file's line order, and max_players is given twice, so
  // that both the sorting and the choice between a variable and an option are exercised.
  t.server.state.settingOverrides = {
      {"camping_interval", "30", "--camping-interval", true},
      {"max_players", "12", "ZINDLE_MAX_PLAYERS", false},
      {"name", "Friday Arena", "ZINDLE_NAME", false},
      {"max_players", "16", "--max-players", true},
      {"mode", "7", "ZINDLE_MODE", false},
      {"motd", "two\nlines", "ZINDLE_MOTD", false},
  };
  // The port arrives in a field of its own rather than in the list, yet it is announced at its
  // place in line order, between the name and the player limit.
  t.server.state.portFromCommandLine = 7002;
  ASSERT_TRUE(readConfiguration(t.server));
  applyConfigurationOverrides(t.server);
  std::vector<std::string> texts = t.consoleTexts();
  const auto done = std::find(texts.begin(), texts.end(), "Done!");
  ASSERT_NE(done, texts.end());
  // Up to "Done!" the file alone, as without overrides.
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.begin() + 3),
            (std::vector<std::string>{"Server name is   My  Server  ", "Server MOTD is set to Hi there"}));
  // Refusals come first and in the order of the list, mode before message of the day, although the
  // file has those lines the other way round. The stored settings follow in line order.
  // ZINDLE_MAX_PLAYERS loses to the option and gets no line at all.
  EXPECT_EQ(std::vector<std::string>(done + 1, texts.end()),
            (std::vector<std::string>{
                "ZINDLE_MODE: game mode 7 is not 1 to 4; it keeps its value",
                "ZINDLE_MOTD: message of the day holds a line break, which no line of the file can; it keeps its "
                "value",
                "Server name set to Friday Arena by ZINDLE_NAME",
                "Port set to 7002 by --port",
                "MaxPlayers set to 16 by --max-players",
                "Camping interval set to 30 seconds by --camping-interval",
            }));
  const ServerSettings& s = t.server.settings;
  EXPECT_EQ(s.serverName, U"Friday Arena");
  EXPECT_EQ(s.motd, U"Hi there");
  EXPECT_EQ(s.gameMode, 12);
  EXPECT_EQ(s.port, 7002);
  EXPECT_EQ(s.maxPlayers, 16);
  // The override is given and announced in seconds but stored as 30 times 1000, like the file's
  // line. The distance beside it keeps the file's 5000.
  EXPECT_EQ(s.campingInterval, 30000);
  EXPECT_EQ(s.campingDistance, 5000);
  EXPECT_EQ(s.password, U"pw ord");
}

// An echo or logging given so takes effect with its own line, as the
// file's does.
TEST(ConfigurationOverrides, EchoAndLoggingTakeEffectWithTheirOwnLine) {
  InTemporaryDirectory dir;
  TestServer t;
  dir.write("config.dat", crlfLines(kOddLines));
  t.server.state.settingOverrides = {{"echo", "0", "--echo", true}, {"sounds", "3", "--sounds", true}};
  t.server.log.open("server.log");
  ASSERT_TRUE(readConfiguration(t.server));
  applyConfigurationOverrides(t.server);
  t.server.log.close();
  // Echo is already off when its own line is said, so the console still ends with the file's
  // "Done!" while the log receives both override lines.
  EXPECT_EQ(t.consoleTexts().back(), "Done!");
  const std::vector<std::string> logged = logTexts(dir.read("server.log"));
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(logged.end() - 2, logged.end()),
            (std::vector<std::string>{"Echo set to 0 by --echo", "Sounds set to 3 by --sounds"}));
  EXPECT_EQ(t.server.settings.echo, 0);
}

// Nothing given: not a line more.
TEST(ConfigurationOverrides, WithoutAnyTheLogReadsAsItAlwaysHas) {
  InTemporaryDirectory dir;
  TestServer t;
  dir.write("config.dat", crlfLines(kOddLines));
  ASSERT_TRUE(readConfiguration(t.server));
  const std::vector<std::string> before = t.consoleTexts();
  // This is a copy, so the comparison below sets the state before the call against the state after
  // it.
  const ServerSettings settings = t.server.settings;
  applyConfigurationOverrides(t.server);
  EXPECT_EQ(t.consoleTexts(), before);
  EXPECT_EQ(t.server.settings.serverName, settings.serverName);
  EXPECT_EQ(t.server.settings.port, settings.port);
}

}  // namespace
}  // namespace zindle::testing
