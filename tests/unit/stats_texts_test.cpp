/*
 * The text for a player's totals must end in "1 match" for a single match and in "matches" for 2
 * or 11. The other totals are equal in the three cases, so a mismatch points to that ending.
 */
#include <gtest/gtest.h>

#include "history/stats_texts.h"

namespace zindle::testing {
namespace {

TEST(StatsTexts, APlayersTotalsCountItsMatchesInTheRightNumber) {
  struct Case {
    int64_t matches;
    const char* text;
  };
  for (const Case& c : {Case{1, "Ann: 3 kills, 2 deaths, 1 capture, 0 rounds won in 1 match"},
                        Case{2, "Ann: 3 kills, 2 deaths, 1 capture, 0 rounds won in 2 matches"},
                        Case{11, "Ann: 3 kills, 2 deaths, 1 capture, 0 rounds won in 11 matches"}}) {
    PlayerTotals totals;
    totals.name = "Ann";
    totals.kills = 3;
    totals.deaths = 2;
    totals.captures = 1;
    totals.matches = c.matches;
    EXPECT_EQ(playerTotalsText(totals), c.text);
  }
}

}  // namespace
}  // namespace zindle::testing
