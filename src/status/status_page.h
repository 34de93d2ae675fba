// The live page: plain HTML and a little script, nothing fetched from
// elsewhere. It reads /status.json every second and /map.json when the map
// changes, and draws the map, the players and the flag on a canvas beside
// the server's figures, the scoreboard and the feed of the last kills, chat
// lines and captures. Every text from a player is put in the page as text,
// never as markup.
#pragma once

#include <string>

namespace zindle {

// The page's layout is fixed so that a cell can be found on a screenshot:
// the map sits at the top left corner, each cell a square of
// statusPageCellPixels(...) pixels (not whole ones), as large as lets the
// whole map fit in the window beside the side panel, or above it in a
// window narrower than kStatusPageNarrowPixels, where the map gets a square
// of the window's width. The style sheet sizes it so, whenever the window
// changes; the script draws it at about that size.
constexpr int kStatusPageSidePixels = 420;
constexpr int kStatusPageNarrowPixels = 760;
double statusPageCellPixels(long long columns, long long rows, long long windowWidth, long long windowHeight);

// Colours the page draws with, as "#rrggbb".
constexpr const char* kStatusPageWallColour = "#333333";
constexpr const char* kStatusPageFreeColour = "#dddddd";
constexpr const char* kStatusPageFlagColour = "#ffd700";
// A replay's refused claims and its watched ones, marked on its timeline.
constexpr const char* kStatusPageRefusedColour = "#cc00cc";
constexpr const char* kStatusPageWatchedColour = "#ff8c00";
// The colour of a player's slot where players play each for themselves
// (Death match, Last Man Standing): one of its own for each of slots 1 to
// 100, each as far from those of the slots before it (and from the walls,
// the free cells, the flag and the death mark) as the colours a screen
// shows allow, so that the slots of a small game are very far apart and no
// two of the hundred are near twins.
constexpr int kStatusPageColours = 100;
const char* statusPagePlayerColour(long long slot);
// The distance between two colours ("#rrggbb") as an eye sees it: CIE76,
// the Euclidean distance in CIELAB; about 2.3 is the least a person notices.
double statusPageColourDistance(const char* first, const char* second);
// In the team modes a player is drawn in its team's colour: Red, Blue,
// Team 3 and Team 4 have their own, players of no team (or of another
// number) a grey.
const char* statusPageTeamColour(long long team);
// The red cross of a death in a replay.
constexpr const char* kStatusPageDeathColour = "#e00000";

const std::string& statusPage();

}  // namespace zindle
