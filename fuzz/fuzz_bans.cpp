// The ban table: bans.dat from bytes, read the three ways the server reads
// it: at start-up (readBanList, a line a ban), by --check (checkBanFile,
// which asks isServerWrittenIpv4 of every line) and line by line as bytes
// when an unban rewrites the file (removeBan). Then the operator's "bans",
// an "unban" of the first address the file names (typed with blanks around
// it), a ban added (appendBan), the file read again after each as a restart
// would, and connections from the addresses it names. A line may also be a
// ban with an end ("10.1.2.3 until 2999-01-01T00:00:00Z"). What must hold,
// each checked with its name on a violation:
//   - start-up and --check see the same lines, and --check faults exactly
//     the lines that are neither an address as the transport writes one
//     (inet_ntop) nor a ban with an end;
//   - a ban with an end whose end has not come bans its address;
//   - every such address in the file is banned, by text and by bytes, and a
//     connection from it is refused;
//   - "bans" lists each distinct entry once;
//   - an unbanned address is banned neither now nor after a restart, and
//     every other address still is; so for a ban added.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_commands.h"
#include "fuzz_world.h"
#include "state/player_table.h"
#include "storage/ban_list.h"
#include "storage/file_check.h"
#include "storage/text_file.h"

namespace {

using namespace zindle;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "INVARIANT VIOLATED: %s\n", what);
  std::abort();
}

// An address as the transport writes a peer's: what inet_ntop makes of
// what inet_pton reads.
bool isTransportAddress(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  if (copy.find('\0') != std::string::npos || inet_pton(AF_INET, copy.c_str(), &address) != 1) return false;
  char written[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address, written, sizeof written) != nullptr && copy == written;
}

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool banned(const Server& server, const std::string& address) {
  const bool byBytes = isBanned(server, std::string_view(address));
  require(byBytes == isBanned(server, fromUtf8(address)), "a ban holds by text as by bytes");
  return byBytes;
}

// The file read again, as the next start reads it.
void restart(Server& server) { readBanList(server); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::World world;
  Server& server = world.server;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = "fuzz-bans.dat";
  writeFile(path, bytes);
  server.state.banListPath = path;
  readBanList(server);

  const std::vector<std::string_view> lines = splitByteLines(bytes);
  int64_t timedLines = 0;
  for (const std::string_view line : lines) timedLines += parseTimedBanLine(line).has_value();
  require(server.state.banCount == static_cast<int64_t>(lines.size()) - timedLines,
          "start-up reads a ban a line, those with an end apart");
  FileCheck check;
  checkBanFile(path, check);
  std::set<int64_t> faulted;
  for (const Finding& finding : check.findings) faulted.insert(finding.line);
  require(faulted.size() == check.findings.size(), "--check faults a line once");

  std::vector<std::string> addresses;  // in the file's order, each once
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line(lines[i]);
    const bool address = isTransportAddress(line);
    const std::optional<TimedBanLine> timed = parseTimedBanLine(line);
    require(isServerWrittenIpv4(line) == address, "--check knows an address as the transport writes it");
    require(faulted.count(static_cast<int64_t>(i + 1)) == (address || timed ? 0u : 1u),
            "--check faults the non-addresses");
    if (timed) {
      require(!timed->address.empty() && isTransportAddress(timed->address), "a ban with an end names an address");
      if (timed->untilUnixMs > unixNowMs() + 60000) require(banned(server, timed->address), "a ban with an end holds");
    }
    if (isAscii(line)) banned(server, line);
    if (address) {
      require(banned(server, line), "an address in the file is banned");
      if (std::find(addresses.begin(), addresses.end(), line) == addresses.end()) addresses.push_back(line);
    }
  }
  require(isServerWrittenIpv4(bytes) == isTransportAddress(bytes), "--check knows the whole input as inet_pton does");

  // A connection from each of the first few addresses is refused.
  ConnectionId next = 1;
  for (size_t i = 0; i < addresses.size() && i < 3; ++i) {
    const int64_t refused = server.counters.refusedBanned;
    world.transport.connect(next, addresses[i]);
    world.handleEvents();
    require(server.counters.refusedBanned == refused + 1 && slotOfConnection(server, next) <= 0 &&
                server.defences.openConnections.count(next) == 0,
            "a connection from a banned address is refused");
    ++next;
  }

  std::set<Text> distinct;
  for (int64_t entry = 1; entry <= server.state.banCount; ++entry) {
    const Text& text = server.state.banList[static_cast<size_t>(entry)];
    if (!text.empty()) distinct.insert(text);
  }
  for (const auto& [address, ban] : server.state.bans.timed) distinct.insert(fromUtf8(address));
  const CommandResult listed = runControlCommand(server, U"bans");
  require(listed.answers.size() == (distinct.empty() ? 1 : distinct.size()), "\"bans\" lists each entry once");

  if (!addresses.empty()) {
    const std::string gone = addresses.front();
    int64_t occurrences = 0;
    for (const std::string_view line : lines) occurrences += line == gone;
    const int64_t before = server.state.banCount;
    const CommandResult unbanned = runControlCommand(server, U"unban  " + fromUtf8(gone) + U" ");
    require(!unbanned.failed, "an address the file bans is unbanned");
    require(!banned(server, gone), "an unbanned address is let in at once");
    require(server.state.banCount == before - occurrences, "an unban takes that address alone out of the list");
    restart(server);
    require(!banned(server, gone), "an unbanned address stays unbanned after a restart");
    require(server.state.banCount == before - occurrences, "an unban takes that address alone out of the file");
    for (size_t i = 1; i < addresses.size(); ++i) {
      require(banned(server, addresses[i]), "an unban leaves the other bans in the file");
    }
  }

  // A ban added: the fuzzer's own address, never one of the file's.
  const std::string added = "198.51.100.77";
  if (!banned(server, added)) {
    const int64_t before = server.state.banCount;
    require(appendBan(server, fromUtf8(added)).empty(), "a ban is saved");
    require(banned(server, added), "a ban added holds at once");
    restart(server);
    require(banned(server, added), "a ban added holds after a restart");
    require(server.state.banCount == before + 1, "a ban added is one more line of the file");
    for (size_t i = 1; i < addresses.size(); ++i) {
      require(banned(server, addresses[i]), "a ban added leaves the other bans in the file");
    }
  }
  fuzz::checkInvariants(world);
  return 0;
}
