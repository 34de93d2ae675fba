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

  // Each read in a pass of its own, as a client asks once a frame: within
  // one pass a request is answered once and the file looked at once.
  void send(ConnectionId connection, const std::string& text) {
    ++test.server.state.passNumber;
    test.send(connection, text);
  }

  TempDirectory directory;
  std::filesystem::path previous;
  TestServer test;
};

TEST_F(MapCheck, TheMapNameRequestFingerprintsTheCurrentMapFile) {
  // Larger than one read chunk, with bytes that are not text.
  std::string bytes = "Arena\r\n20\r\n20\r\n0\r\n";
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 % 256);
  directory.write("arena.dat", bytes);

  send(11, "*CP*$*havemap*$");

  const std::string digest = sha3Hex(bytes);
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(toUtf8(test.server.state.mapFingerprint), digest);
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*MN*arena", "*compare*" + digest}));
  EXPECT_TRUE(test.messagesTo(12).empty());
}

TEST_F(MapCheck, TheFingerprintOfAnEmptyFileIsTheKnownSha3Digest) {
  directory.write("arena.dat", "");
  send(11, "*CP*$");
  EXPECT_EQ(test.server.state.mapFingerprint, U"a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

TEST_F(MapCheck, HavemapSendsTheFingerprintOfTheLastRequestOnly) {
  send(11, "*havemap*$");
  EXPECT_EQ(utf8(test.messagesTo(11)), Messages{"*compare*"});

  directory.write("arena.dat", "first");
  directory.write("second.dat", "second");
  send(12, "*CP*$");
  test.server.state.currentMap = U"second";  // a map change does not fingerprint
  test.transport.clearSent();
  send(11, "*havemap*$");
  EXPECT_EQ(utf8(test.messagesTo(11)), Messages{"*compare*" + sha3Hex("first")});

  test.transport.clearSent();
  send(11, "*CP*$*havemap*$");
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*MN*second", "*compare*" + sha3Hex("second")}));
}

// The digest is made when the map is loaded. A stamp counts as settled 3000
// ms after the server first saw it; once a digest was made after that, the
// unchanged file is not read again. Until then requests share one digest
// per 250 ms. A planted digest shows whether the file was read.
TEST_F(MapCheck, AnUnchangedFileIsHashedAtMostOncePer250MsAndNotAtAllOnceSettled) {
  const std::string bytes = mapFileText("Arena", 3, 3, 0);
  directory.write("arena.dat", bytes);
  ASSERT_TRUE(loadMap(test.server, U"arena"));
  MapFingerprintCache& cache = test.server.state.fingerprintCache;
  EXPECT_EQ(toUtf8(cache.fingerprint), sha3Hex(bytes));
  EXPECT_EQ(test.server.state.mapFingerprint, U"");  // only a "*CP*" sets what "*havemap*" sends
  struct Step {
    int64_t now;
    bool hashed;
  } steps[] = {
      {0, false},    {249, false},  // shared with the load's digest
      {250, true},   {400, false},  {2999, true},
      {3000, false},                 // 1 ms after the last hash, settled or not
      {3249, true},                  // the first hash after the stamp settled...
      {3600, false}, {60000, false},  // ...is kept for good
  };
  for (const Step& step : steps) {
    test.clock.set(step.now);
    cache.fingerprint = U"planted";
    test.transport.clearSent();
    // Forty requests in one text: one is answered, and costs one hash at
    // most.
    std::string requests;
    for (int i = 0; i < 40; ++i) requests += "*CP*$";
    send(11, requests + "*havemap*$");
    const Messages answers = utf8(test.messagesTo(11));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.back(), "*compare*" + (step.hashed ? sha3Hex(bytes) : std::string("planted"))) << step.now;
  }
}

// File times are not trusted: a modification time in the future (set by
// anyone, or by a clock gone wrong) settles like any other.
TEST_F(MapCheck, AFileDatedInTheFutureSettlesByTheServersClock) {
  const std::string bytes = mapFileText("Arena", 3, 3, 0);
  directory.write("arena.dat", bytes);
  std::filesystem::last_write_time(directory.file("arena.dat"),
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(24 * 365));
  MapFingerprintCache& cache = test.server.state.fingerprintCache;
  for (int64_t now : {int64_t{0}, int64_t{3000}}) {
    test.clock.set(now);
    send(11, "*CP*$");
    EXPECT_EQ(toUtf8(test.server.state.mapFingerprint), sha3Hex(bytes)) << now;
  }
  for (int64_t now : {int64_t{3300}, int64_t{10000}, int64_t{1000000}}) {
    test.clock.set(now);
    cache.fingerprint = U"planted";
    send(11, "*CP*$");
    EXPECT_EQ(test.server.state.mapFingerprint, U"planted") << now;
  }
}

// The digest shared within 250 ms is the digest of one stamp: a file just
// replaced is hashed at its first request.
TEST_F(MapCheck, AFileChangedWithin250MsOfTheLastHashIsHashedAtOnce) {
  directory.write("arena.dat", "first");
  send(11, "*CP*$");
  EXPECT_EQ(toUtf8(test.server.state.mapFingerprint), sha3Hex("first"));
  test.clock.advance(10);
  directory.write("arena.dat", "second, longer");
  send(11, "*CP*$");
  EXPECT_EQ(toUtf8(test.server.state.mapFingerprint), sha3Hex("second, longer"));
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
    // Long after the last look: only the stamp itself can tell.
    test.clock.advance(10000);
    directory.write("arena.dat", c.bytes);
    std::filesystem::last_write_time(directory.file("arena.dat"), c.modified);
    test.transport.clearSent();
    send(11, "*CP*$*havemap*$");
    EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*MN*arena", "*compare*" + sha3Hex(c.bytes)})) << c.change;
  }
}

