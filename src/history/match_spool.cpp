#include "history/match_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace zindle {

namespace {

constexpr const char* kTag = "zindle-match-1";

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
  return std::string(kTag) + " " + hex(checksum(payload)) + " " + payload + "\n";
}

bool parseSpoolLine(const std::string& line, MatchRecord& match) {
  const std::string tag = std::string(kTag) + " ";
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
  // The recorder keeps one row a name, and both databases key a match's
  // players by name: a line that names a player twice was not written by a
  // server, and a database would refuse it at every retry, with every match
  // after it waiting behind it. It is damaged, like a bad checksum.
  std::set<std::string> names;
  for (int64_t i = 0; i < players; ++i) {
    MatchPlayer player;
    int64_t atEnd = 0;
    if (!reader.text(player.name) || !reader.number(player.team) || !reader.number(player.kills) ||
        !reader.number(player.deaths) || !reader.number(player.captures) || !reader.number(player.secondsPlayed) ||
        !reader.number(atEnd) || !names.insert(player.name).second) {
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
  if (!reader.atEnd() || read.id.empty()) return false;
  match = std::move(read);
  return true;
}

std::vector<MatchRecord> MatchSpool::load(int64_t& skipped) const {
  skipped = 0;
  std::vector<MatchRecord> matches;
  std::ifstream file(path_, std::ios::binary);
  if (!file) return matches;
  std::ostringstream whole;
  whole << file.rdbuf();
  const std::string bytes = whole.str();
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\n', start);
    // The last line without its newline was cut short.
    const std::string line = end == std::string::npos ? bytes.substr(start) : bytes.substr(start, end - start + 1);
    start = end == std::string::npos ? bytes.size() : end + 1;
    MatchRecord match;
    if (parseSpoolLine(line, match)) {
      matches.push_back(std::move(match));
    } else {
      ++skipped;
    }
  }
  return matches;
}

bool MatchSpool::append(const MatchRecord& match, std::string& error) const {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errorText("cannot open", path_);
    return false;
  }
  const bool written = writeAll(fd, spoolLine(match)) && ::fsync(fd) == 0;
  if (!written) error = errorText("cannot write", path_);
  ::close(fd);
  return written;
}

bool MatchSpool::rewrite(const std::vector<MatchRecord>& matches, std::string& error) const {
  if (matches.empty()) {
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return true;
    error = errorText("cannot remove", path_);
    return false;
  }
  const std::string temporary = path_ + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errorText("cannot open", temporary);
    return false;
  }
  std::string bytes;
  for (const MatchRecord& match : matches) bytes += spoolLine(match);
  const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
  if (!written) error = errorText("cannot write", temporary);
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path_.c_str()) != 0) {
    if (written) error = errorText("cannot rename to", path_);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace zindle
