#include "history/history_service.h"

#include <algorithm>
#include <chrono>
#include <set>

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

MatchRecorder::Standing standingIn(Server& server) {
  return [&server](int64_t slot, MatchPlayer& figures) {
    if (slot < 1 || slot > kMaxPlayerSlots) return false;
    const PlayerSlot& player = server.slot(slot);
    if (player.joined != 1) return false;
    figures.name = toUtf8(player.name);
    figures.team = player.team;
    figures.kills = player.kills;
    figures.deaths = player.matchDeaths;
    figures.captures = player.flagCaptures;
    figures.roundsWon = player.roundsWon;
    const auto& refused = server.referee[static_cast<size_t>(slot)].refused;
    for (size_t check = 0; check < kClaims; ++check) {
      if (refused[check] > 0) figures.refused[std::string(kClaimNames[check])] = refused[check];
    }
    return true;
  };
}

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
  const std::vector<MatchRecord> lines = spool_.load(skipped);
  std::set<std::string> ended;
  bool checkpoints = false;
  for (const MatchRecord& line : lines) {
    if (line.inProgress) {
      checkpoints = true;
    } else {
      ended.insert(line.id);
    }
  }
  std::vector<MatchRecord> spooled = settleCheckpoints(lines);
  if (skipped > 0) {
    server.logLine(U"Match history: skipped " + fromUtf8(std::to_string(skipped)) + U" damaged line(s) of " +
                   fromUtf8(spool_.path(), InvalidUtf8::questionMark));
  }
  for (const MatchRecord& match : spooled) {
    if (ended.count(match.id) != 0) continue;
    server.logLine(U"Match history: match " + fromUtf8(match.id, InvalidUtf8::questionMark) + U" on " +
                   fromUtf8(match.map, InvalidUtf8::questionMark) +
                   U" was cut short (the server ended without ending it); kept as lost with its figures of " +
                   fromUtf8(match.endedAt, InvalidUtf8::questionMark));
  }
  if (skipped > 0 || checkpoints) {
    // What is left is rewritten whole, without the damage, and with each
    // match cut short as the match it now is.
    std::string error;
    if (!spool_.rewrite(spooled, error)) {
      server.logLine(U"Match history: " + fromUtf8(error, InvalidUtf8::questionMark));
    }
  }
  if (!spooled.empty()) {
    server.logLine(U"Match history: " + fromUtf8(std::to_string(spooled.size())) + U" match(es) in " +
                   fromUtf8(spool_.path(), InvalidUtf8::questionMark) + U" to write first");
  }
  for (MatchRecord& match : spooled) {
    const auto bytes = static_cast<int64_t>(spoolLine(match).size());
    pending_.push_back({std::make_shared<const MatchRecord>(std::move(match)), true, bytes});
  }
  spoolThread_ = std::thread([this] { runSpool(); });
  writerThread_ = std::thread([this] { runWriter(); });
  // A map change journals the match's end and then holds the pass for
  // seconds: the match is taken as that pause begins rather than after it,
  // so that a kill meanwhile finds it on disk.
  server.upper.beforePause = [this, &server] { publish(server); };
}

