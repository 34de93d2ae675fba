#include "storage/ban_list.h"

#include <algorithm>

#include "storage/text_file.h"

namespace zindle {

std::string banFilePath(const std::string& banListPath) {
  return banListPath.empty() ? std::string("bans.dat") : banListPath;
}

std::string banFilePath(const Server& server) { return banFilePath(server.state.banListPath); }

void readBanList(Server& server) {
  server.logLine(U"Reading banned IP's");
  server.state.banList.assign(1, Text());
  server.state.banCount = 0;
  FileProblem problem = FileProblem::none;
  std::optional<std::vector<Text>> lines = readTextLines(banFilePath(server), &problem);
  if (!lines) {
    // No file yet is the usual start; a file that is there but cannot be
    // read means bans the operator made are not in effect.
    if (problem != FileProblem::notFound) {
      server.logLine(U"Could not read the ban list: " + fromUtf8(describe(problem)), {.level = LogLevel::error});
    }
    return;
  }
  for (const Text& line : *lines) server.state.banList.push_back(line);
  server.state.banCount = static_cast<int64_t>(lines->size());
}

bool isBanned(const Server& server, TextView address) {
  for (int64_t entry = 1; entry <= server.state.banCount; ++entry) {
    if (server.state.banList[static_cast<size_t>(entry)] == address) return true;
  }
  return false;
}

bool isBanned(const Server& server, std::string_view address) {
  auto sameAddress = [address](TextView entry) {
    if (entry.size() != address.size()) return false;
    for (size_t i = 0; i < entry.size(); ++i) {
      if (entry[i] != static_cast<unsigned char>(address[i])) return false;
    }
    return true;
  };
  for (int64_t entry = 1; entry <= server.state.banCount; ++entry) {
    if (sameAddress(server.state.banList[static_cast<size_t>(entry)])) return true;
  }
  return false;
}

std::string appendBan(Server& server, const Text& address) {
  // In memory first: the ban takes effect even when the file cannot be
  // written.
  server.state.banList.push_back(address);
  server.state.banCount = static_cast<int64_t>(server.state.banList.size()) - 1;
  return appendLine(banFilePath(server), address);
}

BanRemoval removeBan(Server& server, const Text& address) {
  BanRemoval removal;
  std::vector<Text>& list = server.state.banList;
  const auto removed = std::remove(list.begin() + 1, list.end(), address);
  removal.wasBanned = removed != list.end();
  list.erase(removed, list.end());
  server.state.banCount = static_cast<int64_t>(list.size()) - 1;
  // From the file as it is now, not from the list in memory: lines the
  // operator added since start-up stay, and a ban that could not be saved is
  // not saved now behind the operator's back. Lines are compared and kept as
  // bytes, so nothing else of the file changes but its line ends.
  const std::string path = banFilePath(server);
  std::string bytes;
  const FileProblem problem = readFileBytes(path, kMaxTextFileBytes, bytes);
  if (problem == FileProblem::notFound) return removal;
  if (problem != FileProblem::none) {
    removal.failure = path + ": " + describe(problem);
    return removal;
  }
  const std::string line = toUtf8(address);
  std::string kept;
  bool inFile = false;
  ByteLineCursor cursor(bytes);
  while (std::optional<std::string_view> next = cursor.next()) {
    if (*next == line) {
      inFile = true;
      continue;
    }
    kept.append(*next);
    kept.append("\r\n");
  }
  if (!inFile) return removal;
  removal.wasBanned = true;
  removal.failure = replaceFile(path, kept);
  return removal;
}

}  // namespace zindle
