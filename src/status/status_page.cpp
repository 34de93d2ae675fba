/*
 * Builds the live status page as one string and offers the page's cell size and player colours to
 * C++ callers. In the browser, the script asks for /status.json at once and then every second, and
 * fetches /map.json only when the map's generation has changed. It then redraws the map with the
 * flag and players over it, and the score table. The page's constants are spliced into the script,
 * so both sides work from the same values.
 */
#include "status/status_page.h"

#include <algorithm>
#include <array>

namespace zindle {

namespace {

// Used both by the script, as its palette, and by statusPagePlayerColour. The script takes the
// list's length from the array itself, so adding a colour here changes both.
constexpr std::array<const char*, 8> kPlayerColours{"#e6194b", "#4363d8", "#3cb44b", "#f58231",
                                                    "#911eb4", "#42d4f4", "#f032e6", "#9a6324"};

std::string makePage() {
  std::string palette;
  // Makes a list of quoted JavaScript strings; palette is empty only for the first colour, so no
  // comma leads the list.
  for (const char* colour : kPlayerColours) palette += std::string(palette.empty() ? "" : ",") + "'" + colour + "'";
  // In the script, m.cells holds one hex digit per four cells, the leftmost cell in the highest
  // bit, and each row starts on a new digit. With 10 columns a row takes 3 digits, so cell (5, 1)
  // is in digit 3 + 1 = 4 under mask 8 >> 1 = 4. Positions arrive in thousandths of a cell: 12500
  // falls in cell 12. Names are set through textContent, so markup in them shows as plain text. A
  // failed fetch, a 503 included, shows the error line, and the next tick tries again.
  return R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>zindle-server</title>
<style>
body { margin: 0; font: 14px sans-serif; background: #ffffff; color: #111111; display: flex;
       align-items: flex-start; }
#map { flex: none; image-rendering: pixelated; }
#side { padding: 8px 16px; }
h1 { font-size: 18px; margin: 0 0 4px 0; }
table { border-collapse: collapse; }
th, td { padding: 2px 8px; text-align: left; }
.chip { display: inline-block; width: 10px; height: 10px; }
</style></head>
<body>
<canvas id="map" width="1" height="1"></canvas>
<div id="side">
<h1 id="name">zindle-server</h1>
<p id="info"></p>
<table><thead><tr><th></th><th>Player</th><th>Kills</th><th>Deaths</th><th>Team</th></tr></thead>
<tbody id="scores"></tbody></table>
<p id="teams"></p>
<p id="error"></p>
</div>
<script>
'use strict';
const palette = [)" +
         palette + R"(];
const wall = ')" + kStatusPageWallColour + R"(', free = ')" + kStatusPageFreeColour +
         R"(', flagColour = ')" + kStatusPageFlagColour + R"(';
let map = null, picture = null;
const colourOf = slot => palette[(slot - 1) % palette.length];
const cellPixels = m => Math.max(1, Math.min(16, Math.floor()" +
         std::to_string(kStatusPageMapPixels) + R"( / Math.max(m.columns, m.rows, 1))));
async function getJson(path) {
  const answer = await fetch(path, {cache: 'no-store'});
  if (!answer.ok) throw new Error(path + ': ' + answer.status);
  return answer.json();
}
// The map at one pixel a cell, drawn once per map and scaled up after.
function makePicture(m) {
  const canvas = document.createElement('canvas');
  canvas.width = m.columns; canvas.height = m.rows;
  const g = canvas.getContext('2d');
  const image = g.createImageData(m.columns, m.rows);
  const digits = Math.ceil(m.columns / 4);
  const shade = c => [parseInt(c.substr(1, 2), 16), parseInt(c.substr(3, 2), 16), parseInt(c.substr(5, 2), 16)];
  const open = shade(free), closed = shade(wall);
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
function drawMap(status) {
  const canvas = document.getElementById('map');
  const size = cellPixels(map);
  canvas.width = map.columns * size; canvas.height = map.rows * size;
  const g = canvas.getContext('2d');
  g.imageSmoothingEnabled = false;
  g.drawImage(picture, 0, 0, canvas.width, canvas.height);
  const cell = v => Math.floor(v / 1000);
  if (status.flag.active) {
    g.fillStyle = flagColour;
    g.fillRect(cell(status.flag.x) * size, cell(status.flag.y) * size, size, size);
  }
  for (const p of status.players) {
    g.fillStyle = colourOf(p.slot);
    g.globalAlpha = p.alive ? 1 : 0.4;
    g.fillRect(cell(p.x) * size, cell(p.y) * size, size, size);
  }
  g.globalAlpha = 1;
}
function text(tag, value) { const e = document.createElement(tag); e.textContent = value; return e; }
function drawScores(status) {
  document.getElementById('name').textContent = status.serverName;
  document.title = status.serverName;
  document.getElementById('info').textContent = status.map.name + (status.map.title ? ' (' + status.map.title + ')' : '') +
    ' \u00b7 ' + status.gameModeName + ' \u00b7 round ' + status.roundStateName + ' \u00b7 ' +
    status.players.length + '/' + status.maxPlayers + ' players';
  const rows = document.getElementById('scores');
  rows.replaceChildren();
  const players = status.players.slice().sort((a, b) => b.kills - a.kills || a.deaths - b.deaths || a.slot - b.slot);
  for (const p of players) {
    const row = document.createElement('tr');
    const chip = text('span', ''); chip.className = 'chip'; chip.style.background = colourOf(p.slot);
    const first = document.createElement('td'); first.appendChild(chip); row.appendChild(first);
    row.appendChild(text('td', p.name + (p.alive ? '' : ' (dead)')));
    row.appendChild(text('td', p.kills)); row.appendChild(text('td', p.deaths)); row.appendChild(text('td', p.team));
    rows.appendChild(row);
  }
  document.getElementById('teams').textContent = status.gameMode === 3 || status.gameMode === 4 ?
    status.teams.map(t => t.name + ': ' + t.kills).join(' \u00b7 ') : '';
}
async function refresh() {
  try {
    const status = await getJson('/status.json');
    if (!map || map.generation !== status.map.generation) {
      map = await getJson('/map.json');
      picture = makePicture(map);
    }
    drawMap(status);
    drawScores(status);
    document.getElementById('error').textContent = '';
  } catch (e) {
    document.getElementById('error').textContent = 'No answer from the server: ' + e.message;
  }
}
refresh();
setInterval(refresh, 1000);
</script>
</body></html>
)";
}

}  // namespace

// Gives the same size as cellPixels in the script, so the two must change together. The 1 in the
// max keeps an empty map from dividing by zero. A side longer than kStatusPageMapPixels divides to
// 0 and is raised to 1, so such a map is drawn larger than that limit; a tiny map stops at 16
// pixels a cell.
int statusPageCellPixels(long long columns, long long rows) {
  const long long side = std::max({columns, rows, 1LL});
  return static_cast<int>(std::clamp(kStatusPageMapPixels / side, 1LL, 16LL));
}

// Colours repeat after the eighth slot: slot 9 gives (9 - 1) % 8 = 0, the first colour again.
// Slots below 1 are read as 1, since a negative remainder would index outside the array.
const char* statusPagePlayerColour(long long slot) {
  if (slot < 1) slot = 1;
  return kPlayerColours[static_cast<size_t>((slot - 1) % static_cast<long long>(kPlayerColours.size()))];
}

const std::string& statusPage() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. C++ lets one thread run the initialiser while others wait for it.
  static const std::string page = makePage();
  return page;
}

}  // namespace zindle
