// Each of the four modes played to its end by scripted clients, under a
// clock twenty times faster: the winner told before "*RECONNECT*", and the
// match's figures the same in the history, the replay's summary and the
// pages. And a map change in the middle of a flag round: the next round's
// flag and bases lie on the new map.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "http_get.h"
#include "server/command_line.h"
#include "sqlite_rows.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

using Messages = std::vector<std::string>;
using Rows = std::vector<std::string>;

const std::string kToken = kDefaultVersionToken;

ServerOptions fastClock(std::vector<std::string> arguments = {}) {
  ServerOptions options;
  options.underFaketime = true;
  options.arguments = std::move(arguments);
  return options;
}

// Every TCP message up to and including the first that starts with prefix;
// empty when none came in time.
Messages collectThrough(TestClient& client, const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
  Messages collected;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& message : client.drainTcp(20ms)) {
      collected.push_back(message);
      if (message.rfind(prefix, 0) == 0) return collected;
    }
  }
  return {};
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// ---- A map change in the middle of a flag round ------------------------------

// Two maps where no free cell of the one is free in the other: "nook" is
// the corner 0..12 x 0..10, which "wide" (0..40 x 0..30) has walled off. A
// flag or a base of the one map's round is a wall or outside on the other.
struct Shape {
  std::string text;
  bool (*free)(long x, long y);
};

bool freeOnNook(long x, long y) { return x >= 0 && y >= 0 && x <= 12 && y <= 10; }
bool freeOnWide(long x, long y) { return x >= 0 && y >= 0 && x <= 40 && y <= 30 && !freeOnNook(x, y); }

Shape nook() { return {mapFileText("Nook", 12, 10, 0), freeOnNook}; }
Shape wide() {
  std::vector<std::pair<int, int>> corner;
  for (int x = 0; x <= 12; ++x) {
    for (int y = 0; y <= 10; ++y) corner.emplace_back(x, y);
  }
  return {mapFileText("Wide", 40, 30, 0, corner), freeOnWide};
}

// The flag and bases a client was told, in thousandths of a cell.
std::vector<std::pair<long, long>> placesTold(const Messages& messages) {
  std::vector<std::pair<long, long>> places;
  for (const std::string& message : messages) {
    const bool base = startsWith(message, "*teampos*");
    if (!base && !startsWith(message, "*FP*")) continue;
    const std::vector<long> numbers = numbersOf(message);
    if (base && numbers.size() == 3) places.emplace_back(numbers[1], numbers[2]);
    if (!base && numbers.size() == 2) places.emplace_back(numbers[0], numbers[1]);
  }
  return places;
}

void expectAllOn(const std::vector<std::pair<long, long>>& places, const Shape& map, const std::string& what) {
  for (const auto& [x, y] : places) {
    EXPECT_TRUE(x % 1000 == 0 && y % 1000 == 0 && map.free(x / 1000, y / 1000))
        << what << ": " << x << "," << y << " is no free cell of the map";
  }
}