TEST_F(MapCheck, AMissingMapFileStillGetsItsNameAndAnEmptyFingerprint) {
  directory.write("arena.dat", "present");
  send(11, "*CP*$");
  std::filesystem::remove(directory.file("arena.dat"));
  test.transport.clearSent();

  send(11, "*CP*$*havemap*$");

  EXPECT_EQ(test.server.state.mapFingerprint, U"");
  EXPECT_EQ(utf8(test.messagesTo(11)), (Messages{"*MN*arena", "*compare*"}));
}

// However many players ask in one pass, the file is looked at once: what
// the disk holds meanwhile shows at the next pass.
TEST_F(MapCheck, TheFileIsLookedAtOnceAPassWhoeverAsks) {
  directory.write("arena.dat", "present");
  send(11, "*CP*$");
  std::filesystem::remove(directory.file("arena.dat"));
  test.send(12, "*CP*$");  // the same pass, another player
  EXPECT_EQ(toUtf8(test.server.state.mapFingerprint), sha3Hex("present"));
  send(12, "*CP*$");
  EXPECT_EQ(test.server.state.mapFingerprint, U"");
  EXPECT_EQ(utf8(test.messagesTo(12)), (Messages{"*MN*arena", "*MN*arena"}));
}

TEST_F(MapCheck, SendmapIsAcceptedSilently) {
  test.console.lines.clear();
  send(11, "*sendmap*$");
  EXPECT_TRUE(test.transport.sent.empty());
  EXPECT_TRUE(test.console.lines.empty());
}

TEST_F(MapCheck, RepliesGoOverTheBoundPeerExceptMapokWhichUsesTcp) {
  directory.write("arena.dat", "x");
  test.join(13);
  test.join(14);
  test.transport.addPeer(40, "127.0.0.1");
  send(40, "*uid*4$");
  test.transport.clearSent();

  send(14, "*CP*$*mapok*$");
  send(40, "*havemap*$");

  EXPECT_EQ(utf8(test.messagesTo(40)), (Messages{"*MN*arena", "*compare*" + sha3Hex("x")}));
  EXPECT_EQ(utf8(test.messagesTo(14)), Messages{"*connect*4"});
  for (ConnectionId other : {11, 12, 13}) EXPECT_TRUE(test.messagesTo(other).empty()) << other;
}

}  // namespace
}  // namespace zindle::testing
