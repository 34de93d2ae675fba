// Watching a replay through the status server: a replay file made by the
// test is put in the replay folder of the real binary, served as stored and
// as events, and opened in a headless browser at a moment given in the
// address, whose screenshot shows each player where the file has it then.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e_harness.h"
#include "http_get.h"
#include "headless_browser.h"
#include "png_picture.h"
#include "replay_maker.h"
#include "status/status_page.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

const std::string kName = "20270103T210000Z_Arena_6a1e7f0c-3b2d-4e5f-8a9b-0c1d2e3f4a5b.zrp";
const std::string kHostileName = "<img src=x id=pwn>";
const std::string kHostileEvidence = "moved <img src=x id=ev> 9.0 cells";

// Three players on a 21 x 21 map over 15 s, keyframes every 5 s. At 12 s:
// Ann stands on (3, 3) and shot along row 3 a moment ago; Bob is halfway
// from (2, 12) to (6, 12), so on (4, 12); the third, whose name is markup,
// died on (15, 15) half a second ago. Bob stood on (10, 4) until 11.9 s.
// After 13 s fair play refused a claim of Bob's and watched one of the
// third's, whose evidence is markup too.
std::string matchFile() {
  ReplayMaker maker("6a1e7f0c-3b2d-4e5f-8a9b-0c1d2e3f4a5b", "Arena", mapFileText("Arena", 20, 20, 0, {{5, 8}}));
  maker.join(100, 1, "Ann").join(150, 2, "Bob").join(200, 3, kHostileName);
  maker.move(300, 1, 3500, 3500).move(300, 2, 10500, 4500).move(300, 3, 15500, 15500).block();
  const auto keyframe = [&maker](int64_t t, int64_t kills, int64_t deaths, int64_t life) {
    maker.keyframe(t, {{1, "Ann", 0, 3500, 3500, 0, 100, 0, kills, 0},
                       {2, "Bob", 0, 10500, 4500, 0, 100, 0, 0, 0},
                       {3, kHostileName, 0, 15500, 15500, 0, life == 0 ? 100 : 0, life, 0, deaths}});
  };
  keyframe(5000, 0, 0, 0);
  maker.chat(9000, 3, kHostileName, "<img src=x onerror=\"document.title='pwned'\">").block();
  keyframe(10000, 0, 0, 0);
  maker.chat(11000, 1, "Ann", "before");
  maker.shot(11500, 1, 45, 17, 3, 100).life(11500, 3, 0, 1).death(11500, 3, 1, "was shot by");
  maker.score(11500, 1, 1, 0).score(11500, 3, 0, 1);
  maker.move(11900, 2, 2500, 12500).shot(11900, 1, 0, 5, 0, 0).move(12100, 2, 6500, 12500);
  maker.chat(13000, 2, "Bob", "after");
  maker.refusal(13500, 2, "kill_reports", true, "reported the death of Ann, who is alive");
  maker.refusal(14000, 3, "position", false, kHostileEvidence).block();
  keyframe(15000, 1, 1, 1);
  return maker.end(15000, 1).block().bytes();
}


// The status code of a GET, 0 when none came.
int statusOf(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(2, 0);
  // The path goes as written, its escapes included.
  client.set_url_encode(false);
  const httplib::Result result = client.Get(path);
  return result ? result->status : 0;
}

struct Watching {
  Watching()
      : statusPort(freePort()),
        server(ConfigLines(), {{"arena", mapFileText("Arena", 20, 20, 0)}},
               ServerOptions{{"--status=127.0.0.1:" + std::to_string(statusPort), "--replays=watch"}}) {
    std::filesystem::create_directories(server.directory.file("watch"));
    server.directory.write("watch/" + kName, bytes);
  }
  std::string bytes = matchFile();
  int statusPort;
  RunningServer server;
};

