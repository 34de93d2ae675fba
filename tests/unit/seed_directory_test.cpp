/*
 * Checks how seedDirectory fills a server's folder from a folder of examples, using temporary
 * directories on the real file system. A call copies the regular files directly inside the source
 * when the target has no entry at all, and returns a SeedOutcome holding the copied names and an
 * error text. The tests follow one target through a first and a second call, try targets that hold
 * a single odd entry, and make a copy fail partway to see the target emptied again. The last test
 * changes process-wide limits and signal handling, so it has to put both back before it checks
 * anything.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>

#include "e2e_harness.h"
#include "storage/seed_directory.h"

namespace zindle::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(SeedDirectory, AnEmptyFolderGetsEveryRegularFileOnceAndNothingElse) {
  TempDirectory source, target, elsewhere;
  // The length is given because the text holds a zero byte, at which a plain C string would end: 9
  // bytes up to the first line end, 2 odd bytes, 11 of text and 2 for the last line end make 24.
  const std::string config("Example\r\n\0\xff binary too\r\n", 24);
  source.write("config.dat", config);
  source.write("maps.list", "arena\r\n");
  source.write("empty.dat", "");
  elsewhere.write("secret.dat", "not for the server");
  // The link leads to a regular file, so a check that followed links would copy it under the name
  // link.dat.
  fs::create_symlink(elsewhere.file("secret.dat"), source.file("link.dat"));
  fs::create_directory(source.file("folder"));
  source.write("folder/inner.dat", "inside");
  // Opening a pipe for reading waits for a writer, so a copy that did not test the file type first
  // would hang here.
  ASSERT_EQ(::mkfifo(source.file("pipe").c_str(), 0644), 0);
  ::chmod(source.file("maps.list").c_str(), 0444);

  const SeedOutcome first = seedDirectory(target.path(), source.path());
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.copied, (std::vector<std::string>{"config.dat", "empty.dat", "maps.list"}));
  EXPECT_EQ(namesIn(target.path()), (std::set<std::string>{"config.dat", "empty.dat", "maps.list"}));
  EXPECT_EQ(target.read("config.dat"), config);
  EXPECT_EQ(target.read("maps.list"), "arena\r\n");
  // A read-only example still becomes a file the server may rewrite.
  struct stat copied {};
  // lstat does not follow links, so a target filled with links to the examples would fail the
  // S_ISREG check.
  ASSERT_EQ(::lstat(target.file("maps.list").c_str(), &copied), 0);
  EXPECT_TRUE(S_ISREG(copied.st_mode));
  EXPECT_EQ(copied.st_mode & 0600, 0600u);

  // From now on the folder is the operator's: changed or removed files stay
  // as they are at every later start.
  target.write("config.dat", "changed");
  // config.dat and empty.dat are still there, so the target is not empty and the second call must
  // not bring maps.list back.
  fs::remove(target.file("maps.list"));
  const SeedOutcome again = seedDirectory(target.path(), source.path());
  EXPECT_EQ(again.error, "");
  EXPECT_TRUE(again.copied.empty());
  EXPECT_EQ(target.read("config.dat"), "changed");
  EXPECT_FALSE(target.exists("maps.list"));
}

TEST(SeedDirectory, AFolderWithAnyEntryAtAllIsLeftAlone) {
  // Each case leaves exactly one entry of a kind that is easy to overlook. The dangling link, for
  // example, counts as missing to a check that follows links.
  const std::pair<const char*, std::function<void(const TempDirectory&)>> cases[] = {
      {"a hidden file", [](const TempDirectory& d) { d.write(".keep", ""); }},
      {"an empty folder", [](const TempDirectory& d) { fs::create_directory(d.file("lost+found")); }},
      {"a dangling link", [](const TempDirectory& d) { fs::create_symlink("/nowhere", d.file("old")); }},
  };
  TempDirectory source;
  source.write("config.dat", "Example");
  for (const auto& [what, prepare] : cases) {
    TempDirectory target;
    prepare(target);
    const std::set<std::string> before = namesIn(target.path());
    const SeedOutcome outcome = seedDirectory(target.path(), source.path());
    EXPECT_EQ(outcome.error, "") << what;
    EXPECT_TRUE(outcome.copied.empty()) << what;
    EXPECT_EQ(namesIn(target.path()), before) << what;
  }
}

TEST(SeedDirectory, AFailureIsToldAndTakesBackWhatItCopied) {
  TempDirectory source, target;
  EXPECT_NE(seedDirectory(target.path(), source.file("missing")).error.find(source.file("missing")),
            std::string::npos);
  EXPECT_NE(seedDirectory(target.file("missing"), source.path()).error.find(target.file("missing")),
            std::string::npos);
  EXPECT_TRUE(namesIn(target.path()).empty());

  // A write that fails halfway (here the file size limit; a full disk in
  // practice) after one file was already copied.
  source.write("a.dat", "small");
  // The files are copied in name order: a.dat succeeds, b.dat with its 256 KiB passes the 64 KiB
  // limit, and c.dat comes after the failure.
  source.write("b.dat", std::string(256 * 1024, 'x'));
  source.write("c.dat", "small");
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the saved value can be set
  // again without privileges.
  small.rlim_cur = 64 * 1024;
  // By default SIGXFSZ ends the process. When it is ignored, the write past the limit returns an
  // error that seedDirectory can report.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // No assertion stands between lowering the limit and restoring it, as an early return would
  // leave later tests with the small limit.
  const SeedOutcome outcome = seedDirectory(target.path(), source.path());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_NE(outcome.error.find("cannot write " + target.file("b.dat")), std::string::npos) << outcome.error;
  EXPECT_TRUE(outcome.copied.empty());
  // Empty again, so the next start seeds it whole.
  EXPECT_TRUE(namesIn(target.path()).empty());
}

}  // namespace
}  // namespace zindle::testing
