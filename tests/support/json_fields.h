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

// A flat object whose values are strings or whole numbers, as the server's
// JSON log lines are: a number's value is its digits ("-" first when below
// 0, no leading zero), a string's its text. Nothing when refused, or when a
// member is named twice.
std::optional<std::map<std::string, std::string>> readJsonLogFields(const std::string& line);

}  // namespace zindle::testing
