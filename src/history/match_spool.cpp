#include "history/match_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace zindle {

namespace {

constexpr const char* kTag = "zindle-match-1";
// A checkpoint of the match in play: the same fields after a tag of its
// own, so that neither a reader nor an older server (which skips it as a
// damaged line) takes it for a match that ended.
constexpr const char* kCheckpointTag = "zindle-checkpoint-1";
// Marks the fields after the rounds, which a line has only when its record
// leaves rows out (see match_record.h): the unlisted counts, then each listed
// round's number. Lines without it read as every row listed, rounds
// numbered from 1, which is what older servers wrote and still read.
constexpr const char* kUnlistedMark = "unlisted";
// Marks the fair play refusals, after the unlisted counts when there are
// any: their count, then for each a player's place in the list, the check's
// name and the number refused. Lines without it read as none refused.
constexpr const char* kRefusedMark = "refused";
// Marks what came with the match's winner, last of all: the winner's text,
// then each listed player's rounds won, in the list's order. Lines without
// it read as no winner said and no rounds won.
constexpr const char* kResultsMark = "results";

uint64_t checksum(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Fields are separated by tabs; a name may hold any character.
void addField(std::string& out, const std::string& field) {
  if (!out.empty()) out += '\t';
  for (const char c : field) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

void addNumber(std::string& out, int64_t value) { addField(out, std::to_string(value)); }

bool splitFields(const std::string& payload, std::vector<std::string>& fields) {
  fields.assign(1, std::string());
  for (size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\') {
      if (++i >= payload.size()) return false;
      const char e = payload[i];
      if (e == '\\') {
        fields.back() += '\\';
      } else if (e == 't') {
        fields.back() += '\t';
      } else if (e == 'n') {
        fields.back() += '\n';
      } else if (e == 'r') {
        fields.back() += '\r';
      } else {
        return false;
      }
    } else {
      fields.back() += c;
    }
  }
  return true;
}

class FieldReader {
 public:
  explicit FieldReader(const std::vector<std::string>& fields) : fields_(fields) {}
  bool text(std::string& out) {
    if (next_ >= fields_.size()) return false;
    out = fields_[next_++];
    return true;
  }
  bool number(int64_t& out) {
    std::string field;
    if (!text(field) || field.empty() || field.size() > 20) return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(field.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = value;
    return true;
  }
  bool count(int64_t& out, int64_t fieldsEach) {
    if (!number(out) || out < 0) return false;
    return out <= static_cast<int64_t>((fields_.size() - next_) / static_cast<size_t>(fieldsEach));
  }
  bool atEnd() const { return next_ == fields_.size(); }

 private:
  const std::vector<std::string>& fields_;
  size_t next_ = 0;
};

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Where the file's last whole line ends: its size, or less when it ends
// without a line end.
bool wholeLinesEnd(int fd, off_t& end) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  end = status.st_size;
  char buffer[65536];
  while (end > 0) {
    const off_t from = end > static_cast<off_t>(sizeof buffer) ? end - static_cast<off_t>(sizeof buffer) : 0;
    const size_t want = static_cast<size_t>(end - from);
    const ssize_t got = ::pread(fd, buffer, want, from);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(want)) return false;
    if (buffer[want - 1] == '\n' && end == status.st_size) return true;
    for (size_t i = want; i > 0; --i) {
      if (buffer[i - 1] == '\n') {
        end = from + static_cast<off_t>(i);
        return true;
      }
    }
    end = from;
  }
  return true;
}

bool cutTo(int fd, off_t size) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return status.st_size == size || ::ftruncate(fd, size) == 0;
}

