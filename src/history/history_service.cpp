#include "history/history_service.h"

#include <chrono>

#include "game/map_rotation.h"

namespace zindle {

namespace {

constexpr int64_t kWeekMs = 7 * 24 * 3600 * 1000LL;
// A thread with nothing to do looks again this often anyway.
constexpr int64_t kIdleWaitMs = 3600000;

// A database's message in one log line: its first line (PostgreSQL's
// DETAIL lines quote the values, names among them), clipped.
std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  return line;
}

}  // namespace

HistoryService::HistoryService(std::unique_ptr<StatsStore> store, std::string spoolPath, Clock& clock)
    : store_(std::move(store)), spool_(std::move(spoolPath)), clock_(clock) {}

void HistoryService::start(std::string serverId, Server& server) {
  recorder_ = std::make_unique<MatchRecorder>(std::move(serverId), randomUuid);
  // Read once now, before the loop lets anyone in: the first read registers
  // the recorder with the journal, which holds for it only what comes
  // after. Left to the first pass, a client fast enough to join and flood
  // before it (the sockets are open, and input is served between passes)
  // could push the match's start out of the journal's last entries.
  recorder_->read(server.journal, unixNowMs() - server.elapsedMs());
  int64_t skipped = 0;
  std::vector<MatchRecord> spooled = spool_.load(skipped);
  if (skipped > 0) {
    server.logLine(U"Match history: skipped " + fromUtf8(std::to_string(skipped)) + U" damaged line(s) of " +
                   fromUtf8(spool_.path(), InvalidUtf8::questionMark));
    // What is left is rewritten whole, without the damage.
    std::string error;
    if (!spool_.rewrite(spooled, error)) {
      server.logLine(U"Match history: " + fromUtf8(error, InvalidUtf8::questionMark));
    }
  }
  if (!spooled.empty()) {
    server.logLine(U"Match history: " + fromUtf8(std::to_string(spooled.size())) + U" match(es) in " +
                   fromUtf8(spool_.path(), InvalidUtf8::questionMark) + U" to write first");
  }
  for (MatchRecord& match : spooled) pending_.push_back({std::make_shared<const MatchRecord>(std::move(match)), true});
  spoolThread_ = std::thread([this] { runSpool(); });
  writerThread_ = std::thread([this] { runWriter(); });
  // A map change journals the match's end and then holds the pass for
  // seconds: the match is taken as that pause begins rather than after it,
  // so that a kill meanwhile finds it on disk.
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
  if (handed) spoolWake_.raise();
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

bool HistoryService::spoolMissing() {
  for (Pending& pending : pending_) {
    if (pending.onDisk) continue;
    std::string error;
    // Appending is safe whoever else has appended; only a rewrite could drop
    // what the stop appended.
    if (!spool_.append(*pending.match, error)) {
      // The game goes on; the match waits in memory, and the later ones
      // behind it, so that the file keeps their order.
      if (!spoolFailing_) log("Match history: could not write the spool: " + error);
      spoolFailing_ = true;
      return false;
    }
    spoolFailing_ = false;
    pending.onDisk = true;
  }
  return true;
}

void HistoryService::runSpool() {
  while (true) {
    std::deque<MatchRecord> taken;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(queue_);
      stopping = stopping_;
    }
    bool allOnDisk = true;
    {
      std::lock_guard<std::timed_mutex> lock(spoolMutex_);
      for (MatchRecord& match : taken)
        pending_.push_back({std::make_shared<const MatchRecord>(std::move(match)), false});
      if (!spoolAbandoned_) allOnDisk = spoolMissing();
    }
    spooled_ += static_cast<int64_t>(taken.size());
    if (!taken.empty()) writerWake_.raise();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A stop takes what was queued before it; one still off the disk
      // waits for the database (or is appended by the stop itself).
      if (stopping && queue_.empty()) break;
      if (!queue_.empty() || stopping_ != stopping) continue;
    }
    spoolWake_.wait(allOnDisk ? kIdleWaitMs : kSpoolRetryMs);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    spoolEnded_ = true;
  }
  writerWake_.raise();
  // Raised last: once both threads show ended, the service may be gone.
  ended_.raise();
}

bool HistoryService::anyPending() {
  std::lock_guard<std::timed_mutex> lock(spoolMutex_);
  return !pending_.empty();
}

bool HistoryService::moveAside(const MatchRecord& match, const std::string& reason) {
  std::lock_guard<std::timed_mutex> lock(spoolMutex_);
  const std::string path = spool_.refusedPath(match);
  std::string error;
  if (!writeSpoolFile(path, {match}, error)) {
    if (!asideFailing_) log("Match history: could not move aside a match " + store_->target() + " refused: " + error);
    asideFailing_ = true;
    return false;
  }
  asideFailing_ = false;
  pending_.pop_front();
  log("Match history: " + store_->target() + " refused match " + firstLine(match.id) + " (" + firstLine(reason) +
      "); moved aside to " + path + ", the next matches go on");
  if (spoolAbandoned_) return true;
  // The spool without it, so that the next start does not try it again.
  std::vector<MatchRecord> left;
  for (const Pending& pending : pending_) left.push_back(*pending.match);
  if (spool_.rewrite(left, error)) {
    for (Pending& pending : pending_) pending.onDisk = true;
  } else if (!spoolFailing_) {
    log("Match history: could not write the spool: " + error);
    spoolFailing_ = true;
  }
  return true;
}

