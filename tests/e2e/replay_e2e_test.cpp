// Replays as the real server writes them: a scripted flag match played by
// two clients, read back and compared with what the clients were sent, and
// the folder's bound kept across matches.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "e2e_harness.h"
#include "replay/replay_reader.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

using namespace std::chrono_literals;
using replay::PlayerState;
using replay::Record;
using replay::RecordKind;
using replay::ReplayFile;

const std::string kToken = kDefaultVersionToken;

std::vector<std::string> replayNames(const TempDirectory& directory) {
  std::vector<std::string> names;
  if (DIR* folder = ::opendir(directory.file("replays").c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".zrp") names.push_back(name);
    }
    ::closedir(folder);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string at(long x, long y) { return std::to_string(x) + "," + std::to_string(y); }

// The time of the chat record with that line.
std::optional<int64_t> markTime(const ReplayFile& file, const std::string& line) {
  for (const Record& record : file.records) {
    if (record.kind == static_cast<uint8_t>(RecordKind::chat) && record.texts.size() == 2 && record.texts[1] == line) {
      return record.time;
    }
  }
  return std::nullopt;
}

const PlayerState* player(const std::vector<PlayerState>& players, int64_t slot) {
  for (const PlayerState& each : players) {
    if (each.slot == slot) return &each;
  }
  return nullptr;
}

int count(const ReplayFile& file, RecordKind kind) {
  return static_cast<int>(std::count_if(file.records.begin(), file.records.end(),
                                        [kind](const Record& r) { return r.kind == static_cast<uint8_t>(kind); }));
}

// Red walks, says where it stands after the blue client has seen each step
// relayed, shoots blue dead, takes the flag to its base, and the server
// stops. The replay holds each step at the moment of its mark, the kill, the
// shot, the flag's moves and the chat, and a seek from any keyframe gives
// what reading from the start gives.
TEST(ReplayEndToEnd, AFlagMatchReadsBackAsTheClientsSawItAndSeeksFromAnyKeyframe) {
  RunningServer server(ConfigLines().set(3, "4").set(14, "0"), {{"field", mapFileText("Field", 20, 20, 0)}},
                       {.arguments = {"--stats=off"}, .underFaketime = true});
  TestClient red(server.port);
  TestClient blue(server.port);
  ASSERT_EQ(red.join(kToken), 1);
  ASSERT_EQ(blue.join(kToken), 2);
  red.sendTcp("*me*Red One$*T*1$");
  blue.sendTcp("*me*Blue Two$*T*2$");

  // The round's flag and bases, once the recount has seen both players.
  std::vector<long> redBase;
  std::vector<long> flag;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (flag.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& message : red.drainTcp(20ms)) {
      if (message.rfind("*teampos*1,", 0) == 0) redBase = numbersOf(message);
      if (message.rfind("*FP*", 0) == 0) flag = numbersOf(message);
    }
  }
  ASSERT_EQ(redBase.size(), 3u);
  ASSERT_EQ(flag.size(), 2u);

  // Each step apart by more than the merge interval of the server's clock.
  const std::vector<std::pair<long, long>> steps = {{3000, 4000}, {5000, 4000}, {7000, 9000}, {2000, 10000}};
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto [x, y] = steps[i];
    red.sendTcp("*UL*" + at(x, y) + "$");
    ASSERT_TRUE(blue.waitForTcp("*L*1," + at(x, y)));
    std::this_thread::sleep_for(20ms);
    red.sendTcp("*C*step " + std::to_string(i) + "$");
    ASSERT_TRUE(blue.waitForTcp("*CM*1,"));
  }
  // Blue comes into play four cells east of red, which fires east.
  blue.sendTcp("*X*6000,10000$");
  ASSERT_TRUE(red.waitForTcp("*X*2"));
  red.sendTcp("*m*0,0,0$*H*0,2,1000,10$");
  ASSERT_TRUE(blue.waitForTcp("*K*2"));
  std::this_thread::sleep_for(20ms);
  red.sendTcp("*C*after the kill$");
  ASSERT_TRUE(blue.waitForTcp("*CM*1,"));
  red.sendTcp("*UL*" + at(flag[0], flag[1]) + "$*GF*$");
  ASSERT_TRUE(blue.waitForTcp("*FR*1"));
  red.sendTcp("*UL*" + at(redBase[1], redBase[2]) + "$*FA*$");
  ASSERT_TRUE(blue.waitForTcp("*FR*-1"));
  // Long enough on the server's clock for a few keyframes.
  std::this_thread::sleep_for(800ms);
  server.process->typeLine("exit");
  ASSERT_EQ(server.process->waitForExit(), 0);

  const std::vector<std::string> names = replayNames(server.directory);
  ASSERT_EQ(names.size(), 1u);
  const ReplayFile file = replay::readReplay(server.directory.read("replays/" + names[0]));
  ASSERT_TRUE(file.hasHeader);
  EXPECT_TRUE(file.whole) << file.error << " at " << file.badOffset;
  EXPECT_EQ(file.header.map, "field");
  EXPECT_EQ(file.header.mode, 4);
  EXPECT_EQ(file.header.mapFile, server.directory.read("field.dat"));
  EXPECT_NE(names[0].find("_field_" + file.header.match + ".zrp"), std::string::npos) << names[0];

  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const std::optional<int64_t> time = markTime(file, "step " + std::to_string(i));
    ASSERT_TRUE(time);
    const std::vector<PlayerState> players = replay::stateAt(file, *time);
    const PlayerState* one = player(players, 1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->name, "Red One");
    EXPECT_EQ(one->team, 1);
    EXPECT_EQ(std::make_pair(static_cast<long>(one->x), static_cast<long>(one->y)), steps[i]);
  }
  const std::optional<int64_t> afterKill = markTime(file, "after the kill");
  ASSERT_TRUE(afterKill);
  const std::vector<PlayerState> scored = replay::stateAt(file, *afterKill);
  ASSERT_NE(player(scored, 1), nullptr);
  ASSERT_NE(player(scored, 2), nullptr);
  EXPECT_EQ(player(scored, 1)->kills, 1);
  EXPECT_EQ(player(scored, 2)->deaths, 1);
  EXPECT_EQ(player(scored, 2)->life, 1);

  // The shot as the server traced it, the death, the flag taken and brought
  // home, and the match's end at the stop.
  bool shotSeen = false;
  for (const Record& record : file.records) {
    if (record.kind == static_cast<uint8_t>(RecordKind::shot)) {
      shotSeen = shotSeen || (record.numbers == std::vector<int64_t>{1, 0, 10, 2, 1000});
    }
  }
  EXPECT_TRUE(shotSeen);
  EXPECT_EQ(count(file, RecordKind::death), 1);
  std::vector<int64_t> flagEvents;
  for (const Record& record : file.records) {
    if (record.kind == static_cast<uint8_t>(RecordKind::flag)) flagEvents.push_back(record.numbers[1]);
  }
  EXPECT_EQ(flagEvents, (std::vector<int64_t>{0, 2}));
  ASSERT_FALSE(file.records.empty());
  EXPECT_EQ(file.records.back().kind, static_cast<uint8_t>(RecordKind::end));
  EXPECT_EQ(file.records.back().numbers, std::vector<int64_t>{3});

  // Every block after the first starts with a keyframe, and state from a
  // keyframe is state from the start.
  ASSERT_GE(file.blocks.size(), 3u);
  EXPECT_GE(count(file, RecordKind::keyframe), 3);
  const int64_t last = file.records.back().time;
  for (int64_t time = 0; time <= last; time += 97) {
    const size_t from = replay::seekIndex(file, time);
    const auto seeked = replay::stateAt(file, time, from);
    const auto read = replay::stateAt(file, time);
    ASSERT_EQ(seeked.size(), read.size()) << time;
    for (size_t i = 0; i < read.size(); ++i) {
      const auto fields = [](const PlayerState& p) {
        return std::tie(p.name, p.team, p.slot, p.x, p.y, p.kills, p.deaths, p.life);
      };
      EXPECT_EQ(fields(seeked[i]), fields(read[i])) << time;
    }
  }
}

