#include "storage/ban_list.h"

#include "storage/text_file.h"

namespace zindle {

void readBanList(Server& server) {
  server.logLine(U"Reading banned IP's");
  server.state.banList.assign(1, Text());
  server.state.banCount = 0;
  std::optional<std::vector<Text>> lines = readTextLines(server.state.banListPath);
  if (!lines) return;
  for (const Text& line : *lines) server.state.banList.push_back(line);
  server.state.banCount = static_cast<int64_t>(lines->size());
}

std::string banFilePath(const Server& server) {
  return server.state.banListPath.empty() ? std::string("bans.dat") : server.state.banListPath;
}

bool isBanned(const Server& server, TextView address) {
  for (int64_t entry = 1; entry <= server.state.banCount; ++entry) {
    if (server.state.banList[static_cast<size_t>(entry)] == address) return true;
  }
  return false;
}

void appendBan(Server& server, const Text& address) {
  // The ban goes to the file read at start-up, so that it holds after a
  // restart. The ban takes effect even when the file cannot be written.
  appendLine(banFilePath(server), address);
  server.state.banList.push_back(address);
  server.state.banCount = static_cast<int64_t>(server.state.banList.size()) - 1;
}

}  // namespace zindle
