// The match history's writer. The main loop hands over, after each pass,
// the matches its journal says have ended; nothing is written on its thread.
// Two threads of the history's own take it from there:
// - the spool's appends each match to the spool and flushes it to disk at
//   once, within milliseconds of the match's end, whatever the database
//   does; a match the disk would not take (full) stays in memory, in its
//   place, and is tried again every second until it is on disk;
// - the database's writes the spool's matches in order, one transaction
//   each, retrying with back-off while the database is away, and drops the
//   spool once the database has every match it held. A match the database
//   refuses for its content (not an outage: its error class says so) is
//   moved aside to a file of its own, with one log line, and the next ones
//   go on. It keeps the board the pages show, read from the database after
//   each write and each minute.
// Their log lines are handed back and written by the loop under stateLock,
// as the log is not made for two threads. Neither ever takes stateLock.
//
// What it holds in memory: the matches handed over and not yet spooled (at
// most kQueueLimit) and those not yet in the database, each bounded as its
// record is (match_record.h). During a database outage the latter grow by
// one per match until the database is back.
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
  // Matches waiting for the spool's thread beyond this many are dropped and
  // logged: that thread waits on nothing but the disk, so only a stuck disk
  // gets there.
  static constexpr size_t kQueueLimit = 64;
  static constexpr int64_t kBoardRefreshMs = 60000;
  // A match the disk would not take is tried again this often.
  static constexpr int64_t kSpoolRetryMs = 1000;

  HistoryService(std::unique_ptr<StatsStore> store, std::string spoolPath, Clock& clock);
  HistoryService(const HistoryService&) = delete;
  HistoryService& operator=(const HistoryService&) = delete;

  // Before the loop runs: the server's name in the records, and what the
  // spool holds from before (written first, in order).
  void start(std::string serverId, Server& server);
  // After a pass and as a pause begins (server.upper.beforePause), under
  // stateLock: reads the journal, hands the matches that ended to the
  // threads and writes their log lines.
  void publish(Server& server);
  // After the loop, under stateLock: the match in play ends with the
  // server and is handed over, and the threads are told to end once it is
  // on disk (and in the database, when that answers).
  void stop(Server& server);
  // Then waits within the budget for the threads. One still busy by then is
  // left to end with the process: the spool has what it was writing.
  void waitForThread(Server& server, int64_t budgetMs);
  void writeLogLines(Server& server);

  // The latest board; null before the database was first read. Any thread.
  std::shared_ptr<const StatsBoard> board() const;
  // Matches handed over, taken by the spool's thread (on disk unless the
  // disk failed), in the database and moved aside; for tests.
  int64_t handedOver() const { return handed_.load(); }
  int64_t spooled() const { return spooled_.load(); }
  int64_t written() const { return written_.load(); }
  int64_t refused() const { return refused_.load(); }
  bool threadEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return spoolEnded_ && writerEnded_;
  }

 private:
  // A match not yet in the database, and whether its line is in the spool.
  struct Pending {
    std::shared_ptr<const MatchRecord> match;
    bool onDisk = false;
  };

  void runSpool();
  void runWriter();
  void log(const std::string& line);
  // Under spoolMutex_: appends, in order, the pending matches not on disk
  // yet, up to the first the disk refuses; false when one is left.
  bool spoolMissing();
  bool anyPending();
  // Writes what waits; false when the database (or the disk, for a match
  // to move aside) failed.
  bool writePending();
  // The refused match, the first pending, into a file of its own, and the
  // spool without it; false when that file cannot be written.
  bool moveAside(const MatchRecord& match, const std::string& reason);
  void refreshBoard();
  // At a stop past its budget, on the caller's thread.
  void spoolWhatIsQueued(Server& server);

  std::unique_ptr<StatsStore> store_;
  MatchSpool spool_;
  Clock& clock_;
  std::unique_ptr<MatchRecorder> recorder_;
  std::thread spoolThread_;
  std::thread writerThread_;
  WakeSignal spoolWake_;
  WakeSignal writerWake_;
  WakeSignal ended_;
  std::atomic<int64_t> handed_{0};
  std::atomic<int64_t> spooled_{0};
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> refused_{0};
  bool queueFullLogged_ = false;  // the loop's own

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<MatchRecord> queue_;
  std::vector<Text> logLines_;
  std::shared_ptr<const StatsBoard> board_;
  bool stopping_ = false;
  bool spoolEnded_ = false;
  bool writerEnded_ = false;

  // Every use of the spool file, and the matches not yet in the database.
  // A stop whose spool thread is stuck on the disk cannot take it; one that
  // takes it appends what is still queued itself, and from then on the
  // file is only appended to (a match written to the database after that
  // stays in the spool, and its next write at the next start adds nothing,
  // the UUID being the key).
  std::timed_mutex spoolMutex_;
  std::deque<Pending> pending_;   // in order
  bool spoolAbandoned_ = false;
  bool spoolFailing_ = false;

  // The database thread's own.
  BackOff backOff_;
  bool connected_ = false;
  bool outage_ = false;
  bool asideFailing_ = false;
  int64_t retryAtMs_ = 0;
  int64_t boardDueMs_ = 0;
};

}  // namespace zindle