// A match's records reach the disk while it goes on, a block at each
// keyframe (every 5 s of the server's clock, a quarter of a second here), so
// a server killed in the middle of it leaves a file that reads whole up to
// its last block, with what was said a few seconds before.
TEST(ReplayEndToEnd, AKilledServerLeavesItsReplayWholeUpToItsLastBlock) {
  RunningServer server(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       {.arguments = {"--stats=off"}, .underFaketime = true});
  TestClient client(server.port);
  ASSERT_EQ(client.join(kToken), 1);
  client.sendTcp("*C*before the kill$");
  ASSERT_TRUE(client.waitForTcp("*CM*1,"));
  // The player moves on meanwhile; the line is on disk long before the match
  // ends (a loaded machine gets seconds for it).
  bool written = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int step = 0; !written && std::chrono::steady_clock::now() < deadline; ++step) {
    client.sendTcp("*UL*" + at(1000 + 10 * (step % 1000), 2000) + "$");
    std::this_thread::sleep_for(10ms);
    const std::vector<std::string> names = replayNames(server.directory);
    written = names.size() == 1 &&
              markTime(replay::readReplay(server.directory.read("replays/" + names[0])), "before the kill");
  }
  ASSERT_TRUE(written);
  server.process->signal(SIGKILL);
  ASSERT_TRUE(server.process->waitForExit());
  const std::vector<std::string> names = replayNames(server.directory);
  ASSERT_EQ(names.size(), 1u);
  const ReplayFile file = replay::readReplay(server.directory.read("replays/" + names[0]));
  // Whole, or cut inside the block being written at the kill: read up to it.
  ASSERT_TRUE(file.hasHeader);
  EXPECT_TRUE(markTime(file, "before the kill"));
  ASSERT_FALSE(file.records.empty());
  EXPECT_NE(file.records.back().kind, static_cast<uint8_t>(RecordKind::end));
}

