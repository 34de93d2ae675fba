// The operator's two history commands, answered from the database:
// "stats NAME" (a player's totals) and "matches" (the last ten). Never on
// the control socket's thread and never under stateLock: each runs on a
// worker thread of its own, with its own connection, and the socket waits
// for its answer at most kTimeLimitMs while it serves every other client
// (zindle-ctl --ping above all) as usual. At most kMaxRunning run at once,
// counting those that passed their limit and have not ended yet (each
// gives up its queries soon after the limit); a further one is answered at
// once that the history is busy.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/stats_store.h"
#include "net/control_socket.h"

namespace zindle {

// The answer when the line is one of them; nothing otherwise (the line is
// then an ordinary command). target off: the history is off. An answer that
// gives no totals or matches (off, unavailable, no such player, usage) is a
// failure, so that zindle-ctl exits 1. Blocks on the database: for a worker.
std::optional<ControlSocket::Reply> answerHistoryCommand(const StatsTarget& target, const std::string& line);

bool isHistoryCommand(const std::string& line);

class HistoryCommands {
 public:
  static constexpr int64_t kTimeLimitMs = 5000;
  static constexpr int64_t kMaxRunning = 4;

  // answer runs on the workers (answerHistoryCommand in the server);
  // logLine writes a line to the server's log from a worker.
  using Answer = std::function<ControlSocket::Reply(const std::string& line)>;
  HistoryCommands(Answer answer, std::function<void(const std::string& line)> logLine);

  // For the control socket: a history command handed to a worker, or
  // answered at once when too many run; nothing for any other line.
  std::optional<ControlSocket::Outcome> run(const std::string& line, const ControlSocket::ReplyLater& later);
  int64_t running() const { return shared_->running.load(); }

 private:
  // Outlives this object for the workers still running.
  struct Shared {
    Answer answer;
    std::function<void(const std::string&)> logLine;
    std::atomic<int64_t> running{0};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace zindle
