// The game floods of zindle-bots: how --flood names them, and the messages
// each sends (whole, well formed, naming real slots, varied where they must
// not compress), without sockets.
#include <gtest/gtest.h>

#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "flood_messages.h"
#include "options.h"

namespace zindle::bots {
namespace {

std::string parse(std::vector<std::string> arguments, Options& options) {
  arguments.insert(arguments.begin(), "zindle-bots");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  std::string error;
  const bool taken = parseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
  EXPECT_EQ(taken, error.empty()) << error;
  return error;
}

// The comma-separated whole numbers of a message after its tag.
std::vector<int64_t> numbersAfter(const std::string& message, const std::string& tag) {
  std::vector<int64_t> numbers;
  if (message.rfind(tag, 0) != 0) return numbers;
  std::string_view rest = std::string_view(message).substr(tag.size());
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view field = rest.substr(0, comma);
    int64_t value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (field.empty() || error != std::errc() || end != field.data() + field.size()) return {};
    numbers.push_back(value);
    if (comma == std::string_view::npos) return numbers;
    rest.remove_prefix(comma + 1);
  }
}

// The messages of a protocol text, each without its "$".
std::vector<std::string> messagesOf(const std::string& text) {
  std::vector<std::string> messages;
  size_t from = 0;
  for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', from)) {
    messages.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  EXPECT_EQ(from, text.size()) << "a message without its terminator: " << text.substr(from);
  return messages;
}

TEST(BotsFloodOptions, TakesEveryGameFloodAndKeepsUdpToTheByteFloods) {
  for (const char* kind : {"kills", "captures", "shots", "rejoin", "requests", "vtexts"}) {
    Options options;
    EXPECT_EQ(parse({std::string("--flood=") + kind, "--flood-rate=2000000"}, options), "") << kind;
    EXPECT_EQ(options.flood, kind);
    EXPECT_EQ(options.floodRate, 2000000);
    ASSERT_TRUE(gameFloodKindNamed(kind)) << kind;
    EXPECT_STREQ(gameFloodKindName(*gameFloodKindNamed(kind)), kind);
  }
  Options options;
  EXPECT_EQ(parse({"--flood=captures", "--flood-udp"}, options),
            "--flood-udp goes with --flood=dollars or --flood=chat: the game floods speak TCP");
  Options before;
  EXPECT_EQ(parse({"--flood-udp", "--flood=kills"}, before),
            "--flood-udp goes with --flood=dollars or --flood=chat: the game floods speak TCP");
  Options bad;
  EXPECT_EQ(parse({"--flood=kill"}, bad), "--flood needs dollars, chat, kills, captures, shots, rejoin, requests or vtexts");
  // The byte floods are as they were, over UDP too, and no game flood.
  Options dollars;
  EXPECT_EQ(parse({"--flood=dollars", "--flood-udp"}, dollars), "");
  EXPECT_TRUE(dollars.floodUdp);
  EXPECT_FALSE(gameFloodKindNamed(dollars.flood));
  EXPECT_FALSE(gameFloodKindNamed("chat"));
  EXPECT_FALSE(gameFloodKindNamed(""));
}

TEST(BotsFloodMessages, KillReportsNameTheOtherPlayersInTurnAndOnlyThem) {
  FloodMessages messages;
  messages.setOwnSlot(9);
  // Nobody else yet: the flooder's own slot, a real one.
  EXPECT_EQ(messages.killReport(), "*K*9,9$");
  messages.playerJoined(3);
  messages.playerJoined(9);  // itself
  messages.playerJoined(3);  // again
  EXPECT_EQ(messages.others(), std::vector<int>{3});
  EXPECT_EQ(messages.killReport(), "*K*3,3$");
  messages.playerJoined(4);
  messages.playerJoined(5);
  std::set<std::pair<int64_t, int64_t>> pairs;
  for (int i = 0; i < 6; ++i) {
    const std::string report = messages.killReport();
    ASSERT_EQ(report.back(), '$');
    const std::vector<int64_t> slots = numbersAfter(report.substr(0, report.size() - 1), "*K*");
    ASSERT_EQ(slots.size(), 2u) << report;
    EXPECT_TRUE(slots[0] >= 3 && slots[0] <= 5 && slots[1] >= 3 && slots[1] <= 5) << report;
    pairs.insert({slots[0], slots[1]});
  }
  EXPECT_EQ(pairs.size(), 3u);  // every victim in turn
  messages.playerLeft(4);
  messages.playerLeft(5);
  EXPECT_EQ(messages.killReport(), "*K*3,3$");
}

TEST(BotsFloodMessages, ShotsAreWellFormedAimAtTheFlooderAndDoNotRepeat) {
  FloodMessages messages(7);
  messages.setOwnSlot(12);
  std::set<int64_t> angles;
  std::set<int64_t> steps;
  for (int i = 0; i < 200; ++i) {
    const std::vector<std::string> parts = messagesOf(messages.shot());
    ASSERT_EQ(parts.size(), 2u);
    const std::vector<int64_t> aim = numbersAfter(parts[0], "*A*");
    const std::vector<int64_t> shot = numbersAfter(parts[1], "*H*");
    ASSERT_EQ(aim.size(), 1u) << parts[0];
    ASSERT_EQ(shot.size(), 4u) << parts[1];
    EXPECT_TRUE(aim[0] >= INT32_MIN && aim[0] <= INT32_MAX);
    EXPECT_EQ(shot[1], 12);  // alive, so the server traces the shot
    EXPECT_TRUE(shot[0] >= 1 && shot[2] >= 1 && shot[3] >= 1 && shot[2] <= INT32_MAX && shot[3] <= INT32_MAX)
        << parts[1];
    angles.insert(aim[0]);
    steps.insert(shot[3]);
  }
  EXPECT_GT(angles.size(), 190u);
  EXPECT_GT(steps.size(), 190u);
}

TEST(BotsFloodMessages, RequestsAskForEverySlotNumberInTurn) {
  FloodMessages messages;
  std::set<int64_t> asked;
  for (int i = 0; i < kWhoisNumbers; ++i) {
    const std::vector<std::string> parts = messagesOf(messages.requests());
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0], "*CP*");
    EXPECT_EQ(parts[1], "*havemap*");
    EXPECT_EQ(parts[2], "*UPTIME*");
    EXPECT_EQ(parts[3], "*spa*");  // "*spa*$" is the tag whole
    const std::vector<int64_t> number = numbersAfter(parts[4], "*whois*");
    ASSERT_EQ(number.size(), 1u) << parts[4];
    asked.insert(number[0]);
  }
  EXPECT_EQ(asked.size(), static_cast<size_t>(kWhoisNumbers));
  EXPECT_EQ(*asked.begin(), 0);
  EXPECT_EQ(*asked.rbegin(), 101);  // every slot of a full server, and one that is none
  EXPECT_EQ(messages.requests(), "*CP*$*havemap*$*UPTIME*$*spa*$*whois*0$");
}

