#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "http_test_server.h"
#include "test_server.h"
#include "version/version_check.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

const std::string kPath = "/infofiles/zindleserverversion.txt";
const std::string kOk = "Version OK";
const std::string kMismatch =
    "You appear not to be running the latest version of the Brova server. Clients using another version will not be "
    "able to connect.";
const std::string kFailed =
    "Unable to find version file on server. Cannot check if your version of the Brova server is out of date.";

// The temporary directory is declared before the two servers, so it is set up first and torn down
// last; temp.dat is a relative name and must resolve inside it.
class VersionCheck : public ::testing::Test {
 protected:
  // Runs one check against the host and returns the console texts it wrote.
  std::vector<std::string> check(const std::string& host) {
    // Without this a second check would also return the lines of the first, and the tests compare
    // whole lists.
    test.console.lines.clear();
    test.server.state.versionServerHost = host;
    checkVersion(test.server);
    return test.consoleTexts();
  }

  InTemporaryDirectory cwd;
  HttpTestServer http;
  TestServer test;
};

// Either CR or LF ends the first line, and nothing is trimmed: a trailing blank or a byte order
// mark is a mismatch, and so is an empty body. The size limit is inclusive: "3000\r\n" has 6
// bytes, so 6 + 65536 - 6 makes exactly 65536 and passes, while the last case has 65542 and fails.
TEST_F(VersionCheck, ComparesTheFirstLineOfTheBodyWithTheServersVersion) {
  struct Case {
    std::string response;
    std::string outcome;
  } cases[] = {
      {HttpTestServer::ok("3000\r\n"), kOk},
      {HttpTestServer::ok("3000"), kOk},
      {HttpTestServer::ok("3000\nsecond line"), kOk},
      {HttpTestServer::ok("3000\rsecond line"), kOk},
      {HttpTestServer::ok("3001\r\n"), kMismatch},
      {HttpTestServer::ok("3000 \r\n"), kMismatch},
      {HttpTestServer::ok("\xEF\xBB\xBF" "3000\r\n"), kMismatch},
      {HttpTestServer::ok(""), kMismatch},
      {HttpTestServer::ok("3000\r\n" + std::string(64 * 1024 - 6, 'x')), kOk},
      // An error page is no version file, whatever it holds.
      {HttpTestServer::response(404, "Not Found", "<html>Not Found</html>"), kFailed},
      {HttpTestServer::response(500, "Internal Server Error", "3000\r\n"), kFailed},
      // Nothing beyond 64 KiB is taken.
      {HttpTestServer::ok("3000\r\n" + std::string(64 * 1024, 'x')), kFailed},
  };
  for (const Case& c : cases) {
    http.respond(kPath, c.response);
    // A mismatch leaves -1 here and a later match does not undo it, so each case has to start from
    // 0.
    test.server.state.recountTime = 0;
    EXPECT_EQ(check(http.host()), (std::vector<std::string>{"Checking version", c.outcome}))
        << c.response.substr(0, 100);
    // Only a mismatch turns the recount off; a failed transfer leaves it as it was.
    EXPECT_EQ(test.server.state.recountTime, c.outcome == kMismatch ? -1 : 0) << c.response.substr(0, 100);
    EXPECT_FALSE(std::filesystem::exists("temp.dat")) << c.response.substr(0, 100);
  }
}

TEST_F(VersionCheck, SendsOneGetForThePathWithTheUserAgent) {
  http.respond(kPath, HttpTestServer::ok("3000\r\n"));
  check(http.host());
  ASSERT_EQ(http.requests().size(), 1u);
  const std::string head = http.requests()[0];
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET " + kPath + " HTTP/1.1");
  EXPECT_NE(head.find("\r\nUser-Agent: Mozilla/5.0 Gecko/41.0 Firefox/41.0\r\n"), std::string::npos) << head;
}

// Both requests belong to one check: the redirection adds no console line of its own.
TEST_F(VersionCheck, FollowsARedirection) {
  http.respond(kPath, HttpTestServer::response(302, "Found", "", "Location: /moved/version.txt\r\n"));
  http.respond("/moved/version.txt", HttpTestServer::ok("3000\r\n"));
  EXPECT_EQ(check(http.host()), (std::vector<std::string>{"Checking version", kOk}));
  EXPECT_EQ(http.requests().size(), 2u);
}

