#include "replay/replay_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "replay/replay_folder.h"
#include "storage/map_files.h"
#include "storage/map_fingerprint.h"

namespace zindle::replay {

namespace {

constexpr size_t kMapNameBytes = 40;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_';
}

class ReplayFolder final : public ReplayFiles {
 public:
  explicit ReplayFolder(std::string path) : path_(std::move(path)) {}
  ~ReplayFolder() override { close(); }

  bool create(const std::string& name, std::string& error) override {
    close();
    std::error_code failed;
    std::filesystem::create_directories(path_, failed);
    if (failed) {
      error = "cannot create " + path_ + ": " + failed.message();
      return false;
    }
    // A name made here, never one an attacker chose: it cannot leave the
    // folder, and O_EXCL and O_NOFOLLOW keep a planted file or link from
    // being written through.
    const std::string full = path_ + "/" + name;
    fd_ = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error = "cannot create " + full + ": " + std::strerror(errno);
      return false;
    }
    current_ = name;
    return true;
  }

  bool append(std::string_view bytes, std::string& error) override {
    if (fd_ < 0) {
      error = "no file open";
      return false;
    }
    while (!bytes.empty()) {
      const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        error = "cannot write " + path_ + "/" + current_ + ": " + std::strerror(errno);
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(wrote));
    }
    // On disk, not only in the kernel's cache: a block written is a block
    // kept, even if the machine goes down. A disk that could not take it
    // (full, or failing) says so here on some file systems rather than at
    // the write: the block is then as good as torn.
    if (::fdatasync(fd_) != 0 && errno != EINVAL) {
      error = "cannot write " + path_ + "/" + current_ + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  bool truncate(uint64_t size, std::string& error) override {
    if (fd_ < 0) {
      error = "no file open";
      return false;
    }
    // Without O_APPEND the next write goes where the offset is: put back too.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) {
      error = "cannot cut " + path_ + "/" + current_ + " back: " + std::strerror(errno);
      return false;
    }
    return true;
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    current_.clear();
  }

  void trim(int64_t keep, int64_t maxBytes, int64_t roomForCurrent) override {
    struct Found {
      std::string name;
      int64_t bytes;
    };
    std::vector<Found> found;
    std::error_code failed;
    for (std::filesystem::directory_iterator it(path_, failed), end; !failed && it != end; it.increment(failed)) {
      const std::string name = it->path().filename().string();
      std::error_code sizeFailed;
      if (!isReplayFileName(name) || !it->is_regular_file(sizeFailed)) continue;
      const auto size = it->file_size(sizeFailed);
      found.push_back({name, sizeFailed ? 0 : static_cast<int64_t>(size)});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
    const auto remove = [this](const Found& file) {
      std::error_code removeFailed;
      std::filesystem::remove(path_ + "/" + file.name, removeFailed);
    };
    // A file that alone is past the bound can never fit: removing others
    // would not make room for it, only lose them. It goes, and they stay.
    std::erase_if(found, [&](const Found& file) {
      if (file.name == current_ || file.bytes <= maxBytes) return false;
      remove(file);
      return true;
    });
    int64_t count = static_cast<int64_t>(found.size());
    int64_t total = 0;
    for (Found& file : found) {
      // The file being written counts with the room it may grow into; past
      // the bound already, it is not counted at all, for the same reason.
      if (file.name == current_) {
        file.bytes = file.bytes > maxBytes ? 0 : std::min(maxBytes, std::max(file.bytes, roomForCurrent));
      }
      total += file.bytes;
    }
    for (const Found& file : found) {
      if (count <= keep && total <= maxBytes) break;
      if (file.name == current_) continue;
      remove(file);
      --count;
      total -= file.bytes;
    }
  }

  std::string mapBytes(const std::string& map, const std::string& fingerprint) override {
    std::ifstream file(mapFilePath(fromUtf8(map, InvalidUtf8::questionMark)), std::ios::binary);
    if (!file) return {};
    std::string bytes;
    char chunk[65536];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
      bytes.append(chunk, static_cast<size_t>(file.gcount()));
      if (bytes.size() > kMaxMapBytes) return {};
    }
    // Changed on disk since it was loaded: the bytes are not the match's map.
    if (toUtf8(fingerprintOf(bytes)) != fingerprint) return {};
    return bytes;
  }

