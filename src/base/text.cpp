/*
 * Converts text between UTF-8 bytes and code points, and cleans or shortens it for the log and for
 * sending. Incoming bytes go through decodeOne one sequence at a time, and appendFromUtf8 puts one
 * substitute in place of each invalid stretch, so bad input never stops a conversion. fromUtf8 and
 * toUtf8 wrap the appending versions with a fresh result. The functions share no state, so calls
 * need no particular order.
 */
#include "base/text.h"

namespace zindle {

namespace {

// Length of the longest prefix of `bytes` (at most 4) that is a valid start
// of a UTF-8 sequence, and the decoded code point when the whole sequence is
// valid. Follows the well-formed byte table of the Unicode standard, so
// overlong forms and surrogates are refused at the byte that rules them out.
struct Decoded {
  char32_t codePoint;
  // At least 1 even when invalid, which is what keeps the loop in appendFromUtf8 moving forward.
  size_t length;  // bytes consumed
  bool valid;
};

// The caller must pass `at` below bytes.size(): the lead byte is read without a check, while the
// later ones are checked.
Decoded decodeOne(std::string_view bytes, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  size_t need;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0Fu;
    // Only the second byte's range narrows. ED A0 80, which would be U+D800, fails at A0 with
    // length 1; A0 and 80 then fail as leads, giving three substitutes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  size_t length = 1;
  for (size_t k = 0; k < need; ++k) {
    size_t i = at + 1 + k;
    if (i >= bytes.size()) return {0, length, false};
    unsigned char b = byte(i);
    unsigned char lo = k == 0 ? low : 0x80;
    unsigned char hi = k == 0 ? high : 0xBF;
    // The offending byte is not counted, so it is decoded afresh as a possible lead: E2 82 41
    // gives one substitute for the first two bytes, then "A".
    if (b < lo || b > hi) return {0, length, false};
    value = (value << 6) | (b & 0x3Fu);
    ++length;
  }
  return {value, length, true};
}

}  // namespace

Text fromUtf8(std::string_view bytes, InvalidUtf8 mode) {
  Text out;
  appendFromUtf8(bytes, out, mode);
  return out;
}

void appendFromUtf8(std::string_view bytes, Text& out, InvalidUtf8 mode) {
  // Each code point uses up at least one byte, so this room is always enough.
  out.reserve(out.size() + bytes.size());
  const char32_t substitute = mode == InvalidUtf8::replacementCharacter ? U'\uFFFD' : U'?';
  size_t at = 0;
  while (at < bytes.size()) {
    Decoded d = decodeOne(bytes, at);
    out.push_back(d.valid ? d.codePoint : substitute);
    at += d.length;
  }
}

std::string toUtf8(TextView text) {
  std::string out;
  appendUtf8(text, out);
  return out;
}

void appendUtf8(TextView text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (char32_t c : text) {
    // Keeps the output valid UTF-8 even when the text holds a value that has no encoding.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // U+20AC, for example, becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal.
bool startsWith(TextView text, TextView prefix) { return text.substr(0, prefix.size()) == prefix; }

bool contains(TextView text, TextView part) { return text.find(part) != TextView::npos; }

Text replaceAll(TextView text, TextView from, TextView to) {
  // An empty `from` would be found at every position without moving `at`, and the loop would not
  // end.
  if (from.empty()) return Text(text);
  Text out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    size_t found = text.find(from, at);
    if (found == TextView::npos) break;
    out.append(text.substr(at, found - at));
    out.append(to);
    at = found + from.size();
  }
  out.append(text.substr(at));
  return out;
}

bool isControlCharacter(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0x200E) return false;
  return c <= 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

Text withoutControlCharacters(TextView text) {
  Text out(text);
  for (char32_t& c : out) {
    if (isControlCharacter(c)) c = U'?';
  }
  return out;
}

// Counts code points, so the result has at most 203 of them with the dots.
Text clippedForLog(TextView text) {
  if (text.size() <= kLoggedClientTextLength) return Text(text);
  return Text(text.substr(0, kLoggedClientTextLength)) + U"...";
}

Text escapedOperatorText(TextView text) { return replaceAll(replaceAll(text, U"*", U" Star "), U"$", U" Dollar "); }

}  // namespace zindle
