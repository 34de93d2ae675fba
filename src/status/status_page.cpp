#include "status/status_page.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "status/replay_viewer_script.h"

namespace zindle {

namespace {

// Hue, saturation and lightness (0..1) as "#rrggbb".
std::array<char, 8> fromHsl(double hue, double saturation, double lightness) {
  const double chroma = (1.0 - std::fabs(2.0 * lightness - 1.0)) * saturation;
  const double sector = hue * 6.0;
  const double second = chroma * (1.0 - std::fabs(std::fmod(sector, 2.0) - 1.0));
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(sector) % 6) {
    case 0: r = chroma, g = second; break;
    case 1: r = second, g = chroma; break;
    case 2: g = chroma, b = second; break;
    case 3: g = second, b = chroma; break;
    case 4: r = second, b = chroma; break;
    default: r = chroma, b = second; break;
  }
  const double lift = lightness - chroma / 2.0;
  const auto channel = [lift](double value) {
    return static_cast<unsigned>(std::clamp(std::lround((value + lift) * 255.0), 0L, 255L));
  };
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "#%02x%02x%02x", channel(r), channel(g), channel(b));
  return text;
}

// Each slot's hue turns a golden angle on from the last one's, so that any
// number of slots from the first spread over the circle; three bands of
// lightness keep the slots whose hues come close apart, and every colour
// well away from the walls, the free cells and the flag.
const std::array<std::array<char, 8>, kStatusPageColours>& playerColours() {
  static const auto colours = [] {
    std::array<std::array<char, 8>, kStatusPageColours> all{};
    constexpr double kGoldenTurn = 0.38196601125;  // 137.5 degrees
    constexpr std::array<double, 3> kLightness{0.45, 0.62, 0.32};
    for (size_t i = 0; i < all.size(); ++i) {
      const double hue = std::fmod(static_cast<double>(i) * kGoldenTurn, 1.0);
      all[i] = fromHsl(hue, 0.8, kLightness[i % kLightness.size()]);
    }
    return all;
  }();
  return colours;
}

std::string makePage() {
  std::string palette;
  for (const auto& colour : playerColours()) {
    palette += std::string(palette.empty() ? "" : ",") + "'" + colour.data() + "'";
  }
  return R"page(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>zindle-server</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
html, body { margin: 0; height: 100%; }
body { font: 14px sans-serif; background: #ffffff; color: #111111; display: flex; overflow: hidden; }
/* The map's size follows the window at once; the script sets its ratio. */
#map { flex: none; align-self: flex-start; display: block; image-rendering: pixelated; height: auto;
       width: min(calc(100vw - )page" + std::to_string(kStatusPageSidePixels) + R"page(px),
                  calc(100vh * var(--ratio, 1))); }
#side { flex: 1 1 auto; min-width: 0; height: 100vh; box-sizing: border-box; padding: 8px 16px;
        display: flex; flex-direction: column; gap: 6px; }
