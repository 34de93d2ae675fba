/*
 * Checks two logging aids: a limiter that is given the time in milliseconds and counts the lines
 * it holds back, and the functions that clip or escape text.
 */
#include <gtest/gtest.h>

#include "base/log_limiter.h"
#include "base/text.h"

namespace zindle {
namespace {

TEST(LogLimiter, AdmitsTenLinesASecondAndSummarisesTheRestOnceAMinute) {
  LogLimiter limiter;
  int admitted = 0;
  // All 25 calls share time 100, so ten pass and 15 are left for the summary at 60000.
  for (int i = 0; i < 25; ++i) admitted += limiter.admit(100) ? 1 : 0;
  EXPECT_EQ(admitted, 10);
  EXPECT_TRUE(limiter.admit(1100));  // a new second

  EXPECT_EQ(limiter.dueSummary(30000), std::nullopt);  // not a minute yet
  EXPECT_EQ(limiter.dueSummary(60000), 15);
  EXPECT_EQ(limiter.dueSummary(61000), std::nullopt);  // reported once
  // Ten of the 12 pass; the other 2 wait until a minute after the summary at 60000.
  for (int i = 0; i < 12; ++i) limiter.admit(70000);
  EXPECT_EQ(limiter.dueSummary(100000), std::nullopt);
  EXPECT_EQ(limiter.dueSummary(120000), 2);
  EXPECT_EQ(limiter.dueSummary(180000), std::nullopt);  // nothing suppressed, nothing said
}

TEST(LogText, ClientTextIsCutTo200CharactersAndOperatorTextEscaped) {
  const Text long201(201, U'x');
  EXPECT_EQ(clippedForLog(Text(200, U'y')), Text(200, U'y'));
  EXPECT_EQ(clippedForLog(long201), Text(200, U'x') + U"...");
  EXPECT_EQ(escapedOperatorText(U"price is 5$ *really*"), U"price is 5 Dollar   Star really Star ");
}

}  // namespace
}  // namespace zindle
