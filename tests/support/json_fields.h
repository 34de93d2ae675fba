// A strict reader of the flat JSON objects the sidecar is sent: every value a
// string ({"key":"map","value":"arena"}), or an empty object. What is not
// valid JSON of that shape (a raw control character, an unknown escape,
// invalid UTF-8, a lone surrogate escape, text after the object) is refused,
// as the real sidecar's parser refuses it.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace zindle::testing {

// The members with their values in UTF-8; nothing when refused.
std::optional<std::map<std::string, std::string>> readJsonFields(const std::string& body);

}  // namespace zindle::testing
