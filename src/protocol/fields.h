// The field operations over the remaining text of one received read. Both
// searches run over the whole remaining text, not only the current message:
// a message with too few commas takes its missing fields from what follows.
#pragma once

#include "base/text.h"

namespace zindle {

// The text before the first ","; removes it and the ",". Empty, removing
// nothing, when there is no ",".
Text cutField(Text& remaining);
// The same with the first "$".
Text cutLastField(Text& remaining);
// Removes the first n characters, or everything when shorter.
void dropChars(Text& remaining, size_t count);
// Removes everything through the first "$" (nothing when there is none).
void dropMessage(Text& remaining);

}  // namespace zindle
