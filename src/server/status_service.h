// The operator's status server: the main loop publishes a snapshot after
// each pass, and an HTTP thread answers /metrics, /status.json, /map.json
// and the live page from the latest one, never touching the live records.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "net/http_status_server.h"
#include "status/status_snapshot.h"

namespace zindle {

class HistoryService;

class StatusService {
 public:
  // Binds the address and port; false, with error set, when it cannot.
  // more: routes of the layers beside status (the match history's).
  bool open(const std::string& address, int64_t port, std::string& error, std::vector<HttpRoute> more = {});
  // Serves on a thread of its own, for the rest of the process.
  void startThread();
  // The loop's appointment and the clock it is kept by, read live when the
  // metrics are asked for (both are safe from any thread).
  void watchLoop(const std::atomic<int64_t>& nextWakeMs, Clock& clock) {
    nextWakeMs_ = &nextWakeMs;
    clock_ = &clock;
  }
  // After a pass, under stateLock: copies what the pages show. Nothing is
  // formatted here.
  void publish(Server& server);

  // The answers, for the routes (and tests).
  HttpAnswer metrics() const;
  HttpAnswer status() const;
  HttpAnswer map() const;
  static HttpAnswer page();
  // /stats.json from the history's latest board; null: the history is off.
  static HttpAnswer stats(const HistoryService* history);

 private:
  // The time since the snapshot was taken, by the loop's clock; 0 before
  // watchLoop.
  int64_t ageOf(const StatusSnapshot& snapshot) const;

  StatusBoard board_;
  const std::atomic<int64_t>* nextWakeMs_ = nullptr;
  Clock* clock_ = nullptr;
  std::shared_ptr<const StatusSnapshot> last_;  // the main loop's own
  HttpStatusServer http_;
  // The map's text is made once per map, by whichever request needs it first.
  mutable std::mutex mapMutex_;
  mutable int64_t mapTextGeneration_ = -1;
  mutable std::shared_ptr<const std::string> mapText_;
};

}  // namespace zindle
