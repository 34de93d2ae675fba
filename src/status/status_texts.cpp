/*
 * Writes the texts served about the server: metrics in the Prometheus exposition format, and JSON
 * for the status and the map. Everything is built from the arguments alone, by appending to a
 * string, so no lock is needed beyond keeping the snapshot alive. The ageMs passed along is the
 * time since the snapshot was taken: it is added to durations that grow and subtracted from those
 * that run down, so an old snapshot still gives current times. Names and chat lines go through
 * jsonString or labelValue, while the fixed words of the tables here are written as they are.
 */
#include "status/status_texts.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace zindle {

namespace {

// What each game mode number stands for.
const char* modeTitle(int64_t mode) {
  // The titles go into JSON and metric labels unescaped, so they must hold no quote or backslash.
  // A mode of 5 is titled Unknown although hasTeams counts it as a team mode.
  switch (mode) {
    case 1: return "Death match";
    case 2: return "Last Man Standing";
    case 3: return "Team Death Match";
    case 4: return "Capture the flag";
    default: return "Unknown";
  }
}

// Kills are credited by team from mode 3 up: Team Death Match, Capture the
// flag, and the numbers above them, which play like them.
bool hasTeams(int64_t mode) { return mode >= 3; }

// Only Last Man Standing and Capture the flag are played in rounds.
bool hasRounds(int64_t mode) { return mode == 2 || mode == 4; }

// Written unescaped, like the mode titles. In Capture the flag, state 1 still lists the bases in
// statusJson but no longer has the flag in play.
const char* roundName(int64_t roundState) {
  switch (roundState) {
    case 0: return "to be started";
    case 1: return "decided";
    case 2: return "running";
    default: return "unknown";
  }
}

// The argument's type picks between the two overloads. A plain int or a size_t would be ambiguous
// between them, which is why callers write int64_t{1} or cast a size.
std::string number(int64_t value) { return std::to_string(value); }

std::string number(double value) {
  // These are the spellings the metrics format expects; JSON has no such numbers, so only finite
  // values may go there.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[40];
  // Nine digits would cut a start time in seconds since the epoch, or a
  // memory size, to "1.7e+09": from there on, every digit before the point.
  if (std::fabs(value) >= 1e9 && std::fabs(value) < 1e18) {
    // Gives the shortest digits that read back as the same double: 1700000000.25 stays as it is.
    // Below 1e18 the result fits the buffer with room to spare, so the error code is not looked
    // at. No terminating zero is written, hence the end pointer.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, written.ptr);
  }
  // Small values keep a short form, such as 0.005 for a bucket's bound, and from 1e18 on the
  // exponent form is used.
  std::snprintf(buffer, sizeof buffer, "%.9g", value);
  return buffer;
}

// Must be written once per metric name, before its samples. The help text is not escaped, so it
// must hold no backslash or line break.
void family(std::string& out, const std::string& name, const char* type, const char* help) {
  out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The labels come ready made, with their values already escaped and without the braces. Value is
// passed through unchanged so that number() formats counts as whole numbers and measurements as
// doubles.
template <typename Value>
void sample(std::string& out, const std::string& name, const std::string& labels, Value value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += number(value);
  out += '\n';
}

template <typename Value>
void single(std::string& out, const std::string& name, const char* type, const char* help, Value value) {
  family(out, name, type, help);
  sample(out, name, "", value);
}

// An empty table still writes the family's two heading lines, just no samples.
void byTag(std::string& out, const std::string& name, const char* help,
           const std::map<Text, int64_t, std::less<>>& table) {
  family(out, name, "counter", help);
  for (const auto& [tag, count] : table) sample(out, name, "tag=\"" + labelValue(tag) + "\"", count);
}

// The figures hold a count per interval, but the format wants each bucket to include the ones
// below it: counts of 3, 2 and 1 are written as 3, 5 and 6.
void histogram(std::string& out, const std::string& name, const char* help, const DurationHistogram& figures) {
  family(out, name, "histogram", help);
  int64_t cumulated = 0;
  for (size_t i = 0; i < DurationHistogram::kBoundsSeconds.size(); ++i) {
    cumulated += figures.buckets[i];
    sample(out, name + "_bucket", "le=\"" + number(DurationHistogram::kBoundsSeconds[i]) + "\"", cumulated);
  }
  // Taken from the total and not from the running sum, so that it equals the _count sample as the
  // format requires, durations above the last bound included.
  sample(out, name + "_bucket", "le=\"+Inf\"", figures.count);
  sample(out, name + "_sum", "", figures.sumSeconds);
  sample(out, name + "_count", "", figures.count);
}

void appendCodePoint(std::string& out, char32_t c) { out += toUtf8(TextView(&c, 1)); }

std::string boolean(bool value) { return value ? "true" : "false"; }

// Cut down to whole seconds, for time already passed: 1999 ms gives 1.
std::string seconds(int64_t milliseconds) { return number(milliseconds / 1000); }

// Seconds still to wait, counted up, so that 0 is said only when it is due.
std::string secondsLeft(int64_t milliseconds) {
  // 2000 ms gives 2 and 2001 ms gives 3. A negative value, which arises when the snapshot is older
  // than the time that was left, gives 0.
  return number(milliseconds > 0 ? milliseconds / 1000 + (milliseconds % 1000 != 0 ? 1 : 0) : 0);
}

std::string rotationJson(const StatusSnapshot& s, int64_t ageMs) {
  if (!s.rotates) return "null";
  // The -1 marks are tested before the age is taken off; otherwise a rotation not set by time
  // would be shown as due now. The kills left do not change with age.
  return "{\"nextMap\":" + jsonString(s.nextMap) + ",\"secondsLeft\":" +
         (s.rotationInMs < 0 ? std::string("null") : secondsLeft(s.rotationInMs - ageMs)) +
         ",\"killsLeft\":" + (s.rotationKillsLeft < 0 ? std::string("null") : number(s.rotationKillsLeft)) +
         ",\"guardSecondsLeft\":" + secondsLeft(s.rotationGuardMs - ageMs) + "}";
}

std::string playerJson(int64_t slot, TextView name) {
  return "{\"slot\":" + number(slot) + ",\"name\":" + jsonString(name) + "}";
}

// The players' vote in progress; null when none runs.
std::string voteJson(const StatusSnapshot& s, int64_t ageMs) {
  const VoteState& v = s.vote;
  if (!v.active) return "null";
  // The kind's name goes in unescaped, unlike the subject and the caller's name.
  return "{\"kind\":\"" + std::string(voteKindName(v.kind)) + "\",\"subject\":" + jsonString(v.subject) +
         ",\"caller\":" + playerJson(v.callerSlot, v.callerName) + ",\"yes\":" + number(v.yes) +
         ",\"no\":" + number(v.no) + ",\"needed\":" + number(v.needed) + ",\"players\":" + number(v.joined) +
         ",\"secondsLeft\":" + secondsLeft(s.voteMsLeft - ageMs) + "}";
}

std::string feedEntryJson(const JournalEntry& e, int64_t nowMs) {
  // nowMs is on the same clock as the entry's time: an entry of 5000 seen at 7900 is 2 seconds
  // old. An entry stamped later than nowMs counts as 0 seconds old.
  std::string out = "{\"number\":" + number(e.number) +
                    ",\"secondsAgo\":" + seconds(std::max<int64_t>(0, nowMs - e.time));
  switch (e.kind) {
    case JournalKind::kill:
      out += ",\"kind\":\"kill\",\"victim\":" + playerJson(e.slot, e.name) +
             ",\"killer\":" + playerJson(e.otherSlot, e.otherName) + ",\"text\":" + jsonString(e.text);
      break;
    case JournalKind::chat:
      out += ",\"kind\":\"chat\",\"player\":" + playerJson(e.slot, e.name) + ",\"text\":" + jsonString(e.text);
      break;
    case JournalKind::capture:
      out += ",\"kind\":\"capture\",\"player\":" + playerJson(e.slot, e.name) + ",\"team\":" + number(e.team) +
             ",\"teamName\":" + jsonString(e.text);
      break;
    default:  // the match history's kinds never reach the feed
      break;
  }
  return out + "}";
}

}  // namespace

std::string jsonString(TextView text) {
  std::string out = "\"";
  for (char32_t c : text) {
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f || c == U'<' || c == U'>' || c == U'&' || c == 0x2028 || c == 0x2029) {
      // The highest code point that gets here is 0x2029, so four hex digits are enough, and six
      // characters with the terminating zero fit the buffer.
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      appendCodePoint(out, c);
    }
  }
  return out + "\"";
}

