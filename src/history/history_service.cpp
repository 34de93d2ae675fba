#include "history/history_service.h"

#include <chrono>

#include "game/map_rotation.h"

namespace zindle {

namespace {

constexpr int64_t kWeekMs = 7 * 24 * 3600 * 1000LL;

}  // namespace

HistoryService::HistoryService(std::unique_ptr<StatsStore> store, std::string spoolPath, Clock& clock)
    : store_(std::move(store)), spool_(std::move(spoolPath)), clock_(clock) {}

void HistoryService::start(std::string serverId, Server& server) {
  recorder_ = std::make_unique<MatchRecorder>(std::move(serverId), randomUuid);
  int64_t skipped = 0;
  pending_ = spool_.load(skipped);
  if (skipped > 0) {
    server.logLine(U"Match history: skipped " + fromUtf8(std::to_string(skipped)) +
                   U" damaged line(s) of " + fromUtf8(spool_.path(), InvalidUtf8::questionMark));
    // Appending after a torn line would join the next match to it.
    std::string error;
    if (!spool_.rewrite(pending_, error)) {
      server.logLine(U"Match history: " + fromUtf8(error, InvalidUtf8::questionMark));
    }
  }
  if (!pending_.empty()) {
    server.logLine(U"Match history: " + fromUtf8(std::to_string(pending_.size())) + U" match(es) in " +
                   fromUtf8(spool_.path(), InvalidUtf8::questionMark) + U" to write first");
  }
  thread_ = std::thread([this] { run(); });
  // A map change journals the match's end and then holds the pass for seven
  // seconds: the match is taken before that pause rather than after it, so
  // that a kill meanwhile finds it on disk.
  server.upper.beforePause = [this, &server] { publish(server); };
}

void HistoryService::publish(Server& server) {
  recorder_->read(server.journal, unixNowMs() - server.elapsedMs());
  std::vector<MatchRecord> ended = recorder_->takeFinished();
  std::vector<Text> lines;
  bool handed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (MatchRecord& match : ended) {
      if (queue_.size() >= kQueueLimit) {
        if (!queueFullLogged_) lines.push_back(U"Match history: the writer is stuck; a match was not kept");
        queueFullLogged_ = true;
        continue;
      }
      queueFullLogged_ = false;
      queue_.push_back(std::move(match));
      ++handed_;
      handed = true;
    }
    lines.insert(lines.end(), logLines_.begin(), logLines_.end());
    logLines_.clear();
  }
  if (handed) wake_.raise();
  for (const Text& line : lines) server.logLine(line);
}

void HistoryService::writeLogLines(Server& server) {
  std::vector<Text> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.swap(logLines_);
  }
  for (const Text& line : lines) server.logLine(line);
}

std::shared_ptr<const StatsBoard> HistoryService::board() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return board_;
}

void HistoryService::log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  logLines_.push_back(fromUtf8(line, InvalidUtf8::questionMark));
}

void HistoryService::spoolTaken(std::deque<MatchRecord>& taken) {
  std::lock_guard<std::timed_mutex> lock(spoolMutex_);
  for (MatchRecord& match : taken) {
    std::string error;
    // Appending is safe whoever else has appended; only a rewrite could drop
    // what the stop appended.
    if (spool_.append(match, error)) {
      spoolFailing_ = false;
    } else if (!spoolFailing_) {
      // The game goes on; the match waits in memory for the database.
      log("Match history: could not write the spool: " + error);
      spoolFailing_ = true;
    }
    pending_.push_back(std::move(match));
    ++spooled_;
  }
  taken.clear();
}

