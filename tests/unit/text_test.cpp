#include <gtest/gtest.h>

#include <cstdint>

#include "base/text.h"

namespace zindle {
namespace {

// Each maximal invalid subsequence stands for one substitute, as the Unicode
// standard recommends; "#" below marks where one goes.
TEST(FromUtf8, ReplacesEachMaximalInvalidSubsequenceOnce) {
  struct Case {
    const char* bytes;
    const char32_t* expected;
  } cases[] = {
      {"plain", U"plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
      {"\x80", U"#"},                          // a lone continuation byte
      {"\xC0\xAF", U"##"},                     // overlong two-byte form: C0 never starts one
      {"\xE0\x80\xAF", U"###"},                // overlong three-byte form
      {"\xED\xA0\x80", U"###"},                // a surrogate
      {"\xF4\x90\x80\x80", U"####"},           // beyond U+10FFFF
      {"\xF5\xFF", U"##"},                     // bytes that start nothing
      {"\xE2\x82", U"#"},                      // a sequence cut off by the end
      {"\xE2\x82" "A", U"#A"},                 // a sequence cut off by ASCII
      {"\xF0\x9F\x98" "A", U"#A"},
      {"\xF0\x9F\x98\xE2\x82\xAC", U"#\u20AC"},  // cut off by the next sequence
      // The example of the Unicode standard (Table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", U"a###b#c##d"},
  };
  for (const Case& c : cases) {
    Text withReplacement(c.expected);
    Text withQuestionMark(c.expected);
    for (char32_t& ch : withReplacement) ch = ch == U'#' ? U'\uFFFD' : ch;
    for (char32_t& ch : withQuestionMark) ch = ch == U'#' ? U'?' : ch;
    EXPECT_EQ(fromUtf8(c.bytes), withReplacement) << c.bytes;
    EXPECT_EQ(fromUtf8(c.bytes, InvalidUtf8::questionMark), withQuestionMark) << c.bytes;
  }
}

TEST(FromUtf8, KeepsNulBytesAsCharacters) {
  EXPECT_EQ(fromUtf8(std::string_view("a\0b", 3)), Text(U"a\0b", 3));
}

TEST(ToUtf8, EncodesEveryLengthAndReplacesWhatIsNoCharacter) {
  EXPECT_EQ(toUtf8(U"A\u00E9\u20AC\U0001F600"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(toUtf8(Text(1, char32_t{0xD800})), "\xEF\xBF\xBD");
  EXPECT_EQ(toUtf8(Text(1, char32_t{0x110000})), "\xEF\xBF\xBD");
  const Text cyrillic = U"\u0418\u0433\u0440\u043E\u043A";
  EXPECT_EQ(fromUtf8(toUtf8(cyrillic)), cyrillic);
}

TEST(WithoutControlCharacters, TurnsEverythingBelowBlankIntoQuestionMarks) {
  EXPECT_EQ(withoutControlCharacters(U"a\r\nb\tc\x1F d\x7F\u00E9"), U"a??b?c? d?\u00E9");
  EXPECT_EQ(withoutControlCharacters(Text(U"x\0y", 3)), U"x?y");
}

TEST(WithoutControlCharacters, ReplacesEachRangeToItsEdgesAndNothingBeside) {
  struct Case {
    char32_t character;
    bool replaced;
  } cases[] = {
      {0x0000, true},  {0x001F, true},  {0x0020, false},                    // C0 controls
      {0x007E, false}, {0x007F, true},  {0x0080, true},  {0x009F, true},    // DEL and the C1 controls
      {0x00A0, false},                                                      // no-break space stays
      {0x200D, false}, {0x200E, true},  {0x200F, true},  {0x2010, false},   // left-to-right, right-to-left mark
      {0x2027, false}, {0x2028, true},  {0x2029, true},                     // line and paragraph separator
      {0x202A, true},  {0x202E, true},  {0x202F, false},                    // embeddings and overrides
      {0x2065, false}, {0x2066, true},  {0x2069, true},  {0x206A, false},   // isolates
      {0xFEFF, false}, {0xFFFD, false}, {0x1F600, false},
  };
  for (const Case& c : cases) {
    Text text = U"a";
    text += c.character;
    text += U'b';
    EXPECT_EQ(isControlCharacter(c.character), c.replaced) << std::hex << static_cast<uint32_t>(c.character);
    EXPECT_EQ(withoutControlCharacters(text), c.replaced ? U"a?b" : text)
        << std::hex << static_cast<uint32_t>(c.character);
  }
}

TEST(ReplaceAll, ScansTheOriginalTextOnce) {
  EXPECT_EQ(replaceAll(U"a*b**", U"*", U" Star "), U"a Star b Star  Star ");
  EXPECT_EQ(replaceAll(U"aaa", U"a", U"aa"), U"aaaaaa");
  EXPECT_EQ(replaceAll(U"abc", U"", U"x"), U"abc");
}

}  // namespace
}  // namespace zindle
