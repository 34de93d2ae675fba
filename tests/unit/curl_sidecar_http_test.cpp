// The sidecar's HTTP over libcurl against the stand-in sidecar on loopback:
// a watch's lines as they come, however the bytes are cut, and a whole
// GameServer however large.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_agones_sidecar.h"
#include "fleet/curl_sidecar_http.h"
#include "fleet/game_server.h"

namespace zindle::testing {
namespace {

using Strings = std::vector<std::string>;

// The condition is tried before the clock is read, so one that already holds returns true without
// a sleep. Otherwise it is tried again every 10 ms, and false comes back only once the deadline
// has passed, which the callers turn into a failed assertion.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(CurlSidecarHttp, AWatchsLinesComeWholeHoweverCutAndAnOverlongOneIsDropped) {
  FakeAgonesSidecar sidecar;
  CurlSidecarHttp http(sidecar.port());
  std::mutex mutex;
  Strings lines;
  // stream() returns only when the watch ends, so it runs on a thread of its own while this one
  // feeds the sidecar. Both threads touch the lines, hence the mutex.
  auto watching = std::async(std::launch::async, [&] {
    return http.stream({"GET", "/watch/gameserver", "", 0},
                       [&](const std::string& line) {
                         std::lock_guard<std::mutex> lock(mutex);
                         // An overlong line, if it were delivered, would show up as one short
                         // extra entry. The stop test below looks at the uncut line.
                         lines.push_back(line.size() > 1000 ? std::string("(a long line)") : line);
                         return line.find("Allocated") == std::string::npos;
                       },
                       {});
  });
  ASSERT_TRUE(eventually([&] { return sidecar.watching() == 1; }));
  sidecar.watchRaw("{\"a\":");
  // The pause gives the first half of the line time to arrive alone, so it has to be held until
  // "1}" and the CR LF complete it. The bare newline after that must yield no line.
  std::this_thread::sleep_for(50ms);
  sidecar.watchRaw("1}\r\n\n{\"b\"");
  // This ends the line begun with "b" and starts one of kLongestLine bytes without a newline. The
  // next write adds 1000 more, so that line ends 1000 bytes over the limit, and "after" shows that
  // reading resumes behind it.
  sidecar.watchRaw(":2}\n" + std::string(SidecarHttp::kLongestLine, 'x'));
  sidecar.watchRaw(std::string(1000, 'y') + "\nafter\n");
  sidecar.allocate();
  sidecar.watchRaw("never read\n");
  ASSERT_EQ(watching.wait_for(10s), std::future_status::ready);
  const SidecarReply reply = watching.get();
  EXPECT_TRUE(reply.answered);
  EXPECT_EQ(reply.status, 200);
  std::lock_guard<std::mutex> lock(mutex);
  // The overlong line is not among them, nor what came after the line
  // that said stop.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  const auto first = readGameServer(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "Scheduled");
  EXPECT_EQ(Strings(lines.begin() + 1, lines.begin() + 4), (Strings{"{\"a\":1}", "{\"b\":2}", "after"}));
  EXPECT_EQ(lines[4].substr(0, 10), "{\"result\":");
  EXPECT_EQ(readGameServer(lines[4])->state, "Allocated");
}

TEST(CurlSidecarHttp, AGameServerIsKeptWholeAndARefusalsAnswerInPart) {
  FakeAgonesSidecar sidecar;
  // Far more than the few kilobytes an error answer keeps.
  const std::string name(20000, 'n');
  sidecar.setName(name);
  CurlSidecarHttp http(sidecar.port());
  const SidecarReply got = http.request({"GET", "/gameserver", "", 2000}, {});
  ASSERT_TRUE(got.answered);
  EXPECT_EQ(got.status, 200);
  const auto facts = readGameServer(got.body);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->name, name);

  // The body has 10023 bytes: 21 before the first m, 10000 of them and 2 to close. Only the first
  // 4096 are kept, and none of it reaches the line callback.
  sidecar.refusePath("/watch/gameserver", 404, "{\"code\":5,\"message\":\"" + std::string(10000, 'm') + "\"}");
  bool any = false;
  const SidecarReply refused = http.stream({"GET", "/watch/gameserver", "", 0}, [&](const std::string&) {
    any = true;
    return true;
  }, {});
  EXPECT_TRUE(refused.answered);
  EXPECT_EQ(refused.status, 404);
  EXPECT_FALSE(any);
  EXPECT_EQ(refused.body.substr(0, 22), "{\"code\":5,\"message\":\"m");
  EXPECT_EQ(refused.body.size(), 4096u);
}

TEST(CurlSidecarHttp, AWatchThatHearsNothingEndsOnceAbandoned) {
  FakeAgonesSidecar sidecar;
  CurlSidecarHttp http(sidecar.port());
  std::atomic<bool> abandoned{false};
  auto watching = std::async(std::launch::async, [&] {
    return http.stream({"GET", "/watch/gameserver", "", 0}, [](const std::string&) { return true; },
                       [&] { return abandoned.load(); });
  });
  ASSERT_TRUE(eventually([&] { return sidecar.watching() == 1; }));
  // The callback answers false all this while: silence alone must not end the watch.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(watching.wait_for(0ms), std::future_status::timeout);
  abandoned = true;
  // libcurl asks at least once a second.
  ASSERT_EQ(watching.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(watching.get().abandoned);
}

}  // namespace
}  // namespace zindle::testing
