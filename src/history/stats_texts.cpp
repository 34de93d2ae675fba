/*
 * Renders the history as JSON for the pages and as plain lines for the operator. statsJson
 * assembles the document from ranksJson and matchJson, which pass each string through json and
 * append numbers as they are. playerTotalsText and lastMatchesText share counted or their own
 * plural rules, and write names without escaping. The functions keep no state between calls.
 */
#include "history/stats_texts.h"

#include <cstdio>

namespace zindle {

namespace {

// A database may hold bytes that are not UTF-8 (put there by hand): they
// are shown as U+FFFD, like a client's.
std::string json(const std::string& raw) {
  // The result carries its own quotes, so callers add none. Going by code point rather than by
  // byte lets U+2028 and U+2029 be matched whole.
  std::string out = "\"";
  for (const char32_t c : fromUtf8(raw)) {
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f || c == U'<' || c == U'>' || c == U'&' || c == U'\'' || c == 0x2028 ||
               c == 0x2029) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += toUtf8(Text(1, c));
    }
  }
  return out + "\"";
}

std::string ranksJson(const std::vector<PlayerTotals>& ranks) {
  std::string out = "[";
  for (size_t i = 0; i < ranks.size(); ++i) {
    const PlayerTotals& p = ranks[i];
    if (i > 0) out += ",";
    out += "{\"name\":" + json(p.name) + ",\"kills\":" + std::to_string(p.kills) +
           ",\"deaths\":" + std::to_string(p.deaths) + ",\"matches\":" + std::to_string(p.matches) +
           ",\"captures\":" + std::to_string(p.captures) + ",\"rounds_won\":" + std::to_string(p.roundsWon) + "}";
  }
  return out + "]";
}

std::string matchJson(const MatchRecord& m) {
  std::string out = "{\"id\":" + json(m.id) + ",\"server\":" + json(m.server) + ",\"map\":" + json(m.map) +
                    ",\"mode\":" + json(m.mode) + ",\"startedAt\":" + json(m.startedAt) +
                    ",\"endedAt\":" + json(m.endedAt) + ",\"endReason\":" + json(m.endReason) +
                    ",\"teamKills\":" + std::to_string(m.teamKills) + ",\"winner\":" + json(m.winner) +
                    ",\"players\":[";
  for (size_t i = 0; i < m.players.size(); ++i) {
    const MatchPlayer& p = m.players[i];
    if (i > 0) out += ",";
    out += "{\"name\":" + json(p.name) + ",\"team\":" + std::to_string(p.team) +
           ",\"kills\":" + std::to_string(p.kills) + ",\"deaths\":" + std::to_string(p.deaths) +
           ",\"captures\":" + std::to_string(p.captures) + ",\"rounds_won\":" + std::to_string(p.roundsWon) +
           ",\"secondsPlayed\":" + std::to_string(p.secondsPlayed) +
           ",\"atEnd\":" + (p.atEnd ? "true" : "false") + "}";
  }
  // Only the number of unlisted players goes out, not their summed figures.
  return out + "],\"otherPlayers\":" + std::to_string(m.unlisted.players) + "}";
}

}  // namespace

std::string statsJson(const StatsBoard* board) {
  // The same keys as the full answer, with empty arrays, so a reader can loop over them without
  // checking "available" first.
  if (board == nullptr) return "{\"available\":false,\"allTime\":[],\"lastWeek\":[],\"lastMatches\":[]}";
  std::string out = "{\"available\":true,\"allTime\":" + ranksJson(board->allTime) +
                    ",\"lastWeek\":" + ranksJson(board->lastWeek) + ",\"lastMatches\":[";
  for (size_t i = 0; i < board->lastMatches.size(); ++i) {
    if (i > 0) out += ",";
    out += matchJson(board->lastMatches[i]);
  }
  return out + "]}";
}

namespace {

// "1 kill", "3 kills": an operator reads these lines.
std::string counted(int64_t count, const char* one, const char* many) {
  // Zero takes the plural: "0 kills".
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string playerTotalsText(const PlayerTotals& t) {
  return t.name + ": " + counted(t.kills, "kill", "kills") + ", " + counted(t.deaths, "death", "deaths") + ", " +
         counted(t.captures, "capture", "captures") + ", " + counted(t.roundsWon, "round won", "rounds won") + " in " +
         counted(t.matches, "match", "matches");
}

std::vector<std::string> lastMatchesText(const std::vector<MatchRecord>& matches) {
  std::vector<std::string> lines;
  // Takes the first ten as given, without sorting, so the newest first order must come from the
  // caller.
  for (size_t i = 0; i < matches.size() && i < 10; ++i) {
    const MatchRecord& m = matches[i];
    std::string line = m.endedAt + " " + m.map + " (" + m.mode + ", " + m.endReason + ") on " + m.server + ":";
    // Kills/deaths, with the mode's own score where it has one.
    const bool flag = m.mode == modeName(4);
    // The record holds its mode as text, so it is compared with the mode's name. Modes other than
    // these two show kills/deaths alone.
    const bool standing = m.mode == modeName(2);
    for (const MatchPlayer& p : m.players) {
      // 5 kills and 2 deaths give " Ann 5/2"; in the flag mode one capture makes it " Ann 5/2 1
      // capture".
      line += " " + p.name + " " + std::to_string(p.kills) + "/" + std::to_string(p.deaths);
      if (flag) {
        line += ' ';
        line += std::to_string(p.captures);
        line += p.captures == 1 ? " capture" : " captures";
      }
      if (standing) {
        line += ' ';
        line += std::to_string(p.roundsWon);
        line += p.roundsWon == 1 ? " round won" : " rounds won";
      }
    }
    if (m.unlisted.players > 0) line += " and " + std::to_string(m.unlisted.players) + " more";
    // An empty winner adds nothing to the line.
    if (!m.winner.empty()) line += "; winner: " + m.winner;
    lines.push_back(line);
  }
  // The result thus has at least one line, even for an empty history.
  if (lines.empty()) lines.push_back("No matches kept yet");
  return lines;
}

}  // namespace zindle