TEST(ReplayViewEndToEnd, TheFolderIsListedAndEachReplayServedAsStoredAndAsEvents) {
  Watching watching;
  const int port = watching.statusPort;
  const std::string listing = httpGet(port, "/replays.json");
  EXPECT_NE(listing.find("{\"file\":\"" + kName + "\",\"size\":" + std::to_string(watching.bytes.size()) +
                         ",\"id\":\"6a1e7f0c-3b2d-4e5f-8a9b-0c1d2e3f4a5b\",\"map\":\"Arena\",\"mode\":\"deathmatch\","
                         "\"start\":\"2027-01-03T21:00:00Z\",\"duration\":15000,"),
            std::string::npos)
      << listing;
  EXPECT_TRUE(httpGet(port, "/replays/" + kName) == watching.bytes);
  const std::string events = httpGet(port, "/replays/" + kName + "/events");
  EXPECT_EQ(events.rfind("{\"t\":0,\"type\":\"header\",\"format\":1,", 0), 0u) << events.substr(0, 200);
  EXPECT_NE(events.find("\n{\"t\":15000,\"type\":\"end\",\"reason\":\"minutes\"}\n"), std::string::npos);
  // The configuration beside the folder holds the remote console's password.
  const std::vector<std::string> refused{"/replays/config.dat", "/replays/..%2fconfig.dat",
                                         "/replays/%2e%2e/config.dat", "/replays/" + kName + "/",
                                         "/replays/" + kName + "/..%2f..%2fconfig.dat", "/replays/"};
  for (const std::string& path : refused) {
    EXPECT_EQ(statusOf(port, path), 404) << path;
  }
  // The live page's routes are as they were.
  EXPECT_EQ(statusOf(port, "/"), 200);
  EXPECT_EQ(statusOf(port, "/nothing"), 404);

  // Recording off: no replay routes either.
  const int offPort = freePort();
  RunningServer off(ConfigLines(), {{"arena", mapFileText("Arena", 20, 20, 0)}},
                    ServerOptions{{"--status=127.0.0.1:" + std::to_string(offPort), "--replays=off"}});
  EXPECT_EQ(statusOf(offPort, "/replays.json"), 404);
  EXPECT_EQ(statusOf(offPort, "/replays/" + kName), 404);
  EXPECT_EQ(statusOf(offPort, "/"), 200);
}

