// Text as the server holds it: Unicode code points, so that every count and
// cut (a name's 20 characters, dropChars, a password's length) counts
// characters and never splits a multi-byte sequence. UTF-8 exists only at the
// edges: the wire, the files and the console.
#pragma once

#include <string>
#include <string_view>

namespace zindle {

using Text = std::u32string;
using TextView = std::u32string_view;

// How a byte sequence that is not valid UTF-8 is read.
enum class InvalidUtf8 {
  // Each maximal invalid subsequence becomes one U+FFFD, as the Unicode
  // standard recommends. Used for what clients send.
  replacementCharacter,
  // Each maximal invalid subsequence becomes "?". Used for files.
  questionMark,
};

Text fromUtf8(std::string_view bytes, InvalidUtf8 mode = InvalidUtf8::replacementCharacter);
std::string toUtf8(TextView text);
// The same appended to a text or bytes the caller keeps, whose capacity is
// reused: the way of a relayed message allocates nothing.
void appendFromUtf8(std::string_view bytes, Text& out, InvalidUtf8 mode = InvalidUtf8::replacementCharacter);
void appendUtf8(TextView text, std::string& out);

bool startsWith(TextView text, TextView prefix);
bool contains(TextView text, TextView part);

// Replaces every occurrence of `from` by `to`, scanning left to right over the
// original text (replacements are not rescanned).
Text replaceAll(TextView text, TextView from, TextView to);

// Whether a character must not reach the log or the console as it is: the C0
// and C1 controls and DEL, which can start a new line or drive a terminal;
// the line and paragraph separators, which some viewers break lines at; and
// the marks and overrides that reorder text (U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), which make a line display as something it does
// not say.
bool isControlCharacter(char32_t c);

// Each control character (above) becomes "?": a text from a client or a file
// must not be able to start a new line or forge one in the log or on the
// console.
Text withoutControlCharacters(TextView text);

// Client text as a log line may quote it: at most 200 characters, then "..."
// when it was longer, so that one message cannot make one huge line.
constexpr size_t kLoggedClientTextLength = 200;
Text clippedForLog(TextView text);

// Text the operator typed or configured, made safe to send: a literal "*"
// or "$" would start a tag or end the message early on the client, so they
// become " Star " and " Dollar ", as a client's own literal ones do.
Text escapedOperatorText(TextView text);

}  // namespace zindle
