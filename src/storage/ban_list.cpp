/*
 * Decides whether an address is banned at this moment. Both isBanned overloads walk the plain
 * entries first, then look the address up among the bans with an end and the fleet's, where the
 * end is compared with the game clock.
 */
#include "storage/ban_list.h"

namespace zindle {

namespace {

template <typename Bans>
bool bannedBy(const Bans& bans, std::string_view address, int64_t now) {
  if (bans.empty()) return false;
  const auto found = bans.find(address);
  // An end equal to now is already over. The comparison is needed because an ended ban stays in
  // timed until endDueBans takes it out.
  return found != bans.end() && found->second.untilMs > now;
}

}  // namespace

std::string banFilePath(const std::string& banListPath) {
  return banListPath.empty() ? std::string("bans.dat") : banListPath;
}

std::string banFilePath(const Server& server) { return banFilePath(server.state.banListPath); }

bool isBanned(const Server& server, TextView address) {
  // Entry 0 is an empty placeholder. banCount must stay the list's size less one, or the index
  // runs past the end.
  for (int64_t entry = 1; entry <= server.state.banCount; ++entry) {
    if (server.state.banList[static_cast<size_t>(entry)] == address) return true;
  }
  const BanState& bans = server.state.bans;
  if (bans.timed.empty() && bans.fleet.empty()) return false;
  const std::optional<std::string> ascii = asciiAddress(address);
  return ascii && (bannedBy(bans.timed, *ascii, server.clock.elapsedMs()) ||
                   bannedBy(bans.fleet, *ascii, server.clock.elapsedMs()));
}

bool isBanned(const Server& server, std::string_view address) {
  auto sameAddress = [address](TextView entry) {
    if (entry.size() != address.size()) return false;
    for (size_t i = 0; i < entry.size(); ++i) {
      // Where char is signed, a byte from 0x80 up would become a huge code point without the cast.
      if (entry[i] != static_cast<unsigned char>(address[i])) return false;
    }
    return true;
  };
  for (int64_t entry = 1; entry <= server.state.banCount; ++entry) {
    if (sameAddress(server.state.banList[static_cast<size_t>(entry)])) return true;
  }
  const BanState& bans = server.state.bans;
  if (bans.timed.empty() && bans.fleet.empty()) return false;
  const int64_t now = server.clock.elapsedMs();
  return bannedBy(bans.timed, address, now) || bannedBy(bans.fleet, address, now);
}

}  // namespace zindle
