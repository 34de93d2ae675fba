#include "server/history_commands.h"

#include <chrono>
#include <thread>

#include "history/match_record.h"
#include "history/stats_texts.h"

namespace zindle {

namespace {

ControlSocket::Reply failure(const std::string& answer) { return {{answer}, true}; }

ControlSocket::Reply unavailable(const std::string& error) {
  return failure("The match history is unavailable: " + error);
}

// A query still running past the command's limit gives up a little after
// it, so that the answer sent is the limit's and the worker ends soon.
constexpr int64_t kQueryLimitMs = HistoryCommands::kTimeLimitMs + 1000;

}  // namespace

bool isHistoryCommand(const std::string& line) {
  return line.rfind("stats ", 0) == 0 || line == "stats" || line == "matches";
}

std::optional<ControlSocket::Reply> answerHistoryCommand(const StatsTarget& target, const std::string& line) {
  if (!isHistoryCommand(line)) return std::nullopt;
  const bool stats = line != "matches";
  if (target.kind == StatsTarget::Kind::off) return failure("The match history is off");
  if (stats && line.size() <= 6) return failure("Usage: stats NAME");
  // A connection of its own: the writer's belongs to its thread.
  std::unique_ptr<StatsStore> store = makeStatsStore(target);
  store->limitReads(kQueryLimitMs);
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
  // The last ten alone: no ranks, which sum every row of the history.
  std::vector<MatchRecord> matches;
  if (!store->readLastMatches(10, matches, error)) return unavailable(error);
  return ControlSocket::Reply{lastMatchesText(matches), false};
}

HistoryCommands::HistoryCommands(Answer answer, std::function<void(const std::string& line)> logLine)
    : shared_(std::make_shared<Shared>()) {
  shared_->answer = std::move(answer);
  shared_->logLine = std::move(logLine);
}

std::optional<ControlSocket::Outcome> HistoryCommands::run(const std::string& line,
                                                           const ControlSocket::ReplyLater& later) {
  if (!isHistoryCommand(line)) return std::nullopt;
  std::shared_ptr<Shared> shared = shared_;
  if (shared->running.fetch_add(1) >= kMaxRunning) {
    --shared->running;
    return ControlSocket::Outcome(failure("The match history is busy with " + std::to_string(kMaxRunning) +
                                          " commands; try again later"));
  }
  try {
    std::thread([shared, line, later] {
      // Said like every control command, from here: the log takes
      // stateLock, which a change-over holds for seconds.
      shared->logLine(line);
      later(shared->answer(line));
      --shared->running;
    }).detach();
  } catch (const std::system_error&) {
    --shared->running;
    return ControlSocket::Outcome(failure("The match history cannot start a command now"));
  }
  return ControlSocket::Outcome(ControlSocket::Deferred{
      kTimeLimitMs,
      failure("The match history did not answer within " + std::to_string(kTimeLimitMs / 1000) + " s")});
}

}  // namespace zindle