// Unlike jsonString it adds no surrounding quotes; the caller writes them. Only the backslash, the
// quote and the line feed need escaping in a label value, and other control characters pass
// through as they are.
std::string labelValue(TextView text) {
  std::string out;
  for (char32_t c : text) {
    if (c == U'\\') {
      out += "\\\\";
    } else if (c == U'"') {
      out += "\\\"";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      appendCodePoint(out, c);
    }
  }
  return out;
}

// A figure without a value loses its whole family, headings included, since a 0 would be read as a
// measurement.
std::string processMetricsText(const ProcessFigures& figures) {
  std::string out;
  const auto maybe = [&out](const char* name, const char* type, const char* help, const std::optional<double>& value) {
    if (value) single(out, name, type, help, *value);
  };
  // These names carry no prefix of the server's own because they are the ones Prometheus client
  // libraries use, so common dashboards find them.
  maybe("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
        figures.cpuSeconds);
  maybe("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", figures.residentBytes);
  maybe("process_open_fds", "gauge", "Number of open file descriptors.", figures.openFds);
  maybe("process_max_fds", "gauge", "Maximum number of open file descriptors.", figures.maxFds);
  maybe("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
        figures.startTimeSeconds);
  return out;
}

// The figure is an argument and not part of the snapshot: the main loop takes the snapshots, so
// while it hangs the last one could not show the delay growing.
std::string loopBehindText(double seconds) {
  std::string out;
  single(out, "zindle_main_loop_behind_seconds", "gauge",
         "Seconds the main loop is past the time it said it would next look at its work; 0 while it keeps its "
         "appointments, an empty server's long sleeps and a map change's pauses included.",
         seconds);
  return out;
}