std::string errorText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string spoolLine(const MatchRecord& match) {
  std::string payload;
  for (const std::string* field : {&match.id, &match.server, &match.map, &match.mapSha3, &match.mode,
                                   &match.startedAt, &match.endedAt, &match.endReason}) {
    addField(payload, *field);
  }
  addNumber(payload, match.teamKills);
  addNumber(payload, static_cast<int64_t>(match.players.size()));
  for (const MatchPlayer& player : match.players) {
    addField(payload, player.name);
    for (const int64_t value : {player.team, player.kills, player.deaths, player.captures, player.secondsPlayed,
                                int64_t{player.atEnd ? 1 : 0}}) {
      addNumber(payload, value);
    }
  }
  addNumber(payload, static_cast<int64_t>(match.rounds.size()));
  for (const MatchRound& round : match.rounds) {
    addField(payload, round.endedAt);
    addField(payload, round.winnerName);
    addNumber(payload, round.winnerTeam);
  }
  bool numbered = false;
  for (size_t i = 0; i < match.rounds.size(); ++i) numbered = numbered || roundNumber(match, i) != int64_t(i) + 1;
  if (match.unlisted.any() || numbered) {
    addField(payload, kUnlistedMark);
    const UnlistedRows& u = match.unlisted;
    for (const int64_t value : {u.players, u.kills, u.deaths, u.captures, u.secondsPlayed, u.rounds}) {
      addNumber(payload, value);
    }
    for (size_t i = 0; i < match.rounds.size(); ++i) addNumber(payload, roundNumber(match, i));
  }
  int64_t refusals = 0;
  for (const MatchPlayer& player : match.players) refusals += static_cast<int64_t>(player.refused.size());
  if (refusals > 0) {
    addField(payload, kRefusedMark);
    addNumber(payload, refusals);
    for (size_t i = 0; i < match.players.size(); ++i) {
      for (const auto& [check, count] : match.players[i].refused) {
        addNumber(payload, static_cast<int64_t>(i));
        addField(payload, check);
        addNumber(payload, count);
      }
    }
  }
  bool roundsWon = false;
  for (const MatchPlayer& player : match.players) roundsWon = roundsWon || player.roundsWon != 0;
  if (!match.winner.empty() || roundsWon) {
    addField(payload, kResultsMark);
    addField(payload, match.winner);
    for (const MatchPlayer& player : match.players) addNumber(payload, player.roundsWon);
  }
  return std::string(match.inProgress ? kCheckpointTag : kTag) + " " + hex(checksum(payload)) + " " + payload + "\n";
}

bool parseSpoolLine(const std::string& line, MatchRecord& match) {
  const bool inProgress = line.rfind(std::string(kCheckpointTag) + " ", 0) == 0;
  const std::string tag = std::string(inProgress ? kCheckpointTag : kTag) + " ";
  if (line.size() < tag.size() + 17 || line.compare(0, tag.size(), tag) != 0 || line.back() != '\n') return false;
  const std::string sum = line.substr(tag.size(), 16);
  if (line[tag.size() + 16] != ' ') return false;
  const std::string payload = line.substr(tag.size() + 17, line.size() - tag.size() - 18);
  if (hex(checksum(payload)) != sum) return false;
  std::vector<std::string> fields;
  if (!splitFields(payload, fields)) return false;
  FieldReader reader(fields);
  MatchRecord read;
  for (std::string* field : {&read.id, &read.server, &read.map, &read.mapSha3, &read.mode, &read.startedAt,
                             &read.endedAt, &read.endReason}) {
    if (!reader.text(*field)) return false;
  }
  int64_t players = 0;
  if (!reader.number(read.teamKills) || !reader.count(players, 7)) return false;
  for (int64_t i = 0; i < players; ++i) {
    MatchPlayer player;
    int64_t atEnd = 0;
    if (!reader.text(player.name) || !reader.number(player.team) || !reader.number(player.kills) ||
        !reader.number(player.deaths) || !reader.number(player.captures) || !reader.number(player.secondsPlayed) ||
        !reader.number(atEnd)) {
      return false;
    }
    player.atEnd = atEnd != 0;
    read.players.push_back(std::move(player));
  }
  int64_t rounds = 0;
  if (!reader.count(rounds, 3)) return false;
  for (int64_t i = 0; i < rounds; ++i) {
    MatchRound round;
    if (!reader.text(round.endedAt) || !reader.text(round.winnerName) || !reader.number(round.winnerTeam)) {
      return false;
    }
    read.rounds.push_back(std::move(round));
  }
  std::string mark;
  if (!reader.atEnd() && !reader.text(mark)) return false;
  if (mark == kUnlistedMark) {
    UnlistedRows& u = read.unlisted;
    for (int64_t* value : {&u.players, &u.kills, &u.deaths, &u.captures, &u.secondsPlayed, &u.rounds}) {
      if (!reader.number(*value)) return false;
    }
    for (MatchRound& round : read.rounds) {
      if (!reader.number(round.number)) return false;
    }
    mark.clear();
    if (!reader.atEnd() && !reader.text(mark)) return false;
  }
  if (mark == kRefusedMark) {
    int64_t refusals = 0;
    if (!reader.count(refusals, 3)) return false;
    for (int64_t i = 0; i < refusals; ++i) {
      int64_t place = 0;
      std::string check;
      int64_t count = 0;
      if (!reader.number(place) || !reader.text(check) || !reader.number(count) || place < 0 ||
          place >= static_cast<int64_t>(read.players.size()) || check.empty() || count <= 0) {
        return false;
      }
      read.players[static_cast<size_t>(place)].refused[check] = count;
    }
    mark.clear();
    if (!reader.atEnd() && !reader.text(mark)) return false;
  }
  if (mark == kResultsMark) {
    if (!reader.text(read.winner)) return false;
    for (MatchPlayer& player : read.players) {
      if (!reader.number(player.roundsWon)) return false;
    }
  } else if (!mark.empty()) {
    return false;
  }
  if (!reader.atEnd() || read.id.empty()) return false;
  // An older server's line may list any number of rows.
  boundRecord(read);
  read.inProgress = inProgress;
  match = std::move(read);
  return true;
}

