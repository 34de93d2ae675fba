/*
 * Turns an unfair claim into counts, log lines and, where its check enforces, a rising level that
 * ends in a message, a kick or a ban. The per-slot PlayerReferee record is the shared state:
 * rule() writes it and describeViolations() turns it into text, both taking the level from
 * violationLevel(). No timer lowers a level here; the decay is worked out when the level is asked
 * for.
 */
#include "referee/referee.h"

#include "base/numbers.h"
#include "net/send.h"
#include "state/player_table.h"
#include "storage/ban_list.h"

namespace zindle {

namespace {

// Spaces the log lines of one check and, separately, the messages sent to the player.
constexpr int64_t kLogPeriodMs = 60000;

// The slot is used as an index unchecked, so a caller must have tested its range.
PlayerReferee& recordOf(Server& server, int64_t slot) { return server.referee[static_cast<size_t>(slot)]; }

Text who(Server& server, int64_t slot) {
  const PlayerSlot& player = server.slot(slot);
  return clippedForLog(player.name) + U" (slot " + formatInteger(slot) + U", " +
         fromUtf8(server.transport.peerAddress(player.tcpConnection)) + U")";
}

// As the operator's kick: everyone is told, the slot is free at once, the
// connection stays open. With ban, the address goes on the ban list too.
void remove(Server& server, int64_t slot, bool ban, int64_t level) {
  PlayerSlot& player = server.slot(slot);
  // Address and description are copied before resetSlot(), since the ban below still needs them.
  const Text address = fromUtf8(server.transport.peerAddress(player.tcpConnection));
  const Text whom = who(server, slot);
  server.logLine(U"Fair play: " + whom + (ban ? U" banned" : U" kicked") + U" at level " + formatInteger(level),
                 {.level = LogLevel::warning, .slot = slot, .name = player.name, .address = toUtf8(address)});
  broadcastTcp(server, escapedOperatorText(player.name) + U" has been kicked.");
  broadcastTcp(server, U"*discon*" + formatInteger(slot));
  resetSlot(server, slot);
  ++(ban ? server.counters.fairPlayBans : server.counters.fairPlayKicks);
  // With no address there is nothing to list; the player is still removed and counted as banned.
  if (!ban || address.empty()) return;
  const BanNote note{"fair play", "level " + std::to_string(level) + ": " + toUtf8(withoutControlCharacters(whom))};
  const std::string failure = appendBan(server, address, note);
  if (!failure.empty()) {
    server.logLine(U"Could not save the ban: " + fromUtf8(failure),
                   {.level = LogLevel::error, .address = toUtf8(address)});
  }
}

}  // namespace

int64_t violationLevel(Server& server, int64_t slot) {
  PlayerReferee& record = recordOf(server, slot);
  const int64_t now = server.elapsedMs();
  const int64_t decay = server.fairPlay.levelDecayMs;
  if (record.level > 0 && now > record.levelAtMs && decay > 0) {
    // Whole steps only: with a decay of 60000 ms, level 3 after 150000 ms falls by 2 to level 1.
    const int64_t fallen = (now - record.levelAtMs) / decay;
    if (fallen >= record.level) {
      record.level = 0;
      record.levelAtMs = now;
    } else {
      record.level -= fallen;
      // Moves on by the steps used, not to now, so the remainder (30000 ms in that example) counts
      // towards the next fall.
      record.levelAtMs += fallen * decay;
    }
  } else if (record.level == 0) {
    // Keeps the start current while the level is zero, so a first violation decays from when it
    // happens.
    record.levelAtMs = now;
  }
  return record.level;
}

std::string describeViolations(Server& server, int64_t slot) {
  if (slot < 1 || slot > kMaxPlayerSlots) return std::string();
  // Asked for first because it may lower the stored level; the counts below do not decay.
  const int64_t level = violationLevel(server, slot);
  const PlayerReferee& record = recordOf(server, slot);
  const auto counts = [](const std::array<int64_t, kClaims>& by) {
    std::string text;
    for (size_t i = 0; i < kClaims; ++i) {
      if (by[i] == 0) continue;
      text += (text.empty() ? "" : ", ") + std::string(kClaimNames[i]) + " " + std::to_string(by[i]);
    }
    return text;
  };
  const std::string refused = counts(record.refused);
  const std::string watched = counts(record.watched);
  if (level == 0 && refused.empty() && watched.empty()) return std::string();
  std::string text = "level " + std::to_string(level);
  if (!refused.empty()) text += "; refused " + refused;
  if (!watched.empty()) text += "; watched " + watched;
  return text;
}

bool rule(Server& server, int64_t slot, Claim claim, const std::string& evidence) {
  // Without a valid slot there is no record to charge, so the mode alone decides and nothing is
  // counted or logged.
  if (slot < 1 || slot > kMaxPlayerSlots) return server.fairPlay.mode(claim) != CheckMode::enforce;
  const auto index = static_cast<size_t>(claim);
  const bool enforced = server.fairPlay.mode(claim) == CheckMode::enforce;
  PlayerReferee& record = recordOf(server, slot);
  const int64_t now = server.elapsedMs();
  ++(enforced ? server.counters.claimsRefused : server.counters.claimsWatched)[index];
  // Every one, for the replay: the log has the first of a minute only.
  server.actions.noteRefusal(now, slot, static_cast<int64_t>(index), enforced, evidence);
  ++(enforced ? record.refused : record.watched)[index];
  // A negative time means this check has not been logged yet.
  if (record.loggedAtMs[index] < 0 || now - record.loggedAtMs[index] >= kLogPeriodMs) {
    record.loggedAtMs[index] = now;
    // Once a minute per check, and within the player's log budget.
    logPlayerLine(server, slot,
                  U"Fair play: " + who(server, slot) + U" " + fromUtf8(evidence, InvalidUtf8::questionMark) +
                      (enforced ? U": refused" : U": watched"),
                  {.level = LogLevel::warning});
  }
  if (!enforced) return true;
  // A slot whose binding another peer claimed is the one wronged, not the
  // one to punish.
  if (claim == Claim::binding) return false;
  // The decay is applied before the new violation is added, and a level already above zero keeps
  // its running decay step.
  const int64_t level = violationLevel(server, slot) + 1;
  record.level = level;
  const FairPlaySettings& settings = server.fairPlay;
  // The harshest measure reached wins, and a threshold of zero turns its measure off.
  if (settings.banAt > 0 && level >= settings.banAt) {
    remove(server, slot, true, level);
  } else if (settings.kickAt > 0 && level >= settings.kickAt) {
    remove(server, slot, false, level);
  } else if (settings.tellAt > 0 && level >= settings.tellAt &&
             (record.toldAtMs < 0 || now - record.toldAtMs >= kLogPeriodMs)) {
    record.toldAtMs = now;
    sendTcp(server, slot, U"*smsg*Fair play: " + escapedOperatorText(fromUtf8(evidence, InvalidUtf8::questionMark)) +
                              U" (refused)");
  }
  return false;
}

}  // namespace zindle