TEST(BotsFloodMessages, ABatchHoldsWholeMessagesUpToItsSize) {
  FloodMessages messages;
  messages.setOwnSlot(2);
  const struct {
    GameFloodKind kind;
    const char* message;
  } cases[] = {
      {GameFloodKind::captures, "*FA*"},
      {GameFloodKind::vtexts, "*U*"},
      {GameFloodKind::kills, "*K*2,2"},
  };
  for (const auto& c : cases) {
    const std::string batch = messages.batch(c.kind, 4096);
    EXPECT_LE(batch.size(), 4096u);
    EXPECT_GT(batch.size(), 4096u - 16);
    for (const std::string& message : messagesOf(batch)) ASSERT_EQ(message, c.message);
    // Never empty, however small the room.
    EXPECT_EQ(messages.batch(c.kind, 1), std::string(c.message) + "$");
  }
  for (GameFloodKind kind : {GameFloodKind::shots, GameFloodKind::requests}) {
    const std::string batch = messages.batch(kind, 4096);
    EXPECT_LE(batch.size(), 4096u);
    EXPECT_GT(batch.size(), 4096u - 80);
    EXPECT_EQ(messagesOf(batch).size() % (kind == GameFloodKind::shots ? 2 : 5), 0u);
  }
}

TEST(BotsFloodMessages, TextsNamesAndWhatTheServerSays) {
  const std::string text = FloodMessages::vText(0);
  EXPECT_EQ(text.size(), kFloodTextLength);
  EXPECT_LT(text.size(), 65536u);
  for (char c : text) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(FloodMessages::vText(1), text);
  EXPECT_NE(FloodMessages::freshName(1), FloodMessages::freshName(2));
  EXPECT_LE(FloodMessages::freshName(1000000).size(), 20u);

  int64_t x = -1;
  int64_t y = -1;
  EXPECT_TRUE(readTeamBase("*teampos*1,12000,31000", 1, x, y));
  EXPECT_EQ(x, 12000);
  EXPECT_EQ(y, 31000);
  for (const char* other : {"*teampos*2,12000,31000", "*teampos*1,12000", "*teampos*1,a,3", "*FP*1,2,3"}) {
    EXPECT_FALSE(readTeamBase(other, 1, x, y)) << other;
  }
  EXPECT_EQ(slotOfMessage("*connect*7", "*connect*"), 7);
  EXPECT_EQ(slotOfMessage("*discon*100", "*discon*"), 100);
  for (const char* none : {"*connect*0", "*connect*101", "*connect*x", "*connect*", "*discon*3"}) {
    EXPECT_FALSE(slotOfMessage(none, "*connect*")) << none;
  }
  EXPECT_EQ(encodeForServer("*C*a$"), "\x18" "C\x18" "a\x19");
}

}  // namespace
}  // namespace zindle::bots
