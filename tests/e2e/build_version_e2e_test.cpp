// The build's own version: what the server says of itself (--version, and
// the same text on the status pages), and the build step that writes it
// (cmake/build_version.cmake) run on the sources as a newcomer may have
// them: a git checkout, one with uncommitted changes, a tarball unpacked on
// its own or inside somebody else's repository, and a version given by the
// packager.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/build_version.h"
#include "e2e_harness.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

TEST(BuildVersionEndToEnd, VersionSaysTheProtocolThenTheBuild) {
  TempDirectory dir;
  const ToolRun run = runTool(ZINDLE_SERVER_BINARY, {"--version"}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  const std::string build = buildVersion();
  const std::string why = build == "unknown" ? " (the sources were not a git checkout when built)" : "";
  EXPECT_EQ(run.output, "zindle-server 3000\nbuild " + build + why + "\n");
  EXPECT_FALSE(build.empty());
  EXPECT_TRUE(std::regex_match(build, std::regex("[!-~]{1,100}"))) << build;
}

class BuildVersionScript : public ::testing::Test {
 protected:
  // The text the script writes for sources in folder, with the given
  // version when not empty.
  std::string versionOf(const std::string& folder, const std::string& given = "") {
    const std::string output = out.file("build_version.cpp");
    const ToolRun run = runTool(ZINDLE_CMAKE_COMMAND,
                                {"-DSOURCE_DIR=" + folder, "-DOUTPUT=" + output, "-DGIVEN=" + given, "-P",
                                 std::string(ZINDLE_SOURCE_DIR) + "/cmake/build_version.cmake"},
                                out.path());
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
    const std::string text = out.read("build_version.cpp");
    std::smatch found;
    if (!std::regex_search(text, found, std::regex("return \"((?:[^\"\\\\]|\\\\.)*)\";"))) return "(none)";
    return found[1];
  }

  // git in folder; fails the test on a non-zero exit.
  std::string git(const std::string& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"-c", "user.name=Test", "-c", "user.email=test@example.org",
                                    "-c", "commit.gpgsign=false"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const ToolRun run = runTool("/usr/bin/git", all, folder);
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
    return run.output;
  }

  TempDirectory out;
};

TEST_F(BuildVersionScript, ACheckoutIsDescribedByGitAndAnythingElseIsUnknown) {
  if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "git is not installed";
  TempDirectory repository;
  repository.write("main.cpp", "int main() {}\n");
  ::mkdir(repository.file("unpacked").c_str(), 0755);
  repository.write("unpacked/CMakeLists.txt", "project(x)\n");
  git(repository.path(), {"init", "--quiet"});
  git(repository.path(), {"add", "main.cpp"});
  git(repository.path(), {"commit", "--quiet", "-m", "first"});
  const std::string hash = git(repository.path(), {"rev-parse", "--short", "HEAD"});
  const std::string shortHash = hash.substr(0, hash.find('\n'));
  EXPECT_EQ(versionOf(repository.path()), shortHash);

  // An annotated tag, as a release is tagged.
  git(repository.path(), {"tag", "-a", "v1.2", "-m", "release"});
  EXPECT_EQ(versionOf(repository.path()), "v1.2");
  repository.write("main.cpp", "int main() { return 1; }\n");
  EXPECT_EQ(versionOf(repository.path()), "v1.2-dirty");
  // A tarball unpacked inside another checkout is not that checkout.
  EXPECT_EQ(versionOf(repository.file("unpacked")), "unknown");
  // The packager's text wins, cut to printable ASCII.
  EXPECT_EQ(versionOf(repository.path(), "2.0 \"beta\"\\"), "2.0\\\"beta\\\"\\\\");
}

TEST_F(BuildVersionScript, SourcesWithoutGitAreUnknownAndAnUnchangedTextIsNotRewritten) {
  TempDirectory tarball;
  tarball.write("CMakeLists.txt", "project(x)\n");
  EXPECT_EQ(versionOf(tarball.path()), "unknown");
  // Rewritten only when the text changes, so a build after it recompiles
  // and links nothing.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, out.file("build_version.cpp").c_str(), old, 0), 0);
  EXPECT_EQ(versionOf(tarball.path()), "unknown");
  struct stat after {};
  ASSERT_EQ(::stat(out.file("build_version.cpp").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(versionOf(tarball.path(), "7"), "7");
  ASSERT_EQ(::stat(out.file("build_version.cpp").c_str(), &after), 0);
  EXPECT_NE(after.st_mtim.tv_sec, 1000000000);
}

}  // namespace
}  // namespace zindle::testing
