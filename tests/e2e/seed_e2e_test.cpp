// --seed-from against the real binary: the copies are made before start-up
// reads anything, and a seeding that fails ends the server before it does.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_harness.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

TEST(SeedEndToEnd, StartUpReadsTheCopiesAndAFailedSeedingEndsItFirst) {
  // Only a configuration: start-up reads it from the copy, then ends at the
  // missing map list (standard input is empty, so nothing waits for Enter).
  TempDirectory examples, empty;
  examples.write("config.dat", ConfigLines().set(1, "Seeded Server").set(5, std::to_string(freePort())).text());
  const ToolRun seeded = runTool(ZINDLE_SERVER_BINARY, {"--seed-from=" + examples.path()}, empty.path());
  EXPECT_EQ(seeded.exitCode, 1) << seeded.output << seeded.errors;
  EXPECT_NE(seeded.output.find("The working folder was empty: copied config.dat from " + examples.path()),
            std::string::npos)
      << seeded.output;
  const std::vector<std::string> log = logTexts(empty.read("server.log"));
  EXPECT_NE(std::find(log.begin(), log.end(), "Server name is Seeded Server"), log.end());

  TempDirectory untouched;
  const ToolRun failed = runTool(ZINDLE_SERVER_BINARY, {"--seed-from=" + examples.file("gone")}, untouched.path());
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.errors.find("could not seed the working folder from " + examples.file("gone")), std::string::npos)
      << failed.errors;
  EXPECT_FALSE(untouched.exists("server.log"));
}

}  // namespace
}  // namespace zindle::testing