void HistoryService::publish(Server& server) {
  const int64_t wallOffsetMs = unixNowMs() - server.elapsedMs();
  recorder_->read(server.journal, wallOffsetMs);
  std::vector<MatchRecord> ended = recorder_->takeFinished();
  // The next match is checkpointed as soon as it has a player.
  if (!ended.empty()) nextCheckpointMs_ = 0;
  std::shared_ptr<const MatchRecord> checkpoint;
  bool changed = false;
  const int64_t nowMs = server.elapsedMs();
  if (recorder_->inPlay() && nowMs >= nextCheckpointMs_) {
    changed = recorder_->changedSinceCheckpoint();
    if (std::optional<MatchRecord> taken = recorder_->checkpoint(standingIn(server), nowMs, wallOffsetMs)) {
      checkpoint = std::make_shared<const MatchRecord>(std::move(*taken));
      nextCheckpointMs_ = nowMs + kCheckpointMs;
      ++checkpointsTaken_;
    }
  }
  std::vector<Text> lines;
  bool handed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (MatchRecord& match : ended) {
      // Its end supersedes a checkpoint of it not taken yet.
      if (checkpointQueued_ && checkpointQueued_->id == match.id) checkpointQueued_.reset();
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
    if (checkpoint) {
      // One not taken yet is replaced; what it changed is still to write.
      checkpointChanged_ = (checkpointQueued_ && checkpointChanged_) || changed;
      checkpointQueued_ = std::move(checkpoint);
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

bool HistoryService::rewriteSpool(std::string& error) {
  std::string bytes;
  std::vector<int64_t> sizes;
  for (const Pending& pending : pending_) {
    const size_t before = bytes.size();
    bytes += spoolLine(*pending.match);
    sizes.push_back(static_cast<int64_t>(bytes.size() - before));
  }
  const size_t matchBytes = bytes.size();
  if (checkpoint_) bytes += spoolLine(*checkpoint_);
  if (!spool_.rewriteLines(bytes, error)) return false;
  for (size_t i = 0; i < pending_.size(); ++i) {
    pending_[i].onDisk = true;
    pending_[i].bytes = sizes[i];
  }
  diskCheckpointId_ = checkpoint_ ? checkpoint_->id : std::string();
  diskCheckpointBytes_ = static_cast<int64_t>(bytes.size() - matchBytes);
  if (checkpoint_ && checkpointDirty_) ++checkpointsSpooled_;
  checkpointDirty_ = false;
  deadBytes_ = 0;
  return true;
}

bool HistoryService::spoolMissing() {
  for (Pending& pending : pending_) {
    if (pending.onDisk) continue;
    std::string error;
    // The end of the match whose checkpoints the file holds: the file is
    // written again without them (atomically: a kill meanwhile finds one
    // or the other), so that it never holds both. Should that fail (a full
    // disk has no room for a second copy), the end is appended after them,
    // which supersedes them as well.
    bool written = !diskCheckpointId_.empty() && diskCheckpointId_ == pending.match->id && rewriteSpool(error);
    if (!written) {
      // Appending is safe whoever else has appended; only a rewrite could
      // drop what the stop appended.
      const std::string line = spoolLine(*pending.match);
      written = spool_.appendLine(line, error);
      if (written) {
        pending.onDisk = true;
        pending.bytes = static_cast<int64_t>(line.size());
        if (diskCheckpointId_ == pending.match->id) {
          deadBytes_ += diskCheckpointBytes_;
          diskCheckpointId_.clear();
          diskCheckpointBytes_ = 0;
        }
      }
    }
    if (!written) {
      // The game goes on; the match waits in memory, and the later ones
      // behind it, so that the file keeps their order.
      if (!spoolFailing_) log("Match history: could not write the spool: " + error);
      spoolFailing_ = true;
      return false;
    }
    spoolFailing_ = false;
  }
  return true;
}

bool HistoryService::spoolCheckpoint() {
  if (!checkpoint_ || !checkpointDirty_) return true;
  const std::string line = spoolLine(*checkpoint_);
  int64_t live = static_cast<int64_t>(line.size());
  for (const Pending& pending : pending_) live += pending.bytes;
  // What the file holds that nothing needs once this line is in.
  const int64_t dead = deadBytes_ + diskCheckpointBytes_;
  std::string error;
  bool written = false;
  if (dead >= live) {
    written = rewriteSpool(error);
  } else {
    written = spool_.appendLine(line, error);
    if (written) {
      deadBytes_ = dead;
      diskCheckpointId_ = checkpoint_->id;
      diskCheckpointBytes_ = static_cast<int64_t>(line.size());
      checkpointDirty_ = false;
      ++checkpointsSpooled_;
    }
  }
  if (!written) {
    if (!spoolFailing_) log("Match history: could not write the spool: " + error);
    spoolFailing_ = true;
    return false;
  }
  spoolFailing_ = false;
  return true;
}

void HistoryService::runSpool() {
  while (true) {
    std::deque<MatchRecord> taken;
    std::shared_ptr<const MatchRecord> checkpoint;
    bool changed = false;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(queue_);
      checkpoint.swap(checkpointQueued_);
      changed = checkpointChanged_;
      stopping = stopping_;
    }
    bool allOnDisk = true;
    const bool newCheckpoint = checkpoint != nullptr;
    {
      std::lock_guard<std::timed_mutex> lock(spoolMutex_);
      for (MatchRecord& match : taken) {
        // Its end supersedes its checkpoint, for the disk and the database.
        if (checkpoint_ && checkpoint_->id == match.id) {
          checkpoint_.reset();
          checkpointDirty_ = false;
        }
        pending_.push_back({std::make_shared<const MatchRecord>(std::move(match)), false, 0});
      }
      if (checkpoint) {
        // A checkpoint that changed nothing but its time is for the
        // database alone (which sees from it that the server lives): the
        // file keeps the one it has.
        checkpointDirty_ = checkpointDirty_ || changed || diskCheckpointId_ != checkpoint->id;
        checkpoint_ = std::move(checkpoint);
        ++checkpointNumber_;
      }
      if (!spoolAbandoned_) allOnDisk = spoolMissing() && spoolCheckpoint();
    }
    spooled_ += static_cast<int64_t>(taken.size());
    if (!taken.empty() || newCheckpoint) writerWake_.raise();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A stop takes what was queued before it; one still off the disk
      // waits for the database (or is appended by the stop itself).
      if (stopping && queue_.empty()) break;
      if (!queue_.empty() || checkpointQueued_ || stopping_ != stopping) continue;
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
  const int64_t checkpointDueMs = checkpointWriteDueMs();
  std::lock_guard<std::timed_mutex> lock(spoolMutex_);
  return !pending_.empty() || clock_.elapsedMs() >= checkpointDueMs;
}

int64_t HistoryService::checkpointWriteDueMs() {
  std::lock_guard<std::timed_mutex> lock(spoolMutex_);
  if (!checkpoint_) return INT64_MAX;
  // A newer one at once; the same again when due, even if the loop has
  // handed no newer one (an empty server's loop sleeps): the database must
  // see that the server lives, or another would take its match for lost.
  return checkpointNumber_ != checkpointWrittenNumber_ ? 0 : checkpointRewriteDueMs_;
}

bool HistoryService::anyMatchPending() {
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
  if (!rewriteSpool(error) && !spoolFailing_) {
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
      // Every match the file holds is in the database now: what it keeps
      // is the checkpoint of the match in play, if there is one.
      std::string ignored;
      if (pending_.empty() && !spoolAbandoned_ && !rewriteSpool(ignored) && !spoolFailing_) {
        log("Match history: could not write the spool: " + ignored);
        spoolFailing_ = true;
      }
    }
    ++written_;
    ++count;
  }
  // The match in play after those that ended, as it came.
  if (connected_ && !diskFailed) writeCheckpoint(error);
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

void HistoryService::writeCheckpoint(std::string& error) {
  std::shared_ptr<const MatchRecord> checkpoint;
  int64_t number = 0;
  {
    std::lock_guard<std::timed_mutex> lock(spoolMutex_);
    if (!pending_.empty() || !checkpoint_) return;
    if (checkpointNumber_ == checkpointWrittenNumber_ && clock_.elapsedMs() < checkpointRewriteDueMs_) return;
    checkpoint = checkpoint_;
    number = checkpointNumber_;
  }
  const WriteOutcome outcome = store_->writeCheckpoint(*checkpoint, error);
  if (outcome == WriteOutcome::unavailable) {
    store_->disconnect();
    connected_ = false;
    return;
  }
  checkpointWrittenNumber_ = number;
  // Six times within the time that makes a checkpoint stale, at least:
  // every 10 s, or more often where that time is shortened (tests).
  checkpointRewriteDueMs_ = clock_.elapsedMs() + std::clamp<int64_t>(lostAfterMs_ / 6, 50, kCheckpointMs);
  if (outcome == WriteOutcome::written) {
    ++checkpointsWritten_;
    return;
  }
  // Its content: its end will most likely be refused too, and moved aside
  // then. Said once a match; the next checkpoints are tried all the same.
  if (checkpointRefusedId_ != checkpoint->id) {
    log("Match history: " + store_->target() + " refused a checkpoint of match " + firstLine(checkpoint->id) + " (" +
        firstLine(error) + ")");
  }
  checkpointRefusedId_ = checkpoint->id;
}

void HistoryService::sweep() {
  sweepDueMs_ = clock_.elapsedMs() + kSweepMs;
  if (!connected_) return;
  std::vector<std::string> ids;
  std::string error;
  if (!store_->readStaleCheckpoints(lostAfterMs_, ids, error)) {
    store_->disconnect();
    connected_ = false;
    return;
  }
  // This server's own matches (the one in play, and those whose end waits
  // for the database) are not lost, whatever the database saw of them (an
  // outage of its own, say).
  std::set<std::string> own;
  {
    std::lock_guard<std::timed_mutex> lock(spoolMutex_);
    if (checkpoint_) own.insert(checkpoint_->id);
    for (const Pending& pending : pending_) own.insert(pending.match->id);
  }
  for (const std::string& id : ids) {
    if (own.count(id) != 0) continue;
    std::optional<MatchRecord> kept;
    const WriteOutcome outcome = store_->keepLost(id, lostAfterMs_, kept, error);
    if (outcome == WriteOutcome::unavailable) {
      store_->disconnect();
      connected_ = false;
      return;
    }
    if (outcome == WriteOutcome::refused) {
      log("Match history: " + store_->target() + " refused the lost match " + firstLine(id) + " (" +
          firstLine(error) + "); its checkpoint is dropped");
      continue;
    }
    if (!kept) continue;
    ++keptLost_;
    boardDueMs_ = 0;
    log("Match history: match " + firstLine(kept->id) + " of " + firstLine(kept->server) + " on " +
        firstLine(kept->map) + " had no checkpoint for " + std::to_string(lostAfterMs_ / 1000) +
        " s; kept as lost with its figures of " + kept->endedAt);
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
    if (stopping && spoolEnded && (!anyMatchPending() || failed)) break;
    if (!failed && !stopping && clock_.elapsedMs() >= sweepDueMs_) sweep();
    if (!failed && !stopping && clock_.elapsedMs() >= boardDueMs_) refreshBoard();
    int64_t waitMs = std::min({boardDueMs_, sweepDueMs_, checkpointWriteDueMs()}) - clock_.elapsedMs();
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
