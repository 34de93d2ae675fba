#include "base/numbers.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

namespace zindle {

namespace {

bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

char32_t lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c; }

bool equalsIgnoringCase(TextView text, TextView word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lower(word[i])) return false;
  }
  return true;
}

bool isLeadingSpace(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f'; }

// strtof honours the process locale's decimal point; the protocol's is ".".
locale_t cLocale() {
  // Created on the first call and kept until the process ends, so callers must not free it.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

template <typename Int>
Int saturate(double value) {
  // NaN compares false with both limits, so without this test it would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // The limits as doubles: max() + 1 is exactly a power of two.
  const double upper = -2.0 * static_cast<double>(std::numeric_limits<Int>::min());
  const double lowerLimit = static_cast<double>(std::numeric_limits<Int>::min());
  // For int64_t the bound is 2^63, which the type cannot hold, hence >=. For int32_t, 2147483647.5
  // is still below the bound and the cast truncates it to 2147483647.
  if (value >= upper) return std::numeric_limits<Int>::max();
  if (value < lowerLimit) return std::numeric_limits<Int>::min();
  return static_cast<Int>(value);
}

template <typename View>
int64_t parseIntegerOf(View text) {
  using Char = typename View::value_type;
  auto digitValue = [](Char c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a') + 10;
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A') + 10;
    // 99 is above every base, so any other character ends the digit loop. Letters give 10 to 15
    // and so end a decimal or binary number as well.
    return 99;
  };
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  // The sign comes before the base prefix: "-$1F" gives -31, but "$-1F" stops at the "-" and gives
  // 0.
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
    negative = text[at] == '-';
    ++at;
  }
  unsigned base = 10;
  if (at < text.size() && text[at] == '$') {
    base = 16;
    ++at;
  } else if (at < text.size() && text[at] == '%') {
    base = 2;
    ++at;
  }
  // Unsigned, because overflow then wraps modulo 2^64, where a signed overflow would be undefined.
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    int digit = digitValue(text[at]);
    if (digit >= static_cast<int>(base)) break;
    value = value * base + static_cast<uint64_t>(digit);
  }
  // Negated while still unsigned: "-5" becomes 2^64 - 5, which the cast turns into -5.
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}

}  // namespace

int64_t parseInteger(TextView text) { return parseIntegerOf(text); }

int64_t parseInteger(std::string_view bytes) { return parseIntegerOf(bytes); }

float parseDecimal(TextView text) {
  // The whole text must match, sign included: "infinity" or " nan" falls through to the scan
  // below, finds no digits and gives 0.
  if (equalsIgnoringCase(text, U"+infinity")) return std::numeric_limits<float>::infinity();
  if (equalsIgnoringCase(text, U"-infinity")) return -std::numeric_limits<float>::infinity();
  if (equalsIgnoringCase(text, U"nan")) return std::numeric_limits<float>::quiet_NaN();

  size_t at = 0;
  while (at < text.size() && isLeadingSpace(text[at])) ++at;
  // strtof would also accept hexadecimal and words such as "inf", so only characters that pass
  // this scan are copied. "0x10" stops at the "x" and gives 0.
  std::string number;
  if (at < text.size() && (text[at] == U'-' || text[at] == U'+')) number.push_back(static_cast<char>(text[at++]));
  // Counts digits on both sides of the point, so "5." and ".5" are numbers while "-." gives 0.
  size_t digits = 0;
  while (at < text.size() && isDigit(text[at])) {
    number.push_back(static_cast<char>(text[at++]));
    ++digits;
  }
  if (at < text.size() && text[at] == U'.') {
    number.push_back('.');
    ++at;
    while (at < text.size() && isDigit(text[at])) {
      number.push_back(static_cast<char>(text[at++]));
      ++digits;
    }
  }
  if (digits == 0) return 0.0f;
  // An exponent counts only when at least one digit follows it.
  if (at < text.size() && (text[at] == U'e' || text[at] == U'E')) {
    // Looks ahead without moving `at`, so "2e+" is read as 2 and "2e+3" as 2000.
    size_t exponentAt = at + 1;
    if (exponentAt < text.size() && (text[exponentAt] == U'-' || text[exponentAt] == U'+')) ++exponentAt;
    if (exponentAt < text.size() && isDigit(text[exponentAt])) {
      number.push_back('e');
      for (size_t i = at + 1; i < exponentAt; ++i) number.push_back(static_cast<char>(text[i]));
      at = exponentAt;
      while (at < text.size() && isDigit(text[at])) number.push_back(static_cast<char>(text[at++]));
    }
  }
  // Straight to float32: going through a double first could round twice.
  return strtof_l(number.c_str(), nullptr, cLocale());
}

Text formatInteger(int64_t value) {
  Text text;
  appendInteger(text, value);
  return text;
}

void appendInteger(Text& text, int64_t value) {
  char digits[24];
  const std::to_chars_result written = std::to_chars(std::begin(digits), std::end(digits), value);
  // One character at a time: appending a range of another character type
  // would build a temporary string first.
  for (const char* digit = std::begin(digits); digit != written.ptr; ++digit) {
    text.push_back(static_cast<char32_t>(*digit));
  }
}

int64_t truncateToInt64(double value) { return saturate<int64_t>(value); }

int32_t truncateToInt32(double value) { return saturate<int32_t>(value); }

// nearbyint follows the current rounding mode; in the default one 2.5 gives 2 and 3.5 gives 4.
int64_t roundToInt64(double value) { return saturate<int64_t>(std::nearbyint(value)); }

int32_t roundToInt32(double value) { return saturate<int32_t>(std::nearbyint(value)); }

float toFloat32(double value) {
  // The language leaves a double beyond the float range unconverted, so it
  // is rounded here as IEEE rounding to nearest would: from half a unit in
  // the last place above the largest float on, the nearest float32 is
  // infinite; below that it is the largest float.
  constexpr double maxFloat = static_cast<double>(std::numeric_limits<float>::max());
  // This is 2^128 - 2^103, halfway between the largest float, 2^128 - 2^104, and 2^128.
  constexpr double overflowFrom = 0x1.ffffffp127;
  if (value >= overflowFrom) return std::numeric_limits<float>::infinity();
  if (value <= -overflowFrom) return -std::numeric_limits<float>::infinity();
  if (value > maxFloat) return std::numeric_limits<float>::max();
  if (value < -maxFloat) return -std::numeric_limits<float>::max();
  // NaN fails all four comparisons above and is converted here, staying NaN.
  return static_cast<float>(value);
}

int64_t pointDistance(float ax, float ay, float bx, float by) {
  // Widened before subtracting and squaring: a difference of 1e20 squared would overflow a float
  // but fits a double. A NaN coordinate ends up as distance 0.
  double dx = static_cast<double>(ax) - static_cast<double>(bx);
  double dy = static_cast<double>(ay) - static_cast<double>(by);
  return truncateToInt64(std::sqrt(dx * dx + dy * dy));
}

}  // namespace zindle
