// What the pages and the operator's commands show of the history.
#pragma once

#include <string>

#include "history/stats_store.h"

namespace zindle {

// /stats.json: the ranks over all time and over 7 days, and the last
// matches with their players (each with "otherPlayers", how many it has
// beyond those shown). Null board: the database was not read yet. Every
// text is escaped for JSON and so that it cannot end a <script>. Bounded as
// the board is: 20 ranks twice and 20 matches of 20 players, about 100 KB
// with the longest names escaped whole.
std::string statsJson(const StatsBoard* board);
// "stats NAME": the player's totals, one line.
std::string playerTotalsText(const PlayerTotals& totals);
// "matches": the last ten, one line each, newest first, with their best
// players as the board has them and how many more.
std::vector<std::string> lastMatchesText(const std::vector<MatchRecord>& matches);

}  // namespace zindle
