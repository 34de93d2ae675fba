/*
 * Parses one flat JSON object into a map of names to texts and gives up at the first departure
 * from the grammar. Both public functions go through readFlatObject(), whose flag admits unquoted
 * whole numbers and forbids repeated names. It drives a Reader, whose cursor runs once over the
 * text. A string is gathered as code points and encoded as UTF-8 at its closing quote, so escaped
 * and raw characters come out alike.
 */
#include "json_fields.h"

#include <string_view>

#include "base/text.h"

namespace zindle::testing {

namespace {

// Keeps a reference, so the text must outlive the reader. Everything public skips blanks before it
// looks, so callers need not handle spacing, and a failed take() or integer() consumes nothing but
// those blanks.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  void blanks() {
    while (at_ < text_.size() && std::string_view(" \t\n\r").find(text_[at_]) != std::string_view::npos) ++at_;
  }
  bool take(char c) {
    blanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool atEnd() {
    blanks();
    return at_ == text_.size();
  }

  // A whole number as JSON writes it, its text; nothing when there is none.
  std::optional<std::string> integer() {
    blanks();
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    // A lone "-" and "007" are refused, "0" and "-0" pass. The number stays text, so its length
    // cannot overflow anything. Of "1.5" only the "1" is taken, and the caller then fails on the
    // point.
    if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1)) {
      at_ = start;
      return std::nullopt;
    }
    return text_.substr(start, at_ - start);
  }
  bool startsString() {
    blanks();
    return at_ < text_.size() && text_[at_] == '"';
  }

  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::u32string out;
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        const std::string utf8 = toUtf8(out);
        return utf8;
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (!escape(out)) return std::nullopt;
        continue;
      }
      if (!utf8Character(out)) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  bool hex4(uint32_t& value) {
    // The loop below reads without looking at the end again, so all four digits must be there
    // first.
    if (at_ + 4 > text_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Called with the cursor on the backslash, which the first increment steps over. On success the
  // cursor is just past the whole escape, both halves of a surrogate pair included.
  bool escape(std::u32string& out) {
    if (++at_ >= text_.size()) return false;
    const char c = text_[at_++];
    switch (c) {
      case '"': out += U'"'; return true;
      case '\\': out += U'\\'; return true;
      case '/': out += U'/'; return true;
      case 'b': out += U'\b'; return true;
      case 'f': out += U'\f'; return true;
      case 'n': out += U'\n'; return true;
      case 'r': out += U'\r'; return true;
      case 't': out += U'\t'; return true;
      case 'u': break;
      default: return false;
    }
    uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = 0;
      if (at_ + 2 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') return false;
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    out += static_cast<char32_t>(unit);
    return true;
  }

  // One UTF-8 sequence, shortest form, no surrogates, at most U+10FFFF.
  bool utf8Character(std::u32string& out) {
    const unsigned char lead = static_cast<unsigned char>(text_[at_]);
    size_t length = 0;
    uint32_t value = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
    } else {
      return false;
    }
    // The whole sequence must lie inside the text before its later bytes are read, so a character
    // cut off at the end is refused.
    if (at_ + length > text_.size()) return false;
    for (size_t i = 1; i < length; ++i) {
      const unsigned char next = static_cast<unsigned char>(text_[at_ + i]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // Indexed by the sequence's length: a three-byte form must reach 0x800, or a shorter one would
    // have done. Lengths 0 and 1 have no lower bound.
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    at_ += length;
    out += static_cast<char32_t>(value);
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

namespace {

std::optional<std::map<std::string, std::string>> readFlatObject(const std::string& body, bool integers) {
  Reader reader(body);
  std::map<std::string, std::string> fields;
  if (!reader.take('{')) return std::nullopt;
  // The empty object is settled here, so in the loop a member must follow each comma and
  // {"a":"b",} is refused.
  if (!reader.take('}')) {
    do {
      std::optional<std::string> name = reader.string();
      if (!name || !reader.take(':')) return std::nullopt;
      // Without the flag the value goes straight to string(), which refuses a number for want of a
      // quote.
      std::optional<std::string> value = !integers || reader.startsString() ? reader.string() : reader.integer();
      // A log line names each member once.
      if (!value || (integers && fields.count(*name) != 0)) return std::nullopt;
      // Without the flag a repeated name gets this far, and its last value wins.
      fields[*name] = *value;
    } while (reader.take(','));
    if (!reader.take('}')) return std::nullopt;
  }
  if (!reader.atEnd()) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<std::map<std::string, std::string>> readJsonFields(const std::string& body) {
  return readFlatObject(body, false);
}

std::optional<std::map<std::string, std::string>> readJsonLogFields(const std::string& line) {
  return readFlatObject(line, true);
}

}  // namespace zindle::testing
