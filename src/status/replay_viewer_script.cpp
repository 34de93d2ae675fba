/*
 * Holds the browser script that lists recorded replays and plays one back. In it, route() reads
 * the address fragment and picks the live page, the list or one replay; openReplay() fetches the
 * events, makeView() sorts them into lists by kind, and drawReplay() paints the moment in
 * view.time. Seeking and playing both change view.time and redraw from it. The script shares mode,
 * map and helpers such as el() and drawBoard() with the rest of the page. Its last line wires the
 * controls, so those elements must exist when it runs.
 */
#include "status/replay_viewer_script.h"

namespace zindle {

namespace {

constexpr std::string_view kScript = R"script(
// A replay as watched: its events, and what is found in them once, so that
// any moment is drawn from the last keyframe at or before it and the records
// after that one.
let view = null;
const speeds = [0.25, 0.5, 1, 2, 4, 8, 16];
// Positions further apart in time than slideMs are not slid between: the
// player stood still, or came back elsewhere. A shot's line stays shotMs, a
// death's mark deathMs.
const slideMs = 300, shotMs = 400, deathMs = 2000, feedLines = 50;
// The timeline holds at most this many marks of refused claims: those that
// fall on one mark's stretch share it, the first few named in its title.
const markSlots = 200, markLines = 5;
function showOnly(panel) {
  document.getElementById('live').hidden = panel !== 'live';
  document.getElementById('replay').hidden = panel === 'live';
  // The list takes the whole window; the map is for the live page and a replay.
  document.body.classList.toggle('listing', panel === 'list');
}
function route() {
  const hash = location.hash.replace(/^#/, '');
  const asked = new URLSearchParams(hash);
  if (asked.has('replay')) {
    // Without a moment asked for, a replay opens at its first join.
    const t = asked.has('t') ? Number(asked.get('t')) : NaN;
    openReplay(asked.get('replay'), Number.isFinite(t) ? t : null);
  } else if (hash === 'replays') {
    showReplayList();
  } else {
    showLive();
  }
}
function showLive() {
  mode = 'live';
  pause();
  showOnly('live');
  if (map) setRatio(map);
  refresh();
}
function matchClock(ms) { return duration(ms / 1000) + '.' + Math.floor(Math.max(0, ms) % 1000 / 100); }
// The index of the last item at or before t in a list in time order; -1
// when none is.
function lastAtOrBefore(list, t, timeOf = item => item.t) {
  let low = 0, high = list.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (timeOf(list[middle]) <= t) low = middle + 1; else high = middle;
  }
  return low - 1;
}
const modeWords = {'deathmatch': 'Death match', 'last-man-standing': 'Last Man Standing',
                   'team-deathmatch': 'Team Death Match', 'capture-the-flag': 'Capture the flag'};
const modeNumbers = {'deathmatch': 1, 'last-man-standing': 2, 'team-deathmatch': 3, 'capture-the-flag': 4};
const thumbPixels = 96;
// A replay as a card: its map's small picture (from the map in the file),
// when it started, the mode, how long, who played with their scores, and
// who won.
function replayItem(r) {
  const li = document.createElement('li');
  if (r.error) {
    li.append(el('span', r.file + ' \u00b7 unreadable: ' + r.error));
    return li;
  }
  const thumb = document.createElement('canvas');
  if (r.thumb && r.thumb.columns > 0 && r.thumb.rows > 0) {
    const scale = Math.max(1, Math.floor(thumbPixels / Math.max(r.thumb.columns, r.thumb.rows)));
    thumb.width = r.thumb.columns * scale; thumb.height = r.thumb.rows * scale;
    const g = thumb.getContext('2d');
    g.imageSmoothingEnabled = false;
    g.drawImage(makePicture(r.thumb), 0, 0, thumb.width, thumb.height);
  } else {
    thumb.width = thumbPixels; thumb.height = thumbPixels;
  }
  const text = document.createElement('div');
  const link = el('a', r.start.replace('T', ' ').replace('Z', ' UTC'));
  link.href = '#replay=' + encodeURIComponent(r.file);
  const first = el('div', '');
  first.append(link, ' \u00b7 ' + duration(r.duration / 1000));
  const second = el('div', '');
  second.append(el('bdi', r.map), ' \u00b7 ' + (modeWords[r.mode] || r.mode));
  const players = el('div', '');
  const gameMode = modeNumbers[r.mode] || 1;
  r.scores.forEach((p, i) => {
    let score = gameMode === 2 ? ' ' + plural(p.rounds || 0, 'round', 'rounds') + ', ' + p.deaths + ' deaths' :
                ' ' + p.kills + '/' + p.deaths;
    if (gameMode === 4) score += ', ' + plural(p.captures, 'capture', 'captures');
    if (gameMode >= 3 && p.team) score += ' (' + (standardTeams[p.team] || 'team ' + p.team) + ')';
    players.append(i ? ', ' : '', el('bdi', p.name), score);
  });
  const won = el('div', '');
  won.className = 'winner';
  if (r.winner) won.append('Won by ', el('bdi', r.winner), ' (' + r.winnerScore + ')');
  else won.append(r.ended === null ? 'Not ended' : 'No winner');
  const state = !r.whole ? 'cut' : r.ended === 'cut' ? 'stopped at its size bound' : r.ended === null ? 'not ended' : '';
  if (state) first.append(' \u00b7 ' + state);
  text.append(first, second, won, players);
  li.append(thumb, text);
  return li;
}
async function showReplayList() {
  mode = 'replays';
  pause();
  showOnly('list');
  document.title = 'Replays';
  document.getElementById('replayTitle').textContent = 'Replays';
  document.getElementById('viewer').hidden = true;
  document.getElementById('download').replaceChildren();
  const list = document.getElementById('replayList'), error = document.getElementById('replayError');
  list.hidden = false;
  error.textContent = '';
  try {
    const answer = await getJson('/replays.json');
    if (mode !== 'replays') return;
    list.replaceChildren(...answer.replays.map(replayItem));
    if (!answer.replays.length) list.replaceChildren(el('li', 'No replays yet.'));
  } catch (e) {
    list.replaceChildren();
    error.textContent = 'No replays: ' + e.message + ' (this server may record none).';
  }
}
// The events of a replay, one JSON object a line. An answer cut on its way
// (a connection's time ran out) is kept up to its last whole line.
async function loadEvents(name) {
  const answer = await fetch('/replays/' + encodeURIComponent(name) + '/events', {cache: 'no-store'});
  if (!answer.ok) {
    throw new Error(answer.status === 503 ? 'the server is reading other replays; try again soon' :
                    'answer ' + answer.status);
  }
  const reader = answer.body.getReader(), decoder = new TextDecoder();
  let text = '', cut = false;
  try {
    for (;;) {
      const part = await reader.read();
      if (part.done) break;
      text += decoder.decode(part.value, {stream: true});
    }
  } catch (e) {
    cut = true;
  }
  const events = [];
  for (const line of text.split('\n')) {
    if (!line) continue;
    try { events.push(JSON.parse(line)); } catch (e) { cut = true; break; }
  }
  if (!events.length || events[0].type !== 'header') throw new Error('not a replay');
  return {events, cut};
}
function makeView(name, events, cut) {
  const header = events[0];
  const v = {name, header, events, cut, time: 0, playing: false, speed: 1, frame: 0, duration: 0,
             keyframes: [], tracks: new Map(), shots: [], deaths: [], refusals: [], feed: [], names: [], scoreKey: '',
             feedKey: -1, flags: [], rounds: [], firstJoin: null, gameMode: modeNumbers[header.mode] || 1};
  const names = new Map(), seen = new Set(), teamsOf = new Map();
  const nameOf = slot => names.has(slot) ? names.get(slot) : 'slot ' + slot;
  // The colour a slot's name is shown in at the moment: its team's in the team modes.
  const colourAt = slot => v.gameMode >= 3 ? teamColour(teamsOf.get(slot) || 0) : colourOf(slot);
  const named = (slot, text) => {
    names.set(slot, text);
    if (!seen.has(text)) { seen.add(text); v.names.push(text); }
  };
  const place = (slot, t, x, y) => {
    if (!v.tracks.has(slot)) v.tracks.set(slot, []);
    v.tracks.get(slot).push({t, x, y});
  };
  for (let i = 1; i < events.length; i++) {
    const e = events[i];
    v.duration = Math.max(v.duration, e.t);
    if (e.type === 'join' || e.type === 'player') { named(e.slot, e.name); teamsOf.set(e.slot, e.team); }
    if (e.type === 'keyframe') for (const p of e.players) teamsOf.set(p.slot, p.team);
    if (e.type === 'join' && v.firstJoin === null) v.firstJoin = e.t;
    if (e.type === 'keyframe' && e.players.length && v.firstJoin === null) v.firstJoin = e.t;
    if (e.type === 'flagstate') v.flags.push(e);
    else if (e.type === 'round') v.rounds.push(e);
    else if (e.type === 'move') place(e.slot, e.t, e.x, e.y);
    else if (e.type === 'shot') v.shots.push(e);
    else if (e.type === 'chat') v.feed.push({t: e.t, kind: 'chat', slot: e.slot, name: e.name, line: e.line,
                                                    colour: colourAt(e.slot)});
    else if (e.type === 'keyframe') {
      v.keyframes.push(i);
      for (const p of e.players) { named(p.slot, p.name); place(p.slot, e.t, p.x, p.y); }
    } else if (e.type === 'refusal') {
      const refusal = {t: e.t, kind: 'refusal', slot: e.slot, name: nameOf(e.slot), check: e.check,
                       refused: e.refused !== 0, evidence: e.evidence, colour: colourAt(e.slot)};
      v.refusals.push(refusal);
      v.feed.push(refusal);
    } else if (e.type === 'death') {
      const death = {t: e.t, kind: 'kill', victim: e.victim, shooter: e.shooter, text: e.text,
                     victimName: nameOf(e.victim), shooterName: nameOf(e.shooter),
                     victimColour: colourAt(e.victim), shooterColour: colourAt(e.shooter)};
      v.deaths.push(death);
      v.feed.push(death);
    }
  }
  v.map = {columns: header.columns, rows: header.rows, cells: header.cells};
  if (!v.map.columns || !v.map.rows) {
    // No map in the file: an open field as large as the moves reach.
    let most = 0;
    for (const track of v.tracks.values()) for (const s of track) most = Math.max(most, s.x, s.y);
    const side = Math.min(Math.floor(most / 1000) + 1, 1024);
    v.map = {columns: side, rows: side, cells: 'f'.repeat(Math.ceil(side / 4) * side)};
  }
  v.picture = makePicture(v.map);
  return v;
}
function applyEvent(e, players) {
  const at = slot => {
    if (!players.has(slot)) {
      players.set(slot, {slot, name: '', team: 0, x: 0, y: 0, placed: false, health: 0, life: 0, kills: 0, deaths: 0,
                         captures: 0});
    }
    return players.get(slot);
  };
  if (e.type === 'join') { players.delete(e.slot); Object.assign(at(e.slot), {name: e.name, team: e.team}); }
  else if (e.type === 'leave') players.delete(e.slot);
  else if (e.type === 'move') Object.assign(at(e.slot), {x: e.x, y: e.y, placed: true});
  else if (e.type === 'life') Object.assign(at(e.slot), {health: e.health, life: e.life});
  else if (e.type === 'score') Object.assign(at(e.slot), {kills: e.kills, deaths: e.deaths, captures: e.captures});
  else if (e.type === 'player') Object.assign(at(e.slot), {name: e.name, team: e.team});
  else if (e.type === 'keyframe') {
    players.clear();
    for (const p of e.players) {
      Object.assign(at(p.slot), {name: p.name, team: p.team, x: p.x, y: p.y, placed: true, health: p.health,
                                 life: p.life, kills: p.kills, deaths: p.deaths, captures: p.captures});
    }
  }
}
// The players at t: the last keyframe at or before it, and the records after.
function stateAt(v, t) {
  const k = lastAtOrBefore(v.keyframes, t, i => v.events[i].t);
  const players = new Map();
  for (let i = k >= 0 ? v.keyframes[k] : 1; i < v.events.length && v.events[i].t <= t; i++) {
    applyEvent(v.events[i], players);
  }
  return players;
}
// Where a slot stood at t, slid between two positions close in time.
function positionAt(v, slot, t) {
  const track = v.tracks.get(slot);
  if (!track) return null;
  const i = lastAtOrBefore(track, t);
  if (i < 0) return null;
  const a = track[i], b = track[i + 1];
  if (!b || b.t - a.t > slideMs || b.t <= a.t) return {x: a.x, y: a.y};
  const part = (t - a.t) / (b.t - a.t);
  return {x: a.x + (b.x - a.x) * part, y: a.y + (b.y - a.y) * part};
}
// Shots as lines from the shooter along its aim (0 degrees is +x, 90 is +y,
// downwards) for their steps, fading, under the players.
function drawShots(g, size, v, t, players = new Map()) {
  g.lineWidth = Math.max(1, size / 5);
  for (let i = lastAtOrBefore(v.shots, t - shotMs) + 1; i < v.shots.length && v.shots[i].t <= t; i++) {
    const s = v.shots[i], from = positionAt(v, s.shooter, s.t);
    if (!from) continue;
    const turn = s.aim * Math.PI / 180, x = from.x / 1000 * size, y = from.y / 1000 * size;
    const shooter = players.get(s.shooter);
    g.strokeStyle = shooter ? shade(shooter, v.gameMode >= 3) : colourOf(s.shooter);
    g.globalAlpha = Math.max(0, 1 - (t - s.t) / shotMs);
    g.beginPath();
    g.moveTo(x, y);
    g.lineTo(x + Math.cos(turn) * s.steps * size, y + Math.sin(turn) * s.steps * size);
    g.stroke();
  }
  g.globalAlpha = 1;
}
// Deaths as a cross on the victim's cell, over the players.
function drawDeaths(g, size, v, t) {
  g.strokeStyle = deathColour;
  g.lineWidth = Math.max(2, size / 4);
  const mark = Math.max(size, 3);
  for (let i = lastAtOrBefore(v.deaths, t - deathMs) + 1; i < v.deaths.length && v.deaths[i].t <= t; i++) {
    const d = v.deaths[i], at = positionAt(v, d.victim, d.t);
    if (!at) continue;
    const x = Math.floor(at.x / 1000) * size, y = Math.floor(at.y / 1000) * size;
    g.beginPath();
    g.moveTo(x, y); g.lineTo(x + mark, y + mark);
    g.moveTo(x + mark, y); g.lineTo(x, y + mark);
    g.stroke();
  }
}
// Rounds won up to t by the player now in the slot (by its name: a slot
// taken again is another player).
function roundsAt(v, p, t) {
  let count = 0;
  for (const r of v.rounds) if (r.t <= t && r.slot === p.slot && r.name === p.name) ++count;
  return count;
}
// The flag and the bases at t, from the last flag state at or before it.
function flagAt(v, t) {
  const i = lastAtOrBefore(v.flags, t);
  if (i < 0) return {flag: null, bases: [], round: 0};
  const f = v.flags[i], bases = [];
  if (f.round !== 0) {
    for (let team = 1; team <= Math.min(f.bases, 4); team++) {
      bases.push({team, x: f['base' + team + '_x'], y: f['base' + team + '_y']});
    }
  }
  return {flag: f.round === 2 ? {x: f.x, y: f.y, carrier: f.carrier} : null, bases, round: f.round};
}
const replayTeamName = t => standardTeams[t] || (t === 0 ? '' : 'team ' + t);
function replayTeams(v, players) {
  const totals = new Map();
  for (const p of players) {
    if (p.name === '') continue;
    if (!totals.has(p.team)) totals.set(p.team, {team: p.team, kills: 0, captures: 0});
    const total = totals.get(p.team);
    total.kills += p.kills;
    total.captures += p.captures;
  }
  return totals;
}
function drawReplayScores(v, players, t, carrier) {
  const shown = players.filter(p => p.name !== '').map(p => Object.assign({}, p, {
    rounds: roundsAt(v, p, t), alive: p.life === 0, out: v.gameMode === 2 && p.deaths >= 2}));
  const key = shown.map(p => [p.slot, p.name, p.team, p.kills, p.deaths, p.captures, p.life, p.rounds].join(','))
    .join(';') + '|' + carrier;
  if (key === v.scoreKey) return;
  v.scoreKey = key;
  const totals = replayTeams(v, shown);
  drawScoreboard('replayColumns', 'replayScores', v.gameMode, shown, {
    live: false, carrier, teamName: replayTeamName,
    teamTotal: team => totals.has(team) && team >= 1 ?
      teamScore(v.gameMode, totals.get(team).kills, totals.get(team).captures) : ''});
  const teams = v.gameMode >= 3 ? [...totals.values()].filter(x => x.team >= 1).sort((a, b) => a.team - b.team) : [];
  const holder = shown.find(p => p.slot === carrier);
  const state = flagAt(v, t);
  drawSummary(teams.map(x => ({team: x.team, name: replayTeamName(x.team),
                               score: teamScore(v.gameMode, x.kills, x.captures)})),
              v.gameMode === 4 && v.flags.length === 0 ? ['This replay holds no flag positions (recorded before they were kept).'] :
              roundWords(v.gameMode, state.flag, holder ? holder.name : '', holder ? replayTeamName(holder.team) : '',
                         v.gameMode === 2 ? 2 : state.round, shown.filter(p => p.out).map(p => p.name), shown));
}
// A refused (or only watched) claim in words, as its mark's title and the
// feed show it.
function refusalText(r) {
  return (r.refused ? 'refused' : 'watched') + ' (' + r.check + '): ' + r.evidence;
}
// Each refused claim as a mark on the timeline where it happened, in the
// colour of its verdict (refused wins a shared mark), the evidence in its
// title; a mark takes the viewer to it.
function drawRefusalMarks(v) {
  const marks = new Map();
  for (const r of v.refusals) {
    const at = v.duration > 0 ? Math.min(markSlots - 1, Math.floor(r.t / v.duration * markSlots)) : 0;
    if (!marks.has(at)) marks.set(at, []);
    marks.get(at).push(r);
  }
  const spans = [];
  for (const group of marks.values()) {
    const first = group[0], span = document.createElement('span');
    span.className = 'mark';
    span.style.left = (v.duration > 0 ? first.t / v.duration * 100 : 0) + '%';
    span.style.background = group.some(r => r.refused) ? refusedColour : watchedColour;
    const lines = group.slice(0, markLines).map(r => matchClock(r.t) + ' ' + r.name + ' ' + refusalText(r));
    if (group.length > markLines) lines.push('and ' + (group.length - markLines) + ' more');
    span.title = lines.join('\n');
    span.addEventListener('click', () => { seek(first.t); remember(); });
    spans.push(span);
  }
  document.getElementById('timelineMarks').replaceChildren(...spans);
}
function drawReplayFeed(v, t) {
  const count = lastAtOrBefore(v.feed, t) + 1;
  if (count === v.feedKey) return;
  v.feedKey = count;
  const lines = v.feed.slice(Math.max(0, count - feedLines), count).reverse().map(e => {
    const li = document.createElement('li');
    li.append(el('span', matchClock(e.t)));
    li.firstChild.className = 'ago';
    if (e.kind === 'chat') li.append(player({slot: e.slot, name: e.name, colour: e.colour}), ': ', el('bdi', e.line));
    else if (e.kind === 'refusal') {
      const mark = el('span', '');
      mark.className = 'refusalMark';
      mark.style.background = e.refused ? refusedColour : watchedColour;
      li.append(mark, player({slot: e.slot, name: e.name, colour: e.colour}), ' ' + (e.refused ? 'refused' : 'watched') + ' (' +
                e.check + '): ', el('bdi', e.evidence));
      li.title = refusalText(e);
    } else {
      li.append(player({slot: e.victim, name: e.victimName, colour: e.victimColour}), ' ' + e.text);
      if (e.shooter !== 0) li.append(' ', player({slot: e.shooter, name: e.shooterName, colour: e.shooterColour}));
    }
    return li;
  });
  document.getElementById('replayFeed').replaceChildren(...lines);
}
function drawReplay() {
  if (mode !== 'replay' || !view) return;
  const v = view, t = v.time;
  const state = stateAt(v, t), players = [...state.values()];
  const drawn = [];
  for (const p of players) {
    if (!p.placed) continue;
    const alive = p.life === 0, at = (alive && positionAt(v, p.slot, t)) || p;
    drawn.push({slot: p.slot, name: p.name, team: p.team, x: at.x, y: at.y, alive,
                out: v.gameMode === 2 && p.deaths >= 2});
  }
  const field = flagAt(v, t);
  drawBoard(v.map, v.picture, {teams: v.gameMode >= 3, flag: field.flag, bases: field.bases, players: drawn},
            (g, size) => drawShots(g, size, v, t, state), (g, size) => drawDeaths(g, size, v, t));
  drawReplayScores(v, players, t, field.flag ? field.flag.carrier : 0);
  drawReplayFeed(v, t);
  placeFeed();
  // The wall clock too: a complaint names the time of day, not the match's.
  const start = Number(v.header.started_ms), wall = new Date(start + t);
  const wallText = start > 0 && !isNaN(wall.getTime()) ? ' \u00b7 ' + wall.toISOString().slice(11, 19) + ' UTC' : '';
  document.getElementById('clock').textContent = matchClock(t) + ' / ' + matchClock(v.duration) + wallText;
  document.getElementById('timeline').value = String(t);
}
// The address names the moment shown, so that it can be passed on.
function remember() {
  if (!view || mode !== 'replay') return;
  try {
    history.replaceState(null, '', '#replay=' + encodeURIComponent(view.name) + '&t=' + Math.round(view.time));
  } catch (e) { /* a browser may limit how often; the next pause says it */ }
}
function seek(t) {
  if (!view) return;
  view.time = Math.min(Math.max(Math.round(t) || 0, 0), view.duration);
  drawReplay();
}
function tick(now) {
  if (!view || !view.playing) return;
  view.time = Math.min(view.duration, view.time + (now - view.frame) * view.speed);
  view.frame = now;
  drawReplay();
  if (view.time >= view.duration) pause();
  else requestAnimationFrame(tick);
}
function play() {
  if (!view || view.playing) return;
  if (view.time >= view.duration) view.time = 0;
  view.playing = true;
  view.frame = performance.now();
  document.getElementById('play').textContent = 'Pause';
  requestAnimationFrame(tick);
}
function pause() {
  if (!view || !view.playing) return;
  view.playing = false;
  document.getElementById('play').textContent = 'Play';
  remember();
}
function nextDeath() {
  if (!view) return;
  const who = document.getElementById('deathOf').value;
  const found = view.deaths.find(d => d.t > view.time && d.victimName === who);
  document.getElementById('deathNote').textContent = found ? '' : 'No later death of ' + who + '.';
  if (!found) return;
  seek(found.t);
  remember();
}
async function openReplay(name, t) {
  mode = 'replay';
  showOnly('replay');
  document.getElementById('replayList').hidden = true;
  const error = document.getElementById('replayError');
  if (view && view.name === name) {
    document.getElementById('viewer').hidden = false;
    setRatio(view.map);
    seek(t === null ? view.time : t);
    return;
  }
  pause();
  view = null;
  document.getElementById('viewer').hidden = true;
  document.getElementById('replayTitle').textContent = 'Replay';
  document.title = 'Replay';
  const download = el('a', 'Download');
  download.href = '/replays/' + encodeURIComponent(name);
  document.getElementById('download').replaceChildren('\u00b7 ', download);
  error.textContent = 'Loading\u2026';
  let loaded;
  try {
    loaded = await loadEvents(name);
  } catch (e) {
    if (mode === 'replay') error.textContent = 'Cannot open the replay: ' + e.message;
    return;
  }
  // Something else was asked for meanwhile.
  if (mode !== 'replay' || new URLSearchParams(location.hash.replace(/^#/, '')).get('replay') !== name) return;
  view = makeView(name, loaded.events, loaded.cut);
  const h = view.header;
  const last = loaded.events[loaded.events.length - 1];
  const bound = last.type === 'end' && last.reason === 'cut';
  error.textContent = loaded.cut ? 'The replay arrived cut: it is shown up to ' + matchClock(view.duration) + '.' :
                      bound ? 'The file reached its size bound at ' + matchClock(last.t) +
                              ': the rest of the match is not in it.' : '';
  document.title = 'Replay \u00b7 ' + h.map;
  document.getElementById('replayTitle').textContent = 'Replay';
  const info = document.getElementById('replayInfo');
  info.replaceChildren(el('bdi', h.map), ' \u00b7 ' + (modeWords[h.mode] || h.mode) + ' \u00b7 ' +
                       h.started_at.replace('T', ' ').replace('Z', ' UTC') + ' \u00b7 ' + matchClock(view.duration));
  document.getElementById('deathOf').replaceChildren(...view.names.map(n => {
    const option = el('option', n);
    option.value = n;
    return option;
  }));
  document.getElementById('deathNote').textContent = '';
  document.getElementById('timeline').max = String(view.duration);
  drawRefusalMarks(view);
  document.getElementById('speed').value = '1';
  document.getElementById('play').textContent = 'Play';
  document.getElementById('viewer').hidden = false;
  setRatio(view.map);
  seek(t === null ? (view.firstJoin || 0) : t);
}
function setUpControls() {
  const speed = document.getElementById('speed');
  speed.replaceChildren(...speeds.map(s => {
    const option = el('option', s + 'x');
    option.value = String(s);
    return option;
  }));
  speed.value = '1';
  speed.addEventListener('change', () => { if (view) view.speed = Number(speed.value); });
  document.getElementById('play').addEventListener('click', () => { if (view && view.playing) pause(); else play(); });
  const timeline = document.getElementById('timeline');
  timeline.addEventListener('input', () => seek(Number(timeline.value)));
  timeline.addEventListener('change', remember);
  document.getElementById('nextDeath').addEventListener('click', nextDeath);
}
setUpControls();
)script";

}  // namespace

// The view points into the literal, which lives as long as the program, so a caller may hold on to
// it without a copy. Its length is fixed at compile time, and the text begins with the newline
// that follows the opening delimiter.
std::string_view replayViewerScript() { return kScript; }

}  // namespace zindle