// Only the uptime is moved on by ageMs; the counters and gauges stay as they were when the
// snapshot was taken.
std::string metricsText(const StatusSnapshot& s, int64_t ageMs) {
  const Counters& c = s.counters;
  std::string out;
  out.reserve(8192);
  family(out, "zindle_build_info", "gauge",
         "Always 1; the running server's protocol version and its build's own version (the sources' git "
         "description) are its labels.");
  // The value carries nothing; the information is in the labels, so a new version starts a new
  // series.
  sample(out, "zindle_build_info",
         "version=\"" + labelValue(s.serverVersion) + "\",build=\"" + labelValue(s.buildVersion) + "\"", int64_t{1});
  family(out, "zindle_info", "gauge", "Always 1; the version, the current map and the game mode are its labels.");
  sample(out, "zindle_info",
         "version=\"" + labelValue(s.serverVersion) + "\",map=\"" + labelValue(s.mapName) + "\",mode=\"" +
             modeTitle(s.gameMode) + "\"",
         int64_t{1});
  // Divided as a double, so the milliseconds are kept: 12345 ms gives 12.345. With the age added,
  // the uptime goes on rising while the loop sleeps.
  single(out, "zindle_uptime_seconds", "gauge", "Seconds since the server started.",
         static_cast<double>(s.uptimeMs + ageMs) / 1000.0);
  single(out, "zindle_player_slots", "gauge", "Player slots (the configured maximum of players).", s.maxPlayers);
  single(out, "zindle_players_connected", "gauge", "Slots taken by a connection, joined or not.",
         s.playersConnected);
  single(out, "zindle_players_joined", "gauge", "Players who have joined the game.",
         static_cast<int64_t>(s.players.size()));
  single(out, "zindle_events_handled_total", "counter", "Network events handled by the main loop.",
         c.eventsHandled);
  single(out, "zindle_events_waiting", "gauge",
         "Sources (sockets) with input not yet served when the last pass ended.", s.waitingSources);
  single(out, "zindle_udp_peers", "gauge", "UDP peers (address and port) the server keeps, bound to a slot or not.",
         s.udpPeers);
  histogram(out, "zindle_pass_duration_seconds", "Time the main loop spent at work in one pass.",
            c.passDurations);
  histogram(out, "zindle_wait_duration_seconds", "Time the main loop waited on the sockets before a step.",
            c.waitDurations);
  byTag(out, "zindle_messages_received_total", "Messages received from clients, by tag.", c.messagesIn);
  byTag(out, "zindle_messages_sent_total", "Messages sent to clients (one per receiver), by tag.",
        c.messagesOut);
  single(out, "zindle_received_bytes_total", "counter", "Bytes read from clients.", c.bytesIn);
  single(out, "zindle_sent_bytes_total", "counter", "Bytes of messages sent to clients.", c.bytesOut);
  single(out, "zindle_send_queue_dropped_messages_total", "counter",
         "Messages dropped because a connection's send queue was full.", s.droppedMessages);
  single(out, "zindle_log_lines_suppressed_total", "counter",
         "Log lines caused by strangers that the rate limit kept out of the log.", s.suppressedLogLines);
  // One family with three samples: using single() for each would repeat the headings for the same
  // name.
  family(out, "zindle_connections_refused_total", "counter", "Connections refused, by reason.");
  sample(out, "zindle_connections_refused_total", "reason=\"banned\"", c.refusedBanned);
  sample(out, "zindle_connections_refused_total", "reason=\"per_address\"", c.refusedPerAddress);
  sample(out, "zindle_connections_refused_total", "reason=\"connect_rate\"", c.refusedConnectRate);
  single(out, "zindle_remote_console_lockouts_total", "counter",
         "Remote console lock-outs after repeated bad passwords.", c.remoteConsoleLockOuts);
  single(out, "zindle_kicks_total", "counter", "Players kicked (by the operator or for the cheat phrase).",
         c.kicks);
  single(out, "zindle_bans_total", "counter", "Players kicked and banned by the operator.", c.bans);
  single(out, "zindle_timeouts_total", "counter", "Players and connections dropped for silence.", c.timeOuts);
  family(out, "zindle_repeated_requests_dropped_total", "counter",
         "Copies of a request answered once a pass per player, dropped within the pass, by tag.");
  // The index ties each tag to its counter, so both arrays must keep the same order. Tags with a
  // count of 0 are written too, which gives their series a starting point.
  for (size_t i = 0; i < kCostlyRequests; ++i) {
    sample(out, "zindle_repeated_requests_dropped_total", "tag=\"" + labelValue(kCostlyRequestTags[i]) + "\"",
           c.repeatedRequestsDropped[i]);
  }
  single(out, "zindle_chat_lines_dropped_total", "counter",
         "Chat lines, renames and team changes over a player's limit, dropped.", c.chatLinesDropped);
  family(out, "zindle_fair_play_refused_total", "counter",
         "Claims of players the referee refused (enforce), by check.");
  // The check names and both claim counters, refused here and watched below, share one order. The
  // names go in unescaped.
  for (size_t i = 0; i < kClaims; ++i) {
    sample(out, "zindle_fair_play_refused_total", "check=\"" + std::string(kClaimNames[i]) + "\"",
           c.claimsRefused[i]);
  }
  family(out, "zindle_fair_play_watched_total", "counter",
         "Claims of players the referee found unfair and let through (watch), by check.");
  for (size_t i = 0; i < kClaims; ++i) {
    sample(out, "zindle_fair_play_watched_total", "check=\"" + std::string(kClaimNames[i]) + "\"",
           c.claimsWatched[i]);
  }
  single(out, "zindle_fair_play_kicks_total", "counter", "Players kicked by the referee at their violation level.",
         c.fairPlayKicks);
  single(out, "zindle_fair_play_bans_total", "counter", "Players banned by the referee at their violation level.",
         c.fairPlayBans);
  single(out, "zindle_player_log_lines_dropped_total", "counter",
         "Log lines a player caused beyond its log budget, not written.", c.playerLogLinesDropped);
  single(out, "zindle_state_reports_withheld_total", "counter",
         "State reports (\"*U*\") not answered: the player's answers had reached their bytes a second.",
         c.stateReportsWithheld);
  single(out, "zindle_replay_records_dropped_total", "counter",
         "Replay records left out because the replay writer had fallen behind the game or could not write them.",
         c.replayRecordsDropped);
  single(out, "zindle_replay_records_over_budget_total", "counter",
         "Replay records of a player past its budget of bytes a second, left out.", c.replayRecordsOverBudget);
  single(out, "zindle_replays_cut_total", "counter", "Replays closed at their bound before their match ended.",
         c.replayFilesCut);
  single(out, "zindle_map_changes_total", "counter", "Maps loaded, the first one included.", c.mapChanges);
  single(out, "zindle_kills_total", "counter",
         "Kills credited to a shooter by the game mode: none in Last Man Standing, none for a team kill.", c.kills);
  single(out, "zindle_deaths_total", "counter", "Players killed by a shot, in every mode.", c.deaths);
  single(out, "zindle_captures_total", "counter", "Flags brought to a base in Capture the flag.", c.captures);
  family(out, "zindle_version_check_outcome", "gauge",
         "The last version check: 1 for its outcome, 0 for the others.");
  // The position is the outcome's number: an outcome of 2 sets out_of_date to 1 and the other
  // three to 0. A number outside 0 to 3 leaves all four at 0.
  const char* outcomes[] = {"none", "up_to_date", "out_of_date", "failed"};
  for (int64_t i = 0; i < 4; ++i) {
    sample(out, "zindle_version_check_outcome", std::string("outcome=\"") + outcomes[i] + "\"",
           int64_t{c.versionCheckOutcome == i ? 1 : 0});
  }
  return out;
}