bool HistoryService::writePending() {
  std::string error;
  if (!connected_) connected_ = store_->connect(error);
  int64_t count = 0;
  bool diskFailed = false;
  while (connected_) {
    std::shared_ptr<const MatchRecord> next;
    {
      std::lock_guard<std::timed_mutex> lock(spoolMutex_);
      if (pending_.empty()) break;
      next = pending_.front().match;
    }
    const WriteOutcome outcome = store_->writeMatch(*next, error);
    if (outcome == WriteOutcome::unavailable) {
      store_->disconnect();
      connected_ = false;
      break;
    }
    if (outcome == WriteOutcome::refused) {
      // Its content, not the database: no outage, and the rest go on.
      if (!moveAside(*next, error)) {
        diskFailed = true;
        break;
      }
      ++refused_;
      continue;
    }
    {
      std::lock_guard<std::timed_mutex> lock(spoolMutex_);
      // Only the spool's thread adds, at the back: the front is this one.
      pending_.pop_front();
      // Every line the file holds is in the database now.
      std::string ignored;
      if (pending_.empty() && !spoolAbandoned_ && !spool_.rewrite({}, ignored) && !spoolFailing_) {
        log("Match history: could not write the spool: " + ignored);
        spoolFailing_ = true;
      }
    }
    ++written_;
    ++count;
  }
  if (count > 0) boardDueMs_ = 0;
  if (connected_ && !diskFailed) {
    if (outage_) log("Match history: " + store_->target() + " is back");
    outage_ = false;
    backOff_.reset();
    return true;
  }
  if (!connected_ && !outage_) {
    log("Match history: cannot write to " + store_->target() + ": " + error + "; matches wait in " + spool_.path());
    outage_ = true;
  }
  retryAtMs_ = clock_.elapsedMs() + backOff_.nextDelayMs();
  return false;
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

void HistoryService::runWriter() {
  bool failed = false;
  while (true) {
    bool stopping = false;
    bool spoolEnded = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
      spoolEnded = spoolEnded_;
    }
    const int64_t now = clock_.elapsedMs();
    if ((anyPending() || !connected_) && (!failed || now >= retryAtMs_)) failed = !writePending();
    // A stop waits for the disk, and for the database only while it answers.
    if (stopping && spoolEnded && (!anyPending() || failed)) break;
    if (!failed && !stopping && clock_.elapsedMs() >= boardDueMs_) refreshBoard();
    int64_t waitMs = boardDueMs_ - clock_.elapsedMs();
    if (failed) waitMs = std::min(waitMs, retryAtMs_ - clock_.elapsedMs());
    if (stopping) waitMs = std::min<int64_t>(waitMs, kSpoolRetryMs);
    if (!failed && anyPending()) continue;
    writerWake_.wait(std::max<int64_t>(waitMs, 1));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writerEnded_ = true;
  }
  ended_.raise();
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
  for (MatchRecord& match : queued) pending_.push_back({std::make_shared<const MatchRecord>(std::move(match)), false});
  for (Pending& pending : pending_) {
    if (pending.onDisk) continue;
    std::string error;
    if (spool_.append(*pending.match, error)) {
      pending.onDisk = true;
    } else {
      server.logLine(U"Match history: " + fromUtf8(error, InvalidUtf8::questionMark));
    }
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
  spoolWake_.raise();
  writerWake_.raise();
}

void HistoryService::waitForThread(Server& server, int64_t budgetMs) {
  const int64_t deadlineMs = clock_.elapsedMs() + budgetMs;
  if (!spoolThread_.joinable() && !writerThread_.joinable()) return;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (spoolEnded_ && writerEnded_) break;
    }
    const int64_t leftMs = deadlineMs - clock_.elapsedMs();
    if (leftMs <= 0) {
      spoolWhatIsQueued(server);
      if (spoolThread_.joinable()) spoolThread_.detach();
      if (writerThread_.joinable()) writerThread_.detach();
      writeLogLines(server);
      return;
    }
    ended_.wait(leftMs);
  }
  spoolThread_.join();
  writerThread_.join();
  writeLogLines(server);
  // A match the disk refused and the database could not take is tried on
  // the disk once more, rather than ending with the process.
  bool offDisk = false;
  {
    std::lock_guard<std::timed_mutex> lock(spoolMutex_);
    for (const Pending& pending : pending_) offDisk = offDisk || !pending.onDisk;
  }
  if (offDisk) spoolWhatIsQueued(server);
}

}  // namespace zindle
