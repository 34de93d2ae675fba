// The field operations over the remaining text of one received read. Both
// searches run over the whole remaining text, not only the current message:
// a message with too few commas takes its missing fields from what follows.
#pragma once

#include "base/text.h"

namespace zindle {

// The remaining text of one read as the dispatcher and the handshake consume
// it: a position in the received text that moves on as messages are taken.
// Taking a message costs its own length, never a copy or a shift of what
// follows it, so a read of thousands of one-character messages costs what a
// read of one long message does.
//
// The received text must outlive the reader and stay unchanged while it is
// read. Fields are views into it.
class RemainingText {
 public:
  explicit RemainingText(TextView text) : text_(text) {}

  bool empty() const { return at_ == text_.size(); }
  TextView rest() const { return text_.substr(at_); }
  // Characters taken so far from the front.
  size_t consumed() const { return at_; }
  bool startsWith(TextView prefix) const { return zindle::startsWith(rest(), prefix); }

  // The text before the first ","; takes it and the ",". Empty, taking
  // nothing, when there is no ",".
  TextView cutField() { return cutThrough(U',', nextComma_); }
  // The same with the first "$".
  TextView cutLastField() { return cutThrough(U'$', nextDollar_); }
  // Takes the first n characters, or everything when fewer are left.
  void dropChars(size_t count) { at_ += count < text_.size() - at_ ? count : text_.size() - at_; }
  // Takes everything through the first "$" (nothing when there is none).
  void dropMessage();
  void clear() { at_ = text_.size(); }

 private:
  // Where a separator was last found. A message with too few commas asks for
  // the next "," again and again: the answer is kept until the position has
  // passed it, so no character is ever searched twice for the same separator.
  struct Found {
    bool searched = false;
    size_t at = 0;  // npos: none from the search start to the end
  };
  size_t find(char32_t separator, Found& found);
  TextView cutThrough(char32_t separator, Found& found);

  TextView text_;
  size_t at_ = 0;
  Found nextComma_;
  Found nextDollar_;
};

// The same operations on a text held whole, shortened from the front.
Text cutField(Text& remaining);
Text cutLastField(Text& remaining);
void dropChars(Text& remaining, size_t count);
void dropMessage(Text& remaining);

}  // namespace zindle
