// Records every match a player joined: the recorder turns each pass into
// records on the main loop, and a thread of its own compresses them and
// writes them to the replay folder. Between the two a bounded queue: when
// the writer falls behind (a slow or full disk), blocks are dropped and
// counted, and the game never waits on the disk.
//
// A file is bounded while it is written: a match's file takes at most a
// quarter of the folder's bound (kMatchShare). The block that would pass it
// is not written: the file is closed there with an `end` of reason cut, whole,
// and nothing more of that match is written. A block that could not be
// written (a full disk) is cut off the file before the next is appended, so
// that every block after an outage reads: the records resume after a gap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "replay/replay_recorder.h"

namespace zindle::replay {

// The replay folder, behind an interface so that a test can make it slow.
class ReplayFiles {
 public:
  virtual ~ReplayFiles() = default;
  // Creates a new file of that name; false, with error, when it cannot.
  virtual bool create(const std::string& name, std::string& error) = 0;
  // Appends to the file created last, on disk when it returns. A failed
  // append may leave part of the bytes in the file.
  virtual bool append(std::string_view bytes, std::string& error) = 0;
  // Cuts the file created last back to size bytes, the next append going
  // on from there: what a failed append left is gone.
  virtual bool truncate(uint64_t size, std::string& error) = 0;
  virtual void close() = 0;
  // Removes the oldest replays (by name, which starts with the start time)
  // while there are more than keep or they take more than maxBytes, the
  // file being written counted as at least roomForCurrent bytes (the most
  // it may grow to); never the file being written. A file that alone takes
  // more than maxBytes is removed itself, never older ones to make room
  // for it.
  virtual void trim(int64_t keep, int64_t maxBytes, int64_t roomForCurrent) = 0;
  // The map file's bytes when they are the ones of that fingerprint, else
  // empty: the header carries the map the match was played on or nothing.
  virtual std::string mapBytes(const std::string& map, const std::string& fingerprint) = 0;
};

// The real folder. It is created when the first replay is.
std::unique_ptr<ReplayFiles> replayFolder(std::string path);

// The file's name: START_MAP_ID.zrp.
std::string replayFileName(int64_t startedMs, const std::string& map, const std::string& match);

class ReplayService {
 public:
  // The queue's bound, in bytes of records not yet written.
  static constexpr size_t kQueueBytes = 8 * 1024 * 1024;
  // A match's file takes at most maxBytes / kMatchShare.
  static constexpr int64_t kMatchShare = 4;
  // What the end's block takes at most: always left free below the bound.
  static constexpr int64_t kEndBlockBytes = 128;
  // The room the folder leaves a new file at first; doubled as it grows.
  static constexpr int64_t kFirstRoomBytes = 1024 * 1024;

  ReplayService(std::unique_ptr<ReplayFiles> files, int64_t keep, int64_t maxBytes, size_t queueBytes = kQueueBytes);
  ~ReplayService();

  // Starts the writer; from here on the game keeps its actions.
  void start(Server& server);
  // After each pass, under stateLock.
  void publish(Server& server);
  // At the stop: the match in play is ended, and the writer told to write
  // what is queued and end.
  void stop(Server& server);
  // Waits for that at most budgetMs; then the writer is left to the
  // process's end.
  void waitForThread(Server& server, int64_t budgetMs);

  // Records dropped because the queue was full or a block could not be
  // written (also in the server's counters).
  int64_t dropped() const { return dropped_; }
  // A match's file is cut past this many bytes.
  int64_t matchBytes() const { return matchBytes_; }

 private:
  void run();
  void handle(ReplayChunk& chunk);
  // A line for the server's log, written on the game's thread at the next
  // publish.
  void log(const std::string& line, LogLevel level);
  // Appends bytes whole, after cutting off what a failed append left and
  // making room in the folder for them.
  bool appendWhole(const std::string& bytes, std::string& error);
  // Closes the file at its bound with an end of reason cut at time.
  void cutFile(uint32_t time);

  std::unique_ptr<ReplayFiles> files_;
  const int64_t keep_;
  const int64_t maxBytes_;
  const int64_t matchBytes_;
  const size_t queueLimit_;
  ReplayRecorder recorder_;
  int64_t dropped_ = 0;
  int64_t overBudgetCounted_ = 0;
  // From the writer to publish(): the file it cut (its sequence), and what
  // it could not write.
  std::atomic<int64_t> cutSequence_{0};
  std::atomic<int64_t> filesCut_{0};
  std::atomic<int64_t> unwritten_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ReplayChunk> queue_;
  size_t queuedBytes_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::vector<std::pair<std::string, LogLevel>> logLines_;
  std::thread thread_;

  // The writer's own.
  bool fileOpen_ = false;
  bool failing_ = false;
  std::string fileName_;
  int64_t fileSequence_ = 0;
  // The end of the file's last whole block, and whether an append failed
  // since: the bytes past it are then cut off before the next.
  uint64_t fileBytes_ = 0;
  bool torn_ = false;
  // The room the folder was last trimmed to leave for the file: doubled,
  // up to the match's bound, before the file would grow past it.
  int64_t room_ = 0;
};

}  // namespace zindle::replay
