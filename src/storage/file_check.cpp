/*
 * Reads the operator's configuration, password, map list, map and ban files, looks at whether the
 * log can be written, and turns what it notices into findings appended to a FileCheck the caller
 * owns. One FileCheck can pass through several checks: findings pile up in it, and once a fatal
 * one clears wouldStart nothing here sets it again. Numeric lines go two ways, through
 * isWholeNumber to decide on a finding and through parseInteger for the value that the range
 * checks use. The map list check calls the map file check for each map it can open, so its
 * findings may name other files than the list.
 */
#include "storage/file_check.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/numbers.h"
#include "state/state.h"
#include "storage/ban_line.h"
#include "storage/map_files.h"
#include "storage/password_file.h"
#include "storage/text_file.h"

namespace zindle {

namespace {

// The file as start-up reads it, under the same limit; a finding for a file
// that cannot be read comes from the caller.
std::optional<std::string> readBytes(const std::string& path, int64_t maxBytes, FileProblem& problem) {
  std::string bytes;
  problem = readFileBytes(path, maxBytes, bytes);
  if (problem != FileProblem::none) return std::nullopt;
  return bytes;
}

// The limit is named only for tooLarge; the other problems, a missing file among them, share one
// wording.
std::string problemText(FileProblem problem, int64_t maxBytes) {
  if (problem == FileProblem::tooLarge) return "too large (more than " + std::to_string(maxBytes) + " bytes)";
  return "cannot be read";
}

// The remote console password of the example configuration, which every
// reader of the examples (and of the README) knows.
constexpr std::string_view kExamplePassword = "change-this-password";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The whole line is one number as the server reads numbers: blanks, an
// optional sign, then decimal digits, "$" and hexadecimal or "%" and binary
// digits, then nothing but blanks.
bool isWholeNumber(std::string_view line) {
  // Traced on " -$1F ": the blank and the sign are stepped over, "$" selects base 16, "1F" are the
  // digits, and the last blank brings at to the end, so it is a number. "12a" stops at the "a" and
  // is none.
  size_t at = 0;
  while (at < line.size() && isBlank(line[at])) ++at;
  if (at < line.size() && (line[at] == '-' || line[at] == '+')) ++at;
  int base = 10;
  // at++ steps over the prefix in the same expression that picks the base, so the digits start
  // right after it.
  if (at < line.size() && (line[at] == '$' || line[at] == '%')) base = line[at++] == '$' ? 16 : 2;
  auto isDigitOf = [base](char c) {
    if (base == 2) return c == '0' || c == '1';
    if (base == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return c >= '0' && c <= '9';
  };
  const size_t digitsStart = at;
  while (at < line.size() && isDigitOf(line[at])) ++at;
  // At least one digit is required, which turns down an empty line, a lone sign and a bare "$".
  if (at == digitsStart) return false;
  while (at < line.size() && isBlank(line[at])) ++at;
  return at == line.size();
}

// A line shown inside a finding, cut short when long.
std::string shown(std::string_view line) {
  // A line of exactly 40 bytes is shown whole; from 41 on, the first 40 are followed by "...".
  constexpr size_t kShownBytes = 40;
  std::string text(1, '"');
  text.append(line.substr(0, kShownBytes));
  text.append(line.size() > kShownBytes ? "...\"" : "\"");
  return text;
}

std::string number(int64_t value) { return std::to_string(value); }

// One integer line of a file: a finding when it is not a number.
int64_t integerLine(const std::string& file, const std::vector<std::string_view>& lines, size_t lineNumber,
                    const std::string& what, FileCheck& check) {
  // Line numbers count from 1. A missing line gives 0 without a finding of its own, and the
  // caller's range check then judges that 0: a missing echo passes, a missing port does not.
  if (lineNumber > lines.size()) return 0;
  const std::string_view line = lines[lineNumber - 1];
  if (!isWholeNumber(line)) {
    // The value parseInteger makes of the line is shown here and also returned, so one line can
    // get a second finding from the caller's range check.
    check.add(file, static_cast<int64_t>(lineNumber),
              what + ": " + shown(line) + " is not a number (reads as " + number(parseInteger(line)) + ")");
  }
  return parseInteger(line);
}

// The findings of one file, from the first at index first on, in line order.
void sortByLine(FileCheck& check, size_t first) {
  // Findings before first belong to checks made earlier and stay where they are. The sort is
  // stable, so several findings on one line keep the order in which they were added.
  std::stable_sort(check.findings.begin() + static_cast<std::ptrdiff_t>(first), check.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
}

// What is wrong with a remote console password, as the server sees it: it
// refuses the console with an empty one and with the example's.
std::string passwordFinding(std::string_view password) {
  if (password.empty()) return "the password is empty: every remote command is refused";
  if (password == kExamplePassword) {
    return "the password is the example's \"" + std::string(kExamplePassword) +
           "\", which anyone can read: every remote command is refused until it is changed";
  }
  return std::string();
}

}  // namespace

std::string formatFinding(const Finding& finding) {
  if (finding.line <= 0) return finding.file + ": " + finding.text;
  return finding.file + ":" + std::to_string(finding.line) + ": " + finding.text;
}

bool isServerWrittenIpv4(std::string_view text) {
  int parts = 0;
  size_t at = 0;
  while (true) {
    const size_t start = at;
    int value = 0;
    // Stopping at three digits keeps value at 999 or less, so it cannot overflow. A fourth digit
    // is then met where a "." or the end is expected, and the text is turned down.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
      value = value * 10 + (text[at++] - '0');
    const size_t digits = at - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    // The fourth number must end the text, so a trailing blank, "." or port makes it false.
    if (parts == 4) return at == text.size();
    if (at >= text.size() || text[at] != '.') return false;
    ++at;
  }
}

void checkPasswordFile(const std::string& path, FileCheck& check) {
  std::string error;
  const std::optional<Text> password = readPasswordFile(path, error);
  if (!password) {
    check.addFatal(path, 0, "the password file (--password-file) " + error + ": the server would not start");
    return;
  }
  // Compared as the server compares it: as text.
  const std::string finding = passwordFinding(toUtf8(*password));
  // Not fatal, unlike an unreadable file: only the remote console is refused, and wouldStart stays
  // as it was.
  if (!finding.empty()) check.add(path, 1, finding);
}

std::optional<int64_t> checkConfigurationFile(const std::string& path, FileCheck& check,
                                              const std::map<int64_t, std::string>& replaced) {
  // Marks where this file's findings begin, for the loop that names replacements and for the sort
  // at the end.
  const size_t first = check.findings.size();
  FileProblem problem = FileProblem::none;
  const std::optional<std::string> bytes = readBytes(path, kMaxTextFileBytes, problem);
  if (!bytes) {
    check.addFatal(path, 0, problemText(problem, kMaxTextFileBytes));
    return std::nullopt;
  }
  // The lines are views into bytes, which therefore has to outlive them.
  const std::vector<std::string_view> lines = splitByteLines(*bytes);
  auto integer = [&](size_t line, const std::string& what) { return integerLine(path, lines, line, what, check); };
  auto outside = [&](size_t line, const std::string& text) { check.add(path, static_cast<int64_t>(line), text); };

  const int64_t gameMode = integer(3, "game mode");
  if (gameMode < 1 || gameMode > 4) outside(3, "game mode " + number(gameMode) + " is not 1 to 4");
  const int64_t echo = integer(4, "echo");
  if (echo != 0 && echo != 1) outside(4, "echo " + number(echo) + " is neither 0 nor 1 (off)");
  const int64_t port = integer(5, "port");
  if (port < 1 || port > 65535) {
    const std::string text = "port " + number(port) + " is not 1 to 65535";
    // The same finding either way, but only a port that nothing replaces keeps the server from
    // starting. The value is returned in both cases, even when out of range.
    if (replaced.count(5) != 0) {
      outside(5, text);
    } else {
      check.addFatal(path, 5, text);
    }
  }
  const int64_t maxPlayers = integer(6, "max players");
  if (maxPlayers < 1 || maxPlayers > kMaxPlayerSlots) {
    // The 100 is written out in the text, so it has to change together with kMaxPlayerSlots.
    outside(6, "max players " + number(maxPlayers) + " is not 1 to 100 (limited to that)");
  }
  // Called for its finding alone: any number will do here, so the value is dropped.
  integer(7, "frags till map change");
  const int64_t minutes = integer(8, "time till map change");
  if (minutes < 0) outside(8, "time till map change " + number(minutes) + " is negative (off)");
  integer(9, "sounds");
  integer(10, "cheats");
  const int64_t logging = integer(11, "logging");
  if (logging != 0 && logging != 1) outside(11, "logging " + number(logging) + " is neither 0 nor 1 (off)");
  integer(12, "map sending");
  // A missing line 13 leaves the password empty as well. A password file
  // replaces the line, and is checked on its own.
  const std::string_view password = lines.size() >= 13 ? lines[12] : std::string_view();
  if (replaced.count(13) == 0) {
    if (const std::string finding = passwordFinding(password); !finding.empty()) outside(13, finding);
  }
  const int64_t camping = integer(14, "announce camping");
  if (camping != 0 && camping != 1) outside(14, "announce camping " + number(camping) + " is neither 0 nor 1 (off)");
  const int64_t interval = integer(15, "camping interval");
  if (interval < 0) outside(15, "camping interval " + number(interval) + " is negative");
  const int64_t distance = integer(16, "camping distance");
  if (distance < 0) outside(16, "camping distance " + number(distance) + " is negative");
  integer(17, "announce to server list");
  // So far each finding is of one line's value, which an option or a
  // variable may replace.
  for (size_t i = first; i < check.findings.size(); ++i) {
    const auto by = replaced.find(check.findings[i].line);
    if (by != replaced.end()) check.findings[i].text += " (" + by->second + " replaces it)";
  }
  if (lines.size() < 17) {
    const int64_t present = static_cast<int64_t>(lines.size());
    check.add(
        path, present,
        "the file ends after line " + number(present) + ": lines " + number(present + 1) + " to 17 read as empty or 0");
  }
  if (lines.size() > 17) check.add(path, 18, "lines after line 17 are ignored");
  sortByLine(check, first);
  return port;
}

void checkMapFile(const std::string& path, FileCheck& check) {
  const size_t first = check.findings.size();
  FileProblem problem = FileProblem::none;
  const std::optional<std::string> bytes = readBytes(path, kMaxMapFileBytes, problem);
  if (!bytes) {
    check.addFatal(path, 0, problemText(problem, kMaxMapFileBytes));
    return;
  }
  // Walked line by line rather than split into a table: a map file may hold
  // hundreds of millions of lines.
  ByteLineCursor cursor(*bytes);
  // Holds up to four lines, so that integerLine can count them from 1 as in the file. The first is
  // the title and is not checked.
  std::vector<std::string_view> header;
  while (header.size() < 4) {
    const std::optional<std::string_view> line = cursor.next();
    if (!line) break;
    header.push_back(*line);
  }
  const int64_t width = integerLine(path, header, 2, "width", check);
  const int64_t height = integerLine(path, header, 3, "height", check);
  const int64_t objects = integerLine(path, header, 4, "object count", check);
  if (width < 0 || width > kMaxMapSide) check.addFatal(path, 2, "width " + number(width) + " is not 0 to 4095");
  if (height < 0 || height > kMaxMapSide) check.addFatal(path, 3, "height " + number(height) + " is not 0 to 4095");
  // Not fatal, because loading a map limits the count to this range, while it refuses a bad width
  // or height.
  if (objects < 0 || objects > kMapObjectRows - 1) {
    check.add(path, 4, "object count " + number(objects) + " is not 0 to 256");
  }
  if (header.size() < 4) {
    check.add(path, static_cast<int64_t>(header.size()), "the file ends within the four header lines");
  }
  // Without a usable size there is no cell count to compare with, so the walk over the cells is
  // skipped.
  if (width < 0 || width > kMaxMapSide || height < 0 || height > kMaxMapSide) {
    sortByLine(check, first);
    return;
  }

  // Width and height are the highest column and row, both counted from 0: width 2 and height 1
  // need 3 * 2 = 6 cells.
  const int64_t needed = (width + 1) * (height + 1);
  int64_t present = 0;
  int64_t free = 0;
  int64_t notNumbers = 0;
  int64_t firstNotNumber = 0;
  std::string_view firstNotNumberLine;
  for (; present < needed; ++present) {
    const std::optional<std::string_view> line = cursor.next();
    if (!line) break;
    if (!isWholeNumber(*line) && notNumbers++ == 0) {
      firstNotNumber = present + 5;
      firstNotNumberLine = *line;
    }
    if (parseInteger(*line) >= 1) ++free;
  }
  // Stays 0 when cells are missing, since the cursor has then already reached the end.
  int64_t extra = 0;
  while (cursor.next()) ++extra;
  if (present < needed) {
    check.add(path, static_cast<int64_t>(header.size()) + present,
              number(present) + " cell lines, " + number(needed) + " needed: the missing cells read as walls");
  } else if (extra > 0) {
    check.add(path, 5 + needed,
              number(extra) + (extra == 1 ? " line" : " lines") + " after the last of the " + number(needed) +
                  " cells " + (extra == 1 ? "is" : "are") + " ignored");
  }
  // One finding stands for all such cells, so a damaged map does not produce one for each line.
  if (notNumbers > 0) {
    check.add(path, firstNotNumber,
              "cell " + shown(firstNotNumberLine) + " is not a number (reads as a wall)" +
                  (notNumbers > 1 ? "; " + number(notNumbers) + " such cell lines in all" : ""));
  }
  sortByLine(check, first);
  // The map as a whole comes last.
  if (free == 0) check.add(path, 0, "no free cell: players and objects have nowhere to be placed");
}

void checkMapListFile(const std::string& path, FileCheck& check) {
  FileProblem problem = FileProblem::none;
  const std::optional<std::vector<Text>> names = readTextLines(path, &problem);
  if (!names) {
    check.addFatal(path, 0, problemText(problem, kMaxTextFileBytes));
    return;
  }
  if (names->empty()) {
    // Fatal because readMapList also ends start-up when it has counted no map.
    check.addFatal(path, 0, "names no map");
    return;
  }
  if (static_cast<int64_t>(names->size()) > kMaxMaps) check.add(path, kMaxMaps + 1, "names after the 50th are ignored");
  std::set<Text> checked;
  for (size_t i = 0; i < names->size() && static_cast<int64_t>(i) < kMaxMaps; ++i) {
    const Text& name = (*names)[i];
    // A repeated name is checked once but still takes up one of the kMaxMaps places, as it does in
    // readMapList.
    if (!checked.insert(name).second) continue;
    const std::string file = mapFilePath(name);
    // A map that cannot be opened is reported at its line in the list; once it opens, checkMapFile
    // reports under the map's own path.
    if (!canOpenForReading(file)) {
      check.addFatal(path, static_cast<int64_t>(i + 1), "map " + toUtf8(name) + ": " + file + " cannot be read");
      continue;
    }
    checkMapFile(file, check);
  }
}

void checkBanFile(const std::string& path, FileCheck& check) {
  // A missing ban list is no error: the server starts with an empty one.
  FileProblem problem = FileProblem::none;
  const std::optional<std::string> bytes = readBytes(path, kMaxTextFileBytes, problem);
  if (problem == FileProblem::notFound) return;
  if (!bytes) {
    // Added without clearing wouldStart: an unreadable ban list costs the bans, not the start.
    check.add(path, 0, problemText(problem, kMaxTextFileBytes) + ": no ban is in effect");
    return;
  }
  const std::vector<std::string_view> lines = splitByteLines(*bytes);
  for (size_t i = 0; i < lines.size(); ++i) {
    // A ban with an end ("10.1.2.3 until 2027-01-04T05:00:00Z") is one too.
    if (!isServerWrittenIpv4(lines[i]) && !parseTimedBanLine(lines[i])) {
      check.add(path, static_cast<int64_t>(i + 1), shown(lines[i]) + " is not an IPv4 address (it bans nothing)");
    }
  }
}

void checkLogFile(const std::string& path, FileCheck& check) {
  if (path.empty()) {
    // With no path to name, "log" stands in the finding's file field.
    check.add("log", 0, "no log file is named: log lines reach the console only");
    return;
  }
  const size_t slash = path.rfind('/');
  // "server.log" gives ".", "/server.log" gives "/" and "logs/server.log" gives "logs". The folder
  // matters only while the log does not exist, since creating it needs write permission there; an
  // existing log is asked itself. access only asks, so the check creates no file.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const bool writable =
      ::access(path.c_str(), F_OK) == 0 ? ::access(path.c_str(), W_OK) == 0 : ::access(folder.c_str(), W_OK) == 0;
  if (!writable) check.add(path, 0, "cannot be written: log lines reach the console only");
}

}  // namespace zindle
