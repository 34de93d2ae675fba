#include "server/history_commands.h"

#include <chrono>

#include "history/match_record.h"
#include "history/stats_texts.h"

namespace zindle {

namespace {

ControlSocket::Reply failure(const std::string& answer) { return {{answer}, true}; }

ControlSocket::Reply unavailable(const std::string& error) {
  return failure("The match history is unavailable: " + error);
}

}  // namespace

std::optional<ControlSocket::Reply> answerHistoryCommand(const StatsTarget& target, const std::string& line) {
  const bool stats = line.rfind("stats ", 0) == 0 || line == "stats";
  const bool matches = line == "matches";
  if (!stats && !matches) return std::nullopt;
  if (target.kind == StatsTarget::Kind::off) return failure("The match history is off");
  if (stats && line.size() <= 6) return failure("Usage: stats NAME");
  // A connection of its own: the writer's belongs to its thread.
  std::unique_ptr<StatsStore> store = makeStatsStore(target);
  std::string error;
  if (!store->connect(error)) return unavailable(error);
  if (stats) {
    PlayerTotals totals;
    // The name as the server holds it, which is what the history stores.
    const std::string name = toUtf8(fromUtf8(line.substr(6)));
    if (!store->readPlayer(name, totals, error)) return unavailable(error);
    if (totals.matches == 0) return failure("No matches kept for " + name);
    return ControlSocket::Reply{{playerTotalsText(totals)}, false};
  }
  StatsBoard board;
  const int64_t weekAgoMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            7 * 24 * 3600 * 1000LL;
  if (!store->readBoard(isoTime(weekAgoMs), board, error)) return unavailable(error);
  return ControlSocket::Reply{lastMatchesText(board), false};
}

}  // namespace zindle
