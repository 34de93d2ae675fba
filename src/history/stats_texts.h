// What the pages and the operator's commands show of the history.
#pragma once

#include <string>

#include "history/stats_store.h"

namespace zindle {

// /stats.json: the ranks over all time and over 7 days, and the last
// matches with their players. Null board: the database was not read yet.
// Every text is escaped for JSON and so that it cannot end a <script>.
std::string statsJson(const StatsBoard* board);
// "stats NAME": the player's totals, one line.
std::string playerTotalsText(const PlayerTotals& totals);
// "matches": the last ten, one line each, newest first.
std::vector<std::string> lastMatchesText(const StatsBoard& board);

}  // namespace zindle