 private:
  std::string path_;
  std::string current_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<ReplayFiles> replayFolder(std::string path) { return std::make_unique<ReplayFolder>(std::move(path)); }

std::string replayFileName(int64_t startedMs, const std::string& map, const std::string& match) {
  const auto seconds = static_cast<time_t>(startedMs / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string mapPart;
  for (char c : map) {
    if (mapPart.size() == kMapNameBytes) break;
    mapPart.push_back(isNameByte(c) ? c : '_');
  }
  if (mapPart.empty()) mapPart.push_back('_');
  std::string id;
  for (char c : match) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') id.push_back(c);
  }
  return std::string(stamp) + "_" + mapPart + "_" + id + ".zrp";
}

ReplayService::ReplayService(std::unique_ptr<ReplayFiles> files, int64_t keep, int64_t maxBytes, size_t queueBytes)
    : files_(std::move(files)),
      keep_(keep),
      maxBytes_(maxBytes),
      matchBytes_(maxBytes / kMatchShare),
      queueLimit_(queueBytes) {}

ReplayService::~ReplayService() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReplayService::start(Server& server) {
  server.actions.enable(server.journal);
  thread_ = std::thread([this] { run(); });
  // Read once before anyone can join: the recorder becomes one of the
  // journal's readers now, so that a flood between the first join and the
  // first pass cannot push the match's start out of the journal unread.
  publish(server);
}

void ReplayService::log(const std::string& line, LogLevel level) {
  std::lock_guard<std::mutex> lock(mutex_);
  logLines_.emplace_back(line, level);
}

void ReplayService::publish(Server& server) {
  // The writer cut the file being made at its bound: nothing more of it.
  const int64_t cut = cutSequence_.load();
  if (cut != 0 && cut == recorder_.fileSequence()) recorder_.abandonFile();
  recorder_.observe(server, unixNowMs() - server.elapsedMs());
  server.counters.replayRecordsOverBudget += recorder_.overBudget() - overBudgetCounted_;
  overBudgetCounted_ = recorder_.overBudget();
  server.counters.replayFilesCut += filesCut_.exchange(0);
  const int64_t unwritten = unwritten_.exchange(0);
  dropped_ += unwritten;
  server.counters.replayRecordsDropped += unwritten;
  std::vector<ReplayChunk>& chunks = recorder_.chunks();
  std::vector<std::pair<std::string, LogLevel>> lines;
  bool handed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ReplayChunk& chunk : chunks) {
      const size_t size = chunk.payload.size();
      // Openings and ends are a few bytes and say where blocks go and how a
      // match ended: only blocks are dropped.
      if (chunk.kind == ReplayChunk::Kind::block && queuedBytes_ + size > queueLimit_) {
        dropped_ += chunk.records;
        server.counters.replayRecordsDropped += chunk.records;
        continue;
      }
      queuedBytes_ += size;
      queue_.push_back(std::move(chunk));
      handed = true;
    }
    lines.swap(logLines_);
  }
  chunks.clear();
  if (handed) wake_.notify_all();
  for (const auto& [line, level] : lines) server.logLine(fromUtf8(line, InvalidUtf8::questionMark), {.level = level});
}

