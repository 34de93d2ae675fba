// Numbers in text and the fixed widths of the player table. Every number a
// message, file or command carries is read and written here, and every store
// into a 32-bit field goes through these helpers, so huge or NaN values from a
// client wrap or saturate instead of being undefined behaviour.
#pragma once

#include <cstdint>

#include "base/text.h"

namespace zindle {

// Skips blanks and tabs, takes an optional sign, then "$" + hex digits,
// "%" + binary digits or decimal digits, stopping at the first other
// character. Overflow wraps as 64-bit two's complement; no digits gives 0.
int64_t parseInteger(TextView text);
// The same on raw bytes, for the cells of large map files: non-ASCII bytes
// cannot be digits, so no decoding is needed.
int64_t parseInteger(std::string_view bytes);

// "+Infinity", "-Infinity" and "NaN" in any case; otherwise the longest
// leading decimal number ("." as the point, whatever the locale), or 0.
float parseDecimal(TextView text);

// Signed decimal, no leading zeros, blanks or "+".
Text formatInteger(int64_t value);
// The same appended to a text, without a string of its own.
void appendInteger(Text& text, int64_t value);

// The low 32 bits, as two's complement: what a 32-bit field keeps of a value.
constexpr int32_t lowBits32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Wrapping arithmetic for the 32-bit and 64-bit fields.
constexpr int32_t wrappingAdd32(int32_t a, int64_t b) {
  return lowBits32(static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)));
}
constexpr int64_t wrappingAdd64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t wrappingMultiply64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Float to integer: truncated toward zero; NaN gives 0 and a value out of
// range the nearest limit of the target type.
int64_t truncateToInt64(double value);
int32_t truncateToInt32(double value);

// Nearest integer, halves to the even neighbour; NaN gives 0, out of range
// the nearest limit.
int64_t roundToInt64(double value);
int32_t roundToInt32(double value);

// A 64-bit value stored into a float32 field.
float toFloat32(double value);

// Euclidean distance of two float32 points, in double precision, truncated.
int64_t pointDistance(float ax, float ay, float bx, float by);

}  // namespace zindle
