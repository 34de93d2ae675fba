#include <filesystem>
#include <gtest/gtest.h>

#include "digest.h"
#include "e2e_harness.h"
#include "storage/map_files.h"
#include "storage/map_fingerprint.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

using Messages = std::vector<std::string>;

// The map files live in the working directory, so each test runs in its own.
struct MapCheck : ::testing::Test {
  MapCheck() : previous(std::filesystem::current_path()) {
    std::filesystem::current_path(directory.path());
    test.server.state.currentMap = U"arena";
    test.join(11);
    test.join(12);
    test.transport.clearSent();
  }
  ~MapCheck() override { std::filesystem::current_path(previous); }

  TempDirectory directory;
  std::filesystem::path previous;
  TestServer test;
};

TEST_F(MapCheck, TheMapNameRequestFingerprintsTheCurrentMapFile) {
  // Larger than one read chunk, with bytes that are not text.
  std::string bytes = "Arena\r\n20\r\n20\r\n0\r\n";
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 % 256);
  directory.write("arena.dat", bytes);

  test.send(11, "*CP*$*havemap*$");

  const std::string digest = sha3Hex(bytes);
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(toUtf8(test.server.state.mapFingerprint), digest);
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*MN*arena", "*compare*" + digest}));
  EXPECT_TRUE(test.messagesTo(12).empty());
}

TEST_F(MapCheck, TheFingerprintOfAnEmptyFileIsTheKnownSha3Digest) {
  directory.write("arena.dat", "");
  test.send(11, "*CP*$");
  EXPECT_EQ(test.server.state.mapFingerprint, U"a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

TEST_F(MapCheck, HavemapSendsTheFingerprintOfTheLastRequestOnly) {
  test.send(11, "*havemap*$");
  EXPECT_EQ(utf8(test.messagesTo(11)), Messages{"*compare*"});

  directory.write("arena.dat", "first");
  directory.write("second.dat", "second");
  test.send(12, "*CP*$");
  test.server.state.currentMap = U"second";  // a map change does not fingerprint
  test.transport.clearSent();
  test.send(11, "*havemap*$");
  EXPECT_EQ(utf8(test.messagesTo(11)), Messages{"*compare*" + sha3Hex("first")});

  test.transport.clearSent();
  test.send(11, "*CP*$*havemap*$");
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*MN*second", "*compare*" + sha3Hex("second")}));
}

// The digest is made when the map is loaded; a request for the unchanged file
// takes it from there once the file had been left alone for a few seconds
// when it was stamped. A planted digest shows that nothing was read.
TEST_F(MapCheck, ARequestForAnUnchangedSettledFileReadsNothing) {
  directory.write("arena.dat", mapFileText("Arena", 3, 3, 0));
  ASSERT_TRUE(loadMap(test.server, U"arena"));
  MapFingerprintCache& cache = test.server.state.fingerprintCache;
  EXPECT_EQ(toUtf8(cache.fingerprint), sha3Hex(mapFileText("Arena", 3, 3, 0)));
  EXPECT_EQ(test.server.state.mapFingerprint, U"");  // only a "*CP*" sets what "*havemap*" sends
  cache.fingerprint = U"planted";

  // Stamped just after it was written: a same-size rewrite within one tick
  // of the file's clock would keep the stamp, so it is hashed again.
  test.send(11, "*CP*$*havemap*$");
  const std::string real = sha3Hex(mapFileText("Arena", 3, 3, 0));
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*MN*arena", "*compare*" + real}));

  // As if the stamp had been taken long after the last write.
  cache.stampedAtNs += 10'000'000'000;
  cache.fingerprint = U"planted";
  test.transport.clearSent();
  test.send(11, "*CP*$*havemap*$");
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*MN*arena", "*compare*planted"}));
}

TEST_F(MapCheck, AChangeOfSizeOrModificationTimeIsHashedAgain) {
  const std::string original = "Arena\r\n1\r\n1\r\n0\r\n1\r\n1\r\n1\r\n1\r\n";
  directory.write("arena.dat", original);
  ASSERT_TRUE(loadMap(test.server, U"arena"));
  const auto written = std::filesystem::last_write_time(directory.file("arena.dat"));
  struct Case {
    const char* change;
    std::string bytes;
    std::filesystem::file_time_type modified;
  } cases[] = {
      {"longer", original + "1\r\n", written},
      {"same size, later", "Arena\r\n1\r\n1\r\n0\r\n0\r\n0\r\n0\r\n0\r\n", written + std::chrono::seconds(5)},
      {"same size, earlier", "Arena\r\n1\r\n1\r\n0\r\n1\r\n0\r\n1\r\n0\r\n", written - std::chrono::seconds(5)},
  };
  for (const Case& c : cases) {
    // Every stamp counts as settled: only the stamp itself can tell.
    test.server.state.fingerprintCache.stampedAtNs += 10'000'000'000;
    directory.write("arena.dat", c.bytes);
    std::filesystem::last_write_time(directory.file("arena.dat"), c.modified);
    test.transport.clearSent();
    test.send(11, "*CP*$*havemap*$");
    EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*MN*arena", "*compare*" + sha3Hex(c.bytes)})) << c.change;
  }
}

TEST_F(MapCheck, AMissingMapFileStillGetsItsNameAndAnEmptyFingerprint) {
  directory.write("arena.dat", "present");
  test.send(11, "*CP*$");
  std::filesystem::remove(directory.file("arena.dat"));
  test.transport.clearSent();

  test.send(11, "*CP*$*havemap*$");

  EXPECT_EQ(test.server.state.mapFingerprint, U"");
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*MN*arena", "*compare*"}));
}

TEST_F(MapCheck, SendmapIsAcceptedSilently) {
  test.console.lines.clear();
  test.send(11, "*sendmap*$");
  EXPECT_TRUE(test.transport.sent.empty());
  EXPECT_TRUE(test.console.lines.empty());
}

TEST_F(MapCheck, RepliesGoOverTheBoundPeerExceptMapokWhichUsesTcp) {
  directory.write("arena.dat", "x");
  test.join(13);
  test.join(14);
  test.transport.addPeer(40, "127.0.0.1");
  test.send(40, "*uid*4$");
  test.transport.clearSent();

  test.send(14, "*CP*$*mapok*$");
  test.send(40, "*havemap*$");

  EXPECT_EQ(utf8(test.messagesTo(40)), (Messages{"*MN*arena", "*compare*" + sha3Hex("x")}));
  EXPECT_EQ(utf8(test.messagesTo(14)), Messages{"*connect*4"});
  for (ConnectionId other : {11, 12, 13}) EXPECT_TRUE(test.messagesTo(other).empty()) << other;
}

}  // namespace
}  // namespace zindle::testing
