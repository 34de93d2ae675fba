// The JSON log for collectors: its time, its escaping, the two outputs it
// shares with the classic log, and what the game's lines say they are about.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "base/server_log.h"
#include "game/map_rotation.h"
#include "game/periodic_tasks.h"
#include "json_check.h"
#include "json_fields.h"
#include "storage/map_files.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

using Fields = std::map<std::string, std::string>;

// Takes calendar numbers as people write them and stores them as struct tm counts them: years from
// 1900 and months from 0, so 2024 and 3 become 124 and 2. The offset is in seconds, positive east
// of UTC.
LogTime at(int year, int month, int day, int hour, int minute, int second, int32_t milliseconds, long offset) {
  LogTime when;
  when.local.tm_year = year - 1900;
  when.local.tm_mon = month - 1;
  when.local.tm_mday = day;
  when.local.tm_hour = hour;
  when.local.tm_min = minute;
  when.local.tm_sec = second;
  when.local.tm_gmtoff = offset;
  when.milliseconds = milliseconds;
  return when;
}

// The offset's sign belongs to the whole of it: -12600 seconds is -3 hours and -30 minutes, yet
// the sign may be printed once only, as "-03:30". In the last case 3208 seconds are 53 minutes and
// 28 seconds, and the 28 are dropped.
TEST(Rfc3339Time, PadsEveryPartAndEndsWithTheZonesOffset) {
  struct Case {
    LogTime when;
    const char* text;
  } cases[] = {
      {at(2024, 3, 5, 14, 7, 9, 250, 3600), "2024-03-05T14:07:09.250+01:00"},
      {at(2025, 1, 1, 0, 0, 5, 0, 0), "2025-01-01T00:00:05.000+00:00"},
      {at(1999, 12, 31, 23, 59, 59, 999, -(3 * 3600 + 30 * 60)), "1999-12-31T23:59:59.999-03:30"},
      {at(2030, 6, 30, 5, 45, 0, 7, 5 * 3600 + 45 * 60), "2030-06-30T05:45:00.007+05:45"},
      // Local mean time: an offset in seconds counts in whole minutes.
      {at(1890, 1, 1, 12, 0, 0, 0, 3208), "1890-01-01T12:00:00.000+00:53"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339Time(c.when), c.text);
}

TEST(JsonLogLine, SaysTimeLevelAndTextThenOnlyTheFieldsThatAreSet) {
  const LogTime when = at(2024, 3, 5, 14, 7, 9, 250, 3600);
  EXPECT_EQ(jsonLogLine(when, U"Server initialized.", {}),
            "{\"time\":\"2024-03-05T14:07:09.250+01:00\",\"level\":\"info\",\"text\":\"Server initialized.\"}");
  const Text name = U"Ann";
  // The text stays a quoted string even when it is all digits, while the slot is a bare number.
  // The expected string also fixes the order of the keys.
  EXPECT_EQ(jsonLogLine(when, U"28815",
                        {.level = LogLevel::warning,
                         .slot = 3,
                         .name = name,
                         .address = "10.0.0.3",
                         .map = U"arena",
                         .label = "camping distance"}),
            "{\"time\":\"2024-03-05T14:07:09.250+01:00\",\"level\":\"warning\",\"text\":\"28815\",\"slot\":3,"
            "\"name\":\"Ann\",\"address\":\"10.0.0.3\",\"map\":\"arena\",\"label\":\"camping distance\"}");
  // Slot 0 is a set value and must be written, so "no slot" can't be told by testing the number
  // for zero.
  EXPECT_EQ(jsonLogLine(when, U"x", {.level = LogLevel::error, .slot = 0}),
            "{\"time\":\"2024-03-05T14:07:09.250+01:00\",\"level\":\"error\",\"text\":\"x\",\"slot\":0}");
}

TEST(JsonLogLine, EscapesEveryTextSoNothingEndsTheObjectOrTheLine) {
  // Texts a player controls: quotes, backslashes, braces, line ends, a
  // terminal's escape, a reordering mark, non-ASCII and an empty name.
  const Text hostile[] = {U"\"}{\"level\":\"error\"", U"back\\slash\\", U"line\r\nbreak\u2028",
                          U"\x1B[31mred\u202E", U"\u0418\u0433\u0440\u043E\u043A \U0001F600", U""};
  // Each text is put in three fields at once, so an escape missed in any one of them breaks the
  // object or changes what is read back.
  for (const Text& text : hostile) {
    SCOPED_TRACE(toUtf8(text));
    const std::string line =
        jsonLogLine(at(2024, 3, 5, 14, 7, 9, 0, 0), text, {.name = text, .map = text, .label = "\"\\"});
    EXPECT_TRUE(isStrictJson(line)) << line;
    // A reader that splits the log at line feeds must get one whole object per line, so a line
    // feed in a text may not appear raw.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const std::optional<Fields> fields = readJsonLogFields(line);
    // Stops the test here if nothing could be read, since the checks below dereference the
    // optional.
    ASSERT_TRUE(fields) << line;
    // What the classic line shows: control characters made "?".
    const std::string shown = toUtf8(withoutControlCharacters(text));
    EXPECT_EQ(fields->at("text"), shown);
    EXPECT_EQ(fields->at("name"), shown);
    // An empty map is none; an empty name is a name.
    EXPECT_EQ(fields->count("map") == 0 ? "" : fields->at("map"), shown);
    EXPECT_EQ(fields->at("label"), "\"\\");
    EXPECT_EQ(fields->at("level"), "info");
  }
  // A name is clipped as the classic lines clip what clients send.
  const Text longName(300, U'n');
  const std::optional<Fields> fields = readJsonLogFields(jsonLogLine({}, U"x", {.name = longName}));
  ASSERT_TRUE(fields);
  // 300 characters come back as the first 200 and three dots, 203 in all.
  EXPECT_EQ(fields->at("name"), std::string(200, 'n') + "...");
}

// A server whose console is in JSON, its lines read back as objects.
struct JsonConsole {
  // Sets the format before a test logs anything, so objects() can demand JSON of each line. The
  // 7200 seconds are the "+02:00" in the expected times.
  JsonConsole() {
    test.server.log.setFormat(LogFormat::json);
    test.localTime.when.tm_gmtoff = 2 * 3600;
  }

  // Reads the console afresh at each call, so the result covers the lines captured so far, and
  // clearing test.console.lines starts it anew. A line that can't be read is reported and left
  // out, because ASSERT can't be used in a function that returns a value.
  std::vector<Fields> objects() const {
    std::vector<Fields> all;
    for (const std::string& line : test.console.lines) {
      EXPECT_TRUE(isStrictJson(line)) << line;
      std::optional<Fields> fields = readJsonLogFields(line);
      EXPECT_TRUE(fields) << line;
      if (fields) all.push_back(*fields);
    }
    return all;
  }
  // The one object whose text is the given one.
  Fields line(const std::string& text) const {
    // With no match this stays empty and a caller's at() throws, which fails the test as well.
    // With several matches the last is returned, after the count has been reported.
    Fields found;
    int count = 0;
    for (const Fields& fields : objects()) {
      if (fields.at("text") == text) {
        found = fields;
        ++count;
      }
    }
    EXPECT_EQ(count, 1) << text;
    return found;
  }

  TestServer test;
};

// Bases are built in this order and destroyed in reverse, so the temporary directory is there
// before the server and outlasts it.
class JsonServerLog : public ::testing::Test, public InTemporaryDirectory, public JsonConsole {};

// logLine reaches both outputs, printConsole only the console and logFileOnly only the file, hence
// two lines in each. The file keeps its unpadded "14:7:9" and shows neither level nor map.
TEST_F(JsonServerLog, TheConsoleGetsObjectsAndTheFileTheSameDatedLinesAsEver) {
  test.server.log.open("server.log");
  test.server.logLine(U"Hello \u0418", {.level = LogLevel::error, .map = U"arena"});
  test.server.printConsole(U"Press enter", {.level = LogLevel::error});
  test.server.log.logFileOnly(U"answer");
  test.server.log.close();
  EXPECT_EQ(test.console.lines,
            (std::vector<std::string>{
                "{\"time\":\"2024-03-05T14:07:09.000+02:00\",\"level\":\"error\",\"text\":\"Hello \xD0\x98\","
                "\"map\":\"arena\"}",
                "{\"time\":\"2024-03-05T14:07:09.000+02:00\",\"level\":\"error\",\"text\":\"Press enter\"}"}));
  EXPECT_EQ(read("server.log"), "2024 / 03 / 05 - 14:7:9 :: Hello \xD0\x98\r\n2024 / 03 / 05 - 14:7:9 :: answer\r\n");
}

TEST_F(JsonServerLog, EchoAndLoggingSwitchTheirOutputsAsInTheClassicFormat) {
  test.server.log.open("server.log");
  test.server.settings.echo = 0;
  test.server.logLine(U"file only");
  test.server.settings.echo = 1;
  test.server.settings.logging = 0;
  test.server.logLine(U"console only");
  test.server.log.close();
  EXPECT_EQ(objects().size(), 1u);
  EXPECT_EQ(line("console only").at("level"), "info");
  EXPECT_EQ(read("server.log"), "2024 / 03 / 05 - 14:7:9 :: file only\r\n");
}

// Standard output itself: CR LF after a classic line, LF alone after an
// object, each flushed at once.
TEST(StandardOutput, EndsAClassicLineWithCrLfAndAJsonLineWithLf) {
  InTemporaryDirectory dir;
  // Empties the buffer first, or text already waiting in stdout would end up in the test's file
  // after the switch.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  const int file = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  StandardOutput output;
  output.writeLine("classic");
  output.writeLfLine("{\"json\":1}");
  // Read with no flush or close of stdout in between, so a line still held in a buffer would be
  // missing here.
  const std::string written = dir.read("stdout.txt");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Compared only once the real output is back, so that a failure's message is not written to the
  // file.
  EXPECT_EQ(written, "classic\r\n{\"json\":1}\n");
}

// The game's lines say what they are about.
class JsonGameLines : public ::testing::Test, public InTemporaryDirectory, public JsonConsole {};

TEST_F(JsonGameLines, AConnectionSaysItsSlotItsNameAndItsAddressAndAPlayersLinesTheirsToo) {
  test.useOpenMap(20, 20);
  test.server.settings.password = U"secret";
  ASSERT_EQ(test.join(11, "10.0.0.1"), 1);
  Fields connected = line("Incoming Connection: Client 1 ID 11 IP 10.0.0.1");
  // Comparing the whole map also shows that no map or label field was added.
  EXPECT_EQ(connected, (Fields{{"time", "2024-03-05T14:07:09.000+02:00"},
                               {"level", "info"},
                               {"text", "Incoming Connection: Client 1 ID 11 IP 10.0.0.1"},
                               {"slot", "1"},
                               {"name", "Player 1"},
                               {"address", "10.0.0.1"}}));
  // Fields holds every value as a string, so only the raw line can tell 1 from "1".
  EXPECT_NE(test.console.lines.front().find("\"slot\":1,"), std::string::npos);  // a number

  test.send(11, "*me*Ev\"il\\ }{$");
  const Fields renamed = line("Server: Player 1 is now known As Ev\"il\\ }{");
  EXPECT_EQ(renamed.at("slot"), "1");
  // The text begins with the old name, but the field already has the new one.
  EXPECT_EQ(renamed.at("name"), "Ev\"il\\ }{");
  EXPECT_EQ(renamed.at("address"), "10.0.0.1");
  test.send(11, "*C*hi\x1B[2J$");
  EXPECT_EQ(line("Ev\"il\\ }{ said hi?[2J").at("name"), "Ev\"il\\ }{");

  // The remote console: the command with its player, never the password.
  test.send(11, "*C*scon secret uptime$");
  const Fields remote = line("Remote command by Ev\"il\\ }{ (10.0.0.1): uptime");
  EXPECT_EQ(remote.at("slot"), "1");
  EXPECT_EQ(remote.at("address"), "10.0.0.1");
  test.send(11, "*C*scon wrong uptime$");
  EXPECT_EQ(line("Bad remote password from Ev\"il\\ }{ (10.0.0.1)").at("level"), "warning");
  for (const std::string& text : test.console.lines) EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  // The camping check's bare distance, and a connection the server is full
  // for.
  test.server.settings.announceCamping = 1;
  // The player has not moved, so the distance logged is a bare "0", which means nothing without
  // its label.
  test.server.settings.campingInterval = 0;
  test.clock.set(1000);
  slotTasks(test.server);
  const Fields camping = line("0");
  EXPECT_EQ(camping.at("label"), "camping distance");
  EXPECT_EQ(camping.at("slot"), "1");
  // Slot 1 is taken, so with a limit of 1 the next connection gets no slot. Its text says "Client
  // -1", but the slot field is left out rather than set to -1.
  test.server.settings.maxPlayers = 1;
  test.connect(12, "10.0.0.2");
  EXPECT_EQ(line("Overflowing"), (Fields{{"time", "2024-03-05T14:07:09.000+02:00"},
                                         {"level", "warning"},
                                         {"text", "Overflowing"},
                                         {"address", "10.0.0.2"}}));
  EXPECT_EQ(line("Incoming Connection: Client -1 ID 12 IP 10.0.0.2").count("slot"), 0u);
}

TEST_F(JsonGameLines, AMapChangeSaysItsMapOnEveryLineAndWhatTheFilesNumberIs) {
  playFirstOfTwoMaps(*this, test);
  changeMap(test.server);
  for (const char* text : {"Reading map b", "Map is b", "x: 10, y: 10", "Num Obj: 0", "Done",
                           "Standing by for server revive", "Reviving Servers", "Servers revived"}) {
    // line() also fails if a text was logged twice, so each of these must appear exactly once.
    const Fields fields = line(text);
    EXPECT_EQ(fields.at("map"), "b") << text;
    EXPECT_EQ(fields.at("level"), "info") << text;
  }
  const Fields number = line("1");
  EXPECT_EQ(number.at("map"), "b");
  EXPECT_EQ(number.at("label"), "map file number");

  // A map that cannot be loaded is an error, about that map.
  test.console.lines.clear();
  EXPECT_FALSE(loadMap(test.server, U"missing"));
  // The console was cleared just before the load, so the one object expected is the failure
  // itself.
  const std::vector<Fields> all = objects();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("level"), "error");
  EXPECT_EQ(all[0].at("map"), "missing");
  // rfind from position 0 tests only how the text begins; the reason after the colon is left open.
  EXPECT_EQ(all[0].at("text").rfind("Could not load map missing: ", 0), 0u) << all[0].at("text");
}

}  // namespace
}  // namespace zindle::testing