bool HistoryService::writePending() {
  std::string error;
  if (!connected_) connected_ = store_->connect(error);
  int64_t count = 0;
  while (connected_ && !pending_.empty()) {
    if (!store_->writeMatch(pending_.front(), error)) {
      store_->disconnect();
      connected_ = false;
      break;
    }
    pending_.erase(pending_.begin());
    ++written_;
    ++count;
    rewriteSpool();
    // A match that arrives meanwhile reaches the disk first.
    std::deque<MatchRecord> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(queue_);
    }
    spoolTaken(taken);
  }
  if (connected_) {
    if (outage_) log("Match history: " + store_->target() + " is back");
    outage_ = false;
    backOff_.reset();
    if (count > 0) boardDueMs_ = 0;
    return true;
  }
  if (!outage_) {
    log("Match history: cannot write to " + store_->target() + ": " + error + "; matches wait in " + spool_.path());
  }
  outage_ = true;
  retryAtMs_ = clock_.elapsedMs() + backOff_.nextDelayMs();
  return false;
}

void HistoryService::rewriteSpool() {
  std::lock_guard<std::timed_mutex> lock(spoolMutex_);
  if (spoolAbandoned_) return;
  std::string error;
  if (!spool_.rewrite(pending_, error) && !spoolFailing_) {
    log("Match history: could not write the spool: " + error);
    spoolFailing_ = true;
  }
}

void HistoryService::refreshBoard() {
  boardDueMs_ = clock_.elapsedMs() + kBoardRefreshMs;
  if (!connected_) return;
  auto board = std::make_shared<StatsBoard>();
  std::string error;
  if (!store_->readBoard(isoTime(unixNowMs() - kWeekMs), *board, error)) {
    store_->disconnect();
    connected_ = false;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  board_ = std::move(board);
}

void HistoryService::run() {
  while (true) {
    std::deque<MatchRecord> taken;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(queue_);
      stopping = stopping_;
    }
    spoolTaken(taken);
    const int64_t now = clock_.elapsedMs();
    if ((!pending_.empty() || !connected_) && (!outage_ || now >= retryAtMs_)) writePending();
    // A stop waits for the disk, and for the database only while it answers.
    if (stopping && (pending_.empty() || outage_)) break;
    if (!outage_ && clock_.elapsedMs() >= boardDueMs_) refreshBoard();
    int64_t waitMs = boardDueMs_ - clock_.elapsedMs();
    if (outage_) waitMs = std::min(waitMs, retryAtMs_ - clock_.elapsedMs());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!queue_.empty() || stopping_ != stopping) continue;
    }
    wake_.wait(std::max<int64_t>(waitMs, 1));
  }
  // Raised first: once finished_ shows, the service may be gone.
  ended_.raise();
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
}

void HistoryService::spoolWhatIsQueued(Server& server) {
  std::deque<MatchRecord> queued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued.swap(queue_);
  }
  // A thread in the middle of a spool write is given a moment; one stuck on
  // the disk cannot hold the stop.
  std::unique_lock<std::timed_mutex> lock(spoolMutex_, std::chrono::milliseconds(250));
  if (!lock.owns_lock()) {
    if (!queued.empty()) server.logLine(U"Match history: a match could not be kept at the stop");
    return;
  }
  spoolAbandoned_ = true;
  for (const MatchRecord& match : queued) {
    std::string error;
    if (!spool_.append(match, error)) server.logLine(U"Match history: " + fromUtf8(error, InvalidUtf8::questionMark));
  }
}

void HistoryService::stop(Server& server) {
  server.upper.beforePause = nullptr;
  journalMatchEnd(server, MatchEndReason::shutdown);
  publish(server);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.raise();
}

void HistoryService::waitForThread(Server& server, int64_t budgetMs) {
  const int64_t deadlineMs = clock_.elapsedMs() + budgetMs;
  if (!thread_.joinable()) return;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (finished_) break;
    }
    const int64_t leftMs = deadlineMs - clock_.elapsedMs();
    if (leftMs <= 0) {
      spoolWhatIsQueued(server);
      thread_.detach();
      writeLogLines(server);
      return;
    }
    ended_.wait(leftMs);
  }
  thread_.join();
  writeLogLines(server);
}

}  // namespace zindle