TEST(ModesEndToEnd, AMapChangeInAFlagRoundPlacesTheNextRoundsFlagAndBasesOnTheNewMap) {
  const struct {
    const char* name;
    Shape first;
    Shape second;
  } cases[] = {{"wide to nook", wide(), nook()}, {"nook to wide", nook(), wide()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list's first map is "one", the operator's change goes to "two".
    RunningServer server(ConfigLines().set(3, "4").set(14, "0"), {{"one", c.first.text}, {"two", c.second.text}},
                         fastClock({"--stats=off", "--replays=off"}));
    TestClient red(server.port);
    TestClient blue(server.port);
    ASSERT_EQ(red.join(kToken), 1);
    ASSERT_EQ(blue.join(kToken), 2);
    red.sendTcp("*T*1$");
    blue.sendTcp("*T*2$");
    const Messages started = collectThrough(red, "*FP*");
    const std::vector<std::pair<long, long>> first = placesTold(started);
    ASSERT_EQ(first.size(), 5u);
    expectAllOn(first, c.first, "the first map's round");
    // Red carries the flag when the map changes.
    red.sendTcp("*UL*" + std::to_string(first[4].first) + "," + std::to_string(first[4].second) + "$*GF*$");
    ASSERT_TRUE(blue.waitForTcp("*FR*1"));

    server.process->typeLine("map two");
    ASSERT_TRUE(red.waitForTcp("*RECONNECT*", 10s));
    ASSERT_TRUE(server.waitForLogLine("Servers revived"));

    // Newcomers on the new map are told a flag and four bases, all on it,
    // whether the round started before they came or after.
    TestClient ann(server.port);
    TestClient bob(server.port);
    ASSERT_EQ(ann.join(kToken), 1);
    ASSERT_EQ(bob.join(kToken), 2);
    ann.sendTcp("*connected*$");
    const Messages told = collectThrough(ann, "*FP*");
    const std::vector<std::pair<long, long>> places = placesTold(told);
    ASSERT_GE(places.size(), 5u) << "no flag and bases told after the change";
    expectAllOn(places, c.second, "told after the change");
    // Nobody carries the flag of the round that ended with its map.
    ann.sendTcp("*HF*$");
    EXPECT_EQ(ann.waitForTcp("*smsg*"), std::optional<std::string>("*smsg* has the flag"));
    bob.sendTcp("*connected*$");
    const Messages bobTold = collectThrough(bob, "*FP*");
    ASSERT_GE(placesTold(bobTold).size(), 5u);
    expectAllOn(placesTold(bobTold), c.second, "told to the second newcomer");
  }
}

// ---- Every mode to its end ---------------------------------------------------

// A player of the script: its client, slot and name.
struct Player {
  TestClient client;
  int slot = 0;
  Player(int port, const std::string& name) : client(port) {
    slot = client.join(kToken);
    client.sendTcp("*me*" + name + "$");
  }
};

// The first spawn of each at its cell: Ann at (2, 10), Bob 4 cells east.
void spawn(Player& who, Player& other, long x, long y) {
  who.client.sendTcp("*X*" + std::to_string(x) + "," + std::to_string(y) + "$");
  ASSERT_TRUE(other.client.waitForTcp("*X*" + std::to_string(who.slot)));
}

// The shooter, alive where it stands, kills the victim at its cell: a shot
// of 1000 damage along the angle, again until the kill is seen (a respawn
// is immune for a moment).
void shootDead(Player& shooter, int angle, Player& victim) {
  bool killed = false;
  for (int attempt = 0; attempt < 20 && !killed; ++attempt) {
    shooter.client.sendTcp("*m*0," + std::to_string(angle) + ",0$*H*0," + std::to_string(victim.slot) + ",1000,10$");
    killed = shooter.client.waitForTcp("*K*" + std::to_string(victim.slot), 300ms).has_value();
  }
  ASSERT_TRUE(killed);
}

// A kill, and the victim back where it was.
void kill(Player& shooter, int angle, Player& victim, long victimX, long victimY) {
  shootDead(shooter, angle, victim);
  victim.client.sendTcp("*X*" + std::to_string(victimX) + "," + std::to_string(victimY) + "$");
  ASSERT_TRUE(shooter.client.waitForTcp("*X*" + std::to_string(victim.slot)));
}

void annKillsBob(Player& ann, Player& bob) { kill(ann, 0, bob, 6000, 10000); }
void bobKillsAnn(Player& ann, Player& bob) { kill(bob, 180, ann, 2000, 10000); }

// Past the rotation's guard of 60 s: 3 s here at twenty times the speed,
// whatever the machine's load, since the fast clock runs on the real one.
void waitOutTheGuard() { std::this_thread::sleep_for(3500ms); }

struct ModeCase {
  const char* name;
  int mode;
  void (*play)(RunningServer& server, Player& ann, Player& bob);
  std::string winner;     // as the history keeps it
  Rows rows;              // name|kills|deaths|captures|rounds_won, by name
  std::string endReason;  // the history's
};

void playDeathMatch(RunningServer&, Player& ann, Player& bob) {
  bobKillsAnn(ann, bob);
  waitOutTheGuard();
  annKillsBob(ann, bob);
  annKillsBob(ann, bob);
  // The third kill reaches the limit: the match ends in the pass that
  // follows it, before any pass has sampled it.
  shootDead(ann, 0, bob);
}

void playTeams(RunningServer& server, Player& ann, Player& bob) {
  ann.client.sendTcp("*T*1$");
  bob.client.sendTcp("*T*2$");
  ASSERT_TRUE(bob.client.waitForTcp("*smsg*Bob changed team to Blue"));
  playDeathMatch(server, ann, bob);
}

void playStanding(RunningServer& server, Player& ann, Player& bob) {
  // The first round started as the second player joined.
  for (int round = 1; round <= 2; ++round) {
    if (round > 1) {
      ASSERT_TRUE(bob.client.waitForTcp("*go*", 10s)) << "round " << round;
      bob.client.sendTcp("*X*6000,10000$");
      ASSERT_TRUE(ann.client.waitForTcp("*X*" + std::to_string(bob.slot)));
    }
    annKillsBob(ann, bob);
    // The second death puts Bob out; Ann wins the round.
    shootDead(ann, 0, bob);
    ASSERT_TRUE(bob.client.waitForTcp("*smsg*Ann won the round!", 10s)) << "round " << round;
  }
  // A third round, in which Bob kills Ann once before the operator ends the
  // match: the deaths of every round count.
  ASSERT_TRUE(bob.client.waitForTcp("*go*", 10s));
  bob.client.sendTcp("*X*6000,10000$");
  ASSERT_TRUE(ann.client.waitForTcp("*X*" + std::to_string(bob.slot)));
  bobKillsAnn(ann, bob);
  server.process->typeLine("map beta");
}

void playFlag(RunningServer& server, Player& ann, Player& bob) {
  ann.client.sendTcp("*T*1$");
  bob.client.sendTcp("*T*2$");
  ASSERT_TRUE(bob.client.waitForTcp("*smsg*Bob changed team to Blue"));
  // The round's flag and bases, told again to everyone at a "*connected*"
  // once the round runs.
  std::vector<long> flag;
  std::vector<long> base;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (flag.empty() && std::chrono::steady_clock::now() < deadline) {
    ann.client.sendTcp("*connected*$");
    for (const std::string& message : collectThrough(ann.client, "*smsg*Successfully connected", 3s)) {
      if (startsWith(message, "*FP*")) flag = numbersOf(message);
      if (startsWith(message, "*teampos*1,")) base = numbersOf(message);
    }
    if (flag.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(flag.size(), 2u);
  ASSERT_EQ(base.size(), 3u);
  ann.client.sendTcp("*UL*" + std::to_string(flag[0]) + "," + std::to_string(flag[1]) + "$*GF*$");
  ASSERT_TRUE(bob.client.waitForTcp("*FR*" + std::to_string(ann.slot)));
  ann.client.sendTcp("*UL*" + std::to_string(base[1]) + "," + std::to_string(base[2]) + "$*FA*$");
  ASSERT_TRUE(bob.client.waitForTcp("*smsg*Red has won!"));
  ann.client.sendTcp("*UL*2000,10000$");
  annKillsBob(ann, bob);
  server.process->typeLine("map beta");
}

// "  NAME: K kills, D deaths, C captures[, R rounds won]" of the summary's
// scores at the end, as rows like the history's.
Rows summaryRows(const std::string& summary) {
  Rows rows;
  std::istringstream in(summary);
  bool scores = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "scores at the end:") {
      scores = true;
      continue;
    }
    if (!scores) continue;
    if (!startsWith(line, "  ")) break;
    const size_t colon = line.find(": ");
    long kills = 0, deaths = 0, captures = 0, rounds = 0;
    const std::string figures = line.substr(colon + 2);
    std::sscanf(figures.c_str(), "%ld kills, %ld deaths, %ld captures, %ld rounds won", &kills, &deaths, &captures,
                &rounds);
    rows.push_back(line.substr(2, colon - 2) + "|" + std::to_string(kills) + "|" + std::to_string(deaths) + "|" +
                   std::to_string(captures) + "|" + std::to_string(rounds));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

template <typename Read>
auto waitFor(Read read, size_t count, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto rows = read();
  while (rows.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    rows = read();
  }
  return rows;
}

// The replay of the match, once its end is in the file.
std::string closedReplay(const RunningServer& server, const std::string& match) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(server.directory.file("replays"), failed)) {
      const std::string name = entry.path().filename().string();
      if (name.find(match + ".zrp") == std::string::npos) continue;
      const ToolRun events = runTool(ZINDLE_REPLAY_BINARY, {"events", "replays/" + name}, server.directory.path());
      if (events.output.find("\"type\":\"end\"") != std::string::npos) return "replays/" + name;
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

TEST(ModesEndToEnd, EachModePlayedToItsEndKeepsTheSameFiguresInTheHistoryTheReplayAndThePages) {
  const ModeCase cases[] = {
      {"Death match", 1, playDeathMatch, "Ann with 3 kills", {"Ann|3|1|0|0", "Bob|1|3|0|0"}, "kills"},
      {"Last Man Standing", 2, playStanding, "Ann with 2 rounds won", {"Ann|0|1|0|2", "Bob|0|4|0|0"}, "operator"},
      {"Team Death Match", 3, playTeams, "Red team with 3 kills", {"Ann|3|1|0|0", "Bob|1|3|0|0"}, "kills"},
      {"Capture the flag", 4, playFlag, "Red team with 1 capture and 1 kill", {"Ann|1|0|1|0", "Bob|0|1|0|0"},
       "operator"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int statusPort = freePort();
    RunningServer server(ConfigLines().set(3, std::to_string(c.mode)).set(7, "3").set(14, "0"),
                         {{"alpha", mapFileText("Alpha", 20, 20, 0)}, {"beta", mapFileText("Beta", 20, 20, 0)}},
                         fastClock({"--status=" + std::to_string(statusPort)}));
    Player ann(server.port, "Ann");
    Player bob(server.port, "Bob");
    ASSERT_EQ(ann.slot, 1);
    ASSERT_EQ(bob.slot, 2);
    ASSERT_TRUE(ann.client.waitForTcp("*smsg*Player 2 is now known as Bob"));
    spawn(ann, bob, 2000, 10000);
    spawn(bob, ann, 6000, 10000);
    c.play(server, ann, bob);
    if (::testing::Test::HasFatalFailure()) return;

    // Each player is told the winner once, right before the reconnection.
    for (Player* player : {&ann, &bob}) {
      const Messages end = collectThrough(player->client, "*RECONNECT*");
      ASSERT_GE(end.size(), 2u);
      EXPECT_EQ(end[end.size() - 2], "*smsg*Match won by " + c.winner);
      const auto told = [](const std::string& m) { return startsWith(m, "*smsg*Match "); };
      EXPECT_EQ(std::count_if(end.begin(), end.end(), told), 1);
    }
    EXPECT_TRUE(server.waitForLogLine("Match won by " + c.winner));

    const std::string db = server.directory.file("stats.db");
    const Rows matches = waitFor([&] { return sqliteRows(db, "SELECT id, end_reason, winner FROM matches"); }, 1);
    ASSERT_EQ(matches.size(), 1u);
    const std::string match = matches[0].substr(0, matches[0].find('|'));
    EXPECT_EQ(matches[0], match + "|" + c.endReason + "|" + c.winner);
    const Rows history =
        sqliteRows(db, "SELECT name, kills, deaths, captures, rounds_won FROM match_players ORDER BY name");
    EXPECT_EQ(history, c.rows);

    const std::string replay = closedReplay(server, match);
    ASSERT_FALSE(replay.empty());
    const ToolRun summary = runTool(ZINDLE_REPLAY_BINARY, {"summary", replay}, server.directory.path());
    ASSERT_EQ(summary.exitCode, 0) << summary.errors;
    EXPECT_EQ(summaryRows(summary.output), history) << summary.output;

    // The pages and the operator's commands: the same figures and the winner.
    const std::string stats = httpGet(statusPort, "/stats.json");
    EXPECT_NE(stats.find("\"winner\":\"" + c.winner + "\""), std::string::npos) << stats;
    const std::vector<std::string> fields = {"kills", "deaths", "captures", "rounds_won"};
    for (const std::string& row : c.rows) {
      std::vector<std::string> values;
      std::istringstream in(row);
      for (std::string value; std::getline(in, value, '|');) values.push_back(value);
      std::string entry = "{\"name\":\"" + values[0] + "\",\"team\":";
      const size_t at = stats.find(entry);
      ASSERT_NE(at, std::string::npos) << stats;
      const std::string player = stats.substr(at, stats.find('}', at) - at);
      for (size_t i = 0; i < fields.size(); ++i) {
        EXPECT_NE(player.find("\"" + fields[i] + "\":" + values[i + 1] + ","), std::string::npos) << player;
      }
    }
    const ToolRun last = runTool(ZINDLE_CTL_BINARY, {"matches"}, server.directory.path());
    EXPECT_NE(last.output.find("; winner: " + c.winner), std::string::npos) << last.output;
  }
}

}  // namespace
}  // namespace zindle::testing