std::string statusJson(const StatusSnapshot& s, int64_t ageMs) {
  // Every top-level field after the first brings its own leading comma, so a new one can go
  // anywhere behind serverName.
  std::string out = "{";
  out += "\"serverName\":" + jsonString(s.serverName);
  out += ",\"version\":" + jsonString(s.serverVersion) + ",\"build\":" + jsonString(s.buildVersion);
  // Added before dividing: 1600 ms and an age of 500 ms make 2 seconds, where dividing each by
  // itself would give 1.
  out += ",\"uptimeSeconds\":" + number((s.uptimeMs + ageMs) / 1000);
  out += ",\"map\":{\"name\":" + jsonString(s.mapName) + ",\"title\":" + jsonString(s.mapTitle);
  // The generation is the same number mapJson writes, so a reader can tell whether the cells it
  // holds belong to this map. Without a map the three fields are left out.
  if (s.map) {
    out += ",\"generation\":" + number(s.map->generation) + ",\"columns\":" + number(s.map->columns) +
           ",\"rows\":" + number(s.map->rows);
  }
  out += "}";
  out += ",\"gameMode\":" + number(s.gameMode) + ",\"gameModeName\":\"" + modeTitle(s.gameMode) + "\"";
  out += ",\"hasTeams\":" + boolean(hasTeams(s.gameMode)) + ",\"hasRounds\":" + boolean(hasRounds(s.gameMode));
  out += ",\"roundState\":" + number(s.roundState) + ",\"roundStateName\":\"" + roundName(s.roundState) + "\"";
  out += ",\"maxPlayers\":" + number(s.maxPlayers);
  out += ",\"rotation\":" + rotationJson(s, ageMs);
  out += ",\"vote\":" + voteJson(s, ageMs);
  // The flag lies on the map (or is carried) only while a round runs: after
  // a capture its position is (0, 0) until the next round places it.
  const bool flagMode = s.gameMode == 4;
  const bool flagInPlay = flagMode && s.roundState == 2;
  Text carrierName;
  // A flagCarrier of 0 matches nobody, since slots start at 1, and leaves the name empty.
  for (const PlayerStatus& p : s.players) {
    if (p.slot == s.flagCarrier) carrierName = p.name;
  }
  out += ",\"flag\":{\"active\":" + boolean(flagMode) + ",\"x\":" + number(s.flagX) +
         ",\"y\":" + number(s.flagY) + ",\"carrier\":" + number(s.flagCarrier) +
         ",\"inPlay\":" + boolean(flagInPlay) + ",\"carrierName\":" + jsonString(carrierName) + "}";
  // Keeps the team number a valid index into the name, kill and capture tables. Row 0 is not
  // listed as a team, so with 5 rows a count of 9 becomes 4, and a negative count becomes 0.
  const int64_t teams = std::min<int64_t>(std::max<int64_t>(s.teamCount, 0), kTeamRows - 1);
  // The bases of the round in play, in whole cells (the flag is in
  // thousandths), for the teams that have one.
  out += ",\"bases\":[";
  if (flagMode && s.roundState != 0) {
    // The bases have a row count of their own, so the team number is bounded a second time.
    for (int64_t team = 1; team <= std::min<int64_t>(teams, kTeamBaseRows - 1); ++team) {
      const auto row = static_cast<size_t>(team);
      if (team > 1) out += ",";
      out += "{\"team\":" + number(team) + ",\"name\":" + jsonString(s.teamNames[row]) +
             ",\"x\":" + number(s.bases[row].x) + ",\"y\":" + number(s.bases[row].y) + "}";
    }
  }
  out += "]";
  out += ",\"players\":[";
  for (size_t i = 0; i < s.players.size(); ++i) {
    const PlayerStatus& p = s.players[i];
    if (i > 0) out += ",";
    // Positions are rounded to whole thousandths of a cell, so 12500.6 is written as 12501. A team
    // number outside the name table gives an empty teamName instead of an index past its end.
    out += "{\"slot\":" + number(p.slot) + ",\"name\":" + jsonString(p.name) + ",\"kills\":" + number(p.kills) +
           ",\"deaths\":" + number(p.deaths) + ",\"team\":" + number(p.team) +
           ",\"captures\":" + number(p.captures) + ",\"roundsWon\":" + number(p.roundsWon) +
           ",\"out\":" + (p.out ? "true" : "false") + ",\"fairPlayLevel\":" + number(p.fairPlayLevel) +
           ",\"connectedSeconds\":" + number((p.connectedMs + ageMs) / 1000) +
           ",\"alive\":" + (p.alive ? "true" : "false") + ",\"x\":" + number(static_cast<int64_t>(std::lround(p.x))) +
           ",\"y\":" + number(static_cast<int64_t>(std::lround(p.y))) + ",\"teamName\":" +
           jsonString(p.team >= 0 && p.team < kTeamRows ? s.teamNames[static_cast<size_t>(p.team)] : Text()) + "}";
  }
  out += "],\"teams\":[";
  // Written in every mode, going by the team count alone; hasTeams tells the reader whether the
  // rows matter.
  for (int64_t team = 1; team <= teams; ++team) {
    if (team > 1) out += ",";
    const auto row = static_cast<size_t>(team);
    out += "{\"team\":" + number(team) + ",\"name\":" + jsonString(s.teamNames[row]) +
           ",\"kills\":" + number(s.teamKills[row]) + ",\"captures\":" + number(s.teamCaptures[row]) + "}";
  }
  out += "],\"feed\":[";
  if (s.feed) {
    for (size_t i = 0; i < s.feed->size(); ++i) {
      if (i > 0) out += ",";
      // The snapshot's time plus its age is the server's clock at the moment of answering, so
      // entries go on ageing while the same snapshot is served.
      out += feedEntryJson((*s.feed)[i], s.takenAtMs + ageMs);
    }
  }
  out += "]}";
  return out;
}

