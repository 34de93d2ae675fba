// A few threads that run jobs handed to them in turn: for the status
// server's answers that read files, so that the thread serving every
// connection never waits on one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zindle {

class WorkerPool {
 public:
  WorkerPool() = default;
  // Every job queued is run before the threads end: a status server's job
  // resumes a suspended connection, and its daemon must not stop with one
  // suspended.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void start(int threads);
  // Queued for the next free thread; run at once, on the caller's thread,
  // when none was started or the pool is ending.
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zindle
