// The fleet client's thread. The main loop publishes a view after each pass
// (nothing is formatted or sent on its thread); this thread tells the Agones
// sidecar what changed, pings its health, and hands its log lines back to be
// written at the next publish, under stateLock, by the loop. It never takes
// stateLock itself, so a loop held in a pause or stuck in a pass never holds
// it up, and a stop never waits for it.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "fleet/fleet_client.h"
#include "net/wake_signal.h"

namespace zindle {

class FleetService {
 public:
  FleetService(std::unique_ptr<SidecarHttp> http, Clock& clock, const std::atomic<int64_t>& nextWakeMs);
  FleetService(const FleetService&) = delete;
  FleetService& operator=(const FleetService&) = delete;

  // After a pass, under stateLock: refreshes the view, wakes the thread when
  // it changed, and writes the thread's log lines since the last publish.
  void publish(Server& server);
  // Runs the conversation on a thread of its own until stop.
  void startThread();
  // After the main loop: ends the call in flight, sends Shutdown once and
  // returns within the budget whatever the sidecar does. A thread that has
  // not ended by then is left to end with the process.
  void stop(int64_t budgetMs);
  // The log lines the thread left, written by the caller's thread, which
  // holds stateLock.
  void writeLogLines(Server& server);

 private:
  void run();

  std::unique_ptr<SidecarHttp> http_;
  Clock& clock_;
  FleetClient client_;
  std::thread thread_;
  WakeSignal wake_;   // a changed view, or the stop
  WakeSignal ended_;  // the thread has sent Shutdown
  std::mutex mutex_;
  // Guarded by mutex_.
  FleetView latest_;
  bool changed_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  int64_t stopDeadlineMs_ = 0;
  std::vector<Text> logLines_;
  // Raised by stop: every call begun before it is abandoned.
  std::atomic<int64_t> generation_{0};
};

}  // namespace zindle
