// "cmake --install" into a temporary prefix, and the service units it puts
// there: the single server's and the template for several on one machine,
// and the logrotate file for their logs.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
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
  void SetUp() override {
    const ToolRun run = runTool(ZINDLE_CMAKE_COMMAND, {"--install", ZINDLE_BINARY_DIR, "--prefix", prefix.path()}, "/");
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  }
  fs::path unit() const { return fs::path(prefix.path()) / "lib/systemd/system/zindle-server.service"; }
  fs::path templateUnit() const { return fs::path(prefix.path()) / "lib/systemd/system/zindle-server@.service"; }
  fs::path rotation() const { return fs::path(prefix.path()) / "etc/logrotate.d/zindle-server"; }

  TempDirectory prefix;
};

TEST_F(InstallEndToEnd, TheProgramsTheExamplesAndTheUnitAreInPlace) {
  const fs::path root = prefix.path();
  for (const char* program : {"zindle-server", "zindle-ctl", "zindle-map", "zindle-replay", "zindle-bots"}) {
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
  EXPECT_EQ(readFile(rotation()), readFile(examples / "zindle-server.logrotate"));
}

TEST_F(InstallEndToEnd, TheUnitsRunTheInstalledBinarySandboxedUnderTheirOwnUserInTheirOwnFolder) {
  const std::string execStart = "ExecStart=" + prefix.path() + "/bin/zindle-server";
  const struct {
    fs::path unit;
    std::vector<std::string> expected;
  } cases[] = {
      // The status page on loopback only, as it has no password.
      {unit(),
       {execStart + " --status=127.0.0.1:8789", "User=zindle-server", "WorkingDirectory=/var/lib/zindle-server",
        "StateDirectory=zindle-server", "Restart=on-failure", "LimitNOFILE=4096", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
        "PrivateTmp=yes", "ReadWritePaths=/var/lib/zindle-server"}},
      // Each instance in a folder of its own, where its control socket
      // (zindle.sock in the working directory) is made too, and its ports,
      // game and status, from a file of root's, since systemd reads it with
      // root's rights.
      {templateUnit(),
       {execStart + " $ZINDLE_OPTIONS", "EnvironmentFile=-/etc/zindle-server/%i.options", "User=zindle-server",
        "WorkingDirectory=/var/lib/zindle-server/%i", "StateDirectory=zindle-server/%i", "ReadWritePaths=/var/lib/zindle-server/%i"}},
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
  // same; only the instance's folder, name and options differ.
  std::vector<std::string> expected;
  for (std::string line : settingsOf(unit())) {
    if (line.starts_with("Description=")) line += " %i";
    const std::string status = " --status=127.0.0.1:8789";
    if (line.starts_with("ExecStart=") && line.ends_with(status)) {
      expected.push_back("EnvironmentFile=-/etc/zindle-server/%i.options");
      line = line.substr(0, line.size() - status.size()) + " $ZINDLE_OPTIONS";
    }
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

std::optional<std::string> logrotateProgram() {
  for (const char* path : {"/usr/sbin/logrotate", "/sbin/logrotate"}) {
    if (fs::exists(path)) return path;
  }
  return std::nullopt;
}

// Replaces the one line holding `marker` (which must be there) by `line`.
std::string replaceLine(const std::string& text, const std::string& marker, const std::string& line) {
  std::string result;
  int found = 0;
  for (const std::string& original : linesOf(text)) {
    const bool hit = original.find(marker) != std::string::npos;
    found += hit ? 1 : 0;
    result += (hit ? line : original) + "\n";
  }
  EXPECT_EQ(found, 1) << marker;
  return result;
}

// The `su` line names the service's user, which a test machine need not
// have; logrotate refuses an unknown one. Taken when it is there.
std::string asThisUser(const std::string& text) {
  if (::getpwnam("zindle-server") != nullptr) return text;
  const passwd* user = ::getpwuid(::getuid());
  const group* group = ::getgrgid(::getgid());
  if (user == nullptr || group == nullptr) return text;
  return replaceLine(text, "su zindle-server zindle-server",
                     std::string("\tsu ") + user->pw_name + " " + group->gr_name);
}

TEST_F(InstallEndToEnd, LogrotateAcceptsTheInstalledFile) {
  const auto logrotate = logrotateProgram();
  if (!logrotate) GTEST_SKIP() << "logrotate is not installed here";
  TempDirectory work;
  work.write("zindle-server", asThisUser(readFile(rotation())));
  // --debug: a dry run, which still reads and judges every line.
  const ToolRun run = runTool(*logrotate, {"--debug", "--state", work.file("state"), work.file("zindle-server")}, "/");
  EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors.find("error"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("rotating pattern: /var/lib/zindle-server/server.log /var/lib/zindle-server/*/server.log"),
            std::string::npos)
      << run.errors;
}

TEST_F(InstallEndToEnd, ARotationByTheInstalledFileLosesNoLineOfARunningServer) {
  const auto logrotate = logrotateProgram();
  if (!logrotate) GTEST_SKIP() << "logrotate is not installed here";
  RunningServer server;
  const TempDirectory& dir = server.directory;
  // Lines in the file (notifempty skips an empty one), and one more still
  // in the server's buffer, which must reach the moved file.
  for (int i = 1; i <= 3; ++i) server.process->typeLine("motd before " + std::to_string(i));
  ASSERT_TRUE(server.waitForLogLine("MOTD changed to before 3"));
  server.process->typeLine("motd before 4");
  ASSERT_TRUE(server.waitForOutput(" :: MOTD changed to before 4\r\n"));

  // The shipped stanza, pointed at this server's log and signalling it
  // rather than the units.
  std::string config = readFile(rotation());
  config = replaceLine(config, "/var/lib/zindle-server/server.log", dir.file("server.log") + " {");
  config = replaceLine(config, "systemctl kill", "\t\tkill -HUP " + std::to_string(server.process->pid()));
  TempDirectory work;
  work.write("zindle-server", asThisUser(config));
  const ToolRun run = runTool(*logrotate, {"-f", "--state", work.file("state"), work.file("zindle-server")}, "/");
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;

  for (int i = 1; i <= 3; ++i) server.process->typeLine("motd after " + std::to_string(i));
  server.process->typeLine("exit");
  ASSERT_EQ(server.process->waitForExit(), 0);
  const std::vector<std::string> rotated = logTexts(dir.read("server.log.1"));
  const std::vector<std::string> fresh = logTexts(dir.read("server.log"));
  ASSERT_FALSE(rotated.empty());
  EXPECT_EQ(rotated.front(), "Version check off");
  EXPECT_EQ(rotated.back(), "MOTD changed to before 4");
  EXPECT_EQ(fresh, (std::vector<std::string>{"MOTD changed to after 1", "MOTD changed to after 2",
                                             "MOTD changed to after 3", "Server stopped (exit command)"}));
  EXPECT_EQ(std::count(rotated.begin(), rotated.end(), "MOTD changed to before 1"), 1);
}

}  // namespace
}  // namespace zindle::testing
