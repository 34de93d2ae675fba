// "cmake --install" into a temporary prefix, and the service unit it puts
// there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e_harness.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, with no error of its own; binary mode
// keeps every byte as stored.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Line ends are dropped and a final one adds no empty entry: "a\nb\n" gives "a" and "b".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class InstallEndToEnd : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so every test installs into its own prefix. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    const ToolRun run = runTool(ZINDLE_CMAKE_COMMAND, {"--install", ZINDLE_BINARY_DIR, "--prefix", prefix.path()}, "/");
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  }
  fs::path unit() const { return fs::path(prefix.path()) / "lib/systemd/system/zindle-server.service"; }

  TempDirectory prefix;
};

TEST_F(InstallEndToEnd, TheProgramsTheExamplesAndTheUnitAreInPlace) {
  const fs::path root = prefix.path();
  for (const char* program : {"zindle-server", "zindle-ctl", "zindle-map"}) {
    const fs::path path = root / "bin" / program;
    ASSERT_TRUE(fs::is_regular_file(path)) << program;
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  }
  const fs::path examples = fs::path(ZINDLE_SOURCE_DIR) / "examples";
  int files = 0;
  // The source folder drives the comparison: an example left out of the install reads as empty and
  // differs from its non-empty source, while extra installed files go unnoticed.
  for (const auto& entry : fs::directory_iterator(examples)) {
    const fs::path installed = root / "share/zindle-server/examples" / entry.path().filename();
    EXPECT_EQ(readFile(installed), readFile(entry.path())) << installed;
    ++files;
  }
  // Without a lower bound, an empty examples folder would pass the loop unchecked.
  EXPECT_GE(files, 7);
  ASSERT_TRUE(fs::is_regular_file(unit()));
}

TEST_F(InstallEndToEnd, TheUnitRunsTheInstalledBinarySandboxedUnderItsOwnUser) {
  const std::vector<std::string> lines = linesOf(readFile(unit()));
  // ExecStart holds this test's temporary prefix, so the unit must carry the path given at install
  // time.
  const std::string expected[] = {
      "ExecStart=" + prefix.path() + "/bin/zindle-server",
      "User=zindle-server",
      "WorkingDirectory=/var/lib/zindle-server",
      "StateDirectory=zindle-server",
      "Restart=on-failure",
      "LimitNOFILE=4096",
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      "ReadWritePaths=/var/lib/zindle-server",
  };
  // Whole lines must match, in any order and under any section; "LimitNOFILE=40960" would not do
  // for "LimitNOFILE=4096".
  for (const std::string& line : expected) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

TEST_F(InstallEndToEnd, SystemdAcceptsTheUnit) {
  const char* analyzers[] = {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"};
  const auto found =
      std::find_if(std::begin(analyzers), std::end(analyzers), [](const char* path) { return fs::exists(path); });
  if (found == std::end(analyzers)) GTEST_SKIP() << "systemd-analyze is not installed here";
  const ToolRun run = runTool(*found, {"verify", unit().string()}, "/");
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  // Warnings count as failures too, even when the exit code is 0.
  EXPECT_EQ(run.errors, "");
}

}  // namespace
}  // namespace zindle::testing