// Packs the grid row by row into hex digits, four cells to a digit, with a set bit for a free
// cell.
std::string mapJson(const MapStatus& map) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string cells;
  // Rounded up, so each row starts on a fresh digit and row y begins at y * digitsPerRow: 65
  // columns take 17 digits, the last one holding a single cell.
  const int64_t digitsPerRow = (map.columns + 3) / 4;
  cells.reserve(static_cast<size_t>(digitsPerRow * map.rows));
  for (int64_t y = 0; y < map.rows; ++y) {
    for (int64_t digit = 0; digit < digitsPerRow; ++digit) {
      int value = 0;
      for (int64_t bit = 0; bit < 4; ++bit) {
        const int64_t x = digit * 4 + bit;
        // The leftmost cell gets the highest bit: free, free, wall, free is 8 + 4 + 1 = 13,
        // written as d. The column test comes first so that the grid is not asked about cells past
        // its edge; those padding bits stay 0, like walls.
        if (x < map.columns && map.grid.isFree(x, y)) value |= 8 >> bit;
      }
      cells += kHex[value];
    }
  }
  return "{\"generation\":" + number(map.generation) + ",\"columns\":" + number(map.columns) +
         ",\"rows\":" + number(map.rows) + ",\"cells\":\"" + cells + "\"}";
}

}  // namespace zindle
