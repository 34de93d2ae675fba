// The live page and the replay viewer of every mode, as players of a team
// game read them: the real binary with real clients for the live page, and
// replay files made record by record for the viewer, each loaded once in a
// headless browser at 1280 x 800 whose screenshot and document are read
// back: each player in its team's colour (its slot's where each plays for
// itself) with its name beside it, the flag as a pennant and the bases as
// diamonds, the flag's carrier, who is out of a Last Man Standing round,
// the mode's columns, this match's team totals under the map.
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "headless_browser.h"
#include "http_get.h"
#include "png_picture.h"
#include "replay_maker.h"
#include "server/command_line.h"
#include "status/status_page.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

constexpr int kWidth = 1280, kHeight = 800;
// A 30 x 20 map (31 x 21 cells) with a short wall along row 18.
constexpr long long kColumns = 31, kRows = 21;
std::string fieldMap() {
  std::vector<std::pair<int, int>> wall;
  for (int x = 10; x <= 20; ++x) wall.emplace_back(x, 18);
  return mapFileText("Field", 30, 20, 0, wall);
}

struct Person {
  int slot;
  std::string name;
  int team;
  int x, y;  // the cell it stands on
};
const std::vector<Person> kPeople{{1, "Ann", 1, 5, 5}, {2, "Bob", 2, 12, 10}, {3, "Cy", 1, 20, 14}};

// A screenshot of the page, read by cells of the map.
struct Shot {
  Picture page;
  double size = statusPageCellPixels(kColumns, kRows, kWidth, kHeight);
  int at(double cells) const { return static_cast<int>(cells * size); }
  Rgb cell(int x, int y, double dx = 0.5, double dy = 0.5) const { return page.at(at(x + dx), at(y + dy)); }
  // Pixels of text (dark) in the band just above a cell, where its player's
  // name is written, as wide as two cells around it.
  int darkAbove(int x, int y) const {
    int dark = 0;
    for (int py = at(y) - static_cast<int>(size * 0.5); py < at(y) - 1; ++py) {
      for (int px = at(x - 0.5); px < at(x + 1.5); ++px) {
        const Rgb c = page.at(px, py);
        if (c.red >= 0 && c.red + c.green + c.blue < 240) ++dark;
      }
    }
    return dark;
  }
};

// The colour a person is drawn in: its team's in the team modes.
std::string colourOf(const Person& p, int mode) {
  return mode >= 3 ? statusPageTeamColour(p.team) : statusPagePlayerColour(p.slot);
}

// What every mode's page shows of the three: each in its colour on its
// cell, its name written above it (and nothing above an empty cell), the
// wall where the map has it, and nothing cut off at the window's right edge.
// In a live flag round the bases and the flag lie where the round put them,
// so the empty cell and the wall are not looked at there.
void expectPeopleDrawn(const Shot& shot, int mode, const std::vector<int>& faded = {}, bool placedAtRandom = false) {
  for (const Person& p : kPeople) {
    const Rgb full = colour(colourOf(p, mode));
    if (std::find(faded.begin(), faded.end(), p.slot) != faded.end()) {
      EXPECT_NE(shot.cell(p.x, p.y), full) << p.name << " is out: faded";
      EXPECT_NE(shot.cell(p.x, p.y), colour(kStatusPageFreeColour)) << p.name;
    } else {
      EXPECT_EQ(shot.cell(p.x, p.y), full) << p.name << " in mode " << mode;
    }
    EXPECT_GT(shot.darkAbove(p.x, p.y), 15) << p.name << "'s name";
  }
  if (!placedAtRandom) {
    EXPECT_EQ(shot.darkAbove(26, 9), 0) << "no name over an empty cell";
    EXPECT_EQ(shot.cell(15, 18), colour(kStatusPageWallColour));
  }
  // The side panel fits the window: no text runs into its right edge.
  for (int y = 0; y < kHeight; ++y) {
    const Rgb c = shot.page.at(kWidth - 3, y);
    ASSERT_EQ(c, (Rgb{255, 255, 255})) << "at the right edge, row " << y;
  }
  // Under the map the match goes on: its summary and the feed.
  int written = 0;
  for (int y = shot.at(kRows) + 2; y < kHeight; ++y) {
    for (int x = 0; x < shot.at(kColumns); ++x) {
      const Rgb c = shot.page.at(x, y);
      if (c.red + c.green + c.blue < 300) ++written;
    }
  }
  EXPECT_GT(written, 200) << "the area under the map is written on";
}

