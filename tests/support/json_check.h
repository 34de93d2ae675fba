// A strict check that a text is one JSON value (RFC 8259) and nothing else:
// no raw control character or invalid UTF-8 in a string, no unknown escape,
// no lone surrogate escape, no leading zero, no trailing comma, no text
// after the value. For lines other programs will parse, such as the replay
// events; the fuzz target of the replay reader uses it too.
#pragma once

#include <string_view>

namespace zindle::testing {

bool isStrictJson(std::string_view text);

}  // namespace zindle::testing