std::vector<MatchRecord> settleCheckpoints(std::vector<MatchRecord> lines) {
  std::set<std::string> ended;
  for (const MatchRecord& match : lines) {
    if (!match.inProgress) ended.insert(match.id);
  }
  // The last checkpoint of each match, by its place among the lines.
  std::map<std::string, size_t> lastCheckpoint;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].inProgress) lastCheckpoint[lines[i].id] = i;
  }
  std::vector<MatchRecord> settled;
  for (size_t i = 0; i < lines.size(); ++i) {
    MatchRecord& match = lines[i];
    if (match.inProgress) {
      // Superseded: by a later checkpoint, or by the match's end (which
      // comes after its checkpoints, but wherever it is it wins).
      if (ended.count(match.id) != 0 || lastCheckpoint.at(match.id) != i) continue;
      match.inProgress = false;
      match.endReason = kLostEndReason;
    }
    settled.push_back(std::move(match));
  }
  return settled;
}

std::vector<MatchRecord> MatchSpool::load(int64_t& skipped) const {
  const std::string checkpointTag = std::string(kCheckpointTag) + " ";
  skipped = 0;
  std::vector<MatchRecord> matches;
  std::ifstream file(path_, std::ios::binary);
  if (!file) return matches;
  std::ostringstream whole;
  whole << file.rdbuf();
  const std::string bytes = whole.str();
  const std::string tag = std::string(kTag) + " ";
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\n', start);
    // The last line without its newline was cut short.
    const std::string line = end == std::string::npos ? bytes.substr(start) : bytes.substr(start, end - start + 1);
    start = end == std::string::npos ? bytes.size() : end + 1;
    MatchRecord match;
    if (parseSpoolLine(line, match)) {
      matches.push_back(std::move(match));
      continue;
    }
    ++skipped;
    // A line cut short without its newline, with a whole one appended after
    // it, reads as one damaged line: the whole one is found by its tag (of
    // either kind). A name may hold a tag too, but what follows it then
    // fails the checksum.
    for (size_t at = 1; at < line.size(); ++at) {
      at = std::min(line.find(tag, at), line.find(checkpointTag, at));
      if (at == std::string::npos) break;
      if (parseSpoolLine(line.substr(at), match)) {
        matches.push_back(std::move(match));
        break;
      }
    }
  }
  return matches;
}

bool MatchSpool::append(const MatchRecord& match, std::string& error) const {
  return appendLine(spoolLine(match), error);
}

bool MatchSpool::appendLine(const std::string& line, std::string& error) const {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errorText("cannot open", path_);
    return false;
  }
  // What a write cut short left (a full disk, a crash) is cut off first, so
  // that this line starts a line of its own and is read back whole.
  off_t whole = 0;
  if (!wholeLinesEnd(fd, whole) || !cutTo(fd, whole)) {
    error = errorText("cannot cut the torn end of", path_);
    ::close(fd);
    return false;
  }
  const bool written = writeAll(fd, line) && ::fsync(fd) == 0;
  if (!written) {
    error = errorText("cannot write", path_);
    // The part that went in is cut off again at once; failing that, the
    // next append does it.
    const int writeError = errno;
    if (cutTo(fd, whole)) ::fdatasync(fd);
    errno = writeError;
  }
  ::close(fd);
  return written;
}

bool writeSpoolFile(const std::string& path, const std::vector<MatchRecord>& matches, std::string& error) {
  std::string bytes;
  for (const MatchRecord& match : matches) bytes += spoolLine(match);
  return writeSpoolBytes(path, bytes, error);
}

bool writeSpoolBytes(const std::string& path, const std::string& bytes, std::string& error) {
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errorText("cannot open", temporary);
    return false;
  }
  const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
  if (!written) error = errorText("cannot write", temporary);
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (written) error = errorText("cannot rename to", path);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::string MatchSpool::refusedPath(const MatchRecord& match) const {
  bool plain = !match.id.empty() && match.id.size() <= 64;
  for (const char c : match.id) {
    plain = plain && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-');
  }
  return path_ + ".refused-" + (plain ? match.id : hex(checksum(match.id)));
}

bool MatchSpool::rewrite(const std::vector<MatchRecord>& matches, std::string& error) const {
  std::string bytes;
  for (const MatchRecord& match : matches) bytes += spoolLine(match);
  return rewriteLines(bytes, error);
}

bool MatchSpool::rewriteLines(const std::string& lines, std::string& error) const {
  if (lines.empty()) {
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return true;
    error = errorText("cannot remove", path_);
    return false;
  }
  return writeSpoolBytes(path_, lines, error);
}

}  // namespace zindle
