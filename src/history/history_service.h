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
// The match in play is checkpointed so that a kill (SIGKILL, an OOM kill, a
// missed grace period) costs it at most the last seconds: the loop takes a
// copy of its record from the recorder as soon as it has a player and then
// every kCheckpointMs of the game's clock, and hands it over like an ended
// match (nothing is written on its thread). Only the latest counts: one the
// threads have not taken yet is replaced, and the match's end drops it.
// - The spool's thread appends it to the spool (a line of its own tag),
//   unless the spool holds it already with nothing but its time changed (a
//   match nobody is in). The checkpoints it supersedes are dead lines: the
//   file is written again whole (atomically) when they would take as much
//   room as what it still needs, and as the match's end goes on disk, so
//   the spool holds at most about twice what it must, and never a
//   checkpoint of a match whose end it holds.
// - The database's thread writes it, after the ended matches, as the
//   match's checkpoint, stamped with the database's clock; the match's end
//   drops it in the same transaction. Every kSweepMs it also looks for
//   checkpoints not written again for lostAfterMs (a minute) by that clock,
//   whoever wrote them, and keeps each as its match ended "lost" (one
//   transaction; the match's UUID is the key, so whichever of the spool at
//   the killed server's next start, another server, or the match's end
//   comes first writes it, once). A live server writes its checkpoint every
//   10 s, and this thread writes the latest again when the loop has handed
//   none newer for that long (an empty server's loop sleeps), so only a
//   server gone (or cut off from the database) for a minute loses its match
//   so; its own matches are never taken.
// At the next start the spool's last checkpoint of a match that never
// ended is that match ended "lost" at its checkpoint's time.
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

// The figures of the players in the game now, as a standing would journal
// them, for the recorder's checkpoints.
MatchRecorder::Standing standingIn(Server& server);

class HistoryService {
 public:
  // Matches waiting for the spool's thread beyond this many are dropped and
  // logged: that thread waits on nothing but the disk, so only a stuck disk
  // gets there.
  static constexpr size_t kQueueLimit = 64;
  static constexpr int64_t kBoardRefreshMs = 60000;
  // A match the disk would not take is tried again this often.
  static constexpr int64_t kSpoolRetryMs = 1000;
  // The match in play is checkpointed this often, by the game's clock.
  static constexpr int64_t kCheckpointMs = 10000;
  // The database is looked at for stale checkpoints this often.
  static constexpr int64_t kSweepMs = 10000;
  // A checkpoint not written again for this long, by the database's clock,
  // is of a server that is gone: its match is kept as lost.
  static constexpr int64_t kLostAfterMs = 60000;

  HistoryService(std::unique_ptr<StatsStore> store, std::string spoolPath, Clock& clock);
  HistoryService(const HistoryService&) = delete;
  HistoryService& operator=(const HistoryService&) = delete;

  // Before start: how long a checkpoint must go without a newer one before
  // its match is kept as lost (kLostAfterMs; shorter in tests of a fleet,
  // where waiting a minute would be waste).
  void setLostAfterMs(int64_t milliseconds) { lostAfterMs_ = milliseconds; }
  // Before the loop runs: the server's name in the records, and what the
  // spool holds from before (written first, in order; a checkpoint of a
  // match that never ended becomes that match, ended "lost").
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
  // Checkpoints taken by the loop, put on disk, and in the database; and
  // matches of stale checkpoints this server kept as lost.
  int64_t checkpointsTaken() const { return checkpointsTaken_.load(); }
  int64_t checkpointsSpooled() const { return checkpointsSpooled_.load(); }
  int64_t checkpointsWritten() const { return checkpointsWritten_.load(); }
  int64_t keptLost() const { return keptLost_.load(); }
  bool threadEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return spoolEnded_ && writerEnded_;
  }

 private:
  // A match not yet in the database, and whether its line is in the spool
  // (of bytes bytes).
  struct Pending {
    std::shared_ptr<const MatchRecord> match;
    bool onDisk = false;
    int64_t bytes = 0;
  };

  void runSpool();
  void runWriter();
  void log(const std::string& line);
  // Under spoolMutex_: appends, in order, the pending matches not on disk
  // yet, up to the first the disk refuses; false when one is left.
  bool spoolMissing();
  // Under spoolMutex_, every pending match on disk: the latest checkpoint
  // appended, or the file written again when what it supersedes would
  // outweigh what the file needs; false when the disk refused.
  bool spoolCheckpoint();
  // Under spoolMutex_: the file written again whole with what it must hold
  // (the pending matches, in order, and the latest checkpoint), atomically.
  bool rewriteSpool(std::string& error);
  // Matches or a checkpoint for the database; the former alone.
  bool anyPending();
  bool anyMatchPending();
  // When the database is next due the checkpoint; INT64_MAX without one.
  int64_t checkpointWriteDueMs();
  // Writes what waits; false when the database (or the disk, for a match
  // to move aside) failed.
  bool writePending();
  // The refused match, the first pending, into a file of its own, and the
  // spool without it; false when that file cannot be written.
  bool moveAside(const MatchRecord& match, const std::string& reason);
  // The latest checkpoint into the database, when it has not had it and
  // no ended match waits; disconnects when the database is unavailable.
  void writeCheckpoint(std::string& error);
  // Stale checkpoints kept as lost.
  void sweep();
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
  std::atomic<int64_t> checkpointsTaken_{0};
  std::atomic<int64_t> checkpointsSpooled_{0};
  std::atomic<int64_t> checkpointsWritten_{0};
  std::atomic<int64_t> keptLost_{0};
  int64_t lostAfterMs_ = kLostAfterMs;
  // The loop's own.
  bool queueFullLogged_ = false;
  int64_t nextCheckpointMs_ = 0;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<MatchRecord> queue_;
  // The latest checkpoint not yet taken by the spool's thread, and whether
  // anything but its time changed since the one before.
  std::shared_ptr<const MatchRecord> checkpointQueued_;
  bool checkpointChanged_ = false;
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
  // The latest checkpoint of the match in play (null once its end came),
  // numbered; whether the file lacks it; the id and bytes of the one the
  // file holds, after every pending match; the bytes of the superseded
  // checkpoint lines before it.
  std::shared_ptr<const MatchRecord> checkpoint_;
  int64_t checkpointNumber_ = 0;
  bool checkpointDirty_ = false;
  std::string diskCheckpointId_;
  int64_t diskCheckpointBytes_ = 0;
  int64_t deadBytes_ = 0;

  // The database thread's own.
  BackOff backOff_;
  bool connected_ = false;
  bool outage_ = false;
  bool asideFailing_ = false;
  int64_t retryAtMs_ = 0;
  int64_t boardDueMs_ = 0;
  int64_t sweepDueMs_ = 0;
  int64_t checkpointWrittenNumber_ = 0;
  int64_t checkpointRewriteDueMs_ = INT64_MAX;  // the last one written again then
  std::string checkpointRefusedId_;  // logged once a match
};

}  // namespace zindle
