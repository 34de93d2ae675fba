// The live page: plain HTML and a little script, nothing fetched from
// elsewhere. It reads /status.json every second and /map.json when the map
// changes, and draws the map, the players and the flag on a canvas beside
// the scoreboard.
#pragma once

#include <string>

namespace zindle {

// The page's layout is fixed so that a cell can be found on a screenshot:
// the canvas sits at the top left corner, each cell a square of
// statusPageCellPixels(columns, rows) pixels.
constexpr int kStatusPageMapPixels = 640;
int statusPageCellPixels(long long columns, long long rows);

// Colours the page draws with, as "#rrggbb".
constexpr const char* kStatusPageWallColour = "#333333";
constexpr const char* kStatusPageFreeColour = "#dddddd";
constexpr const char* kStatusPageFlagColour = "#ffd700";
// The colour of a player's slot (slots 1 and up).
const char* statusPagePlayerColour(long long slot);

const std::string& statusPage();

}  // namespace zindle
