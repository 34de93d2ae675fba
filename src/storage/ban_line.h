// A line of the ban file with an end: "10.1.2.3 until 2027-01-04T05:00:00Z".
// Text alone, so that the checks of the files (--check, zindle-map) read it
// without the server around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace zindle {

// The line of a ban with an end, and what such a line says (nothing for a
// line that is not exactly one: an address as the server writes them, one
// blank, "until", one blank and a time as isoTime writes it).
std::string timedBanLine(std::string_view address, int64_t untilUnixMs);
struct TimedBanLine {
  std::string address;
  int64_t untilUnixMs = 0;
};
std::optional<TimedBanLine> parseTimedBanLine(std::string_view line);
// An address text as the transport writes addresses, in ASCII; nothing for a
// text with any other character, which can be no such address.
std::optional<std::string> asciiAddress(TextView text);
// "2027-01-04T05:00:00Z" as milliseconds since 1970; nothing for any other
// text.
std::optional<int64_t> parseIsoTime(std::string_view text);

}  // namespace zindle
