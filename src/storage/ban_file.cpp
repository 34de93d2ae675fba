// The ban list's reading and writing: the ban file, the bans with an end,
// and the changes for the fleet. The test of every datagram is in
// ban_list.cpp.
#include "storage/ban_list.h"

#include <algorithm>
#include <functional>

#include "storage/file_check.h"
#include "storage/text_file.h"

namespace zindle {

namespace {

// A wall time as the game clock has it now.
int64_t gameClockTime(Server& server, int64_t untilUnixMs) {
  return server.elapsedMs() + (untilUnixMs - unixNowMs());
}

// For the fleet's database, when the server shares its bans.
void shareChange(Server& server, BanChange change) {
  if (!server.state.bans.shared) return;
  // A ban with an end says when it was made itself, from the same reading of
  // the clock as its end: the file's write between them may take a while.
  if (change.atUnixMs == 0) change.atUnixMs = unixNowMs();
  server.state.bans.changes.push_back(std::move(change));
}

// One more line of the ban file; a line the file would not take is kept in
// memory so that a re-read does not lose it.
std::string appendBanLine(Server& server, const Text& line) {
  const std::string failure = appendLine(banFilePath(server), line);
  if (!failure.empty()) server.state.bans.unsaved.push_back(line);
  return failure;
}

// A line of the file, as a ban: plain entries into banList, bans with an end
// that has not come into bans.timed (the latest end of an address wins).
void takeLine(Server& server, const Text& line) {
  const std::optional<std::string> ascii = asciiAddress(line);
  const std::optional<TimedBanLine> timed = ascii ? parseTimedBanLine(*ascii) : std::nullopt;
  if (!timed) {
    server.state.banList.push_back(line);
    return;
  }
  const int64_t untilMs = gameClockTime(server, timed->untilUnixMs);
  if (untilMs <= server.elapsedMs()) return;
  TimedBan& ban = server.state.bans.timed[timed->address];
  if (ban.untilUnixMs >= timed->untilUnixMs) return;
  ban.untilUnixMs = timed->untilUnixMs;
  ban.untilMs = untilMs;
}

struct Rewrite {
  bool changed = false;
  std::string failure;
};

// The ban file without the lines drop picks, every other line kept byte for
// byte (its line end made CR LF). Read from the file as it is now, not from
// memory: lines the operator added since it was read stay, and a ban that
// could not be saved is not saved now behind the operator's back.
Rewrite rewriteBanFile(const std::string& path, const std::function<bool(std::string_view)>& drop) {
  Rewrite rewrite;
  std::string bytes;
  const FileProblem problem = readFileBytes(path, kMaxTextFileBytes, bytes);
  if (problem == FileProblem::notFound) return rewrite;
  if (problem != FileProblem::none) {
    rewrite.failure = path + ": " + describe(problem);
    return rewrite;
  }
  std::string kept;
  ByteLineCursor cursor(bytes);
  while (std::optional<std::string_view> next = cursor.next()) {
    if (drop(*next)) {
      rewrite.changed = true;
      continue;
    }
    kept.append(*next);
    kept.append("\r\n");
  }
  if (rewrite.changed) rewrite.failure = replaceFile(path, kept);
  return rewrite;
}

// Whether a line of the file bans the address: alone, or with an end.
bool lineBans(std::string_view line, std::string_view address) {
  if (line == address) return true;
  const std::optional<TimedBanLine> timed = parseTimedBanLine(line);
  return timed && timed->address == address;
}

// Every ban of the address this server holds itself, in memory and in the
// file; the fleet's are left alone.
BanRemoval removeOwnBans(Server& server, const Text& address) {
  BanRemoval removal;
  std::vector<Text>& list = server.state.banList;
  const auto removed = std::remove(list.begin() + 1, list.end(), address);
  removal.wasBanned = removed != list.end();
  list.erase(removed, list.end());
  server.state.banCount = static_cast<int64_t>(list.size()) - 1;
  const std::optional<std::string> ascii = asciiAddress(address);
  if (!ascii) return removal;
  BanState& bans = server.state.bans;
  removal.wasBanned = bans.timed.erase(*ascii) > 0 || removal.wasBanned;
  std::erase_if(bans.unsaved, [&](const Text& line) {
    const std::optional<std::string> unsaved = asciiAddress(line);
    return line == address || (unsaved && lineBans(*unsaved, *ascii));
  });
  const Rewrite rewrite =
      rewriteBanFile(banFilePath(server), [&](std::string_view line) { return lineBans(line, *ascii); });
  removal.wasBanned = removal.wasBanned || rewrite.changed;
  removal.failure = rewrite.failure;
  return removal;
}

}  // namespace

namespace {

void readBanFile(Server& server) {
  FileProblem problem = FileProblem::none;
  std::optional<std::vector<Text>> lines = readTextLines(banFilePath(server), &problem);
  if (!lines && problem != FileProblem::notFound) {
    // A file that is there but cannot be read means bans the operator made
    // are not in effect; on a re-read, those read before stay.
    server.logLine(U"Could not read the ban list: " + fromUtf8(describe(problem)), {.level = LogLevel::error});
    return;
  }
  server.state.banList.assign(1, Text());
  server.state.bans.timed.clear();
  // No file yet is the usual start, and a file taken away lifts its bans.
  if (lines) {
    for (const Text& line : *lines) takeLine(server, line);
  }
  for (const Text& line : server.state.bans.unsaved) takeLine(server, line);
  server.state.banCount = static_cast<int64_t>(server.state.banList.size()) - 1;
}

}  // namespace

void readBanList(Server& server) {
  server.logLine(U"Reading banned IP's");
  readBanFile(server);
}

bool readBanListAgain(Server& server) {
  const std::vector<Text> list = server.state.banList;
  std::vector<std::pair<std::string, int64_t>> timed;
  for (const auto& [address, ban] : server.state.bans.timed) timed.emplace_back(address, ban.untilUnixMs);
  readBanFile(server);
  std::vector<std::pair<std::string, int64_t>> timedNow;
  for (const auto& [address, ban] : server.state.bans.timed) timedNow.emplace_back(address, ban.untilUnixMs);
  return list != server.state.banList || timed != timedNow;
}

std::string appendBan(Server& server, const Text& address, const BanNote& note) {
  // In memory first: the ban takes effect even when the file cannot be
  // written.
  server.state.banList.push_back(address);
  server.state.banCount = static_cast<int64_t>(server.state.banList.size()) - 1;
  const std::string failure = appendBanLine(server, address);
  if (const std::optional<std::string> ascii = asciiAddress(address)) {
    shareChange(server, {false, *ascii, 0, 0, note.by, note.reason});
  }
  return failure;
}

std::string banAddress(Server& server, const std::string& address, int64_t durationMs, const BanNote& note) {
  const Text text = fromUtf8(address);
  const BanRemoval earlier = removeOwnBans(server, text);
  const int64_t nowUnixMs = unixNowMs();
  const int64_t untilUnixMs = durationMs > 0 ? nowUnixMs + durationMs : 0;
  std::string failure;
  if (durationMs > 0) {
    server.state.bans.timed[address] = {untilUnixMs, server.elapsedMs() + durationMs};
    failure = appendBanLine(server, fromUtf8(timedBanLine(address, untilUnixMs)));
  } else {
    server.state.banList.push_back(text);
    server.state.banCount = static_cast<int64_t>(server.state.banList.size()) - 1;
    failure = appendBanLine(server, text);
  }
  // What the fleet's database will hold once the change is in: until its
  // next read brings it, the fleet's old ban of the address must not outlast
  // the operator's new one.
  if (auto fleet = server.state.bans.fleet.find(address); fleet != server.state.bans.fleet.end()) {
    fleet->second = {untilUnixMs, durationMs > 0 ? server.elapsedMs() + durationMs : kNoEnd, note.by, note.reason};
  }
  shareChange(server, {false, address, untilUnixMs, nowUnixMs, note.by, note.reason});
  return earlier.failure.empty() ? failure : earlier.failure;
}

BanRemoval removeBan(Server& server, const Text& address, bool share) {
  BanRemoval removal = removeOwnBans(server, address);
  const std::optional<std::string> ascii = asciiAddress(address);
  if (!ascii) return removal;
  removal.wasBanned = server.state.bans.fleet.erase(*ascii) > 0 || removal.wasBanned;
  // Lifted in the database whatever this server knew of it: the fleet may
  // hold a ban this server has not read yet.
  if (share && isServerWrittenIpv4(*ascii)) shareChange(server, {true, *ascii, 0, 0, "", ""});
  return removal;
}

void endDueBans(Server& server) {
  BanState& bans = server.state.bans;
  if (bans.timed.empty()) return;
  const int64_t now = server.elapsedMs();
  std::vector<std::string> ended;
  for (auto it = bans.timed.begin(); it != bans.timed.end();) {
    if (it->second.untilMs > now) {
      ++it;
      continue;
    }
    ended.push_back(it->first);
    it = bans.timed.erase(it);
  }
  if (ended.empty()) return;
  for (const std::string& address : ended) server.logLine(U"Ban of " + fromUtf8(address) + U" ended");
  // Out of the file every line whose end has come by the wall clock, and
  // those of the bans that just ended here (the two clocks may differ by a
  // little).
  const int64_t wallNow = unixNowMs();
  const auto due = [&](std::string_view line) {
    const std::optional<TimedBanLine> timed = parseTimedBanLine(line);
    return timed && (timed->untilUnixMs <= wallNow ||
                     std::find(ended.begin(), ended.end(), timed->address) != ended.end());
  };
  // A ban of an address whose end came is over, whatever else it held: a
  // later ban of it replaced the earlier ones.
  std::erase_if(bans.unsaved, [&](const Text& line) {
    const std::optional<std::string> ascii = asciiAddress(line);
    return ascii && due(*ascii);
  });
  const Rewrite rewrite = rewriteBanFile(banFilePath(server), due);
  if (!rewrite.failure.empty()) server.logLine(U"Could not save the bans: " + fromUtf8(rewrite.failure));
}

}  // namespace zindle
