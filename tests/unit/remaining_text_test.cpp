// The remaining text as the dispatcher consumes it: a position that moves
// through the received text. Every operation must leave exactly what the
// same operation on a text shortened from the front leaves.
#include <gtest/gtest.h>

#include "game/tag_table.h"
#include "protocol/connection_events.h"
#include "protocol/fields.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

// One operation on the text: f cutField, l cutLastField, m dropMessage, a
// digit n dropChars n. The expected results are the fields cut, joined by
// "|", and what is left.
struct Case {
  const char32_t* text;
  const char* operations;
  const char32_t* fields;
  const char32_t* left;
};

TEST(RemainingText, EachOperationTakesWhatTheGrammarSays) {
  const Case cases[] = {
      {U"$$$$", "mm", U"", U"$$"},
      {U"$$$$", "mmmm", U"", U""},
      {U"$$$$", "mmmmm", U"", U""},
      {U"$$$$", "ll", U"|", U"$$"},
      {U"$$$$", "f", U"", U"$$$$"},
      {U"12,ab,c$rest$", "fl", U"12|ab,c", U"rest$"},
      {U",x$", "f", U"", U"x$"},
      {U"x$y$", "ff", U"|", U"x$y$"},
      // Too few commas: the search runs on into the next message.
      {U"5$*C*a,b$", "ffl", U"5$*C*a||b", U""},
      {U"a$b,c$d,e$f,g$h$", "fffl", U"a$b|c$d|e$f|g", U"h$"},
      // A message at the end without its terminator.
      {U"*C*hi$*C*wor", "3lm", U"hi", U"*C*wor"},
      {U"*C*wor", "3l", U"", U"wor"},
      {U"abc", "m", U"", U"abc"},
      {U"abc", "2", U"", U"c"},
      {U"abc", "9", U"", U""},
      {U"abc", "99f", U"", U""},
      {U"", "flm5", U"|", U""},
      // A comma found once and passed: the next one is searched afresh.
      {U"a,b,c,d$", "ffff", U"a|b|c|", U"d$"},
      {U"a,b$c,d$", "l1f", U"a,b|", U"d$"},
      {U"a,b$c,d$", "2f", U"b$c", U"d$"},
  };
  for (const Case& c : cases) {
    RemainingText reader(c.text);
    Text whole = c.text;
    Text fromReader, fromWhole;
    bool first = true;
    for (const char* op = c.operations; *op != '\0'; ++op) {
      if (*op == 'f' || *op == 'l') {
        if (!first) {
          fromReader += U"|";
          fromWhole += U"|";
        }
        first = false;
        fromReader += *op == 'f' ? reader.cutField() : reader.cutLastField();
        fromWhole += *op == 'f' ? cutField(whole) : cutLastField(whole);
      } else if (*op == 'm') {
        reader.dropMessage();
        dropMessage(whole);
      } else {
        reader.dropChars(static_cast<size_t>(*op - '0'));
        dropChars(whole, static_cast<size_t>(*op - '0'));
      }
    }
    const std::string name = toUtf8(c.text) + " " + c.operations;
    EXPECT_EQ(fromReader, c.fields) << name;
    EXPECT_EQ(fromWhole, c.fields) << name;
    EXPECT_EQ(Text(reader.rest()), c.left) << name;
    EXPECT_EQ(whole, c.left) << name;
    EXPECT_EQ(reader.empty(), whole.empty()) << name;
    EXPECT_EQ(reader.consumed(), Text(c.text).size() - whole.size()) << name;
  }
}

// Long texts: many messages, each asking for fields that are not there.
TEST(RemainingText, LongTextsAreTakenMessageByMessage) {
  const std::span<const TagEntry> table = tagTable();
  const TagEntry& move = table[3];
  ASSERT_EQ(Text(move.tag), U"*m*");
  Text moves;
  for (int i = 0; i < 20000; ++i) moves += U"*m*$";
  RemainingText reader(moves);
  int taken = 0;
  while (!reader.empty()) {
    const MessageFields fields = consumeMessage(move, reader);
    ASSERT_EQ(fields.count, 3u);
    EXPECT_EQ(fields[0], U"");
    EXPECT_EQ(fields[2], U"");
    ++taken;
  }
  EXPECT_EQ(taken, 20000);

  const Text dollars(100000, U'$');
  RemainingText terminators(dollars);
  int dropped = 0;
  for (; !terminators.empty(); ++dropped) terminators.dropMessage();
  EXPECT_EQ(dropped, 100000);

  // Commas at the far end are found for every message before them.
  Text farCommas;
  for (int i = 0; i < 1000; ++i) farCommas += U"*s*$";
  farCommas += U"9,8$";
  RemainingText far(farCommas);
  const MessageFields firstShot = consumeMessage(table[4], far);
  ASSERT_EQ(Text(table[4].tag), U"*s*");
  EXPECT_EQ(firstShot[0].size(), farCommas.size() - 6);  // all but the tag and ",8$"
  EXPECT_EQ(firstShot[1], U"8");
  EXPECT_TRUE(far.empty());
}

// What thousands of empty messages in one read do: nothing but their count.
TEST(RemainingText, AReadOfTerminatorsOnlyIsSkippedMessageByMessage) {
  for (const int count : {1, 4, 4000}) {
    TestServer test;
    test.join(11);
    test.transport.clearSent();
    test.send(11, std::string(static_cast<size_t>(count), '$') + "*reqhealth*$");
    EXPECT_EQ(utf8(test.messagesTo(11)), std::vector<std::string>{"*say*100"}) << count;
    EXPECT_EQ(test.server.counters.messagesIn[U"other"], count) << count;
  }
  // Runs between and after messages leave the messages as they are.
  TestServer test;
  test.join(11);
  test.transport.clearSent();
  test.send(11, "$$*mapok*$$$*mapok*$$");
  EXPECT_EQ(utf8(test.messagesTo(11)), (std::vector<std::string>{"*connect*1", "*connect*1"}));
  EXPECT_EQ(test.server.counters.messagesIn[U"other"], 5);
  EXPECT_EQ(test.server.counters.messagesIn[U"*mapok*"], 2);
}

TEST(Prefilter, OnePassEqualsTheFourReplacementsInTheirOrder) {
  const Text samples[] = {U"", U"*$\u0018\u0019", U"a*b$c\u0018d\u0019e", U"$$$$", U"\u0018\u0018**\u0019\u0019$$",
                          Text(5000, U'$'), U"\u00e9* Star $"};
  for (const Text& sample : samples) {
    const Text stepwise =
        replaceAll(replaceAll(replaceAll(replaceAll(sample, U"*", U" Star "), U"$", U" Dollar "), U"\u0018", U"*"),
                   U"\u0019", U"$");
    EXPECT_EQ(prefilter(sample), stepwise) << toUtf8(sample);
  }
}

TEST(UdpPeerRules, OnlyTheMessagesThatCanBindAPeerOpenOne) {
  const std::pair<std::string, bool> cases[] = {
      {"\x18uid\x18" "3\x19", true},
      {"\x18uid\x18", true},
      {"\x18VC\x18token\x19\x18uid\x18" "3\x19", true},
      {"\x18VC\x18token\x19", true},
      {"\x18m\x18" "1,2,3\x19", false},
      {"\x18" "Connect\x18", false},
      {"*uid*3$", false},
      {"uid", false},
      {"", false},
      {"\x19\x19\x19", false},
  };
  for (const auto& [datagram, opens] : cases) EXPECT_EQ(mayBindUdpPeer(datagram), opens) << datagram;
}

}  // namespace
}  // namespace zindle::testing