// With room for three replays, a fourth match removes the first; matches
// nobody joined leave no file; --replays=off writes none.
TEST(ReplayEndToEnd, TheFolderKeepsTheNewestMatchesWithinItsBound) {
  RunningServer server(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                       {.arguments = {"--stats=off", "--replays-keep=3"}, .underFaketime = true});
  std::vector<std::string> seen;
  for (int match = 0; match < 4; ++match) {
    SCOPED_TRACE(match);
    {
      TestClient client(server.port);
      ASSERT_GT(client.join(kToken), 0);
      // The match's file appears once the player is in.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (seen.size() == static_cast<size_t>(match) && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : replayNames(server.directory)) {
          if (std::find(seen.begin(), seen.end(), name) == seen.end()) seen.push_back(name);
        }
        std::this_thread::sleep_for(10ms);
      }
      server.process->typeLine("map testmap");
      ASSERT_TRUE(client.waitForTcp("*RECONNECT*", 5s));
    }
    // A match nobody joins in between: the change-over pause passes first.
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(seen.size(), 4u);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (replayNames(server.directory).size() != 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(replayNames(server.directory), (std::vector<std::string>{seen[1], seen[2], seen[3]}));

  RunningServer off(ConfigLines(), {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                    {.arguments = {"--stats=off", "--replays=off"}});
  {
    TestClient client(off.port);
    ASSERT_GT(client.join(kToken), 0);
    client.sendTcp("*C*hello$");
    ASSERT_TRUE(client.waitForTcp("*CM*"));
  }
  off.process->typeLine("exit");
  ASSERT_EQ(off.process->waitForExit(), 0);
  EXPECT_FALSE(off.directory.exists("replays"));
}

}  // namespace
}  // namespace zindle::testing
