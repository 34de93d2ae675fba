/*
 * Pulls a GameServer's name and state out of JSON by recursive descent, without building a tree.
 * Reader moves one cursor over the text; object pushes each key on a path while its value is read,
 * and a string value is kept when that path names one of the facts. A false from a parsing step
 * passes up and ends the read. readGameServer makes a Reader for each text and decides whether
 * what it found counts.
 */
#include "fleet/game_server.h"

#include <cstdint>
#include <vector>

#include "base/text.h"

namespace zindle {

namespace {

// Far deeper than a GameServer goes; a line nested deeper is refused rather
// than followed down the stack.
constexpr size_t kDeepest = 64;

// One pass over the text as JSON, keeping the two strings wanted by the
// keys that lead to them. Only object keys count in a path: an array's
// elements are marked so that nothing inside one matches.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool readDocument() {
    space();
    if (!object(0)) return false;
    space();
    return at_ == text_.size();
  }

  GameServerFacts facts;
  bool error = false;  // there was an "error" beside or instead of a "result"

 private:
  // Fills a place in the path and equals no name that keep looks for: {"status":[{"state":"x"}]}
  // gives status, this mark, state, and the string is passed over.
  static constexpr std::string_view kInArray = "\x01[]";

  bool value(size_t depth) {
    if (depth > kDeepest || at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        keep(text);
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool object(size_t depth) {
    if (depth > kDeepest || !take('{')) return false;
    space();
    if (take('}')) return true;
    while (true) {
      std::string key;
      space();
      if (!string(key)) return false;
      space();
      if (!take(':')) return false;
      space();
      // The key is not yet pushed, so an empty path means the outermost object. An "error" deeper
      // inside a GameServer does not count, while one at the top does whatever its value.
      if (path_.empty() && key == "error") error = true;
      path_.push_back(std::move(key));
      const bool read = value(depth + 1);
      path_.pop_back();
      if (!read) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool array(size_t depth) {
    if (depth > kDeepest || !take('[')) return false;
    space();
    if (take(']')) return true;
    path_.emplace_back(kInArray);
    bool read = true;
    while (read) {
      space();
      // After a comma a value must follow: in [1,] the closing bracket reaches number, which finds
      // no digit and fails.
      read = value(depth + 1);
      space();
      if (!read) break;
      if (take(']')) break;
      read = take(',');
    }
    path_.pop_back();
    return read;
  }

  // The path, less a leading "result", names one of the two facts.
  void keep(const std::string& text) {
    // Under "result" the path is result, status, state, so from is 1 and the size 3; bare, it is
    // status, state, with 0 and 2. When a key is repeated, the last string read stays.
    size_t from = !path_.empty() && path_[0] == "result" ? 1 : 0;
    if (path_.size() != from + 2) return;
    if (path_[from] == "object_meta" && path_[from + 1] == "name") facts.name = text;
    if (path_[from] == "status" && path_[from + 1] == "state") facts.state = text;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      // Unsigned, because where char is signed a UTF-8 byte of 0x80 or more would be negative and
      // fail the control character test.
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escape = text_[at_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 + 0xF400 +
            // 0x200, which is 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
          }
          const char32_t decoded = static_cast<char32_t>(code);
          appendUtf8(TextView(&decoded, 1), out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool hex4(uint32_t& code) {
    // The cursor never passes the end of the text, so this subtraction cannot wrap.
    if (text_.size() - at_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      code = code * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  // Also meets every character that begins no other value, and fails for want of digits. Of 01 it
  // takes just the 0; the caller then finds a 1 where a comma or a closing bracket must stand and
  // refuses the text.
  bool number() {
    take('-');
    if (take('0')) {
      // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool literal(std::string_view word) {
    // Near the end substr gives a shorter piece, which compares unequal.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  std::vector<std::string> path_;
};

}  // namespace

std::optional<GameServerFacts> readGameServer(std::string_view json) {
  Reader reader(json);
  // Facts read before a grammar error are dropped with the rest.
  if (!reader.readDocument() || reader.error) return std::nullopt;
  if (reader.facts.name.empty() && reader.facts.state.empty()) return std::nullopt;
  return reader.facts;
}

}  // namespace zindle
