#include "fleet/fleet_service.h"

#include <algorithm>

namespace zindle {

namespace {

// Shutdown is the last word of a process that must be gone within 5 s of
// its stop signal: it gets a second at most, never a retry.
constexpr int64_t kShutdownLimitMs = 1000;

}  // namespace

FleetService::FleetService(std::unique_ptr<SidecarHttp> http, Clock& clock, const std::atomic<int64_t>& nextWakeMs,
                           std::function<void()> wakeLoop)
    : http_(std::move(http)),
      clock_(clock),
      wakeLoop_(std::move(wakeLoop)),
      client_(*http_, clock, nextWakeMs),
      watch_(*http_, clock, [this] {
        wake_.raise();
        if (wakeLoop_) wakeLoop_();
      }) {}

void FleetService::publish(Server& server) {
  bool changed = false;
  std::vector<Text> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed = refreshFleetView(server, latest_);
    changed_ = changed_ || changed;
    lines.swap(logLines_);
  }
  if (changed) wake_.raise();
  for (const Text& line : lines) server.logLine(line);
  // The watch's own, which may hold a stream open for hours between them.
  for (const Text& line : watch_.takeLogLines()) server.logLine(line);
}

void FleetService::publishChangeOver(Server& server, const Text& nextMap) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // What refreshFleetView will find once the change is over, so that it
    // then finds nothing new.
    latest_.mapName = nextMap;
    latest_.gameMode = server.settings.gameMode;
    latest_.maxPlayers = server.settings.maxPlayers;
    latest_.players.clear();
    changed_ = true;
  }
  wake_.raise();
  writeLogLines(server);
}

void FleetService::writeLogLines(Server& server) {
  std::vector<Text> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.swap(logLines_);
  }
  for (const Text& line : lines) server.logLine(line);
  for (const Text& line : watch_.takeLogLines()) server.logLine(line);
}

void FleetService::startThread() {
  thread_ = std::thread([this] { run(); });
  watchThread_ = std::thread([this] { runWatch(); });
}

void FleetService::run() {
  FleetView view;
  while (true) {
    int64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      if (changed_) view = latest_;
      changed_ = false;
      generation = generation_.load();
    }
    if (watch_.allocated()) client_.noteAllocated();
    const int64_t dueMs = client_.step(view, [this, generation] { return generation_.load() != generation; });
    std::vector<Text> lines = client_.takeLogLines();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      logLines_.insert(logLines_.end(), lines.begin(), lines.end());
      if (stopping_ || changed_) continue;
    }
    // A raise between the look above and this wait is kept by the signal,
    // so the wait then ends at once.
    wake_.wait(dueMs - clock_.elapsedMs());
  }
  int64_t limitMs = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    limitMs = std::min(kShutdownLimitMs, stopDeadlineMs_ - clock_.elapsedMs());
  }
  if (limitMs > 0) client_.shutdown(limitMs);
  std::vector<Text> lines = client_.takeLogLines();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    logLines_.insert(logLines_.end(), lines.begin(), lines.end());
    finished_ = true;
  }
  ended_.raise();
}

void FleetService::runWatch() {
  while (true) {
    int64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      generation = generation_.load();
    }
    const int64_t dueMs = watch_.round([this, generation] { return generation_.load() != generation; });
    if (dueMs == GameServerWatch::kFinished) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    watchWake_.wait(dueMs - clock_.elapsedMs());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watchFinished_ = true;
  }
  ended_.raise();
}

void FleetService::stop(int64_t budgetMs) {
  const int64_t deadlineMs = clock_.elapsedMs() + budgetMs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stopDeadlineMs_ = deadlineMs;
    // The calls in flight are abandoned: libcurl notices within a second.
    ++generation_;
  }
  wake_.raise();
  watchWake_.raise();
  if (!thread_.joinable()) return;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (finished_ && watchFinished_) break;
    }
    const int64_t leftMs = deadlineMs - clock_.elapsedMs();
    if (leftMs <= 0) {
      thread_.detach();
      watchThread_.detach();
      return;
    }
    ended_.wait(leftMs);
  }
  thread_.join();
  watchThread_.join();
}

}  // namespace zindle
