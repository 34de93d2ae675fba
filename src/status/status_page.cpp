/*
 * Builds the status page once as a single string of HTML, style sheet and script, and gives out
 * the colours and the cell size that page uses. The players' palette is worked out first, by
 * spreading colours apart in CIELAB, and is then written with the team colours, the team names and
 * the layout sizes into the script's constants. The string holds no live data: the browser fetches
 * /status.json, /map.json and /stats.json itself and draws from the answers. The palette and the
 * page are function statics, made on first use and then shared by later calls. The public
 * functions at the end repeat the script's own rules for colours and sizes, so a change to a rule
 * has to be made on both sides.
 */
#include "status/status_page.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "state/player_table.h"
#include "status/replay_viewer_script.h"

namespace zindle {

namespace {

// A colour in CIELAB, where l is the lightness from 0 to 100, a runs from green to red and b from
// blue to yellow. Straight-line distance here follows what the eye sees far better than distance
// between RGB channels does, which is why the palette is chosen in this space. The default value,
// all zeros, is black.
struct Lab {
  double l = 0, a = 0, b = 0;
};

// sRGB ("#rrggbb" channels) to CIELAB under D65.
Lab toLab(int red, int green, int blue) {
  // Undoes the sRGB transfer curve, because the matrix below holds for linear light and not for
  // stored channel values. The curve is a straight line near black and a power above it: channel
  // 10 is about 0.039 and is divided by 12.92, channel 11 is about 0.043 and takes the power.
  const auto linear = [](int channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double r = linear(red), g = linear(green), b = linear(blue);
  // Linear RGB to XYZ, with x and z divided by the D65 white point. The weights of y add up to 1
  // already, so y needs no division. White (255, 255, 255) therefore comes out at about 1, 1, 1,
  // which is what gives it l = 100 with a and b near 0.
  const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  // The cube root is very steep near zero, so small values take a straight line instead. The two
  // branches meet at the threshold: both give about 0.2069 at 0.008856.
  const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  // The offset of 16 cancels the line's constant at zero: for black f is 16/116, so l is 116 *
  // 16/116 - 16 = 0. Greys have x, y and z nearly equal, so their a and b stay near 0.
  return {116.0 * f(y) - 16.0, 500.0 * (f(x) - f(y)), 200.0 * (f(y) - f(z))};
}

// Reads a "#rrggbb" text and hands its three channels to the overload above. The text must be
// null-terminated and its six characters after the first must be hex digits, in either case, since
// the digits themselves are not checked.
Lab toLab(const char* hex) {
  // Reads two hex digits starting at the given index, the high one first. For "#1f5fd6",
  // channel(1) takes '1' and then 'f': 1 * 16 + 15 = 31.
  const auto channel = [hex](int at) {
    int value = 0;
    for (int i = 0; i < 2; ++i) {
      const char c = hex[at + i];
      // The order of the tests matters. In ASCII the lowercase letters come after the capitals and
      // the capitals after the digits, so a lowercase letter would also pass the test for capitals
      // and has to be caught first.
      value = value * 16 + (c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0');
    }
    return value;
  };
  // The length is checked before channel is called, so the reads at indexes 1 to 6 stay inside the
  // text. A text of another length, such as "#fff", gives the default Lab, which is black, and not
  // an error.
  if (std::strlen(hex) != 7) return {};
  return toLab(channel(1), channel(3), channel(5));
}

// Plain Euclidean distance in Lab units, the same in both directions and 0 for equal colours. For
// example (50, 3, 4) and (50, 0, 0) are 5 apart, while black and white are about 100 apart.
double distance(const Lab& p, const Lab& q) {
  return std::sqrt((p.l - q.l) * (p.l - q.l) + (p.a - q.a) * (p.a - q.a) + (p.b - q.b) * (p.b - q.b));
}

// The slots' colours, chosen once: among an even grid of the colours a
// screen shows, each slot takes the one farthest (in CIELAB) from every
// colour taken before it and from the colours the map is drawn with. Hues
// a golden angle apart in bands of lightness looked spread but left pairs
// 2 units apart (twins to the eye); this leaves none closer than about 20.
const std::array<std::array<char, 8>, kStatusPageColours>& playerColours() {
  // The search runs inside the initialiser of a static, so it is done once, on the first call, and
  // the language makes other threads wait until it is finished. The result is constant, and
  // references and pointers into it stay valid afterwards.
  static const auto colours = [] {
    // Eighteen levels a channel give 18 * 18 * 18 = 5832 candidates. Each colour taken costs one
    // pass over them all, so the work grows with the cube of this number. Changing it moves the
    // grid and with it the colours the slots get.
    constexpr int kLevels = 18;
    // grid, labs and nearest run in parallel: the same index means the same candidate in all
    // three. Entries are added to grid and labs together and never reordered, because the index
    // found in nearest is used to look up the other two.
    std::vector<std::array<int, 3>> grid;
    std::vector<Lab> labs;
    for (int r = 0; r < kLevels; ++r) {
      for (int g = 0; g < kLevels; ++g) {
        for (int b = 0; b < kLevels; ++b) {
          // Dividing by kLevels - 1 makes both ends of the range part of the grid. With 18 levels
          // the step is 255 / 17 = 15, so 0 gives 0, 1 gives 15 and 17 gives 255.
          const auto level = [](int i) { return static_cast<int>(std::lround(i * 255.0 / (kLevels - 1))); };
          grid.push_back({level(r), level(g), level(b)});
          labs.push_back(toLab(level(r), level(g), level(b)));
        }
      }
    }
    // For each candidate, the distance to the closest colour taken so far. The start value is
    // larger than any distance between two screen colours, so the first colour taken replaces it
    // everywhere.
    std::vector<double> nearest(grid.size(), 1e9);
    // Marks a colour as taken by lowering each candidate's distance where this colour is closer
    // than the earlier ones. A candidate at 40 falls to 25 if the new colour is 25 away, and stays
    // at 40 if it is 60 away. Values only go down, so there is no need to compare with the earlier
    // colours again.
    const auto keepAway = [&](const Lab& taken) {
      for (size_t i = 0; i < labs.size(); ++i) nearest[i] = std::min(nearest[i], distance(labs[i], taken));
    };
    // These have to be entered before the first slot chooses. Without them every candidate would
    // still hold the same start value, and the first slot would get index 0, which is black. White
    // is in the list too, as it is the page's background, on which the chips beside the names are
    // shown.
    for (const char* reserved : {kStatusPageWallColour, kStatusPageFreeColour, kStatusPageFlagColour,
                                 kStatusPageDeathColour, "#ffffff"}) {
      keepAway(toLab(reserved));
    }
    // Eight characters hold the '#', six hex digits and the terminating null, so each entry can be
    // used directly as a C string.
    std::array<std::array<char, 8>, kStatusPageColours> all{};
    // The slots choose in order, each looking only at what was taken before it. A longer palette
    // therefore leaves the colours of the earlier slots as they are, while another grid or another
    // reserved colour can change them all.
    for (auto& colour : all) {
      // The candidate whose closest taken colour is farthest away. On a tie max_element returns
      // the first one, so the same inputs lead to the same palette on each run and a slot keeps
      // its colour across restarts.
      const size_t best = static_cast<size_t>(std::max_element(nearest.begin(), nearest.end()) - nearest.begin());
      // The levels lie between 0 and 255, so each one prints as exactly two digits and the text
      // fills the buffer without being cut. The casts are there because %x expects an unsigned
      // value. For example {255, 0, 15} becomes "#ff000f".
      std::snprintf(colour.data(), colour.size(), "#%02x%02x%02x", static_cast<unsigned>(grid[best][0]),
                    static_cast<unsigned>(grid[best][1]), static_cast<unsigned>(grid[best][2]));
      // The chosen colour now counts as taken. Its own distance falls to 0 and its neighbours'
      // distances become small, which keeps the next slots away from it. Without this step every
      // slot would get the same colour.
      keepAway(labs[best]);
    }
    return all;
  }();
  return colours;
}

// Red, Blue, Team 3, Team 4; no team a grey.
constexpr std::array<const char*, 5> kTeamColours{"#8c8c8c", "#d62728", "#1f5fd6", "#2ca02c", "#9b4fd0"};

// In the page's script, refresh runs every second and does nothing unless the mode is 'live'. It
// fetches /map.json again only when the map's generation differs from the one held. The mode is
// checked once more after the fetches, as the viewer may have gone to a replay meanwhile and both
// draw on the same canvas. The status is kept in last, so a resize can redraw without a fetch. In
// draw, placeFeed comes last because it measures the summary that drawLive has just filled.
std::string makePage() {
  // Becomes the inside of a script array, as in '#aabbcc','#ddeeff'. The entries keep the order of
  // the slots, because the script's colourOf finds slot 1 at index 0 and wraps round after the
  // last one.
  std::string palette;
  for (const auto& colour : playerColours()) {
    palette += std::string(palette.empty() ? "" : ",") + "'" + colour.data() + "'";
  }
  // Same form as the players' palette, but indexed by the team number itself: index 0 is the grey
  // for no team. The script's teamColour falls back to that entry for numbers outside the list.
  std::string teamPalette;
  for (const char* colour : kTeamColours) teamPalette += std::string(teamPalette.empty() ? "" : ",") + "'" + colour + "'";
  // The names the server gives the teams, for replays (the live page has
  // them from /status.json).
  std::string teamNames;
  // Starts at team 0 so that a name's index in the script's standardTeams is its team number. The
  // page is declared as UTF-8, hence the conversion. Each name goes between single quotes as it
  // is, so the standard names must hold no quote, backslash or line break.
  for (int64_t team = 0; team < kTeamRows; ++team) {
    teamNames += std::string(team == 0 ? "" : ",") + "'" + toUtf8(standardTeamName(team)) + "'";
  }
  // The width of the side panel goes both into the style sheet, which sizes the map's column, and
  // into the script's sidePixels, which sets the canvas resolution. Both must come from the same
  // constant, or the canvas would be drawn for a size it is not shown at.
  const std::string side = std::to_string(kStatusPageSidePixels);
  return R"page(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>zindle-server</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
html, body { margin: 0; height: 100%; }
body { font: 14px sans-serif; background: #ffffff; color: #111111; display: flex; overflow: hidden; }
/* The map and what lies under it; the map's size follows the window at
   once, the script sets its ratio (--ratio) on the document. */
#stage { flex: none; display: flex; flex-direction: column; height: 100vh;
         width: min(calc(100vw - )page" + side + R"page(px), calc(100vh * var(--ratio, 1))); }
#map { flex: none; display: block; image-rendering: pixelated; width: 100%; height: auto; }
#under { flex: 1 1 0; min-height: 0; overflow: hidden; padding: 6px 8px; box-sizing: border-box;
         background: #f4f4f4; border-top: 1px solid #cccccc; }
#under > * { margin: 0 0 4px 0; }
#summary p { margin: 0 0 4px 0; }
#summary p:empty { display: none; }
/* One scroll for the whole side panel, none inside it. */
#side { flex: 1 1 auto; min-width: 0; height: 100vh; box-sizing: border-box; padding: 8px 16px; overflow-y: auto;
        display: flex; flex-direction: column; gap: 6px; }
#side > *, #live > *, #replay > *, #viewer > * { margin: 0; }
#live, #replay, #viewer { display: contents; }
[hidden] { display: none !important; }
h1 { font-size: 18px; }
h2 { font-size: 15px; margin: 0; }
table { border-collapse: collapse; width: 100%; }
th { background: #ffffff; }
th, td { padding: 2px 4px; text-align: left; white-space: nowrap; }
td.number, th.number { text-align: right; }
tbody tr:nth-child(odd) { background: #f2f2f2; }
tr.teamRow td { font-weight: bold; background: #ffffff; border-top: 2px solid #cccccc; }
.chip { display: inline-block; width: 10px; height: 10px; margin-right: 4px; }
.carrier { color: #8a6d00; font-weight: bold; }
#feed, #replayFeed, #replayList { list-style: none; padding: 0; margin: 0; }
#feed li, #replayFeed li { padding: 1px 0; overflow-wrap: anywhere; }
#teams .team { display: inline-block; margin-right: 12px; font-size: 16px; font-weight: bold; }
/* The replays: cards of a map's picture and the match in words. */
#replayList { display: grid; grid-template-columns: repeat(auto-fill, minmax(320px, 1fr)); gap: 8px; }
#replayList li { display: flex; gap: 8px; padding: 6px; border: 1px solid #cccccc; background: #f7f7f7;
                 overflow-wrap: anywhere; }
#replayList canvas { flex: none; image-rendering: pixelated; border: 1px solid #999999; }
/* The picture keeps its own size: stretched to the card's height, it grew
   wider by its ratio, left the words less room, and they ran out of the
   card's bottom. */
#replayList li { align-items: flex-start; }
.winner { font-weight: bold; }
#timeline { width: 100%; }
/* The refusals' marks under the timeline, each where its time falls. */
#timelineMarks { position: relative; height: 10px; margin: 0 8px; }
#timelineMarks span { position: absolute; top: 0; width: 3px; height: 10px; margin-left: -1px; cursor: pointer; }
.refusalMark { display: inline-block; width: 3px; height: 10px; margin-right: 4px; }
.ago { color: #666666; margin-right: 6px; font-size: 12px; }
.quiet { color: #666666; }
/* The ranks fit the panel: the name column takes what the numbers leave. */
#history table { table-layout: fixed; font-size: 12px; }
#history td:nth-child(2) { overflow: hidden; text-overflow: ellipsis; }
#history ol { padding-left: 1.5em; margin: 2px 0; }
#history li { overflow-wrap: anywhere; }
/* The list of replays takes the whole window. */
body.listing #stage { display: none; }
@media (max-width: )page" + std::to_string(kStatusPageNarrowPixels - 1) + R"page(px) {
  body { display: block; overflow: auto; }
  #stage { width: min(100vw, calc(100vw * var(--ratio, 1))); height: auto; }
  #under { flex: none; }
  #side { height: auto; overflow: visible; }
}
</style></head>
<body>
<div id="stage">
<canvas id="map" width="1" height="1"></canvas>
<div id="under"><div id="summary"><p id="teams"></p><p id="roundLine"></p></div></div>
</div>
<div id="side">
<div id="live">
<h1 id="name">zindle-server</h1>
<p id="info"></p>
<p id="game"></p>
<p id="rotation"></p>
<p id="vote" hidden></p>
<div id="board"><table><thead><tr id="columns"></tr></thead><tbody id="scores"></tbody></table></div>
<div id="feedBox"><h2>This match: kills and chat</h2><ol id="feed"></ol></div>
<div id="history"><h2>Ranks</h2><table><thead><tr id="rankColumns"></tr></thead><tbody id="ranks"></tbody></table>
<h2>Last matches</h2><ol id="matches"></ol></div>
<p class="quiet" id="links"><a href="/status.json">/status.json</a> &middot; <a href="/metrics">/metrics</a> &middot;
<a href="/stats.json">/stats.json</a> &middot; <a href="#replays">Replays</a></p>
<p id="error"></p>
</div>
<div id="replay" hidden>
<h1 id="replayTitle">Replays</h1>
<p class="quiet"><a href="#">Live</a> &middot; <a href="#replays">All replays</a> <span id="download"></span></p>
<ol id="replayList"></ol>
<div id="viewer" hidden>
<p id="replayInfo"></p>
<p><button id="play" type="button">Play</button> <select id="speed"></select> <span id="clock"></span></p>
<input id="timeline" type="range" min="0" max="0" step="1" value="0">
<div id="timelineMarks"></div>
<p><button id="nextDeath" type="button">Next death of</button> <select id="deathOf"></select>
<span id="deathNote" class="quiet"></span></p>
<div id="replayBoard"><table><thead><tr id="replayColumns"></tr></thead><tbody id="replayScores"></tbody>
</table></div>
<div id="replayFeedBox"><h2>Kills, chat and refused claims</h2><ol id="replayFeed"></ol></div>
</div>
<p id="replayError"></p>
</div>
</div>
<script>
'use strict';
// Every text that comes from the server is set with textContent or added as
// a text node: a player's name or chat line is shown, never parsed.
const palette = [)page" +
         palette + R"page(];
const teamPalette = [)page" + teamPalette + R"page(], standardTeams = [)page" + teamNames + R"page(];
const wall = ')page" + kStatusPageWallColour + R"page(', free = ')page" + kStatusPageFreeColour +
         R"page(', flagColour = ')page" + kStatusPageFlagColour + R"page(', poleColour = '#5a3a1a';
const refusedColour = ')page" + kStatusPageRefusedColour + R"page(', watchedColour = ')page" +
         kStatusPageWatchedColour + R"page(', deathColour = ')page" + kStatusPageDeathColour + R"page(';
const sidePixels = )page" + side + R"page(, narrowPixels = )page" +
         std::to_string(kStatusPageNarrowPixels) + R"page(;
let map = null, picture = null, last = null;
// 'live', 'replays' (the list) or 'replay' (one watched), from the address's
// fragment: #replays, #replay=NAME&t=MS.
let mode = 'live';
const colourOf = slot => palette[(Math.max(slot, 1) - 1) % palette.length];
const teamColour = team => teamPalette[team >= 1 && team < teamPalette.length ? team : 0];
// A player's colour on the map and beside its name: its team's in the team
// modes, its slot's where each plays for itself.
const shade = (p, teams) => teams ? teamColour(p.team) : colourOf(p.slot);
// The map is drawn at about the size it is shown at, in whole pixels a cell
// while a cell gets one at least; the style sheet scales it to the window.
function cellPixels(m) {
  const narrow = window.innerWidth < narrowPixels;
  const width = narrow ? window.innerWidth : window.innerWidth - sidePixels;
  const height = narrow ? window.innerWidth : window.innerHeight;
  const fit = Math.min(width / Math.max(m.columns, 1), height / Math.max(m.rows, 1));
  return fit >= 1 ? Math.floor(fit) : Math.max(fit, 0.05);
}
function el(tag, value) { const e = document.createElement(tag); e.textContent = value; return e; }
// A name in its own isolated run, so that right-to-left marks in it cannot
// reorder the text around it; its chip in the colour it is drawn in.
function player(p) {
  const span = document.createElement('span');
  const chip = el('span', ''); chip.className = 'chip'; chip.style.background = p.colour || colourOf(p.slot);
  span.append(chip, el('bdi', p.name));
  return span;
}
function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds)), two = n => String(n).padStart(2, '0');
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60, r = s % 60;
  if (d > 0) return d + ' d ' + h + ':' + two(m) + ':' + two(r);
  return h > 0 ? h + ':' + two(m) + ':' + two(r) : m + ':' + two(r);
}
async function getJson(path) {
  const answer = await fetch(path, {cache: 'no-store'});
  if (!answer.ok) throw new Error(path + ': ' + answer.status);
  return answer.json();
}
// A map at one pixel a cell, drawn once per map and scaled up after.
function makePicture(m) {
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(m.columns, 1); canvas.height = Math.max(m.rows, 1);
  const g = canvas.getContext('2d');
  const image = g.createImageData(canvas.width, canvas.height);
  const digits = Math.ceil(m.columns / 4);
  const rgb = c => [parseInt(c.substr(1, 2), 16), parseInt(c.substr(3, 2), 16), parseInt(c.substr(5, 2), 16)];
  const open = rgb(free), closed = rgb(wall);
  for (let y = 0; y < m.rows; y++) {
    for (let x = 0; x < m.columns; x++) {
      const isFree = parseInt(m.cells[y * digits + (x >> 2)], 16) & (8 >> (x & 3));
      const c = isFree ? open : closed, i = (y * m.columns + x) * 4;
      image.data[i] = c[0]; image.data[i + 1] = c[1]; image.data[i + 2] = c[2]; image.data[i + 3] = 255;
    }
  }
  g.putImageData(image, 0, 0);
  return canvas;
}
// The flag as a pennant on its pole from (x, y), s pixels a side; a square
// where a cell is too small to show one.
function drawPennant(g, x, y, s) {
  if (s < 6) {
    g.fillStyle = flagColour;
    g.fillRect(x, y, Math.max(s, 3), Math.max(s, 3));
    return;
  }
  g.fillStyle = poleColour;
  g.fillRect(x + 0.2 * s, y + 0.05 * s, Math.max(1, 0.1 * s), 0.9 * s);
  g.fillStyle = flagColour;
  g.beginPath();
  g.moveTo(x + 0.3 * s, y + 0.05 * s); g.lineTo(x + s, y + 0.4 * s); g.lineTo(x + 0.3 * s, y + 0.75 * s);
  g.closePath();
  g.fill();
}
// A base as a diamond in its team's colour, three cells across, centred on
// its cell.
function drawBase(g, size, b) {
  const r = Math.max(1.5 * size, 5), cx = (b.x + 0.5) * size, cy = (b.y + 0.5) * size;
  g.fillStyle = teamColour(b.team);
  g.strokeStyle = wall;
  g.lineWidth = Math.max(1, size / 10);
  g.beginPath();
  g.moveTo(cx, cy - r); g.lineTo(cx + r, cy); g.lineTo(cx, cy + r); g.lineTo(cx - r, cy);
  g.closePath();
  g.fill();
  g.stroke();
}
// A player's name over its cell (under it on the top row), dark on a pale
// halo so that it reads on walls and floor alike.
function drawLabel(g, x, y, size, text) {
  const font = Math.round(Math.min(14, Math.max(10, size * 0.5)));
  g.font = font + 'px sans-serif';
  g.textAlign = 'center';
  const above = y - 2 >= font;
  g.textBaseline = above ? 'bottom' : 'top';
  const tx = x + size / 2, ty = above ? y - 1 : y + size + 1;
  const shown = text.length > 24 ? text.slice(0, 23) + '\u2026' : text;
  g.lineJoin = 'round';
  g.lineWidth = 3;
  g.strokeStyle = 'rgba(255, 255, 255, 0.85)';
  g.strokeText(shown, tx, ty);
  g.fillStyle = '#111111';
  g.fillText(shown, tx, ty);
}
// The map and a scene on it, for the live page and the replays alike:
// scene.players (slot, name, team, x and y in thousandths of a cell, alive,
// out), scene.teams (draw them in their teams' colours), scene.flag (x, y,
// carrier; null while no flag is in play) and scene.bases (team, x, y in
// cells). What a replay adds is drawn under the players and over them,
// each handed the context and the pixels a cell.
function drawBoard(m, mapPicture, scene, under, over) {
  const canvas = document.getElementById('map');
  const size = cellPixels(m);
  canvas.width = Math.ceil(m.columns * size); canvas.height = Math.ceil(m.rows * size);
  const g = canvas.getContext('2d');
  g.imageSmoothingEnabled = false;
  g.drawImage(mapPicture, 0, 0, m.columns * size, m.rows * size);
  // On a map scaled below a pixel a cell, players stay visible.
  const mark = Math.max(size, 3);
  const cell = v => Math.floor(v / 1000) * size;
  for (const b of scene.bases || []) drawBase(g, size, b);
  if (under) under(g, size);
  const carrier = scene.flag ? scene.players.find(p => p.slot === scene.flag.carrier) : undefined;
  if (scene.flag && !carrier) drawPennant(g, cell(scene.flag.x), cell(scene.flag.y), size);
  for (const p of scene.players) {
    g.fillStyle = shade(p, scene.teams);
    g.globalAlpha = p.alive && !p.out ? 1 : 0.4;
    const x = cell(p.x), y = cell(p.y);
    if (size >= 6) {
      g.beginPath();
      g.arc(x + size / 2, y + size / 2, size * 0.45, 0, 2 * Math.PI);
      g.fill();
    } else {
      g.fillRect(x, y, mark, mark);
    }
  }
  g.globalAlpha = 1;
  // The carrier holds a small pennant at its lower right.
  if (carrier) drawPennant(g, cell(carrier.x) + size * 0.5, cell(carrier.y) + size * 0.45, size * 0.5);
  if (size >= 4) {
    for (const p of scene.players) drawLabel(g, cell(p.x), cell(p.y), size, p.name + (p.out ? ' (out)' : ''));
  }
  if (over) over(g, size);
}
function setRatio(m) {
  const ratio = Math.max(m.columns, 1) / Math.max(m.rows, 1);
  document.documentElement.style.setProperty('--ratio', String(ratio));
}
// The feed goes under the map while there is room for it there, else to
// the side panel, where it was.
function placeFeed() {
  const under = document.getElementById('under');
  const replaying = mode === 'replay';
  const box = document.getElementById(replaying ? 'replayFeedBox' : 'feedBox');
  const home = document.getElementById(replaying ? 'viewer' : 'live');
  const other = document.getElementById(replaying ? 'feedBox' : 'replayFeedBox');
  if (other.parentElement === under) {
    if (replaying) document.getElementById('live').insertBefore(other, document.getElementById('history'));
    else document.getElementById('viewer').appendChild(other);
  }
  const room = window.innerWidth >= narrowPixels ?
    under.clientHeight - document.getElementById('summary').offsetHeight : 0;
  // Room for the heading and four lines at least.
  const enough = 80;
  if (room >= enough && box.parentElement !== under) under.appendChild(box);
  else if (room < enough && box.parentElement === under) {
    if (replaying) home.appendChild(box); else home.insertBefore(box, document.getElementById('history'));
  }
}
// The match's standing under the map: the teams' totals of this match,
// and the flag or the round.
function drawSummary(teams, line) {
  document.getElementById('teams').replaceChildren(...teams.map(t => {
    const span = el('span', '');
    span.className = 'team';
    const chip = el('span', ''); chip.className = 'chip'; chip.style.background = teamColour(t.team);
    span.append(chip, el('bdi', t.name), ': ' + t.score);
    return span;
  }));
  document.getElementById('roundLine').replaceChildren(...line);
}
// The scoreboard, as players of the mode read it: in the team modes grouped
// by team under each team's name and total (so no column of teams), the
// flag's carrier marked; in Last Man
// Standing rounds won and who is out of the round instead of kills (that
// mode credits none). p: slot, name, team, kills, deaths, captures, rounds,
// alive, out, and on the live page connectedSeconds and fairPlayLevel.
function drawScoreboard(columnsId, rowsId, gameMode, players, how) {
  const teams = gameMode >= 3, flags = gameMode === 4, standing = gameMode === 2;
  const live = how.live, levels = live && players.some(p => p.fairPlayLevel > 0);
  const headings = ['Player'].concat(standing ? ['Rounds won'] : ['Kills'], ['Deaths'], flags ? ['Captures'] : [],
                                     live ? ['Connected'] : [], levels ? ['Fair play'] : []);
  document.getElementById(columnsId).replaceChildren(...headings.map(h => {
    const th = el('th', h);
    if (h !== 'Player') th.className = 'number';
    return th;
  }));
  const number = value => { const td = el('td', value); td.className = 'number'; return td; };
  const teamName = t => how.teamName(t);
  const row = p => {
    const tr = document.createElement('tr');
    const name = document.createElement('td');
    name.append(player({slot: p.slot, name: p.name, colour: shade(p, teams)}));
    if (standing && p.out) name.append(' (out)');
    else if (!p.alive) name.append(' (dead)');
    if (flags && p.slot === how.carrier) {
      const mark = el('span', ' \u00b7 has the flag');
      mark.className = 'carrier';
      name.append(mark);
    }
    tr.append(name, number(standing ? p.rounds : p.kills), number(p.deaths));
    if (flags) tr.append(number(p.captures));
    if (live) tr.append(number(duration(p.connectedSeconds)));
    if (levels) tr.append(number(p.fairPlayLevel > 0 ? 'level ' + p.fairPlayLevel : ''));
    return tr;
  };
  const order = (a, b) => standing ? b.rounds - a.rounds || a.deaths - b.deaths || a.slot - b.slot :
    (flags ? b.captures - a.captures : 0) || b.kills - a.kills || a.deaths - b.deaths || a.slot - b.slot;
  const sorted = players.slice().sort(order);
  const rows = [];
  if (teams) {
    const numbers = [...new Set(sorted.map(p => p.team))].sort((a, b) => (a || 99) - (b || 99));
    for (const t of numbers) {
      const head = document.createElement('tr');
      head.className = 'teamRow';
      const td = el('td', '');
      td.colSpan = headings.length;
      const total = how.teamTotal(t);
      td.append(player({slot: 0, name: teamName(t) || 'No team', colour: teamColour(t)}), total ? ' \u00b7 ' + total : '');
      head.appendChild(td);
      rows.push(head, ...sorted.filter(p => p.team === t).map(row));
    }
  } else {
    rows.push(...sorted.map(row));
  }
  document.getElementById(rowsId).replaceChildren(...rows);
}
const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);
function teamScore(gameMode, kills, captures) {
  return gameMode === 4 ? plural(captures, 'capture', 'captures') + ', ' + plural(kills, 'kill', 'kills') :
    plural(kills, 'kill', 'kills');
}
// The flag's or the round's state in words, for the line under the map;
// where each plays for itself, who leads. players: name, kills.
function roundWords(gameMode, flag, carrierName, carrierTeam, roundState, out, players = []) {
  if (gameMode === 4) {
    if (roundState !== 2) return ['Between rounds: the flag comes back when the next round starts.'];
    if (carrierName) return ['The flag is carried by ', el('bdi', carrierName), carrierTeam ? ' (' + carrierTeam + ')' : ''];
    return ['The flag lies at cell ' + Math.floor(flag.x / 1000) + ', ' + Math.floor(flag.y / 1000) + '.'];
  }
  if (gameMode === 2) {
    const words = [roundState === 2 ? 'Round running' : roundState === 1 ? 'Round decided' : 'Round to start'];
    if (out.length) {
      words.push(' \u00b7 out of the round: ');
      out.forEach((name, i) => words.push(i ? ', ' : '', el('bdi', name)));
    }
    return words;
  }
  if (gameMode < 3 && players.length) {
    const best = Math.max(...players.map(p => p.kills));
    const leaders = players.filter(p => p.kills === best);
    if (best <= 0) return ['No kills yet this match.'];
    const words = [leaders.length > 1 ? 'Level at the top: ' : 'Leading: '];
    leaders.forEach((p, i) => words.push(i ? ', ' : '', el('bdi', p.name)));
    words.push(' with ' + plural(best, 'kill', 'kills'));
    return words;
  }
  return [];
}
function rotationText(r) {
  if (!r) return 'One map in the list: no rotation.';
  const ways = [];
  if (r.secondsLeft !== null) ways.push('in ' + duration(r.secondsLeft));
  if (r.killsLeft !== null) {
    const kills = r.killsLeft + ' more kill' + (r.killsLeft === 1 ? '' : 's');
    if (r.killsLeft > 0) ways.push('after ' + kills + ' by one player');
    else ways.push(r.guardSecondsLeft > 0 ? 'in ' + duration(r.guardSecondsLeft) + ', a player has the kills' : 'now');
  }
  return 'Next map: ' + r.nextMap + (ways.length ? ', ' + ways.join(' or ') : ' (no rotation by time or kills)');
}
function drawFigures(status) {
  document.getElementById('name').textContent = status.serverName;
  document.title = status.serverName;
  document.getElementById('info').textContent = 'Version ' + status.version + ' (build ' + status.build +
    ') \u00b7 up ' + duration(status.uptimeSeconds) + ' \u00b7 ' + status.players.length + '/' + status.maxPlayers +
    ' players';
  const title = status.map.title ? ' (' + status.map.title + ')' : '';
  document.getElementById('game').textContent = status.map.name + title +
    ' \u00b7 ' + status.gameModeName + (status.hasRounds ? ' \u00b7 round ' + status.roundStateName : '');
  document.getElementById('rotation').textContent = rotationText(status.rotation);
  drawVote(status.vote);
}
// The players' vote in progress, as text: subject and names are theirs.
function drawVote(v) {
  const line = document.getElementById('vote');
  line.hidden = !v;
  line.textContent = v ? 'Vote: ' + v.subject + ', called by ' + v.caller.name + ': ' + v.yes + ' yes, ' + v.no +
    ' no, ' + v.needed + ' yes needed of ' + v.players + ' players, ' + duration(v.secondsLeft) + ' left' : '';
}
function liveTeams(status) {
  return new Map(status.teams.map(t => [t.team, t]));
}
function drawLive(status) {
  const teams = liveTeams(status), gameMode = status.gameMode;
  const flag = status.flag.inPlay ? status.flag : null;
  drawBoard(map, picture, {teams: status.hasTeams, flag, bases: status.bases || [], players: status.players});
  drawScoreboard('columns', 'scores', gameMode, status.players.map(p => Object.assign({rounds: p.roundsWon}, p)), {
    live: true, carrier: flag ? flag.carrier : 0,
    teamName: t => teams.has(t) ? teams.get(t).name : (t === 0 ? '' : String(t)),
    teamTotal: t => teams.has(t) ? teamScore(gameMode, teams.get(t).kills, teams.get(t).captures) : ''});
  const shown = status.hasTeams ? status.teams.filter(t => t.team <= 2 || status.players.some(p => p.team === t.team)) : [];
  const carrier = flag ? status.players.find(p => p.slot === flag.carrier) : undefined;
  drawSummary(shown.map(t => ({team: t.team, name: t.name, score: teamScore(gameMode, t.kills, t.captures)})),
              roundWords(gameMode, flag, carrier ? carrier.name : '', carrier ? carrier.teamName : '', status.roundState,
                         status.players.filter(p => p.out).map(p => p.name), status.players));
}
function drawFeed(status) {
  const bySlot = new Map(status.players.map(p => [p.slot, p]));
  const who = p => player({slot: p.slot, name: p.name,
                           colour: status.hasTeams && bySlot.has(p.slot) ? teamColour(bySlot.get(p.slot).team) : ''});
  const lines = status.feed.slice().reverse().map(e => {
    const li = document.createElement('li');
    li.append(el('span', duration(e.secondsAgo) + ' ago'));
    li.firstChild.className = 'ago';
    if (e.kind === 'kill') li.append(who(e.victim), ' ' + e.text + ' ', who(e.killer));
    else if (e.kind === 'chat') li.append(who(e.player), ': ', el('bdi', e.text));
    else if (e.kind === 'capture') li.append(who(e.player), ' brought the flag home for ', el('bdi', e.teamName));
    return li;
  });
  document.getElementById('feed').replaceChildren(...lines);
}
function draw() {
  if (!last || !map) return;
  drawLive(last);
  drawFigures(last);
  drawFeed(last);
  placeFeed();
}
async function refresh() {
  if (mode !== 'live') return;
  try {
    const status = await getJson('/status.json');
    if (!map || map.generation !== status.map.generation) {
      map = await getJson('/map.json');
      picture = makePicture(map);
    }
    if (mode !== 'live') return;
    setRatio(map);
    last = status;
    draw();
    document.getElementById('error').textContent = '';
  } catch (e) {
    document.getElementById('error').textContent = 'No answer from the server: ' + e.message;
  }
}
// The match history, kept in the database across maps and restarts: the
// first ten by kills, and the last matches with their winners.
const rankRows = 10;
function drawStats(stats) {
  const rows = document.getElementById('ranks');
  const number = value => { const td = el('td', value); td.className = 'number'; return td; };
  const week = new Map(stats.lastWeek.map(p => [p.name, p.kills]));
  const ranks = stats.allTime.slice(0, rankRows);
  const captures = ranks.some(p => p.captures > 0), rounds = ranks.some(p => p.rounds_won > 0);
  const headings = [['#', 24], ['Player', 0], ['Kills', 44], ['Deaths', 50], ['Matches', 58]]
    .concat(captures ? [['Captures', 62]] : [], rounds ? [['Rounds', 52]] : [], [['7 days', 50]]);
  document.getElementById('rankColumns').replaceChildren(...headings.map(([h, width]) => {
    const th = el('th', h);
    if (h !== 'Player') th.className = 'number';
    if (width) th.style.width = width + 'px';
    if (h === '7 days') th.title = 'Kills in the last 7 days';
    return th;
  }));
  rows.replaceChildren(...ranks.map((p, i) => {
    const row = document.createElement('tr');
    const name = document.createElement('td');
    name.append(el('bdi', p.name));
    row.append(number(String(i + 1)), name, number(p.kills), number(p.deaths), number(p.matches));
    if (captures) row.append(number(p.captures));
    if (rounds) row.append(number(p.rounds_won || 0));
    row.append(number(week.get(p.name) || 0));
    return row;
  }));
  if (!stats.available) rows.replaceChildren(el('tr', 'No match history.'));
  document.getElementById('matches').replaceChildren(...stats.lastMatches.slice(0, 5).map(m => {
    const li = el('li', m.endedAt.replace('T', ' ').replace('Z', ' UTC') + ' \u00b7 ');
    li.append(el('bdi', m.map), ' \u00b7 ' + m.mode + ' \u00b7 ');
    if (m.winner) {
      const won = el('span', 'won by ');
      won.className = 'winner';
      won.append(el('bdi', m.winner));
      li.append(won, ' \u00b7 ');
    }
    m.players.forEach((p, i) => {
      let score = ' ' + p.kills + '/' + p.deaths;
      if (p.captures > 0) score += ', ' + plural(p.captures, 'capture', 'captures');
      if (p.rounds_won > 0) score += ', ' + plural(p.rounds_won, 'round', 'rounds');
      li.append(i ? ', ' : '', el('bdi', p.name), score);
    });
    if (m.otherPlayers > 0) li.append(' and ' + m.otherPlayers + ' more');
    return li;
  }));
}
async function refreshStats() {
  try { drawStats(await getJson('/stats.json')); } catch (e) { /* shown by the next status refresh */ }
}
refreshStats();
setInterval(refreshStats, 5000);
window.addEventListener('resize', () => {
  if (mode === 'live' && last && map) draw();
  if (mode === 'replay') drawReplay();
});
)page" + std::string(replayViewerScript()) + R"page(
window.addEventListener('hashchange', route);
route();
setInterval(refresh, 1000);
</script>
</body></html>
)page";
}

}  // namespace

// The side of one map cell, in pixels, as the style sheet shows it in a window of the given size.
// The script's cellPixels starts from the same calculation but rounds down to whole pixels once a
// cell has at least one. With 900 by 600 pixels left for the map, 70 columns and 40 rows give
// min(12.86, 15) = 12.86 here, while the script draws at 12 and the browser scales it up.
double statusPageCellPixels(long long columns, long long rows, long long windowWidth, long long windowHeight) {
  // In a narrow window the side panel moves below the map, so its width is not subtracted. The
  // limit itself still counts as wide, as in the script and the media query.
  const bool narrow = windowWidth < kStatusPageNarrowPixels;
  const auto width = static_cast<double>(narrow ? windowWidth : windowWidth - kStatusPageSidePixels);
  // A narrow page scrolls, so the window's height does not limit the map there. It gets a square
  // as wide as the window instead, and windowHeight is ignored.
  const auto height = static_cast<double>(narrow ? windowWidth : windowHeight);
  // The smaller of the two ratios lets the whole map fit with square cells. A map with no columns
  // or rows counts as having one, which avoids a division by zero.
  return std::min(width / static_cast<double>(std::max(columns, 1LL)),
                  height / static_cast<double>(std::max(rows, 1LL)));
}

// The C++ side of the script's teamColour. Team 2 gives "#1f5fd6", while 0, -1 and 5 give the grey
// at index 0. The range is checked before the cast, so a negative number never turns into a huge
// index. The pointer is to a string literal and must not be freed.
const char* statusPageTeamColour(long long team) {
  return team >= 1 && team < static_cast<long long>(kTeamColours.size()) ? kTeamColours[static_cast<size_t>(team)]
                                                                          : kTeamColours[0];
}

// Distance in CIELAB units between two "#rrggbb" texts, measured just as the palette search
// measures it, so its results can be compared with the spacing reached there. A text of the wrong
// length counts as black.
double statusPageColourDistance(const char* first, const char* second) {
  return distance(toLab(first), toLab(second));
}

// The C++ side of the script's colourOf. Slots count from 1 and wrap round, so slot
// kStatusPageColours + 1 has the colour of slot 1. The pointer leads into the static palette and
// stays valid after the call.
const char* statusPagePlayerColour(long long slot) {
  // Slots below 1 share the first colour. This has to come before the modulo, as a negative
  // remainder would become a huge index in the cast.
  if (slot < 1) slot = 1;
  return playerColours()[static_cast<size_t>((slot - 1) % kStatusPageColours)].data();
}

// Returns the same string on each call, built by the first one. That works because nothing in it
// depends on the running game or on the request: what changes is fetched by the script. The first
// call also pays for the palette search if no colour was asked for before. Callers get a reference
// to the shared string and not a copy of their own.
const std::string& statusPage() {
  static const std::string page = makePage();
  return page;
}

}  // namespace zindle