#side > *, #live > *, #replay > *, #viewer > * { margin: 0; }
/* The live and the replay panels lay their parts out in the side panel's column. */
#live, #replay, #viewer { display: contents; }
#side [hidden] { display: none; }
h1 { font-size: 18px; }
h2 { font-size: 15px; }
#board { flex: 0 1 auto; max-height: 55%; min-height: 0; overflow: auto; }
table { border-collapse: collapse; width: 100%; }
th { position: sticky; top: 0; background: #ffffff; }
th, td { padding: 2px 6px; text-align: left; white-space: nowrap; }
td.number, th.number { text-align: right; }
tbody tr:nth-child(odd) { background: #f2f2f2; }
.chip { display: inline-block; width: 10px; height: 10px; margin-right: 4px; }
#feed, #replayFeed, #replayList { flex: 1 1 0; min-height: 4em; overflow-y: auto; list-style: none; padding: 0; }
#feed li, #replayFeed li, #replayList li { padding: 1px 0; overflow-wrap: anywhere; }
#replayBoard { flex: 0 1 auto; max-height: 40%; min-height: 0; overflow: auto; }
#timeline { width: 100%; }
/* The refusals' marks under the timeline, each where its time falls. */
#timelineMarks { position: relative; height: 10px; margin: 0 8px; }
#timelineMarks span { position: absolute; top: 0; width: 3px; height: 10px; margin-left: -1px; cursor: pointer; }
.refusalMark { display: inline-block; width: 3px; height: 10px; margin-right: 4px; }
.ago { color: #666666; margin-right: 6px; font-size: 12px; }
.quiet { color: #666666; }
#history { flex: 0 1 auto; max-height: 35%; min-height: 0; overflow-y: auto; }
#history ol { padding-left: 1.5em; margin: 2px 0; }
#history li { overflow-wrap: anywhere; }
@media (max-width: )page" + std::to_string(kStatusPageNarrowPixels - 1) + R"page(px) {
  body { display: block; overflow: auto; }
  #map { width: min(100vw, calc(100vw * var(--ratio, 1))); }
  #side { height: auto; }
  #board { max-height: none; }
  #feed { flex: none; }
}
</style></head>
<body>
<canvas id="map" width="1" height="1"></canvas>
<div id="side">
<div id="live">
<h1 id="name">zindle-server</h1>
<p id="info"></p>
<p id="game"></p>
<p id="rotation"></p>
<p id="vote" hidden></p>
<div id="board"><table><thead><tr id="columns"></tr></thead><tbody id="scores"></tbody></table></div>
<p id="teams"></p>
<div id="history"><h2>Ranks</h2><table><thead><tr><th>#</th><th>Player</th><th class="number">Kills</th>
<th class="number">Deaths</th><th class="number">Matches</th><th class="number">Captures</th>
<th class="number">Kills in 7 days</th></tr></thead><tbody id="ranks"></tbody></table>
<h2>Last matches</h2><ol id="matches"></ol></div>
<h2>Kills and chat</h2>
<ol id="feed"></ol>
<p class="quiet"><a href="/status.json">/status.json</a> &middot; <a href="/metrics">/metrics</a> &middot;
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
<h2>Kills, chat and refused claims</h2>
<ol id="replayFeed"></ol>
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
const wall = ')page" + kStatusPageWallColour + R"page(', free = ')page" + kStatusPageFreeColour +
         R"page(', flagColour = ')page" + kStatusPageFlagColour + R"page(';
const refusedColour = ')page" + kStatusPageRefusedColour + R"page(', watchedColour = ')page" +
         kStatusPageWatchedColour + R"page(';
const sidePixels = )page" + std::to_string(kStatusPageSidePixels) + R"page(, narrowPixels = )page" +
         std::to_string(kStatusPageNarrowPixels) + R"page(;
let map = null, picture = null, last = null;
// 'live', 'replays' (the list) or 'replay' (one watched), from the address's
// fragment: #replays, #replay=NAME&t=MS.
let mode = 'live';
const colourOf = slot => palette[(Math.max(slot, 1) - 1) % palette.length];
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
// reorder the text around it.
function player(p) {
  const span = document.createElement('span');
  const chip = el('span', ''); chip.className = 'chip'; chip.style.background = colourOf(p.slot);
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
// The map, the flag and the players (slot, x and y in thousandths of a
// cell, alive), for the live page and the replays alike; what a replay adds
// is drawn under the players and over them, each handed the context and the
// pixels a cell.
function drawBoard(m, mapPicture, flag, players, under, over) {
  const canvas = document.getElementById('map');
  const size = cellPixels(m);
  canvas.width = Math.ceil(m.columns * size); canvas.height = Math.ceil(m.rows * size);
  const g = canvas.getContext('2d');
  g.imageSmoothingEnabled = false;
  g.drawImage(mapPicture, 0, 0, m.columns * size, m.rows * size);
  // On a map scaled below a pixel a cell, players stay visible.
  const mark = Math.max(size, 3);
  const cell = v => Math.floor(v / 1000) * size;
  if (under) under(g, size);
  if (flag.active) {
    g.fillStyle = flagColour;
    g.fillRect(cell(flag.x), cell(flag.y), mark, mark);
  }
  for (const p of players) {
    g.fillStyle = colourOf(p.slot);
    g.globalAlpha = p.alive ? 1 : 0.4;
    g.fillRect(cell(p.x), cell(p.y), mark, mark);
  }
  g.globalAlpha = 1;
  if (over) over(g, size);
}
function drawMap(status) { drawBoard(map, picture, status.flag, status.players); }
function setRatio(m) {
  const ratio = Math.max(m.columns, 1) / Math.max(m.rows, 1);
  document.getElementById('map').style.setProperty('--ratio', String(ratio));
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
function drawScores(status) {
  const teamNames = new Map(status.teams.map(t => [t.team, t.name]));
  // The referee's violation levels, while any player has one.
  const levels = status.players.some(p => p.fairPlayLevel > 0);
  const headings = ['Player', 'Kills', 'Deaths'].concat(status.hasTeams ? ['Team'] : [], ['Connected'],
                                                         levels ? ['Fair play'] : []);
  document.getElementById('columns').replaceChildren(...headings.map(h => {
    const th = el('th', h);
    if (h !== 'Player' && h !== 'Team') th.className = 'number';
    return th;
  }));
  const rows = document.getElementById('scores');
  rows.replaceChildren();
  const players = status.players.slice().sort((a, b) => b.kills - a.kills || a.deaths - b.deaths || a.slot - b.slot);
  const number = value => { const td = el('td', value); td.className = 'number'; return td; };
  for (const p of players) {
    const row = document.createElement('tr');
    const name = document.createElement('td');
    name.append(player(p), p.alive ? '' : ' (dead)');
    row.append(name, number(p.kills), number(p.deaths));
    if (status.hasTeams) row.append(el('td', p.team === 0 ? '' : (teamNames.get(p.team) || String(p.team))));
    row.append(number(duration(p.connectedSeconds)));
    if (levels) row.append(number(p.fairPlayLevel > 0 ? 'level ' + p.fairPlayLevel : ''));
    rows.appendChild(row);
  }
  document.getElementById('teams').textContent = status.hasTeams ?
    status.teams.slice(0, 2).map(t => t.name + ': ' + t.kills + ' kills').join(' \u00b7 ') : '';
}
function drawFeed(status) {
  const lines = status.feed.slice().reverse().map(e => {
    const li = document.createElement('li');
    li.append(el('span', duration(e.secondsAgo) + ' ago'));
    li.firstChild.className = 'ago';
    if (e.kind === 'kill') li.append(player(e.victim), ' ' + e.text + ' ', player(e.killer));
    else if (e.kind === 'chat') li.append(player(e.player), ': ', el('bdi', e.text));
    else if (e.kind === 'capture') li.append(player(e.player), ' brought the flag home for ', el('bdi', e.teamName));
    return li;
  });
  document.getElementById('feed').replaceChildren(...lines);
}
function draw() {
  if (!last || !map) return;
  drawMap(last);
  drawFigures(last);
  drawScores(last);
  drawFeed(last);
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
// The match history, kept in the database across maps and restarts.
function drawStats(stats) {
  const rows = document.getElementById('ranks');
  const number = value => { const td = el('td', value); td.className = 'number'; return td; };
  const week = new Map(stats.lastWeek.map(p => [p.name, p.kills]));
  rows.replaceChildren(...stats.allTime.map((p, i) => {
    const row = document.createElement('tr');
    const name = document.createElement('td');
    name.append(el('bdi', p.name));
    row.append(number(String(i + 1)), name, number(p.kills), number(p.deaths), number(p.matches),
               number(p.captures), number(week.get(p.name) || 0));
    return row;
  }));
  if (!stats.available) rows.replaceChildren(el('tr', 'No match history.'));
  document.getElementById('matches').replaceChildren(...stats.lastMatches.map(m => {
    const li = el('li', m.endedAt.replace('T', ' ').replace('Z', ' UTC') + ' \u00b7 ');
    li.append(el('bdi', m.map), ' \u00b7 ' + m.mode + ' \u00b7 ');
    m.players.forEach((p, i) => li.append(i ? ', ' : '', el('bdi', p.name), ' ' + p.kills + '/' + p.deaths));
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
  if (mode === 'live' && last && map) drawMap(last);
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

double statusPageCellPixels(long long columns, long long rows, long long windowWidth, long long windowHeight) {
  const bool narrow = windowWidth < kStatusPageNarrowPixels;
  const auto width = static_cast<double>(narrow ? windowWidth : windowWidth - kStatusPageSidePixels);
  const auto height = static_cast<double>(narrow ? windowWidth : windowHeight);
  return std::min(width / static_cast<double>(std::max(columns, 1LL)),
                  height / static_cast<double>(std::max(rows, 1LL)));
}

const char* statusPagePlayerColour(long long slot) {
  if (slot < 1) slot = 1;
  return playerColours()[static_cast<size_t>((slot - 1) % kStatusPageColours)].data();
}

const std::string& statusPage() {
  static const std::string page = makePage();
  return page;
}

}  // namespace zindle
