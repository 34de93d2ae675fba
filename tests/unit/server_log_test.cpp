/*
 * Checks the server's dated log lines, where they go, and how the log file is opened, reopened and
 * closed. A line gets its date from the test server's clock and then goes to the console, the file
 * or both, as the echo and logging settings say, with control characters replaced. Each test that
 * touches a file works inside its own temporary directory, because the log is opened by a relative
 * name and appends to what it finds. The reopen tests move or block the path while the log is open
 * and follow which file takes the next lines.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/server_log.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

// Fills only the fields a dated line needs. std::tm counts years from 1900 and months from 0, so
// March 2024 is stored as 124 and 2.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return when;
}

// Month and day are filled to two digits while the time is not, so 14:07:09 is written 14:7:9.
// With an empty text the line still ends in the separator and its space.
TEST(DatedLine, PadsTheDateButNotTheTime) {
  EXPECT_EQ(datedLine(at(2024, 3, 5, 14, 7, 9), U"Server initialized."),
            U"2024 / 03 / 05 - 14:7:9 :: Server initialized.");
  EXPECT_EQ(datedLine(at(2025, 1, 1, 0, 0, 5), U"x"), U"2025 / 01 / 01 - 0:0:5 :: x");
  EXPECT_EQ(datedLine(at(1999, 12, 31, 23, 59, 59), U""), U"1999 / 12 / 31 - 23:59:59 :: ");
}

TEST(LogLine, FollowsEchoAndLoggingWhereOnlyOneMeansOn) {
  // The values 2 and -1 are there because a plain test for non-zero would take them as on.
  struct Case {
    int64_t echo, logging;
    bool toConsole, toFile;
  } cases[] = {
      {1, 1, true, true}, {0, 1, false, true}, {2, 1, false, true},
      {1, 0, true, false}, {1, -1, true, false}, {0, 0, false, false},
  };
  for (const Case& c : cases) {
    // The log appends, so cases sharing a directory would find each other's lines in server.log.
    InTemporaryDirectory dir;
    TestServer t;
    t.server.settings.echo = c.echo;
    t.server.settings.logging = c.logging;
    t.server.log.open("server.log");
    t.server.logLine(U"Hello");
    t.server.log.close();
    EXPECT_EQ(t.console.lines, c.toConsole ? std::vector<std::string>{"2024 / 03 / 05 - 14:7:9 :: Hello"}
                                           : std::vector<std::string>{})
        << c.echo << c.logging;
    EXPECT_TRUE(dir.exists("server.log"));  // opened whatever logging says
    EXPECT_EQ(dir.read("server.log"), c.toFile ? "2024 / 03 / 05 - 14:7:9 :: Hello\r\n" : "")
        << c.echo << c.logging;
  }
}

TEST(LogLine, WritesControlCharactersAsQuestionMarksAndTheRestAsUtf8) {
  InTemporaryDirectory dir;
  TestServer t;
  t.server.log.open("server.log");
  // A line break in a player's text would otherwise start a second line that looks like a real
  // dated entry. Carriage return and line feed are replaced one by one, which gives two question
  // marks, and the tab gives one. The Cyrillic letters stay and are written as two bytes each.
  t.server.logLine(U"Name\r\n2024 / 03 / 05 - 1:2:3 :: forged\t\u0418\u0433\u0440\u043E\u043A");
  // Undated console text goes through the same replacement, so the escape character cannot start a
  // terminal sequence.
  t.server.printConsole(U"plain\nline\x1B");
  t.server.log.close();
  const std::string cleaned = "Name??2024 / 03 / 05 - 1:2:3 :: forged?\xD0\x98\xD0\xB3\xD1\x80\xD0\xBE\xD0\xBA";
  EXPECT_EQ(dir.read("server.log"), "2024 / 03 / 05 - 14:7:9 :: " + cleaned + "\r\n");
  EXPECT_EQ(t.console.lines,
            (std::vector<std::string>{"2024 / 03 / 05 - 14:7:9 :: " + cleaned, "plain?line?"}));
}

TEST(PrintConsole, PrintsUndatedWhateverTheSwitchesSay) {
  InTemporaryDirectory dir;
  TestServer t;
  // Echo is off and the file is open, yet the text is printed and the file stays empty:
  // printConsole looks at neither switch and does not write to the file.
  t.server.settings.echo = 0;
  t.server.log.open("server.log");
  t.server.printConsole(U"Press enter");
  t.server.log.close();
  EXPECT_EQ(t.console.lines, std::vector<std::string>{"Press enter"});
  EXPECT_EQ(dir.read("server.log"), "");
}

TEST(LogFileOnly, WritesTheDatedLineToTheFileAlone) {
  InTemporaryDirectory dir;
  TestServer t;
  t.server.log.open("server.log");
  t.server.log.logFileOnly(U"answer");
  // The setting is read at each call and not when the file is opened, so a change takes effect
  // with the next line.
  t.server.settings.logging = 0;
  t.server.log.logFileOnly(U"not written");
  t.server.log.close();
  EXPECT_TRUE(t.console.lines.empty());
  EXPECT_EQ(dir.read("server.log"), "2024 / 03 / 05 - 14:7:9 :: answer\r\n");
}

TEST(ServerLog, AppendsAfterTheExistingBytes) {
  InTemporaryDirectory dir;
  // The old content has no line end, so the first new line must follow its last byte directly;
  // nothing is put between them.
  const std::string earlier(1000, 'x');
  dir.write("server.log", earlier);
  TestServer t;
  t.server.log.open("server.log");
  t.server.logLine(U"first");
  t.server.log.close();
  t.server.log.open("server.log");
  t.server.logLine(U"second");
  t.server.log.close();
  EXPECT_EQ(dir.read("server.log"),
            earlier + "2024 / 03 / 05 - 14:7:9 :: first\r\n2024 / 03 / 05 - 14:7:9 :: second\r\n");
}

TEST(ServerLog, ReopenFlushesAndOpensThePathAgain) {
  InTemporaryDirectory dir;
  TestServer t;
  t.server.log.open("server.log");
  t.server.logLine(U"before");
  t.server.log.reopen();
  // Read while the log is still open, so the line can only be here because the reopen wrote out
  // what was buffered.
  EXPECT_EQ(logTexts(dir.read("server.log")), std::vector<std::string>{"before"});
  // A log moved away is started anew at the next reopen.
  ASSERT_EQ(std::rename("server.log", "old.log"), 0);
  // An open file follows a rename, so until this call the log still writes to old.log. Opening the
  // path again creates a new server.log.
  t.server.log.reopen();
  t.server.logLine(U"after");
  t.server.log.close();
  EXPECT_EQ(logTexts(dir.read("old.log")), std::vector<std::string>{"before"});
  EXPECT_EQ(logTexts(dir.read("server.log")), std::vector<std::string>{"after"});
}

TEST(ServerLog, AReopenThatCannotOpenKeepsTheOpenFileAndSaysSoOncePerFailure) {
  InTemporaryDirectory dir;
  TestServer t;
  t.server.log.open("server.log");
  t.server.logLine(U"one");
  // Moved away, and the path taken by a directory: the new file cannot be
  // opened, so the moved one goes on taking the lines.
  ASSERT_EQ(std::rename("server.log", "moved.log"), 0);
  // Opening a directory for writing fails even for a privileged user, which makes it a more
  // dependable obstacle than file permissions.
  dir.makeDirectory("server.log");
  t.server.log.reopen();
  t.server.logLine(U"two");
  // The second failure in a row adds no message, so a path that stays blocked does not fill the
  // console.
  t.server.log.reopen();
  t.server.logLine(U"three");
  ASSERT_TRUE(std::filesystem::remove("server.log"));
  // This reopen succeeds and ends the first failure. That is why the next blocked reopen is
  // reported again.
  t.server.log.reopen();
  t.server.logLine(U"four");
  ASSERT_EQ(std::rename("server.log", "second.log"), 0);
  dir.makeDirectory("server.log");
  t.server.log.reopen();
  t.server.logLine(U"five");
  t.server.log.close();

  // The notice is missing from both files: it goes to the console alone, while the ordinary lines
  // go on into whichever file is open.
  EXPECT_EQ(logTexts(dir.read("moved.log")), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(logTexts(dir.read("second.log")), (std::vector<std::string>{"four", "five"}));
  const std::string said =
      "Could not re-open the log file server.log (Is a directory): writing on to the one already open";
  EXPECT_EQ(t.consoleTexts(), (std::vector<std::string>{"one", said, "two", "three", "four", said, "five"}));
  // Not a shortage of descriptors: nothing to report.
  EXPECT_FALSE(t.server.descriptorShortage.reportDue(0));
}

TEST(ServerLog, AReopenWithNoDescriptorFreeKeepsTheOpenFileAndNotesTheShortage) {
  InTemporaryDirectory dir;
  TestServer t;
  t.server.log.open("server.log");
  t.server.logLine(U"before");
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // open returns the lowest free descriptor, so this number is where the next file would land. It
  // is closed again at once, as only the number is needed.
  const int lowestFree = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = original;
  // The limit is one above the highest number allowed. If the lowest free one is 5, a limit of 5
  // permits 0 to 4, which are all taken, so the next open fails. Descriptors already open go on
  // working, among them the log's.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  t.server.log.reopen();
  t.server.logLine(U"during");
  ::setrlimit(RLIMIT_NOFILE, &original);
  // With the limit restored the reopen succeeds on the same path and appends, so the three lines
  // stand in one file in order.
  t.server.log.reopen();
  t.server.logLine(U"after");
  t.server.log.close();

  EXPECT_EQ(logTexts(dir.read("server.log")), (std::vector<std::string>{"before", "during", "after"}));
  const std::vector<std::string> console = t.consoleTexts();
  EXPECT_EQ(std::count_if(console.begin(), console.end(),
                          [](const std::string& line) { return line.find("Could not re-open") == 0; }),
            1);
  // A failure for want of descriptors is also noted in descriptorShortage, unlike the blocked path
  // in the test before.
  EXPECT_TRUE(t.server.descriptorShortage.reportDue(0));
}

TEST(ServerLog, AFileThatCannotBeOpenedDropsFileLinesOnly) {
  InTemporaryDirectory dir;
  dir.makeDirectory("server.log");
  TestServer t;
  t.server.log.open("server.log");
  EXPECT_FALSE(t.server.log.isOpen());
  t.server.logLine(U"still printed");
  // With no file open there is nothing to go on writing to, so this failed reopen prints no
  // notice. The console holds just the line logged before it.
  t.server.log.reopen();
  EXPECT_EQ(t.consoleTexts(), std::vector<std::string>{"still printed"});
  // An empty path (fewer than three command-line paths) opens nothing.
  t.server.log.open("");
  // Logging with nothing open must simply drop the file part of the line.
  t.server.logLine(U"again");
  EXPECT_FALSE(t.server.log.isOpen());
}

}  // namespace
}  // namespace zindle::testing
