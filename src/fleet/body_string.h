// Texts in the JSON bodies of the sidecar's requests. Player names and map
// names reach them, so every text is written as a valid JSON string whatever
// it holds. (The status pages have their own, which also escapes what a
// page's script must not meet.)
#pragma once

#include <string>

#include "base/text.h"

namespace zindle {

// The text as a quoted JSON string in UTF-8: quotes and backslashes escaped,
// control characters (C0, DEL, C1) and the line and paragraph separators as
// \u escapes, and a code point that is no Unicode scalar value (a surrogate,
// or above U+10FFFF) as U+FFFD, so that the result is always valid UTF-8.
std::string bodyString(TextView text);

}  // namespace zindle
