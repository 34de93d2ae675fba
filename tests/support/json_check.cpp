/*
 * Decides whether a text is exactly one JSON value by walking it once with a cursor, building no
 * result. whole() starts the descent, value() picks a rule by the first byte, and object() and
 * array() call value() again one level deeper. The rules share at_, which only moves forward. A
 * grammar rule that fails may leave it in the middle of a token, since the failure is passed up
 * and ends the check.
 */
#include "json_check.h"

#include <cstddef>
#include <cstdint>

namespace zindle::testing {

namespace {

// A recursive descent over the text; depth is bounded so that a fuzzed input
// of a million brackets cannot exhaust the stack.
class JsonCheck {
 public:
  explicit JsonCheck(std::string_view text) : text_(text) {}

  bool whole() {
    if (!value(0)) return false;
    space();
    return at_ == text_.size();
  }

 private:
  // The outermost value has depth 0, so 65 nested arrays pass when the innermost is empty, and any
  // value inside that one is refused.
  static constexpr int kMaxDepth = 64;

  bool more() const { return at_ < text_.size(); }
  // Callers make sure of more() first. The cast keeps bytes from 0x80 up positive where char is
  // signed, which the range checks need.
  unsigned char peek() const { return static_cast<unsigned char>(text_[at_]); }
  bool take(char expected) {
    if (!more() || text_[at_] != expected) return false;
    ++at_;
    return true;
  }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  // substr stops at the end of the text, so a cut-off "tru" compares unequal. What follows the
  // word is left to the caller: "truex" fails later, as the x is neither a separator nor the end.
  bool word(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    space();
    if (!more()) return false;
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    ++at_;
    space();
    if (take('}')) return true;
    while (true) {
      space();
      if (!string()) return false;
      space();
      if (!take(':') || !value(depth + 1)) return false;
      space();
      if (take('}')) return true;
      // After a comma the loop asks for another name, so {"a":1,} fails at the brace.
      if (!take(',')) return false;
    }
  }

  bool array(int depth) {
    ++at_;
    space();
    if (take(']')) return true;
    while (true) {
      if (!value(depth + 1)) return false;
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool digits() {
    const size_t start = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }

  // Also gets each first byte value() has no case for, and refuses it in digits(). "-0" and "0.5"
  // pass, "01" and "-" do not.
  bool number() {
    take('-');
    if (take('0')) {
      if (more() && peek() >= '0' && peek() <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      // At most one sign is taken: "1e-5" passes, while "1e+-5" fails because digits() finds the
      // minus.
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool hex4(uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (!more()) return false;
      const unsigned char c = peek();
      ++at_;
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        unit |= c - 'a' + 10u;
      } else if (c >= 'A' && c <= 'F') {
        unit |= c - 'A' + 10u;
      } else {
        return false;
      }
    }
    return true;
  }

  bool escape() {
    if (!more()) return false;
    const unsigned char c = peek();
    ++at_;
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') return true;
    if (c != 'u') return false;
    uint32_t unit = 0;
    if (!hex4(unit)) return false;
    // A low surrogate cannot come first. A high one must be followed at once by an escaped low
    // one, and any other unit stands alone.
    if (unit >= 0xdc00 && unit <= 0xdfff) return false;
    if (unit < 0xd800 || unit > 0xdbff) return true;
    uint32_t low = 0;
    return take('\\') && take('u') && hex4(low) && low >= 0xdc00 && low <= 0xdfff;
  }

  // One whole, shortest UTF-8 sequence of a scalar value.
  bool utf8() {
    const unsigned char lead = peek();
    size_t length = 0;
    uint32_t point = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      point = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      point = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      point = lead & 0x07u;
    } else {
      return false;
    }
    if (text_.size() - at_ < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text_[at_ + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3fu);
    }
    // The lead byte alone does not rule out long forms: e0 80 80 decodes to 0, below 0x800, and is
    // refused here, as is f4 90 80 80, which gives 0x110000.
    const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
    at_ += length;
    return true;
  }

  bool string() {
    if (!take('"')) return false;
    while (more()) {
      const unsigned char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++at_;
      } else if (!utf8()) {
        return false;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

bool isStrictJson(std::string_view text) { return JsonCheck(text).whole(); }

}  // namespace zindle::testing
