// The log for collectors, from the real binary: standard output read line by
// line as a collector reads it, and the log file where the options put it.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>

#include "e2e_harness.h"
#include "json_check.h"
#include "json_fields.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

using Fields = std::map<std::string, std::string>;

// Every line of standard output as an object; fails the test on a line
// that is not one, on a CR, or on a last line without its LF.
std::vector<Fields> jsonLines(const std::string& output) {
  EXPECT_EQ(output.find('\r'), std::string::npos);
  EXPECT_TRUE(!output.empty() && output.back() == '\n');
  std::vector<Fields> lines;
  size_t start = 0;
  for (size_t end = output.find('\n'); end != std::string::npos; end = output.find('\n', start)) {
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    EXPECT_TRUE(isStrictJson(line)) << line;
    std::optional<Fields> fields = readJsonLogFields(line);
    EXPECT_TRUE(fields) << line;
    if (fields) lines.push_back(*fields);
  }
  return lines;
}

std::vector<Fields> withText(const std::vector<Fields>& lines, const std::string& text) {
  std::vector<Fields> found;
  for (const Fields& line : lines) {
    if (line.at("text") == text) found.push_back(line);
  }
  return found;
}

TEST(JsonLogEndToEnd, EveryLineIsAnObjectInTheZoneAndAJoinAndAMapChangeSayWhatTheyAreAbout) {
  // A zone of half hours east of UTC, so that an offset taken from UTC or
  // dropped shows. The map list is in name order: first, then second.
  RunningServer server(ConfigLines(),
                       {{"first", mapFileText("First", 20, 20, 0)}, {"second", mapFileText("Second", 20, 20, 0)}},
                       {.arguments = {"--log-format=json"},
                        .underFaketime = true,
                        .environment = {{"TZ", "ZST-5:30"}}});
  TestClient player(server.port);
  ASSERT_EQ(player.join(kDefaultVersionToken), 1);
  player.sendTcp("*me*Ev\"il\\ }{\x01$");
  ASSERT_TRUE(player.waitForTcp("*smsg*Player 1 is now known as"));
  player.sendTcp("*C*{\"level\":\"error\"}$");
  ASSERT_TRUE(server.waitForOutput("said {"));
  // The remote console's password ("secret") reaches no line.
  player.sendTcp("*C*scon secret uptime$");
  ASSERT_TRUE(server.waitForOutput("Remote command by"));
  server.process->typeLine("map second");
  ASSERT_TRUE(server.waitForOutput("\"text\":\"Servers revived\""));
  server.process->signal(SIGTERM);
  ASSERT_EQ(server.process->waitForExit(), 0);

  const std::vector<Fields> lines = jsonLines(server.process->output());
  EXPECT_EQ(server.process->output().find("secret"), std::string::npos);
  ASSERT_GT(lines.size(), 30u);
  const std::regex time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\+05:30");
  for (const Fields& line : lines) {
    EXPECT_TRUE(std::regex_match(line.at("time"), time)) << line.at("time");
    EXPECT_TRUE(line.at("level") == "info" || line.at("level") == "warning" || line.at("level") == "error");
  }
  EXPECT_EQ(lines.front().at("text"), "Version check off");
  EXPECT_EQ(lines.back().at("text"), "Server stopped (SIGTERM)");

  // The join: its slot, the name the server gives it and its address.
  std::vector<Fields> joins;
  for (const Fields& line : lines) {
    if (line.at("text").rfind("Incoming Connection: Client 1 ", 0) == 0) joins.push_back(line);
  }
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].at("slot"), "1");
  EXPECT_EQ(joins[0].at("name"), "Player 1");
  EXPECT_EQ(joins[0].at("address"), "127.0.0.1");
  const std::vector<Fields> renamed = withText(lines, "Server: Player 1 is now known As Ev\"il\\ }{?");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].at("name"), "Ev\"il\\ }{?");
  const std::vector<Fields> chat = withText(lines, "Ev\"il\\ }{? said {\"level\":\"error\"}");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].at("level"), "info");
  EXPECT_EQ(chat[0].at("slot"), "1");

  // The map change: every line of it names the map, and the bare number
  // says what it is.
  for (const char* text : {"Reading map second", "Map is Second", "Standing by for server revive", "Servers revived"}) {
    const std::vector<Fields> found = withText(lines, text);
    ASSERT_EQ(found.size(), 1u) << text;
    EXPECT_EQ(found[0].at("map"), "second") << text;
  }
  std::vector<Fields> numbers;
  for (const Fields& line : lines) {
    if (line.count("label") != 0 && line.at("label") == "map file number") numbers.push_back(line);
  }
  ASSERT_EQ(numbers.size(), 2u);  // the first map's and the second's
  EXPECT_EQ(numbers[0].at("map"), "first");
  EXPECT_EQ(numbers[1].at("map"), "second");
  EXPECT_EQ(numbers[1].at("text"), "1");
  // Nothing of it went to a file: a collector has it all.
  EXPECT_FALSE(server.directory.exists("server.log"));
}

TEST(JsonLogEndToEnd, TheLogFileWhereTheOptionsPutItKeepsItsDatedLines) {
  struct Case {
    std::vector<std::string> arguments;
    const char* file;  // nullptr: none
    bool json;
  } cases[] = {
      {{"--log-format=json", "--log-file=json.log"}, "json.log", true},
      {{"--log-file=off"}, nullptr, false},
      {{"--log-file=other.log"}, "other.log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 0)}}, {.arguments = c.arguments});
    server.process->signal(SIGTERM);
    ASSERT_EQ(server.process->waitForExit(), 0);
    const std::string output = server.process->output();
    if (c.json) {
      EXPECT_EQ(withText(jsonLines(output), "Server initialized.").size(), 1u);
    } else {
      EXPECT_NE(output.find(" :: Server initialized.\r\n"), std::string::npos) << output;
    }
    EXPECT_FALSE(server.directory.exists("server.log"));
    if (c.file == nullptr) continue;
    const std::vector<std::string> texts = logTexts(server.directory.read(c.file));
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts.front(), "Version check off");
    EXPECT_EQ(texts.back(), "Server stopped (SIGTERM)");
    EXPECT_TRUE(std::regex_search(server.directory.read(c.file),
                                  std::regex("^\\d{4} / \\d\\d / \\d\\d - \\d+:\\d+:\\d+ :: Version check off\r\n")));
  }
}

}  // namespace
}  // namespace zindle::testing