void ReplayService::stop(Server& server) {
  recorder_.finish(server, unixNowMs() - server.elapsedMs());
  publish(server);
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

void ReplayService::waitForThread(Server& server, int64_t budgetMs) {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  const bool done = wake_.wait_for(lock, std::chrono::milliseconds(budgetMs), [this] { return finished_; });
  std::vector<std::pair<std::string, LogLevel>> lines;
  lines.swap(logLines_);
  lock.unlock();
  for (const auto& [line, level] : lines) server.logLine(fromUtf8(line, InvalidUtf8::questionMark), {.level = level});
  if (done) {
    thread_.join();
  } else {
    // A disk that holds the writer cannot hold the stop.
    server.logLine(U"Replays: the last blocks could not be written in time", {.level = LogLevel::warning});
    thread_.detach();
  }
}

bool ReplayService::appendWhole(const std::string& bytes, std::string& error) {
  // A failed append may have left part of its block: cut off first, else
  // the reader would stop there and every later block be lost to it.
  if (torn_) {
    if (!files_->truncate(fileBytes_, error)) return false;
    torn_ = false;
  }
  // The folder stays within its bound while the file grows: older files
  // make room before it grows into it, a doubling at a time, so that a
  // short match costs them little and a long one a few trims.
  const auto needed = static_cast<int64_t>(fileBytes_ + bytes.size());
  if (needed > room_) {
    room_ = std::min(matchBytes_, std::max(needed, room_ == 0 ? kFirstRoomBytes : room_ * 2));
    files_->trim(keep_, maxBytes_, room_);
  }
  if (!files_->append(bytes, error)) {
    torn_ = true;
    return false;
  }
  fileBytes_ += bytes.size();
  return true;
}

void ReplayService::cutFile(uint32_t time) {
  RecordWriter writer;
  std::string payload;
  writer.begin(RecordKind::end, time);
  writer.number(kEndCut);
  writer.end(payload);
  std::string bytes;
  std::string error;
  if (!appendBlock(bytes, 0, time, time, payload) || !appendWhole(bytes, error)) {
    // Not closed whole: it reads up to its last whole block, as after a crash.
    log("Replays: " + (error.empty() ? std::string("a block could not be compressed") : error), LogLevel::error);
  }
  log("Replays: " + fileName_ + " reached its bound of " + std::to_string(matchBytes_) +
      " bytes (a quarter of --replays-max-mb) and was closed there; nothing more of its match is kept",
      LogLevel::warning);
  files_->close();
  files_->trim(keep_, maxBytes_, 0);
  fileOpen_ = false;
  filesCut_.fetch_add(1);
  cutSequence_.store(fileSequence_);
}

void ReplayService::handle(ReplayChunk& chunk) {
  std::string error;
  bool good = true;
  switch (chunk.kind) {
    case ReplayChunk::Kind::open: {
      fileOpen_ = false;
      torn_ = false;
      fileBytes_ = 0;
      room_ = 0;
      fileSequence_ = chunk.sequence;
      fileName_ = replayFileName(chunk.startedMs, chunk.map, chunk.match);
      const auto headerBlock = [&](const std::string& mapFile) {
        RecordWriter writer;
        std::string payload;
        writer.begin(RecordKind::header, 0);
        writer.number(kFormatVersion);
        writer.text(chunk.serverVersion);
        writer.text(chunk.match);
        writer.text(chunk.map);
        writer.number(chunk.mode);
        writer.number(chunk.startedMs);
        writer.text(mapFile);
        writer.text(chunk.fingerprint);
        writer.end(payload);
        std::string bytes(kFileMagic);
        return appendBlock(bytes, kHeaderBlock, 0, 0, payload) ? bytes : std::string();
      };
      std::string bytes = headerBlock(files_->mapBytes(chunk.map, chunk.fingerprint));
      // A map that would take half of what the file may hold is left out,
      // as one too large is: the records need the room more.
      if (static_cast<int64_t>(bytes.size()) > matchBytes_ / 2) bytes = headerBlock("");
      // Created, then given its first room (and the folder its count) at
      // its first append.
      good = !bytes.empty() && files_->create(fileName_, error) && appendWhole(bytes, error);
      fileOpen_ = good;
      break;
    }
    case ReplayChunk::Kind::block: {
      if (!fileOpen_) return;
      std::string bytes;
      if (!appendBlock(bytes, chunk.flags, chunk.firstTime, chunk.lastTime, chunk.payload)) {
        good = false;
      } else if (static_cast<int64_t>(fileBytes_ + bytes.size()) + kEndBlockBytes > matchBytes_) {
        cutFile(chunk.firstTime);
        return;
      } else {
        good = appendWhole(bytes, error);
      }
      if (!good) unwritten_.fetch_add(chunk.records);
      break;
    }
    case ReplayChunk::Kind::close:
      if (fileOpen_ && !chunk.payload.empty()) {
        std::string bytes;
        if (!appendBlock(bytes, 0, chunk.firstTime, chunk.lastTime, chunk.payload) || !appendWhole(bytes, error)) {
          if (!failing_) {
            log("Replays: " + (error.empty() ? std::string("a block could not be compressed") : error),
                LogLevel::error);
          }
          failing_ = true;
        }
      }
      files_->close();
      if (fileOpen_) files_->trim(keep_, maxBytes_, 0);
      fileOpen_ = false;
      return;
  }
  if (!good && !failing_) {
    // Once per run of failures, and once when writing works again.
    log("Replays: " + (error.empty() ? std::string("a block could not be compressed") : error), LogLevel::error);
    failing_ = true;
  } else if (good && failing_) {
    log("Replays: writing again", LogLevel::info);
    failing_ = false;
  }
}

void ReplayService::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && stopping_) break;
    ReplayChunk chunk = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= chunk.payload.size();
    lock.unlock();
    handle(chunk);
    lock.lock();
  }
  finished_ = true;
  wake_.notify_all();
}

}  // namespace zindle::replay
