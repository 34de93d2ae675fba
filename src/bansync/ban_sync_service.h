// Bans shared by a fleet through its database. Each server writes the bans
// and unbans made on it to the table, and reads the table every
// kReadPeriodMs: a ban made on any server of the fleet is in effect on every
// other within a few seconds, and the players from its address are kicked
// and their connections closed.
//
// The game never waits on the database: a thread of its own writes and
// reads, retrying with back-off while the database is away; the main loop
// hands it what changed after each pass and takes the latest reading, both
// under a mutex held for a copy only. Its log lines are handed back and
// written by the loop under stateLock.
//
// The ban file stays this server's own. A ban or unban made here by a
// command goes to both; a ban read from the database is held in memory only
// (the database keeps it). An address the table held at one reading and no
// longer holds at the next, before its end, was unbanned somewhere in the
// fleet: it is unbanned here too, out of this server's ban file as well.
// Lines added to or taken out of the ban file by hand stay this server's.
//
// What it holds: the changes not yet written, at most kChangeLimit (during
// an outage; beyond that the oldest go, with one log line), and the bans of
// the last reading, at most kRowLimit.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "bansync/ban_store.h"
#include "base/clock.h"
#include "history/back_off.h"
#include "net/wake_signal.h"
#include "state/server.h"

namespace zindle {

class BanSyncService {
 public:
  static constexpr int64_t kReadPeriodMs = 2000;
  static constexpr size_t kChangeLimit = 10000;
  static constexpr int64_t kRowLimit = 10000;
  // A ban the table no longer holds this close to its end (or after it)
  // ended; one that goes earlier was lifted. Servers' clocks differ a little.
  static constexpr int64_t kEndMarginMs = 60000;

  // readPeriodMs: how often the table is read (tests read it more often).
  BanSyncService(std::unique_ptr<BanStore> store, std::string serverId, Clock& clock,
                 int64_t readPeriodMs = kReadPeriodMs);
  BanSyncService(const BanSyncService&) = delete;
  BanSyncService& operator=(const BanSyncService&) = delete;

  // Before the loop: from now on the server collects its ban changes, and
  // the thread runs. The server must outlive the service's thread.
  void start(Server& server);
  // After each pass, under stateLock: hands over the changes made since,
  // applies the latest reading (kicking the players it bans) and writes the
  // thread's log lines.
  void publish(Server& server);
  // After the loop, under stateLock: what changed last is handed over, and
  // the thread is told to end once it has written what waits (while the
  // database answers).
  void stop(Server& server);
  // Then waits within the budget for the thread. One still busy by then is
  // left to end with the process.
  void waitForThread(Server& server, int64_t budgetMs);

  // For tests: readings taken and changes written.
  int64_t readings() const;
  int64_t written() const;

 private:
  struct Reading {
    std::vector<FleetBanRow> rows;
    int64_t writtenSeq = 0;  // every change up to this one was in the table before the read
  };

  void run();
  void log(const std::string& line);
  void handOver(Server& server);
  void apply(Server& server, Reading reading);
  // Writes what waits in order; false, with error, when the database failed.
  bool writeChanges(std::string& error);

  std::unique_ptr<BanStore> store_;
  std::string serverId_;
  Clock& clock_;
  int64_t readPeriodMs_;
  Transport* transport_ = nullptr;
  std::thread thread_;
  WakeSignal wake_;
  WakeSignal ended_;

  // The main loop's own.
  int64_t handedSeq_ = 0;
  bool firstApplied_ = false;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<std::pair<int64_t, BanChange>> changes_;
  std::optional<Reading> reading_;
  std::vector<Text> logLines_;
  bool stopping_ = false;
  bool threadEnded_ = false;
  bool changesDroppedSaid_ = false;
  int64_t readings_ = 0;
  int64_t written_ = 0;

  // The thread's own.
  BackOff backOff_;
  bool connected_ = false;
  bool outage_ = false;
  int64_t writtenSeq_ = 0;
};

}  // namespace zindle
