// The log's options: the console's format and where the log file is, or
// that there is none.
#include <gtest/gtest.h>

#include "server/command_line.h"

namespace zindle {
namespace {

TEST(LogOptions, TheFormatIsClassicOrJsonAndJsonNeedsNoFile) {
  EXPECT_FALSE(parseCommandLine({}).jsonLog);
  EXPECT_FALSE(parseCommandLine({"--log-format=classic"}).jsonLog);
  EXPECT_TRUE(parseCommandLine({"--log-format=json"}).jsonLog);
  for (const char* refused : {"--log-format=", "--log-format=JSON", "--log-format=text", "--log-format"}) {
    EXPECT_FALSE(parseCommandLine({refused}).error.empty()) << refused;
  }
  // Left to the paths in the classic format; none in JSON, whose lines go
  // to standard output.
  EXPECT_EQ(logFileFromOptions(parseCommandLine({"a.cfg", "b.list", "c.log"})), std::nullopt);
  EXPECT_EQ(logFileFromOptions(parseCommandLine({"--log-format=json", "a.cfg", "b.list", "c.log"})), "");
}

TEST(LogOptions, TheLogFileIsAPathOrOffAndTheLastOneGiven) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> file;
  } cases[] = {
      {{"--log-file=off"}, ""},
      {{"--log-file=/var/log/zindle.log"}, "/var/log/zindle.log"},
      {{"--log-file=./off"}, "./off"},
      {{"--log-format=json", "--log-file=json.log"}, "json.log"},
      // The image passes off; an operator's option after it wins.
      {{"--log-file=off", "--log-file=server.log"}, "server.log"},
      {{"a.cfg", "b.list", "c.log", "--log-file=off"}, ""},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(c.arguments);
    EXPECT_TRUE(line.error.empty()) << line.error;
    EXPECT_EQ(logFileFromOptions(line), c.file) << c.arguments.back();
  }
  EXPECT_FALSE(parseCommandLine({"--log-file="}).error.empty());
  // Not a path: the paths stay as they are.
  EXPECT_EQ(parseCommandLine({"a.cfg", "--log-file=x.log", "b.list"}).paths,
            (std::vector<std::string>{"a.cfg", "b.list"}));
}

}  // namespace
}  // namespace zindle