// The page's text, tags and all, as one line.
bool has(const std::string& dom, const std::string& pattern) { return std::regex_search(dom, std::regex(pattern)); }

const std::string kChip = "<span class=\"chip\" style=\"[^\"]*\"></span>";
std::string name(const std::string& who) { return "<span>" + kChip + "<bdi>" + who + "</bdi></span>"; }
const std::string kNumber = "<td class=\"number\">";

// ---------------------------------------------------------------- live

struct LiveGame {
  explicit LiveGame(int mode)
      : statusPort(freePort()),
        server(ConfigLines().set(3, std::to_string(mode)).set(14, "0"), {{"field", fieldMap()}},
               ServerOptions{{"--status=127.0.0.1:" + std::to_string(statusPort)}}) {
    for (const Person& p : kPeople) {
      clients.push_back(std::make_unique<TestClient>(server.port));
      EXPECT_EQ(clients.back()->join(kDefaultVersionToken), p.slot);
    }
    for (size_t i = 0; i < kPeople.size(); ++i) {
      TestClient& c = *clients[i];
      c.sendTcp("*me*" + kPeople[i].name + "$");
      if (mode >= 3) c.sendTcp("*T*" + std::to_string(kPeople[i].team) + "$");
    }
    // Ann kills Bob once (twice in Last Man Standing, which puts him out),
    // from three cells away; then everyone goes to its cell.
    TestClient& ann = *clients[0];
    TestClient& bob = *clients[1];
    ann.sendTcp("*X*5500,5500$");
    for (int death = 1; death <= (mode == 2 ? 2 : 1); ++death) {
      bob.sendTcp("*X*8500,5500$");
      EXPECT_TRUE(ann.waitForTcp("*X*2"));
      ann.sendTcp("*H*1,2,60,10$*H*2,2,60,10$");
      EXPECT_TRUE(bob.waitForTcp("*K*2"));
    }
    for (size_t i = 0; i < kPeople.size(); ++i) {
      clients[i]->sendTcp("*X*" + at(kPeople[i].x) + "," + at(kPeople[i].y) + "$");
    }
  }
  static std::string at(int cell) { return std::to_string(cell * 1000 + 500); }

