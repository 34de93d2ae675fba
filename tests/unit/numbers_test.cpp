/*
 * Pins down the number conversions one function at a time, with literal inputs and expected
 * results. Parsing takes the longest usable start of a text and gives 0 when there is none, so no
 * test expects an error. The helpers that narrow a number wrap, saturate or round, and the cases
 * sit at the borders where these differ.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "base/numbers.h"

namespace zindle {
namespace {

TEST(ParseInteger, ReadsTheLeadingNumberOfEveryForm) {
  // $ marks hexadecimal and % binary, and a sign goes before the mark: -$10 is -16. Reading stops
  // at the first character that does not fit the base, so %102 is binary 10, or 2. A second sign
  // or a space after the sign leaves no number and gives 0.
  struct Case {
    const char32_t* text;
    int64_t expected;
  } cases[] = {
      {U"  12abc", 12}, {U"-3", -3},   {U"+7", 7},   {U"$ff", 255}, {U"%110", 6},   {U"abc", 0},
      {U"", 0},         {U"1 ", 1},    {U"\t-7", -7}, {U"$FFx", 255}, {U"%102", 2},  {U"-$10", -16},
      {U"- 5", 0},      {U"12.9", 12}, {U"$", 0},    {U"+-1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseInteger(TextView(c.text)), c.expected) << toUtf8(c.text);
}

TEST(ParseInteger, WrapsAroundOnOverflowAsTwosComplement) {
  EXPECT_EQ(parseInteger(TextView(U"9223372036854775807")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parseInteger(TextView(U"9223372036854775808")), std::numeric_limits<int64_t>::min());
  // 2^64 + 1 keeps only its low 64 bits, which are 1.
  EXPECT_EQ(parseInteger(TextView(U"18446744073709551617")), 1);
  EXPECT_EQ(parseInteger(TextView(U"$FFFFFFFFFFFFFFFF")), -1);
}

TEST(ParseDecimal, ReadsTheLongestLeadingNumber) {
  EXPECT_FLOAT_EQ(parseDecimal(U"1.5e3xyz"), 1500.0f);
  EXPECT_FLOAT_EQ(parseDecimal(U" -2.25"), -2.25f);
  EXPECT_FLOAT_EQ(parseDecimal(U".5"), 0.5f);
  // An exponent mark without digits is left out of the number.
  EXPECT_FLOAT_EQ(parseDecimal(U"7e"), 7.0f);
  EXPECT_FLOAT_EQ(parseDecimal(U"abc"), 0.0f);
  EXPECT_FLOAT_EQ(parseDecimal(U""), 0.0f);
  EXPECT_TRUE(std::isinf(parseDecimal(U"+INFINITY")));
  EXPECT_TRUE(std::isinf(parseDecimal(U"1e999")));
  EXPECT_LT(parseDecimal(U"-Infinity"), 0.0f);
  EXPECT_TRUE(std::isnan(parseDecimal(U"nAn")));
  EXPECT_FLOAT_EQ(parseDecimal(U"Infinity"), 0.0f);  // only the signed forms are names
}

TEST(ParseDecimal, RoundsOnceToTheNearestFloat32) {
  // Just above the midpoint of 1 and the next float: through a double it
  // would first land on the midpoint and then round down to 1.
  EXPECT_EQ(parseDecimal(U"1.0000000596046447753906251"), std::nextafter(1.0f, 2.0f));
  // The largest float as printed with nine digits lies above it, yet nearer
  // to it than to infinity.
  EXPECT_EQ(parseDecimal(U"3.40282347e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(parseDecimal(U"-3.40282347e38"), -std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isinf(parseDecimal(U"3.5e38")));
}

TEST(ToFloat32, RoundsBeyondTheLargestFloatAsIeeeDoes) {
  const double largest = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128, where the next float would be. The tie goes to
  // infinity, while one double step below it still rounds down.
  const double halfUnitAbove = 0x1.ffffffp127;
  EXPECT_EQ(toFloat32(std::nextafter(halfUnitAbove, 0.0)), std::numeric_limits<float>::max());
  EXPECT_EQ(toFloat32(-std::nextafter(halfUnitAbove, 0.0)), -std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isinf(toFloat32(halfUnitAbove)));
  EXPECT_EQ(toFloat32(largest), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(toFloat32(std::nan(""))));
  EXPECT_EQ(toFloat32(0.1), 0.1f);
}

TEST(FormatInteger, WritesPlainSignedDecimal) {
  EXPECT_EQ(formatInteger(0), U"0");
  EXPECT_EQ(formatInteger(-42), U"-42");
  EXPECT_EQ(formatInteger(std::numeric_limits<int64_t>::min()), U"-9223372036854775808");
}

TEST(FixedWidths, StoreAndConvertWithoutUndefinedBehaviour) {
  EXPECT_EQ(lowBits32(0x1'0000'0005), 5);
  EXPECT_EQ(lowBits32(0xFFFF'FFFF), -1);
  EXPECT_EQ(wrappingAdd32(std::numeric_limits<int32_t>::max(), 1), std::numeric_limits<int32_t>::min());
  // A plain C++ cast of NaN or of a value beyond the integer type is undefined; the helpers give 0
  // and the nearest limit instead.
  EXPECT_EQ(truncateToInt32(std::nan("")), 0);
  EXPECT_EQ(truncateToInt32(1e30), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(truncateToInt64(-1e30), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(truncateToInt64(-2.9), -2);
  // Ties go to the even neighbour, so 12.5 gives 12 and 13.5 gives 14.
  EXPECT_EQ(roundToInt64(12.5), 12);
  EXPECT_EQ(roundToInt64(13.5), 14);
  EXPECT_EQ(roundToInt64(-0.4), 0);
  EXPECT_TRUE(std::isinf(toFloat32(1e300)));
}

TEST(PointDistance, TruncatesTheEuclideanDistance) {
  EXPECT_EQ(pointDistance(0, 0, 3000, 4000), 5000);
  // The square root of 4.5 is about 2.12, cut to 2.
  EXPECT_EQ(pointDistance(0, 0, 1.5f, 1.5f), 2);
  EXPECT_EQ(pointDistance(0, 0, std::nanf(""), 0), 0);
}

}  // namespace
}  // namespace zindle