TEST(ReplayViewEndToEnd, ALinkToAMomentShowsThePlayersWhereTheFileHasThem) {
  Watching watching;
  TempDirectory work;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(watching.statusPort) + "/#replay=" + kName + "&t=12000";
  const ToolRun shot = browse(work, url, "--screenshot=" + work.file("moment.png"));
  ASSERT_EQ(shot.exitCode, 0) << shot.output << shot.errors;
  const Picture page = readPicture(work.file("moment.png"));
  ASSERT_EQ(page.width, 1000);
  ASSERT_EQ(page.height, 700);
  const double size = statusPageCellPixels(21, 21, 1000, 700);
  const auto middle = [size](int cell) { return static_cast<int>((cell + 0.5) * size); };
  const auto cellColour = [&](int x, int y) { return page.at(middle(x), middle(y)); };
  const Rgb free = colour(kStatusPageFreeColour);
  EXPECT_EQ(cellColour(3, 3), colour(statusPagePlayerColour(1)));
  EXPECT_EQ(cellColour(4, 12), colour(statusPagePlayerColour(2)));
  // Where Bob was at 11.9 s and will be at 12.1 s, and where he stood before.
  EXPECT_EQ(cellColour(2, 12), free);
  EXPECT_EQ(cellColour(6, 12), free);
  EXPECT_EQ(cellColour(10, 4), free);
  // The death is marked on its cell; Ann's last shot lies along row 3, and
  // nowhere off it.
  EXPECT_EQ(cellColour(15, 15), colour("#e00000"));
  EXPECT_NE(cellColour(6, 3), free);
  EXPECT_EQ(cellColour(6, 2), free);
  EXPECT_EQ(cellColour(6, 4), free);
  // The replay's own map, with its wall.
  EXPECT_EQ(cellColour(5, 8), colour(kStatusPageWallColour));

  const ToolRun dump = browse(work, url, "--dump-dom");
  ASSERT_EQ(dump.exitCode, 0) << dump.errors;
  const std::string& dom = dump.output;
  const std::string chip = "<span class=\"chip\" style=\"[^\"]*\"></span>";
  const std::string hostile = "<bdi>&lt;img src=x id=pwn&gt;</bdi>";
  const std::string number = "<td class=\"number\">";
  // The scoreboard as at 12 s, the kill in it.
  const std::regex scores("<tbody id=\"replayScores\"><tr><td><span>" + chip + "<bdi>Ann</bdi></span></td>" + number +
                          "1</td>" + number + "0</td></tr><tr><td><span>" + chip + "<bdi>Bob</bdi></span></td>" +
                          number + "0</td>" + number + "0</td></tr><tr><td><span>" + chip + hostile +
                          "</span> \\(dead\\)</td>" + number + "0</td>" + number + "1</td></tr></tbody>");
  EXPECT_TRUE(std::regex_search(dom, scores)) << dom;
  // Kills and chat up to 12 s, newest first: not Bob's line at 13 s.
  const std::regex feed("<ol id=\"replayFeed\"><li><span class=\"ago\">0:11.5</span><span>" + chip + hostile +
                        "</span> was shot by <span>" + chip + "<bdi>Ann</bdi></span></li><li><span class=\"ago\">"
                        "0:11.0</span><span>" + chip + "<bdi>Ann</bdi></span>: <bdi>before</bdi></li><li>"
                        "<span class=\"ago\">0:09.0</span><span>" + chip + hostile + "</span>: <bdi>&lt;img src=x "
                        "onerror=\"document.title='pwned'\"&gt;</bdi></li></ol>");
  EXPECT_TRUE(std::regex_search(dom, feed)) << dom;
  // The match's clock and the wall clock: the file's start, 21:00:00 UTC, and 12 s.
  EXPECT_NE(dom.find("<span id=\"clock\">0:12.0 / 0:15.0 \u00b7 21:00:12 UTC</span>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<title>Replay \u00b7 Arena</title>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  // A player's next death can be chosen by name; the live panel is hidden.
  EXPECT_NE(dom.find("<option value=\"Ann\">Ann</option><option value=\"Bob\">Bob</option>"), std::string::npos);
  EXPECT_NE(dom.find("<div id=\"live\" hidden=\"\">"), std::string::npos) << dom;
}

// Where fair play refused a claim, the timeline has a mark in the
// refusals' colour (a watched claim in its own), at its time along the
// timeline and titled with the evidence; the feed says it too, as text.
TEST(ReplayViewEndToEnd, EachRefusedClaimIsAMarkOnTheTimelineWithItsEvidence) {
  Watching watching;
  TempDirectory work;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(watching.statusPort) + "/#replay=" + kName + "&t=14500";
  const ToolRun dump = browse(work, url, "--dump-dom");
  ASSERT_EQ(dump.exitCode, 0) << dump.errors;
  const std::string& dom = dump.output;
  const std::regex marks(
      "<div id=\"timelineMarks\"><span class=\"mark\" "
      "title=\"0:13.5 Bob refused \\(kill_reports\\): reported the death of Ann, who is alive\" "
      "style=\"left: 90%; background: rgb\\(204, 0, 204\\);\"></span><span class=\"mark\" "
      "title=\"0:14.0 &lt;img src=x id=pwn&gt; watched \\(position\\): moved &lt;img src=x id=ev&gt; 9.0 cells\" "
      "style=\"left: 93.3333%; background: rgb\\(255, 140, 0\\);\"></span></div>");
  EXPECT_TRUE(std::regex_search(dom, marks)) << dom;
  const std::string chip = "<span class=\"chip\" style=\"[^\"]*\"></span>";
  const std::regex feed("<ol id=\"replayFeed\"><li title=\"watched \\(position\\): moved &lt;img src=x id=ev&gt; "
                        "9.0 cells\"><span class=\"ago\">0:14.0</span><span class=\"refusalMark\" style=\"[^\"]*\">"
                        "</span><span>" + chip + "<bdi>&lt;img src=x id=pwn&gt;</bdi></span> watched \\(position\\): "
                        "<bdi>moved &lt;img src=x id=ev&gt; 9.0 cells</bdi></li><li title=\"refused \\(kill_reports\\): "
                        "reported the death of Ann, who is alive\"><span class=\"ago\">0:13.5</span>");
  EXPECT_TRUE(std::regex_search(dom, feed)) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;

  // On the screen: the marks under the timeline, in their colours, the
  // watched one right of the refused one by a thirtieth of the timeline
  // (the feed's marks stand at the left of the panel).
  const ToolRun shot = browse(work, url, "--screenshot=" + work.file("marks.png"));
  ASSERT_EQ(shot.exitCode, 0) << shot.output << shot.errors;
  const Picture page = readPicture(work.file("marks.png"));
  const auto rightmost = [&page](const Rgb& wanted) {
    std::pair<int, int> found{-1, -1};
    for (int y = 0; y < page.height; ++y) {
      for (int x = 0; x < page.width; ++x) {
        if (page.at(x, y) == wanted && x > found.first) found = {x, y};
      }
    }
    return found;
  };
  const auto [refusedX, refusedY] = rightmost(colour(kStatusPageRefusedColour));
  const auto [watchedX, watchedY] = rightmost(colour(kStatusPageWatchedColour));
  const int mapRight = static_cast<int>(statusPageCellPixels(21, 21, 1000, 700) * 21);
  const double panel = 1000 - mapRight;  // the timeline is about as wide
  EXPECT_GT(refusedX, mapRight + panel * 0.8) << refusedX;
  EXPECT_EQ(refusedY, watchedY) << "on one line, the timeline's";
  EXPECT_GT(watchedX - refusedX, panel / 30 * 0.5) << refusedX << " " << watchedX;
  EXPECT_LT(watchedX - refusedX, panel / 30 * 1.5) << refusedX << " " << watchedX;
}

}  // namespace
}  // namespace zindle::testing
