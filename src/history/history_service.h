// The match history's writer. The main loop hands over, after each pass,
// the matches its journal says have ended; nothing is written on its thread.
// This thread appends each to the spool and flushes it to disk at once, then
// writes the spool's matches to the database in order, one transaction each,
// retrying with back-off while the database is away. It keeps the board the
// pages show, read from the database after each write and each minute. Its
// log lines are handed back and written by the loop under stateLock, as the
// log is not made for two threads. It never takes stateLock.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "history/back_off.h"
#include "history/match_record.h"
#include "history/match_spool.h"
#include "history/stats_store.h"
#include "net/wake_signal.h"
#include "state/server.h"

namespace zindle {

class HistoryService {
 public:
  // Matches waiting for the thread beyond this many are dropped and logged:
  // with matches of a minute or more, only a stuck disk gets there.
  static constexpr size_t kQueueLimit = 64;
  static constexpr int64_t kBoardRefreshMs = 60000;

  HistoryService(std::unique_ptr<StatsStore> store, std::string spoolPath, Clock& clock);
  HistoryService(const HistoryService&) = delete;
  HistoryService& operator=(const HistoryService&) = delete;

  // Before the loop runs: the server's name in the records, and what the
  // spool holds from before (written first, in order).
  void start(std::string serverId, Server& server);
  // After a pass and as a pause begins (server.upper.beforePause), under
  // stateLock: reads the journal, hands the matches that ended to the thread
  // and writes the thread's log lines.
  void publish(Server& server);
  // After the loop, under stateLock: the match in play ends with the
  // server and is handed over, and the thread is told to end once it is on
  // disk (and in the database, when that answers).
  void stop(Server& server);
  // Then waits within the budget for the thread. One still busy by then is
  // left to end with the process: the spool has what it was writing.
  void waitForThread(Server& server, int64_t budgetMs);
  void writeLogLines(Server& server);

  // The latest board; null before the database was first read. Any thread.
  std::shared_ptr<const StatsBoard> board() const;
  // Matches handed over and matches on disk or in the database, for tests.
  int64_t handedOver() const { return handed_.load(); }
  int64_t spooled() const { return spooled_.load(); }
  int64_t written() const { return written_.load(); }
  bool threadEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  void run();
  void log(const std::string& line);
  void spoolTaken(std::deque<MatchRecord>& taken);
  // The spool rewritten without the matches the database has, unless the
  // stop took the file over.
  void rewriteSpool();
  // Writes what waits; false when the database failed.
  bool writePending();
  void refreshBoard();
  // At a stop past its budget, on the caller's thread.
  void spoolWhatIsQueued(Server& server);

  std::unique_ptr<StatsStore> store_;
  MatchSpool spool_;
  Clock& clock_;
  std::unique_ptr<MatchRecorder> recorder_;
  std::thread thread_;
  WakeSignal wake_;
  WakeSignal ended_;
  std::atomic<int64_t> handed_{0};
  std::atomic<int64_t> spooled_{0};
  std::atomic<int64_t> written_{0};
  bool queueFullLogged_ = false;  // the loop's own

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<MatchRecord> queue_;
  std::vector<Text> logLines_;
  std::shared_ptr<const StatsBoard> board_;
  bool stopping_ = false;
  bool finished_ = false;

  // Every use of the spool file. A stop whose thread is stuck on the
  // database appends the matches still queued itself; from then on the
  // thread only appends to the file (a match it writes to the database
  // after that stays in the spool, and its next write at the next start
  // adds nothing, the UUID being the key).
  std::timed_mutex spoolMutex_;
  bool spoolAbandoned_ = false;  // guarded by spoolMutex_

  // The thread's own.
  std::vector<MatchRecord> pending_;  // in the spool, not yet in the database, in order
  BackOff backOff_;
  bool connected_ = false;
  bool outage_ = false;
  bool spoolFailing_ = false;
  int64_t retryAtMs_ = 0;
  int64_t boardDueMs_ = 0;
};

}  // namespace zindle
