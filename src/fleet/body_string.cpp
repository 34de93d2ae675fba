/*
 * Writes text as a double-quoted string in UTF-8 with JSON's escapes; control characters and the
 * line separators U+2028 and U+2029 are escaped too.
 */
#include "fleet/body_string.h"

namespace zindle {

namespace {

void appendUnicodeEscape(std::string& out, char32_t c) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(c >> shift) & 0xF];
}

}  // namespace

std::string bodyString(TextView text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char32_t c : text) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
          appendUnicodeEscape(out, c);
        } else {
          // A surrogate or a value past Unicode goes as U+FFFD.
          appendUtf8(TextView(&c, 1), out);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zindle
