// The command line of zindle-bots: what it takes, and what it says when it
// does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace zindle::bots {
namespace {

// Parses the arguments; the error, empty when they were taken.
std::string parse(std::vector<std::string> arguments, Options& options) {
  arguments.insert(arguments.begin(), "zindle-bots");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  std::string error;
  const bool taken = parseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
  EXPECT_EQ(taken, error.empty()) << error;
  return error;
}

TEST(BotsOptions, RefusalsNameTheRangeAsPeopleWriteIt) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--players=0"}, "--players needs a whole number from 1 to 100"},
      {{"--players=2.5"}, "--players needs a whole number from 1 to 100"},
      {{"--port=http"}, "--port needs a whole number from 1 to 65535"},
      {{"--seconds=0"}, "--seconds needs a number from 0.1 to 3600"},
      {{"--flood-rate=0"}, "--flood-rate needs a number from 1 to 1000000000"},
      {{"--server-pid="}, "--server-pid needs a whole number from 1 to 4194304"},
      // $(pidof zindle-server) with two servers, quoted and unquoted.
      {{"--server-pid=812 977"},
       "--server-pid takes one PID, not several (\"812 977\"): give the PID of the one server to measure"},
      {{"--server-pid=812", "977"},
       "--server-pid takes one PID, not several (\"812 977\"): give the PID of the one server to measure"},
      {{"977"}, "unknown option 977"},
  };
  for (const auto& c : cases) {
    Options options;
    EXPECT_EQ(parse(c.arguments, options), c.error) << c.arguments.front();
  }
}

TEST(BotsOptions, TakesOnePidAndTheGameSwitch) {
  Options options;
  EXPECT_EQ(parse({"--server-pid=812", "--players=8", "--seconds=0.5", "--relay-only", "--shoot"}, options), "");
  EXPECT_EQ(options.serverPid, 812);
  EXPECT_EQ(options.players, 8);
  EXPECT_EQ(options.seconds, 0.5);
  EXPECT_TRUE(options.relayOnly);
  EXPECT_TRUE(options.shoot);
  Options defaults;
  EXPECT_EQ(parse({}, defaults), "");
  EXPECT_FALSE(defaults.relayOnly);  // the players play unless told not to
}

TEST(BotsOptions, TheRestOfTheGameIsAskedForPartByPart) {
  Options options;
  EXPECT_EQ(parse({"--objects", "--rejoin"}, options), "");
  EXPECT_TRUE(options.objects);
  EXPECT_FALSE(options.flag);
  EXPECT_TRUE(options.rejoin);
  Options defaults;
  EXPECT_EQ(parse({"--shoot"}, defaults), "");
  EXPECT_FALSE(defaults.objects || defaults.flag || defaults.rejoin);  // the load as it was
}

}  // namespace
}  // namespace zindle::bots
