#include "protocol/fields.h"

namespace zindle {

size_t RemainingText::find(char32_t separator, Found& found) {
  // A separator found before the position is behind us; "none" stays true,
  // as the text does not change.
  if (!found.searched || (found.at != TextView::npos && found.at < at_)) {
    found.searched = true;
    found.at = text_.find(separator, at_);
  }
  return found.at;
}

TextView RemainingText::cutThrough(char32_t separator, Found& found) {
  const size_t position = find(separator, found);
  if (position == TextView::npos) return TextView();
  TextView field = text_.substr(at_, position - at_);
  at_ = position + 1;
  return field;
}

void RemainingText::dropMessage() {
  const size_t position = find(U'$', nextDollar_);
  if (position != TextView::npos) at_ = position + 1;
}

namespace {

// Runs one operation on a reader over the text, then shortens the text once.
template <typename Operation>
auto onWholeText(Text& remaining, Operation operation) {
  RemainingText reader(remaining);
  auto result = operation(reader);
  remaining.erase(0, reader.consumed());
  return result;
}

}  // namespace

Text cutField(Text& remaining) {
  return onWholeText(remaining, [](RemainingText& reader) { return Text(reader.cutField()); });
}

Text cutLastField(Text& remaining) {
  return onWholeText(remaining, [](RemainingText& reader) { return Text(reader.cutLastField()); });
}

void dropChars(Text& remaining, size_t count) {
  onWholeText(remaining, [count](RemainingText& reader) {
    reader.dropChars(count);
    return 0;
  });
}

void dropMessage(Text& remaining) {
  onWholeText(remaining, [](RemainingText& reader) {
    reader.dropMessage();
    return 0;
  });
}

}  // namespace zindle
