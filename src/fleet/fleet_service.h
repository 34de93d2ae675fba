// The fleet client's threads. The main loop publishes a view after each pass
// (nothing is formatted or sent on its thread), and at the start of a map
// change the view the change will leave, so that the sidecar hears of it
// before the change's pauses rather than after them; one thread tells the
// Agones sidecar what changed and pings its health, another watches the
// GameServer for its allocation. Their log lines are handed back to be
// written at the next publish, under stateLock, by the loop. Neither takes
// stateLock itself, so a loop held in a pause or stuck in a pass never holds
// them up, and a stop never waits for them.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "fleet/fleet_client.h"
#include "fleet/game_server_watch.h"
#include "net/wake_signal.h"

namespace zindle {

class FleetService {
 public:
  // wakeLoop, when given, is called (from the watch's thread) once the
  // server is Allocated, so that a sleeping loop looks at it at once.
  FleetService(std::unique_ptr<SidecarHttp> http, Clock& clock, const std::atomic<int64_t>& nextWakeMs,
               std::function<void()> wakeLoop = {});
  FleetService(const FleetService&) = delete;
  FleetService& operator=(const FleetService&) = delete;

  // After a pass, under stateLock: refreshes the view, wakes the thread when
  // it changed, and writes the threads' log lines since the last publish.
  void publish(Server& server);
  // As a map change begins, under stateLock: the view it will leave (the
  // next map, nobody joined), told at once.
  void publishChangeOver(Server& server, const Text& nextMap);
  // Runs the conversation and the watch on threads of their own until stop.
  void startThread();
  // Whether the sidecar has said that the GameServer is Allocated. Any
  // thread.
  bool allocated() const { return watch_.allocated(); }
  // The GameServer's name, waiting for the sidecar up to the budget; empty
  // when it did not say.
  std::string gameServerName(int64_t budgetMs) { return watch_.waitForName(budgetMs); }
  // After the main loop: ends the calls in flight, sends Shutdown once and
  // returns within the budget whatever the sidecar does. A thread that has
  // not ended by then is left to end with the process.
  void stop(int64_t budgetMs);
  // The log lines the threads left, written by the caller's thread, which
  // holds stateLock.
  void writeLogLines(Server& server);

 private:
  void run();
  void runWatch();

  std::unique_ptr<SidecarHttp> http_;
  Clock& clock_;
  std::function<void()> wakeLoop_;
  FleetClient client_;
  GameServerWatch watch_;
  std::thread thread_;
  std::thread watchThread_;
  WakeSignal wake_;        // a changed view, the allocation, or the stop
  WakeSignal watchWake_;   // the stop, for the watch's back-off
  WakeSignal ended_;       // a thread has ended
  std::mutex mutex_;
  // Guarded by mutex_.
  FleetView latest_;
  bool changed_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  bool watchFinished_ = false;
  int64_t stopDeadlineMs_ = 0;
  std::vector<Text> logLines_;
  // Raised by stop: every call begun before it is abandoned.
  std::atomic<int64_t> generation_{0};
};

}  // namespace zindle
