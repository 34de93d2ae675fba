#include <gtest/gtest.h>

#include "test_server.h"

namespace zindle::testing {
namespace {

// Raw client bytes as they come off the wire, and the text the dispatcher is
// handed.
TEST(Prefilter, DecodesAndReplacesTheProtocolCharacters) {
  struct Case {
    std::string wire;
    const char32_t* received;
  } cases[] = {
      {"\x18" "C\x18" "a*b\x19", U"*C*a Star b$"},
      {"\x18" "C\x18" "hi$", U"*C*hi Dollar "},
      {"*$", U" Star  Dollar "},
      // The replacements do not feed each other: a U+0018 never becomes
      // " Star ", and " Star " is not scanned again.
      {"*\x18\x19$", U" Star *$ Dollar "},
      {"\x18\x18\x19\x19", U"**$$"},
      {"plain text", U"plain text"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00e9\u20ac\U0001F600"},
      // Each maximal invalid subsequence becomes one U+FFFD.
      {"a\xFF" "b", U"a\uFFFDb"},
      {"\xE2\x82" "A", U"\uFFFDA"},
      {"x\xF0\x9F\x98", U"x\uFFFD"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"\x80\x80" "z", U"\uFFFD\uFFFDz"},
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      // The receive buffer is zeroed before each read: the text ends at the
      // first zero byte.
      {std::string("ab\0cd\x19", 6), U"ab"},
      {std::string("\0\x19", 2), U""},
  };
  for (const Case& c : cases) {
    TestServer test;
    test.transport.queueData(5, c.wire);
    test.handleQueuedEvents();
    EXPECT_EQ(test.server.state.receivedText, Text(c.received)) << toUtf8(c.received);
  }
}

}  // namespace
}  // namespace zindle::testing
