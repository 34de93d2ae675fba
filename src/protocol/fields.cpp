/*
 * Cuts pieces off the front of a text in place, so each cut searches only what the one before it
 * left.
 */
#include "protocol/fields.h"

namespace zindle {

namespace {

Text cutThrough(Text& remaining, char32_t separator) {
  size_t position = remaining.find(separator);
  // Nothing is removed here, so a caller's loop moves on only while the separator is still there.
  if (position == Text::npos) return Text();
  Text field = remaining.substr(0, position);
  remaining.erase(0, position + 1);
  return field;
}

}  // namespace

Text cutField(Text& remaining) { return cutThrough(remaining, U','); }

Text cutLastField(Text& remaining) { return cutThrough(remaining, U'$'); }

void dropChars(Text& remaining, size_t count) { remaining.erase(0, count < remaining.size() ? count : remaining.size()); }

void dropMessage(Text& remaining) {
  size_t position = remaining.find(U'$');
  if (position != Text::npos) remaining.erase(0, position + 1);
}

}  // namespace zindle
