/*
 * Checks how received text is cut up, from single fields to whole messages, and then what a server
 * does with the result. The field operations are tried on their own first, then consumeMessage
 * with every entry of the tag table, and last a TestServer is handed complete texts. All of it
 * rests on one rule: a cut goes by the next comma or "$" in the text, wherever that is, so a
 * malformed message can eat into the one after it. Several expectations depend on the table's
 * order, because the tests pick entries by index.
 */
#include <gtest/gtest.h>

#include "game/tag_table.h"
#include "protocol/dispatcher.h"
#include "protocol/fields.h"
#include "test_server.h"

namespace zindle::testing {
namespace {

// cutField returns what stands before the first comma and removes that comma too; cutLastField
// does the same with "$". Without the separator both return an empty text and leave the input as
// it was. An empty result therefore does not tell an empty field from a missing one: ",x$" loses
// its comma, "x$y$" loses nothing.
TEST(FieldOperations, CutAndDropAsTheGrammarSays) {
  Text t = U"12,ab,c$rest$";
  EXPECT_EQ(cutField(t), U"12");
  EXPECT_EQ(t, U"ab,c$rest$");
  EXPECT_EQ(cutLastField(t), U"ab,c");
  EXPECT_EQ(t, U"rest$");

  Text noComma = U"x$y$";
  EXPECT_EQ(cutField(noComma), U"");
  EXPECT_EQ(noComma, U"x$y$");
  Text leading = U",x$";
  EXPECT_EQ(cutField(leading), U"");
  EXPECT_EQ(leading, U"x$");
  Text noDollar = U"abc";
  EXPECT_EQ(cutLastField(noDollar), U"");
  EXPECT_EQ(noDollar, U"abc");

  Text shortText = U"abc";
  dropChars(shortText, 2);
  EXPECT_EQ(shortText, U"c");
  // Dropping more than is there empties the text: 5 characters are asked for and one is left.
  dropChars(shortText, 5);
  EXPECT_EQ(shortText, U"");

  Text messages = U"xyz$*C*hi$";
  dropMessage(messages);
  EXPECT_EQ(messages, U"*C*hi$");
  Text unterminated = U"xyz";
  dropMessage(unterminated);
  EXPECT_EQ(unterminated, U"xyz");
}

// What one message consumes, by the protocol's table: a fixed count of
// characters, the tag and k fields, or everything through the first "$".
struct Consumes {
  enum Kind { chars, fields, throughDollar } kind;
  // For chars the count includes the tag itself, for fields it is the number of fields after the
  // tag, and for throughDollar it is not used.
  size_t count;
};
constexpr Consumes chars(size_t n) { return {Consumes::chars, n}; }
constexpr Consumes fields(size_t k) { return {Consumes::fields, k}; }
constexpr Consumes through{Consumes::throughDollar, 0};

TEST(TagTable, EveryTagInOrderConsumesExactlyItsMessage) {
  const std::pair<const char32_t*, Consumes> expected[] = {
      {U"*spa*$", chars(6)},     {U"*C*", fields(1)},        {U"*me*", fields(1)},     {U"*m*", fields(3)},
      {U"*s*", fields(2)},       {U"*SW*", fields(1)},       {U"*UL*", fields(2)},     {U"*H*", fields(4)},
      {U"*U*", through},         {U"*A*", fields(1)},        {U"*D*", chars(4)},       {U"*K*", fields(2)},
      {U"*R*", fields(1)},       {U"*X*", fields(2)},        {U"*mgj*", fields(1)},    {U"*Q*", fields(1)},
      {U"*who*", chars(6)},      {U"*CP*", chars(5)},        {U"*havemap*", chars(10)}, {U"*sendmap*", chars(10)},
      {U"*mapok*", chars(8)},    {U"*T*", fields(1)},        {U"*connected*", chars(12)}, {U"*GF*", chars(5)},
      {U"*FD*", chars(5)},       {U"*HF*", chars(5)},        {U"*FA*", chars(5)},      {U"*J*", chars(4)},
      {U"*QD*", chars(5)},       {U"*RO*", fields(1)},       {U"*P*", fields(2)},      {U"*V*", fields(1)},
      {U"*W*", fields(1)},       {U"*UPTIME*", chars(9)},    {U"*DISCON*", chars(9)},  {U"*reqhealth*", chars(12)},
      {U"*bump*", fields(1)},    {U"*whois*", fields(1)},    {U"*WS*", fields(1)},
  };
  const std::span<const TagEntry> table = tagTable();
  // The loop below uses the table's index on the expected list as well, so differing sizes have to
  // stop the test here.
  ASSERT_EQ(table.size(), std::size(expected));

  // After the tag, a text in which every count of fields ends somewhere else.
  const Text after = U"a$b,c$d,e$f,g$h$";
  // Row k - 1 holds what is left and which fields come out when k are cut: k - 1 of them end at a
  // comma, the last at "$". With k = 2 the first field is "a$b", running over a "$" to the comma,
  // and the second is "c", which leaves "d,e$f,g$h$".
  const std::vector<std::pair<Text, std::vector<Text>>> byFieldCount = {
      {U"b,c$d,e$f,g$h$", {U"a"}},
      {U"d,e$f,g$h$", {U"a$b", U"c"}},
      {U"f,g$h$", {U"a$b", U"c$d", U"e"}},
      {U"h$", {U"a$b", U"c$d", U"e$f", U"g"}},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const Text tag = expected[i].first;
    const Consumes consumes = expected[i].second;
    ASSERT_EQ(Text(table[i].tag), tag) << "entry " << i;
    Text remaining = tag + after;
    const MessageFields got = consumeMessage(table[i], remaining);
    std::vector<Text> gotFields(got.values.begin(), got.values.begin() + static_cast<long>(got.count));
    switch (consumes.kind) {
      case Consumes::chars:
        // Characters are counted without regard to "$": *D* takes 4, the tag and the "a", and
        // leaves a text that begins with "$b,c".
        EXPECT_EQ(remaining, (tag + after).substr(consumes.count)) << toUtf8(tag);
        EXPECT_TRUE(gotFields.empty()) << toUtf8(tag);
        break;
      case Consumes::throughDollar:
        // What is left is the same as after one field, but no field is handed out.
        EXPECT_EQ(remaining, U"b,c$d,e$f,g$h$") << toUtf8(tag);
        EXPECT_TRUE(gotFields.empty()) << toUtf8(tag);
        break;
      case Consumes::fields:
        // The row is found by count - 1, so a fields entry must have a count from 1 to 4; a tag
        // with more fields needs a longer text and another row.
        EXPECT_EQ(remaining, byFieldCount[consumes.count - 1].first) << toUtf8(tag);
        EXPECT_EQ(gotFields, byFieldCount[consumes.count - 1].second) << toUtf8(tag);
        break;
    }
  }
}

TEST(TagTable, AMessageWithTooFewCommasTakesItsFieldsFromTheNextMessage) {
  const std::span<const TagEntry> table = tagTable();
  const TagEntry& move = table[3];
  ASSERT_EQ(Text(move.tag), U"*m*");
  // *m* wants three fields. The first runs to the only comma and so swallows the "$" and the *C*
  // tag, the second finds no comma and is empty, and the third is the "b" before the last "$". The
  // *C* message is never seen as one.
  Text remaining = U"*m*5$*C*a,b$";
  const MessageFields got = consumeMessage(move, remaining);
  EXPECT_EQ(got[0], U"5$*C*a");
  EXPECT_EQ(got[1], U"");
  EXPECT_EQ(got[2], U"b");
  EXPECT_EQ(remaining, U"");
}

// The dispatcher cuts every message into the same fields: nothing of one
// message may show in the next.
TEST(TagTable, FieldsKeptFromOneMessageToTheNextHoldOnlyTheNewOnesFields) {
  const std::span<const TagEntry> table = tagTable();
  ASSERT_EQ(Text(table[0].tag), U"*spa*$");
  ASSERT_EQ(Text(table[4].tag), U"*s*");
  ASSERT_EQ(Text(table[5].tag), U"*SW*");
  const Text received = U"*s*123456789,987654321$*SW*7$*spa*$";
  RemainingText remaining(received);
  // One object serves all three calls, which cut two fields, then one, then none. An index at or
  // past the count must read as empty: after *SW* fields[1] may no longer show 987654321, and
  // after *spa*$ fields[0] may no longer show the 7.
  MessageFields fields;
  consumeMessage(table[4], remaining, fields);
  EXPECT_EQ(fields.count, 2u);
  EXPECT_EQ(fields[1], U"987654321");
  consumeMessage(table[5], remaining, fields);
  EXPECT_EQ(fields.count, 1u);
  EXPECT_EQ(fields[0], U"7");
  EXPECT_EQ(fields[1], U"");
  consumeMessage(table[0], remaining, fields);
  EXPECT_EQ(fields.count, 0u);
  EXPECT_EQ(fields[0], U"");
  EXPECT_TRUE(remaining.empty());
}

// One text from slot 1 (joined or only connected) at 60000 ms; slot 2 is
// joined and watches the broadcasts.
TEST(Dispatch, HandlesEachTextAsTheFramingRulesSay) {
  struct Case {
    const char* name;
    bool joined;
    std::string text;
    std::vector<std::string> toSender;  // replies of this test's interest
    std::vector<std::string> log;
    bool stamped;  // lastMessageTime set to 60000
    int joinedAfter;
  } cases[] = {
      {"empty text", true, "", {}, {}, false, 1},
      {"several messages in order",
       true,
       "*UPTIME*$*reqhealth*$",
       {"*smsg*You, Player 1, have been connected for 1 Minutes. The server has been up for 1 minutes",
        "*say*100"},
       {},
       true,
       1},
      {"same message twice", true, "*mapok*$*mapok*$", {"*connect*1", "*connect*1"}, {}, true, 1},
      {"a request answered one for one, twice in a pass", true, "*reqhealth*$*reqhealth*$", {"*say*100"}, {}, true,
       1},
      {"unknown message skipped", true, "xyz$*reqhealth*$", {"*say*100"}, {}, true, 1},
      {"only a terminator", true, "$", {}, {}, true, 1},
      // TCP cuts messages anywhere: the complete ones are handled, the rest
      // waits for the bytes that complete it.
      {"a cut message waits", true, "*reqhealth*$*reqhe", {"*say*100"}, {}, true, 1},
      {"fields swallowed across messages", true, "*m*5$*mapok*,b$*reqhealth*$", {"*say*100"}, {}, true, 1},
      {"D consumes four characters", true, "*D*x$*reqhealth*$", {"*say*100"}, {}, true, 1},
      {"spa and UPTIME both run",
       true,
       "*spa*$*UPTIME*$",
       {"*smsg*You, Player 1, have been connected for 1 Minutes. The server has been up for 1 minutes"},
       {},
       true,
       1},
      {"leave drops the rest",
       true,
       "*DISCON*$*reqhealth*$",
       {},
       {"Server :: Player 1 left with 0 kills and 0 deaths"},
       false,  // stamped, then cleared by the slot's reset
       0},
      {"VC from a joined slot is unrecognised", true, "*VC*test-token$*reqhealth*$", {"*say*100"}, {}, true, 1},
      {"not joined: anything but VC is dropped", false, "*reqhealth*$", {}, {}, true, 0},
      {"not joined: VC only counts at the head", false, "*reqhealth*$*VC*test-token$", {}, {}, true, 0},
      {"not joined: VC joins and drops the rest",
       false,
       "*VC*test-token$*reqhealth*$",
       {"*hi*", "*max*8", "*gamemode*1"},
       {},
       true,
       1},
      {"not joined: a cut handshake waits", false, "*VC*test-token", {}, {}, false, 0},
  };
  // Only messages that begin with one of these are compared; others sent to the client are
  // ignored. Some heads, such as *MN* and *compare*, stand in no expected list, so a reply of that
  // kind fails its case.
  const std::vector<std::string> heads = {"*say*", "*smsg*You", "*connect*", "*MN*", "*compare*",
                                          "*hi*",  "*max*",     "*gamemode*", "OLD"};
  for (const Case& c : cases) {
    // Each case gets a fresh server, so no stamp, slot or console line carries over. Connection 11
    // comes before 12 because the checks below read slot 1 as the sender's.
    TestServer test;
    if (c.joined) {
      test.join(11);
    } else {
      test.connect(11);
    }
    test.join(12);
    // The clock moves and the records are cleared only after both clients are in. What the joins
    // sent and logged is thus not counted, and a stamp of 60000 can only come from the text under
    // test.
    test.clock.set(60000);
    test.transport.clearSent();
    test.console.lines.clear();

    // The whole text arrives in one go. In "*m*5$*mapok*,b$*reqhealth*$" the fields of *m* come
    // out as "5$*mapok*", empty and "b", so *mapok* gets no *connect* reply while *reqhealth* is
    // still answered.
    test.send(11, c.text);

    std::vector<std::string> replies;
    for (const std::string& message : utf8(test.messagesTo(11))) {
      for (const std::string& head : heads) {
        if (message.rfind(head, 0) == 0) {
          replies.push_back(message);
          break;
        }
      }
    }
    // Order and number both count: two *mapok* in one text give two *connect*1, but two
    // *reqhealth* give a single *say*100.
    EXPECT_EQ(replies, c.toSender) << c.name;
    EXPECT_EQ(test.consoleTexts(), c.log) << c.name;
    // The stamp stays 0 for an empty text and for a handshake whose "$" has not come, yet a
    // complete message is stamped even when it is dropped because the slot has not joined.
    EXPECT_EQ(test.server.slot(1).lastMessageTime, c.stamped ? 60000 : 0) << c.name;
    EXPECT_EQ(test.server.slot(1).joined, c.joinedAfter) << c.name;
  }
}

}  // namespace
}  // namespace zindle::testing
