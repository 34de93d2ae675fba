// "cmake --install" into a temporary prefix, and the service units it puts
// there: the single server's and the template for several on one machine.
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

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class InstallEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const ToolRun run = runTool(ZINDLE_CMAKE_COMMAND, {"--install", ZINDLE_BINARY_DIR, "--prefix", prefix.path()}, "/");
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  }
  fs::path unit() const { return fs::path(prefix.path()) / "lib/systemd/system/zindle-server.service"; }
  fs::path templateUnit() const { return fs::path(prefix.path()) / "lib/systemd/system/zindle-server@.service"; }

  TempDirectory prefix;
};

TEST_F(InstallEndToEnd, TheProgramsTheExamplesAndTheUnitAreInPlace) {
  const fs::path root = prefix.path();
  for (const char* program : {"zindle-server", "zindle-ctl", "zindle-map", "zindle-bots"}) {
    const fs::path path = root / "bin" / program;
    ASSERT_TRUE(fs::is_regular_file(path)) << program;
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  }
  const fs::path examples = fs::path(ZINDLE_SOURCE_DIR) / "examples";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(examples)) {
    const fs::path installed = root / "share/zindle-server/examples" / entry.path().filename();
    EXPECT_EQ(readFile(installed), readFile(entry.path())) << installed;
    ++files;
  }
  EXPECT_GE(files, 7);
  ASSERT_TRUE(fs::is_regular_file(unit()));
  ASSERT_TRUE(fs::is_regular_file(templateUnit()));
}

TEST_F(InstallEndToEnd, TheUnitsRunTheInstalledBinarySandboxedUnderTheirOwnUserInTheirOwnFolder) {
  const std::string execStart = "ExecStart=" + prefix.path() + "/bin/zindle-server";
  const struct {
    fs::path unit;
    std::vector<std::string> expected;
  } cases[] = {
      {unit(),
       {execStart, "User=zindle-server", "WorkingDirectory=/var/lib/zindle-server", "StateDirectory=zindle-server",
        "Restart=on-failure", "LimitNOFILE=4096", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
        "PrivateTmp=yes", "ReadWritePaths=/var/lib/zindle-server"}},
      // Each instance in a folder of its own, where its control socket
      // (zindle.sock in the working directory) is made too.
      {templateUnit(),
       {execStart, "User=zindle-server", "WorkingDirectory=/var/lib/zindle-server/%i",
        "StateDirectory=zindle-server/%i", "ReadWritePaths=/var/lib/zindle-server/%i"}},
  };
  for (const auto& [path, expected] : cases) {
    const std::vector<std::string> lines = linesOf(readFile(path));
    for (const std::string& line : expected) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << path << ": " << line;
    }
  }
}

// Settings without comments and blank lines, in their order.
std::vector<std::string> settingsOf(const fs::path& path) {
  std::vector<std::string> settings;
  for (const std::string& line : linesOf(readFile(path))) {
    if (!line.empty() && line[0] != '#') settings.push_back(line);
  }
  return settings;
}

TEST_F(InstallEndToEnd, TheTemplateIsTheSingleUnitWithAFolderPerInstance) {
  // Whatever the single unit's sandbox becomes, the template keeps the
  // same; only the instance's folder and name differ.
  std::vector<std::string> expected;
  for (std::string line : settingsOf(unit())) {
    if (line.starts_with("Description=")) line += " %i";
    if (line == "StateDirectory=zindle-server") line += "/%i";
    if (line == "WorkingDirectory=/var/lib/zindle-server" || line == "ReadWritePaths=/var/lib/zindle-server") {
      line += "/%i";
    }
    expected.push_back(line);
  }
  EXPECT_EQ(settingsOf(templateUnit()), expected);
}

TEST_F(InstallEndToEnd, SystemdAcceptsTheUnits) {
  const char* analyzers[] = {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"};
  const auto found =
      std::find_if(std::begin(analyzers), std::end(analyzers), [](const char* path) { return fs::exists(path); });
  if (found == std::end(analyzers)) GTEST_SKIP() << "systemd-analyze is not installed here";
  // PATH:NAME verifies the template as the instance NAME, %i filled in.
  for (const std::string& argument : {unit().string(), templateUnit().string() + ":zindle-server@one.service"}) {
    const ToolRun run = runTool(*found, {"verify", argument}, "/");
    EXPECT_EQ(run.exitCode, 0) << argument << "\n" << run.output << run.errors;
    EXPECT_EQ(run.errors, "") << argument;
  }
}

}  // namespace
}  // namespace zindle::testing