  // The status query once it holds every piece wanted (a pass may lag; a
  // flag round starts at the next recount of players, within 10 s).
  std::string statusWith(const std::vector<std::string>& pieces) {
    std::string status;
    for (int i = 0; i < 400; ++i) {
      status = httpGet(statusPort, "/status.json");
      bool all = true;
      for (const std::string& piece : pieces) all = all && status.find(piece) != std::string::npos;
      if (all) return status;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "not all of the pieces came: " << status;
    return status;
  }
  std::vector<std::string> placed() const {
    std::vector<std::string> pieces;
    for (const Person& p : kPeople) {
      pieces.push_back("\"name\":\"" + p.name + "\"");
      pieces.push_back("\"x\":" + at(p.x) + ",\"y\":" + at(p.y));
    }
    return pieces;
  }

  Shot load(std::string& dom) {
    const ToolRun run = browseAndDump(work, "http://127.0.0.1:" + std::to_string(statusPort) + "/",
                                      work.file("page.png"), kWidth, kHeight);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    dom = run.output;
    Shot shot;
    shot.page = readPicture(work.file("page.png"));
    EXPECT_EQ(shot.page.width, kWidth);
    return shot;
  }

  int statusPort;
  RunningServer server;
  std::vector<std::unique_ptr<TestClient>> clients;
  TempDirectory work;
};

TEST(ModePagesEndToEnd, LiveDeathMatchDrawsEachPlayerInItsSlotsColourWithItsName) {
  LiveGame game(1);
  game.statusWith(game.placed());
  std::string dom;
  const Shot shot = game.load(dom);
  expectPeopleDrawn(shot, 1);
  EXPECT_TRUE(has(dom, "<tr id=\"columns\"><th>Player</th><th class=\"number\">Kills</th><th class=\"number\">"
                       "Deaths</th><th class=\"number\">Connected</th></tr>")) << dom;
  // The feed, under the map where there is room, holds this match's kill.
  EXPECT_TRUE(has(dom, "<p id=\"roundLine\">Leading: <bdi>Ann</bdi> with 1 kill</p>")) << dom;
  const size_t under = dom.find("<div id=\"under\">"), feed = dom.find("<div id=\"feedBox\">");
  EXPECT_LT(under, feed) << dom;
  EXPECT_LT(feed, dom.find("<div id=\"side\">")) << dom;
  EXPECT_TRUE(has(dom, "<ol id=\"feed\"><li><span class=\"ago\">[0-9:]+ ago</span>" + name("Bob") + " [A-Za-z' ]+ " +
                           name("Ann") + "</li></ol>"))
      << dom;
}

TEST(ModePagesEndToEnd, LiveLastManStandingCountsRoundsAndShowsWhoIsOut) {
  LiveGame game(2);
  std::vector<std::string> wanted = game.placed();
  wanted.push_back("\"out\":true");
  game.statusWith(wanted);
  std::string dom;
  const Shot shot = game.load(dom);
  expectPeopleDrawn(shot, 2, {2});
  EXPECT_TRUE(has(dom, "<tr id=\"columns\"><th>Player</th><th class=\"number\">Rounds won</th><th class=\"number\">"
                       "Deaths</th><th class=\"number\">Connected</th></tr>")) << dom;
  EXPECT_TRUE(has(dom, "<tr><td>" + name("Bob") + " \\(out\\)</td>" + kNumber + "0</td>" + kNumber + "2</td>"))
      << dom;
  EXPECT_TRUE(has(dom, "<p id=\"roundLine\">Round running · out of the round: <bdi>Bob</bdi></p>")) << dom;
}

// The team modes: players in their teams' colours, grouped by team under
// this match's totals, which are also under the map.
void expectTeams(const std::string& dom, const std::string& redTotal, const std::string& blueTotal) {
  EXPECT_TRUE(has(dom, "<tr class=\"teamRow\"><td colspan=\"[0-9]+\">" + name("Red") + " · " + redTotal +
                           "</td></tr><tr><td>" + name("(Ann|Cy)")))
      << dom;
  EXPECT_TRUE(has(dom, "<tr class=\"teamRow\"><td colspan=\"[0-9]+\">" + name("Blue") + " · " + blueTotal +
                           "</td></tr><tr><td>" + name("Bob")))
      << dom;
  EXPECT_TRUE(has(dom, "<p id=\"teams\"><span class=\"team\">" + kChip + "<bdi>Red</bdi>: " + redTotal +
                           "</span><span class=\"team\">" + kChip + "<bdi>Blue</bdi>: " + blueTotal + "</span>"))
      << dom;
}

TEST(ModePagesEndToEnd, LiveTeamDeathMatchDrawsTeamsInTheirColoursWithThisMatchsTotals) {
  LiveGame game(3);
  game.statusWith(game.placed());
  std::string dom;
  const Shot shot = game.load(dom);
  expectPeopleDrawn(shot, 3);
  EXPECT_TRUE(has(dom, "<tr id=\"columns\"><th>Player</th><th class=\"number\">Kills</th><th class=\"number\">"
                       "Deaths</th><th class=\"number\">Connected</th></tr>")) << dom;
  expectTeams(dom, "1 kill", "0 kills");
}

TEST(ModePagesEndToEnd, LiveCaptureTheFlagDrawsTheBasesAndTheFlagWithItsCarrier) {
  LiveGame game(4);
  // Bob takes the flag where the round put it and carries it to his cell.
  TestClient& bob = *game.clients[1];
  std::optional<std::string> flag = bob.waitForTcp("*FP*", 30s);
  ASSERT_TRUE(flag);
  const std::vector<long> point = numbersOf(*flag);
  bob.sendTcp("*UL*" + std::to_string(point.at(0)) + "," + std::to_string(point.at(1)) + "$*GF*$");
  ASSERT_TRUE(bob.waitForTcp("*FR*2"));
  bob.sendTcp("*UL*" + LiveGame::at(12) + "," + LiveGame::at(10) + "$");
  std::vector<std::string> wanted = game.placed();
  wanted.push_back("\"carrier\":2,\"inPlay\":true,\"carrierName\":\"Bob\"");
  const std::string status = game.statusWith(wanted);
  std::string dom;
  const Shot shot = game.load(dom);
  expectPeopleDrawn(shot, 4, {}, true);
  // The carrier holds the pennant at its lower right.
  EXPECT_EQ(shot.cell(12, 10, 0.75, 0.65), colour(kStatusPageFlagColour));
  // Each base a diamond in its team's colour on its cell, the cell's
  // corner outside it; bases with a player or another base near are left
  // out of the check (a name or another diamond may lie over them).
  std::smatch found;
  const std::regex base("\\{\"team\":([0-9]),\"name\":\"[^\"]*\",\"x\":([0-9]+),\"y\":([0-9]+)\\}");
  std::vector<std::array<int, 3>> bases;
  for (auto it = std::sregex_iterator(status.begin(), status.end(), base); it != std::sregex_iterator(); ++it) {
    bases.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3])});
  }
  ASSERT_EQ(bases.size(), 4u) << status;
  int checked = 0;
  for (const auto& [team, x, y] : bases) {
    bool clear = true;
    for (const Person& p : kPeople) clear = clear && (std::abs(p.x - x) > 3 || std::abs(p.y - y) > 3);
    for (const auto& [other, ox, oy] : bases) {
      clear = clear && (other == team || std::abs(ox - x) > 3 || std::abs(oy - y) > 3);
    }
    if (!clear) continue;
    ++checked;
    EXPECT_EQ(shot.cell(x, y), colour(statusPageTeamColour(team))) << "base of team " << team;
    EXPECT_NE(shot.cell(x - 1, y - 1), colour(statusPageTeamColour(team))) << "a diamond, not a square";
  }
  EXPECT_GE(checked, 1) << status;
  EXPECT_TRUE(has(dom, "<tr id=\"columns\"><th>Player</th><th class=\"number\">Kills</th><th class=\"number\">"
                       "Deaths</th><th class=\"number\">Captures</th><th class=\"number\">Connected</th>"
                       "</tr>")) << dom;
  EXPECT_TRUE(has(dom, name("Bob") + "<span class=\"carrier\"> · has the flag</span>")) << dom;
  EXPECT_TRUE(has(dom, "<p id=\"roundLine\">The flag is carried by <bdi>Bob</bdi> \\(Blue\\)</p>")) << dom;
  expectTeams(dom, "0 captures, 1 kill", "0 captures, 0 kills");

  // The match's replay, being recorded, keeps the flag with its carrier and
  // the bases as the status query has them (a block is written every 5 s).
  std::string events;
  const std::string carried = "\"type\":\"flagstate\",\"x\":" + std::to_string(point.at(0)) + ",\"y\":" +
                              std::to_string(point.at(1)) + ",\"carrier\":2,\"round\":2,\"bases\":4,\"base1_x\":" +
                              std::to_string(bases.at(0)[1]) + ",\"base1_y\":" + std::to_string(bases.at(0)[2]);
  for (int i = 0; i < 300 && events.find(carried) == std::string::npos; ++i) {
    std::smatch file;
    const std::string listing = httpGet(game.statusPort, "/replays.json");
    if (std::regex_search(listing, file, std::regex("\"file\":\"([^\"]+)\""))) {
      events = httpGet(game.statusPort, "/replays/" + file[1].str() + "/events");
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(events.find(carried), std::string::npos) << carried << "\n" << events;
}

// ---------------------------------------------------------------- replays

const std::string kId = "6a1e7f0c-3b2d-4e5f-8a9b-0c1d2e3f4a5";
std::string fileName(int mode) {
  return "2027010" + std::to_string(mode) + "T210000Z_Field_" + kId + std::to_string(mode) + ".zrp";
}

// The three join 7 s into the match and stand on their cells; Ann kills Bob
// (in Last Man Standing twice, and has won a round); in Capture the
// flag the flag lies at (25, 3), the bases at (3, 16) and (27, 16), and Cy
// brought the flag home once.
std::string matchFile(int mode) {
  ReplayMaker maker(kId + std::to_string(mode), "Field", fieldMap(), 1799010000000, mode);
  maker.keyframe(0, {}).block();
  for (const Person& p : kPeople) {
    maker.join(7000, p.slot, p.name, mode >= 3 ? p.team : 0);
    maker.move(7000, p.slot, p.x * 1000 + 500, p.y * 1000 + 500);
  }
  const int bobDeaths = mode == 2 ? 2 : 1;
  maker.score(7000, 1, mode == 2 ? 0 : 1, 0).score(7000, 2, 0, bobDeaths).score(7000, 3, 0, 0, mode == 4 ? 1 : 0);
  if (mode == 2) maker.round(7000, 1, "Ann");
  if (mode == 4) maker.flagState(7000, 25000, 3000, 0, 2, {{3, 16}, {27, 16}});
  maker.chat(9000, 1, "Ann", "gg").block();
  return maker.end(20000, 1).block().bytes();
}

// A Death match of sixteen players with long names, whose card's words run
// to many lines.
constexpr int kCrowded = 5;
std::string crowdedFile() {
  ReplayMaker maker(kId + std::to_string(kCrowded), "Field", fieldMap(), 1799010000000, 1);
  maker.keyframe(0, {}).block();
  for (int slot = 1; slot <= 16; ++slot) {
    maker.join(7000, slot, "A rather long player name " + std::to_string(slot));
    maker.move(7000, slot, 5500, 5500);
  }
  return maker.end(20000, 1).block().bytes();
}

struct ReplayFolder {
  ReplayFolder()
      : statusPort(freePort()),
        server(ConfigLines(), {{"field", fieldMap()}},
               ServerOptions{{"--status=127.0.0.1:" + std::to_string(statusPort), "--replays=watch"}}) {
    std::filesystem::create_directories(server.directory.file("watch"));
    for (int mode = 1; mode <= 4; ++mode) server.directory.write("watch/" + fileName(mode), matchFile(mode));
    server.directory.write("watch/" + fileName(kCrowded), crowdedFile());
  }
  Shot load(const std::string& fragment, std::string& dom) {
    const ToolRun run = browseAndDump(work, "http://127.0.0.1:" + std::to_string(statusPort) + "/#" + fragment,
                                      work.file("page.png"), kWidth, kHeight);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    dom = run.output;
    Shot shot;
    shot.page = readPicture(work.file("page.png"));
    std::filesystem::copy_file(work.file("page.png"), "/tmp/page/test_" + fragment.substr(0, 7) + ".png", std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(shot.page.width, kWidth);
    return shot;
  }
  int statusPort;
  RunningServer server;
  TempDirectory work;
};

TEST(ModePagesEndToEnd, EachReplayOpensAtItsFirstJoinAndShowsItsModeAsTheLivePageDoes) {
  ReplayFolder folder;
  for (int mode = 1; mode <= 4; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    std::string dom;
    // No moment asked for: the first join's, not 0:00 with nobody there.
    const Shot shot = folder.load("replay=" + fileName(mode), dom);
    EXPECT_TRUE(has(dom, "<span id=\"clock\">0:07.0 / 0:20.0")) << dom;
    // The mode in words, as the list says it, not the file's name for it.
    const char* const words[] = {"", "Death match", "Last Man Standing", "Team Death Match", "Capture the flag"};
    EXPECT_TRUE(has(dom, "<p id=\"replayInfo\"><bdi>Field</bdi> · " + std::string(words[mode]) + " · ")) << dom;
    expectPeopleDrawn(shot, mode, mode == 2 ? std::vector<int>{2} : std::vector<int>{});
    if (mode == 1) {
      EXPECT_TRUE(has(dom, "<p id=\"roundLine\">Leading: <bdi>Ann</bdi> with 1 kill</p>")) << dom;
    }
    if (mode == 2) {
      EXPECT_TRUE(has(dom, "<tr><td>" + name("Ann") + "</td>" + kNumber + "1</td>" + kNumber + "0</td></tr>"))
          << dom;
      EXPECT_TRUE(has(dom, "<tr><td>" + name("Bob") + " \\(out\\)</td>" + kNumber + "0</td>" + kNumber + "2</td>"))
          << dom;
    }
    if (mode >= 3) {
      // Teams by the server's names, not their numbers: the scoreboard's
      // groups (expectTeams) and no column of numbers.
      EXPECT_TRUE(has(dom, "<tr><td>" + name("Ann") + "</td>" + kNumber + "1</td>" + kNumber + "0</td>" +
                               (mode == 4 ? kNumber + "0</td>" : "") + "</tr>"))
          << dom;
    }
    if (mode == 3) expectTeams(dom, "1 kill", "0 kills");
    if (mode == 4) {
      // The flag a pennant on its cell, not a square; the bases diamonds.
      EXPECT_EQ(shot.cell(25, 3), colour(kStatusPageFlagColour));
      EXPECT_EQ(shot.cell(25, 3, 0.9, 0.9), colour(kStatusPageFreeColour));
      EXPECT_EQ(shot.cell(3, 16), colour(statusPageTeamColour(1)));
      EXPECT_EQ(shot.cell(27, 16), colour(statusPageTeamColour(2)));
      EXPECT_EQ(shot.cell(2, 15), colour(kStatusPageFreeColour));
      EXPECT_TRUE(has(dom, "<p id=\"roundLine\">The flag lies at cell 25, 3.</p>")) << dom;
      expectTeams(dom, "1 capture, 1 kill", "0 captures, 0 kills");
    }
  }
}

TEST(ModePagesEndToEnd, TheReplayListShowsEachMatchsMapModePlayersAndWinner) {
  ReplayFolder folder;
  std::string dom;
  const Shot shot = folder.load("replays", dom);
  const struct {
    int mode;
    std::string words, winner;
  } cases[] = {{1, "Death match", "Ann</bdi> \\(1 kill\\)"},
               {2, "Last Man Standing", "Ann</bdi> \\(1 round won\\)"},
               {3, "Team Death Match", "Red</bdi> \\(1 kill\\)"},
               {4, "Capture the flag", "Red</bdi> \\(1 capture\\)"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(has(dom, "<a href=\"#replay=" + fileName(c.mode) + "\">[^<]*</a> · 0:20</div><div><bdi>Field</bdi> · " +
                             c.words + "</div><div class=\"winner\">Won by <bdi>(" + c.winner + ")</div><div><bdi>Ann"))
        << c.mode << dom;
  }
  EXPECT_TRUE(has(dom, "<bdi>Bob</bdi> 0 rounds, 2 deaths")) << dom;
  EXPECT_TRUE(has(dom, "<bdi>Cy</bdi> 0/0, 1 capture \\(Red\\)")) << dom;
  // Each card's picture of the map: its wall and its free cells (the map
  // itself is not drawn on the list).
  int walls = 0, floor = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = shot.page.at(x, y);
      walls += c == colour(kStatusPageWallColour) ? 1 : 0;
      floor += c == colour(kStatusPageFreeColour) ? 1 : 0;
    }
  }
  EXPECT_GE(walls, 5 * 11 * 9) << "five maps' walls of eleven cells, three pixels a side";
  EXPECT_GE(floor, 5 * (31 * 21 - 11) * 9 * 9 / 10) << "and their free cells";
  // Each picture at its own size, the crowded card's too: stretched to the
  // height of its words, it grew wider and left them too little room.
  EXPECT_LE(walls, 5 * 11 * 9 * 3 / 2) << "a picture drawn larger than its three pixels a cell";
}

}  // namespace
}  // namespace zindle::testing
