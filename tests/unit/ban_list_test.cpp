/*
 * Runs reading, lookup, appending and removal of bans against real files, each test inside its own
 * temporary directory. The usual path is to write a ban file, let readBanList load it into a
 * TestServer, then compare banCount and isBanned in memory with the bytes on disk. File names are
 * relative, so the directory object has to exist before a file is touched. A second TestServer
 * reading the same file stands for a restart and shows that memory and disk agree.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/numbers.h"
#include "storage/ban_list.h"
#include "storage/text_file.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

TEST(BanList, MatchesWholeAddressesExactly) {
  InTemporaryDirectory dir;
  dir.write("bans.dat", "10.0.0.5\r\n10.0.0.6\r\n");
  TestServer t;
  readBanList(t.server);
  EXPECT_EQ(t.consoleTexts(), std::vector<std::string>{"Reading banned IP's"});
  EXPECT_EQ(t.server.state.banCount, 2);
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.5"));
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.6"));
  EXPECT_FALSE(isBanned(t.server, U"10.0.0.50"));
  EXPECT_FALSE(isBanned(t.server, U"10.0.0.5 "));
  EXPECT_FALSE(isBanned(t.server, U"10.0.0."));
}

TEST(BanList, ReadsEveryLineEndAndKeepsLinesWhole) {
  InTemporaryDirectory dir;
  dir.write("bans.dat", "1.1.1.1\n 2.2.2.2\r3.3.3.3\r\n\r\n4.4.4.4");
  TestServer t;
  readBanList(t.server);
  EXPECT_EQ(t.server.state.banCount, 5);
  EXPECT_TRUE(isBanned(t.server, U"1.1.1.1"));
  EXPECT_FALSE(isBanned(t.server, U"2.2.2.2"));  // the line holds a blank before it
  EXPECT_TRUE(isBanned(t.server, U" 2.2.2.2"));
  EXPECT_TRUE(isBanned(t.server, U"3.3.3.3"));
  EXPECT_TRUE(isBanned(t.server, U"4.4.4.4"));
}

TEST(BanList, AMissingFileIsAnEmptyList) {
  InTemporaryDirectory dir;
  TestServer t;
  readBanList(t.server);
  EXPECT_EQ(t.consoleTexts(), std::vector<std::string>{"Reading banned IP's"});
  EXPECT_EQ(t.server.state.banCount, 0);
  EXPECT_FALSE(isBanned(t.server, U"10.0.0.5"));
  appendBan(t.server, U"10.0.0.7");
  EXPECT_EQ(dir.read("bans.dat"), "10.0.0.7\r\n");
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.7"));
}

TEST(AppendBan, PutsEachAddressOnALineOfItsOwn) {
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"1.1.1.1\r\n", "1.1.1.1\r\n10.0.0.7\r\n10.0.0.8\r\n10.0.0.7\r\n"},
      {"1.1.1.1", "1.1.1.1\r\n10.0.0.7\r\n10.0.0.8\r\n10.0.0.7\r\n"},
      {"1.1.1.1\r", "1.1.1.1\r10.0.0.7\r\n10.0.0.8\r\n10.0.0.7\r\n"},
      {"1.1.1.1\n", "1.1.1.1\n10.0.0.7\r\n10.0.0.8\r\n10.0.0.7\r\n"},
      {"", "10.0.0.7\r\n10.0.0.8\r\n10.0.0.7\r\n"},
  };
  for (const Case& c : cases) {
    InTemporaryDirectory dir;
    dir.write("bans.dat", c.before);
    TestServer t;
    readBanList(t.server);
    for (const char32_t* address : {U"10.0.0.7", U"10.0.0.8", U"10.0.0.7"}) appendBan(t.server, address);
    EXPECT_EQ(dir.read("bans.dat"), c.after) << c.before;
    EXPECT_TRUE(isBanned(t.server, U"10.0.0.7"));
    EXPECT_TRUE(isBanned(t.server, U"10.0.0.8"));
    // What was written reads back as the same list.
    TestServer restarted;
    readBanList(restarted.server);
    // Compared with the live server instead of a fixed number: the repeated address has to count
    // the same when appended as when read back.
    EXPECT_EQ(restarted.server.state.banCount, t.server.state.banCount) << c.before;
  }
}

// A ban must hold after a restart, so it goes to the file start-up reads
// bans from: the ban list path, or bans.dat when none was given.
TEST(AppendBan, WritesToTheFileTheBansWereReadFrom) {
  for (const std::string path : {"other.txt", ""}) {
    InTemporaryDirectory dir;
    const std::string file = path.empty() ? "bans.dat" : path;
    dir.write(file, "9.9.9.9\r\n");
    TestServer t;
    // Set before the reading, so that reading and appending both resolve the same path.
    t.server.state.banListPath = path;
    EXPECT_EQ(banFilePath(t.server), file);
    readBanList(t.server);
    EXPECT_TRUE(isBanned(t.server, U"9.9.9.9")) << file;
    EXPECT_EQ(appendBan(t.server, U"10.0.0.7"), "");
    EXPECT_EQ(dir.read(file), "9.9.9.9\r\n10.0.0.7\r\n");
    // With other.txt given, a stray bans.dat would mean the append went to the default name.
    EXPECT_EQ(dir.exists("bans.dat"), path.empty());
    EXPECT_TRUE(isBanned(t.server, U"10.0.0.7"));
  }
}

TEST(AppendBan, TakesEffectEvenWhenTheFileCannotBeWrittenAndSaysWhy) {
  InTemporaryDirectory dir;
  // A directory in the file's place makes opening it for writing fail even for root, which
  // permission bits would not.
  dir.makeDirectory("bans.dat");
  TestServer t;
  readBanList(t.server);
  EXPECT_EQ(appendBan(t.server, U"10.0.0.7"), "bans.dat cannot be written (Is a directory)");
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.7"));
  EXPECT_EQ(t.server.state.banCount, 1);
}

// No file is the usual first start; a file that is there but cannot be
// read means the operator's bans are not in effect, and that is said.
TEST(BanList, AFileThatCannotBeReadIsReported) {
  InTemporaryDirectory dir;
  dir.write("bans.dat", "10.0.0.5\r\n");
  // One byte over the limit; the cast comes first so that the addition is done in uintmax_t.
  std::filesystem::resize_file("bans.dat", static_cast<uintmax_t>(kMaxTextFileBytes) + 1);  // sparse
  TestServer t;
  readBanList(t.server);
  EXPECT_EQ(t.consoleTexts(),
            (std::vector<std::string>{"Reading banned IP's", "Could not read the ban list: too large"}));
  EXPECT_EQ(t.server.state.banCount, 0);
}

TEST(BanList, HoldsMoreThanAHundredAddresses) {
  InTemporaryDirectory dir;
  std::string file;
  for (int n = 1; n <= 150; ++n) file += "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256) + "\r\n";
  dir.write("bans.dat", file);
  TestServer t;
  readBanList(t.server);
  EXPECT_EQ(t.server.state.banCount, 150);
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.1"));
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.150"));
  for (int n = 1; n <= 20; ++n) appendBan(t.server, U"172.16.0." + formatInteger(n));
  EXPECT_EQ(t.server.state.banCount, 170);
  for (int n = 1; n <= 20; ++n) EXPECT_TRUE(isBanned(t.server, U"172.16.0." + formatInteger(n))) << n;
  TestServer restarted;
  readBanList(restarted.server);
  EXPECT_EQ(restarted.server.state.banCount, 170);
  EXPECT_TRUE(isBanned(restarted.server, U"172.16.0.20"));
}

// The file is replaced, not rewritten in place: where it lives, with its
// permissions, and nothing left beside it.
TEST(RemoveBan, ReplacesTheFileItselfKeepingItsPermissions) {
  InTemporaryDirectory dir;
  dir.makeDirectory("real");
  dir.write("real/bans.txt", "10.0.0.5\r\n10.0.0.6\r\n");
  ::chmod("real/bans.txt", 0640);
  std::filesystem::create_symlink("real/bans.txt", "bans.dat");
  TestServer t;
  readBanList(t.server);
  const BanRemoval removal = removeBan(t.server, U"10.0.0.5");
  EXPECT_TRUE(removal.wasBanned);
  EXPECT_EQ(removal.failure, "");
  EXPECT_FALSE(isBanned(t.server, U"10.0.0.5"));
  EXPECT_TRUE(isBanned(t.server, U"10.0.0.6"));
  // Renaming a new file over bans.dat itself would turn the link into a plain file and leave the
  // old list in real/bans.txt.
  EXPECT_TRUE(std::filesystem::is_symlink("bans.dat"));
  EXPECT_EQ(dir.read("real/bans.txt"), "10.0.0.6\r\n");
  struct stat replaced {};
  ASSERT_EQ(::stat("real/bans.txt", &replaced), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(replaced.st_mode & 07777, 0640u);
  // A temporary file left behind would make this 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("real"), std::filesystem::directory_iterator()), 1);
}

// A reader (the next start-up, a backup, an operator's editor) finds the old
// list or the new one, never a part: a file rewritten in place would be seen
// empty or cut while it is written.
TEST(RemoveBan, AReaderAlwaysFindsTheWholeOldOrNewFile) {
  InTemporaryDirectory dir;
  std::string others;
  for (int n = 0; n < 20000; ++n) others += "10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256) + "\r\n";
  const std::string withBan = "10.0.0.5\r\n" + others;
  dir.write("bans.dat", others);
  TestServer t;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int round = 0; round < 40; ++round) {
      // Written under another name and renamed, so the test's own set-up never shows a partial
      // bans.dat.
      dir.write("bans.dat.next", withBan);
      std::filesystem::rename("bans.dat.next", "bans.dat");
      // This server has not read the list, so the address has to be taken out of the file's
      // present content, not out of a list in memory.
      removeBan(t.server, U"10.0.0.5");
    }
    writing = false;
  });
  int reads = 0;
  while (writing) {
    std::string bytes;
    if (readFileBytes("bans.dat", kMaxTextFileBytes, bytes) != FileProblem::none) continue;
    ++reads;
    if (bytes != others && bytes != withBan) {
      ADD_FAILURE() << "a reader found " << bytes.size() << " bytes";
      // Leaves the loop but not the test: the writer uses these locals by reference, and
      // destroying a thread that is not joined ends the process.
      break;
    }
  }
  writer.join();
  // Failed readings are skipped above, so without this the test could pass having compared
  // nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(dir.read("bans.dat"), others);
}

}  // namespace
}  // namespace zindle::testing
