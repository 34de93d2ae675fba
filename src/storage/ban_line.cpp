/*
 * Turns a ban with an end into a line of text and back, working on strings alone.
 * parseTimedBanLine cuts the line at its first blank, checks the address before it and hands the
 * rest to parseIsoTime; if a part fails, the whole line gives nothing. Ends read back are whole
 * seconds.
 */
#include "storage/ban_line.h"

#include <ctime>

#include "base/clock.h"
#include "storage/file_check.h"

namespace zindle {

namespace {

constexpr std::string_view kUntil = " until ";

}  // namespace

std::optional<std::string> asciiAddress(TextView text) {
  std::string ascii;
  ascii.reserve(text.size());
  for (const char32_t c : text) {
    if (c >= 0x80) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  return ascii;
}

std::optional<int64_t> parseIsoTime(std::string_view text) {
  // 2027-01-04T05:00:00Z: digits where isoTime writes them, nothing else.
  constexpr std::string_view pattern = "0000-00-00T00:00:00Z";
  if (text.size() != pattern.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A 0 in the pattern stands for any digit, other characters for themselves; the equal lengths
    // checked above keep both indexes in range.
    if (pattern[i] == '0' ? !digit : text[i] != pattern[i]) return std::nullopt;
  }
  auto number = [text](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm utc{};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  // timegm corrects utc in place, so the fields as typed are kept for the comparison. Its result
  // alone would not do: -1 is also the second before 1970.
  const std::tm asRead = utc;
  const time_t seconds = timegm(&utc);
  // timegm carries a day 31 of February into March: such a time is no time
  // isoTime writes.
  if (utc.tm_year != asRead.tm_year || utc.tm_mon != asRead.tm_mon || utc.tm_mday != asRead.tm_mday ||
      utc.tm_hour != asRead.tm_hour || utc.tm_min != asRead.tm_min || utc.tm_sec != asRead.tm_sec) {
    return std::nullopt;
  }
  return static_cast<int64_t>(seconds) * 1000;
}

std::string timedBanLine(std::string_view address, int64_t untilUnixMs) {
  return std::string(address) + std::string(kUntil) + isoTime(untilUnixMs);
}

std::optional<TimedBanLine> parseTimedBanLine(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.substr(blank, kUntil.size()) != kUntil) return std::nullopt;
  const std::string_view address = line.substr(0, blank);
  if (!isServerWrittenIpv4(address)) return std::nullopt;
  const std::optional<int64_t> until = parseIsoTime(line.substr(blank + kUntil.size()));
  if (!until) return std::nullopt;
  return TimedBanLine{std::string(address), *until};
}

}  // namespace zindle