TEST_F(VersionCheck, AServerThatCannotBeReachedIsAFailedTransferAndLeavesTheRecountOn) {
  // The old file has to go even though no byte of a new body ever arrives.
  cwd.write("temp.dat", "stale");
  const std::string host = "127.0.0.1:" + std::to_string(closedPort());
  EXPECT_EQ(check(host), (std::vector<std::string>{"Checking version", kFailed}));
  EXPECT_EQ(test.server.state.recountTime, 0);
  EXPECT_FALSE(std::filesystem::exists("temp.dat"));
}

TEST_F(VersionCheck, AFileLeftBehindIsOverwrittenThenRemoved) {
  // The old first line, 3001, would be a mismatch, so the "Version OK" below shows that the new
  // body was read and not the old one.
  cwd.write("temp.dat", "3001\r\nleft by the operator, longer than the new body\r\n");
  http.respond(kPath, HttpTestServer::ok("3000"));
  EXPECT_EQ(check(http.host()), (std::vector<std::string>{"Checking version", kOk}));
  EXPECT_FALSE(std::filesystem::exists("temp.dat"));
}

TEST_F(VersionCheck, WithoutAHostTheCheckIsOffSaidOnceAndSendsNothing) {
  // Any request curl made would go through this proxy and be seen.
  ::setenv("http_proxy", ("http://" + http.host()).c_str(), 1);
  http.respond(kPath, HttpTestServer::ok("3000\r\n"));
  const std::vector<std::string> first = check("");
  // check() clears the console first, so an empty second result means that the notice was not
  // repeated.
  const std::vector<std::string> second = check("");
  ::unsetenv("http_proxy");
  EXPECT_EQ(first, (std::vector<std::string>{"Version check off"}));
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(VersionCheck, ATemporaryFileThatCannotBeCreatedIsAFailedTransfer) {
  // A directory of that name makes creating the file fail.
  std::filesystem::create_directory("temp.dat");
  http.respond(kPath, HttpTestServer::ok("3000\r\n"));
  EXPECT_EQ(check(http.host()), (std::vector<std::string>{"Checking version", kFailed}));
  // The file is created before the transfer starts, so its failure means that nothing is sent.
  EXPECT_TRUE(http.requests().empty());
  // The cleanup must not take away what the check did not create, not even an empty directory.
  EXPECT_TRUE(std::filesystem::is_directory("temp.dat"));
}

TEST_F(VersionCheck, AMatchAfterAMismatchLeavesTheRecountOff) {
  http.respond(kPath, HttpTestServer::ok("2999\r\n"));
  check(http.host());
  http.respond(kPath, HttpTestServer::ok("3000\r\n"));
  EXPECT_EQ(check(http.host()), (std::vector<std::string>{"Checking version", kOk}));
  // The value comes from the first check; the match neither resets it nor sets it again.
  EXPECT_EQ(test.server.state.recountTime, -1);
}

TEST_F(VersionCheck, AServerThatNeverAnswersIsGivenUpAfterTheTransferLimit) {
  // Real time: the limit is libcurl's own. The only slow test of the suite.
  http.stall();
  EXPECT_EQ(check(http.host()), (std::vector<std::string>{"Checking version", kFailed}));
  // The request did arrive, so this is a timeout and not a refused connection, and it is not tried
  // again.
  EXPECT_EQ(http.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists("temp.dat"));
}

TEST_F(VersionCheck, AStopBreaksOffACheckThatWaitsForItsAnswer) {
  http.stall();
  const auto start = std::chrono::steady_clock::now();
  test.server.stopRequested = [start] { return std::chrono::steady_clock::now() - start > 200ms; };
  EXPECT_EQ(check(http.host()), (std::vector<std::string>{"Checking version", kFailed}));
  // Well before the 5 s transfer limit: libcurl looks about once a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_FALSE(std::filesystem::exists("temp.dat"));
}

}  // namespace
}  // namespace zindle::testing
