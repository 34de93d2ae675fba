#include "replay/replay_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "replay/replay_reader.h"
#include "state/player_table.h"
#include "storage/map_files.h"

namespace zindle::replay {

namespace {

bool allOf(std::string_view text, bool (*good)(char)) { return std::all_of(text.begin(), text.end(), good); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isMapByte(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}
bool isIdByte(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || c == '-'; }

uint32_t readU32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// Reads count bytes at offset whole, or fails.
bool readWhole(int fd, uint64_t offset, char* into, size_t count) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, into, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    count -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool isKind(const Record& record, RecordKind kind) { return record.kind == static_cast<uint8_t>(kind); }

// A text of a file as a listing keeps it: a hostile file's names may be
// megabytes long, and the listing holds 500 files' summaries. A character
// cut in two is shown as U+FFFD.
std::string clipped(std::string_view text) {
  constexpr size_t kMaxTextBytes = 100;
  return std::string(text.substr(0, kMaxTextBytes));
}

// Whoever played in a match, with the score each had last. A slot taken
// again after a leave is a new player; a keyframe's player that the records
// read so far do not name is one too.
class Scores {
 public:
  // A file can name any number of players: the listing keeps this many.
  static constexpr size_t kMaxPlayers = 200;

  void apply(const Record& record) {
    const std::vector<int64_t>& n = record.numbers;
    if (isKind(record, RecordKind::join)) {
      if (Player* player = add(n[0], record.texts[0])) player->team = n[1];
    } else if (isKind(record, RecordKind::leave)) {
      bySlot_.erase(n[0]);
    } else if (isKind(record, RecordKind::player)) {
      if (Player* player = find(n[0])) {
        player->name = clipped(record.texts[0]);
        player->team = n[1];
      }
    } else if (isKind(record, RecordKind::round)) {
      if (Player* player = find(n[0])) ++player->rounds;
    } else if (isKind(record, RecordKind::score)) {
      if (Player* player = find(n[0])) {
        setScore(*player, n[1], n[2], n[3]);
        player->roundsWon = n[4];
      }
    } else if (isKind(record, RecordKind::keyframe)) {
      constexpr size_t kNumbers = keyFieldCount - 1;  // the name is a text
      for (size_t i = 0; i < record.texts.size(); ++i) {
        const size_t at = 1 + i * kNumbers;
        Player* player = find(n[at]);
        if (player == nullptr || player->name != clipped(record.texts[i])) player = add(n[at], record.texts[i]);
        if (player == nullptr) continue;
        setScore(*player, n[at + keyKills - 1], n[at + keyDeaths - 1], n[at + keyCaptures - 1]);
        player->roundsWon = keyRoundsWon(n, i);
        player->team = n[at + keyTeam - 1];
      }
    }
  }

  void appendJson(std::string& out) const {
    out += ",\"players\":[";
    for (size_t i = 0; i < players_.size(); ++i) {
      if (i > 0) out += ',';
      out += replayJsonString(players_[i].name);
    }
    out += "],\"scores\":[";
    for (size_t i = 0; i < players_.size(); ++i) {
      const Player& p = players_[i];
      if (i > 0) out += ',';
      out += "{\"name\":";
      out += replayJsonString(p.name);
      out += ",\"kills\":" + std::to_string(p.kills) + ",\"deaths\":" + std::to_string(p.deaths) +
             ",\"captures\":" + std::to_string(p.captures) + ",\"rounds_won\":" + std::to_string(p.roundsWon) +
             ",\"team\":" + std::to_string(p.team) + ",\"rounds\":" + std::to_string(p.rounds) + "}";
    }
    out += "]";
  }

  // The match's winner by the mode's own measure, as its players would name
  // it: the player with the most rounds won in Last Man Standing, the team
  // with the most captures in Capture the flag (then kills), the team with
  // the most kills in the other team modes, the player with the most kills
  // otherwise. Null when nobody scored or the best are level. Players who
  // left count with their last score, as the listing shows them.
  void appendWinnerJson(std::string& out, int64_t mode) const {
    struct Total {
      std::string name;
      int64_t first = 0;
      int64_t second = 0;
    };
    std::vector<Total> totals;
    const char* unit = "kills";
    const bool teams = mode >= 3;
    if (teams) {
      for (int64_t team = 1; team <= kTeamCount; ++team) {
        Total total{toUtf8(standardTeamName(team))};
        bool any = false;
        for (const Player& p : players_) {
          if (p.team != team) continue;
          any = true;
          total.first += mode == 4 ? p.captures : p.kills;
          total.second += mode == 4 ? p.kills : 0;
        }
        if (any) totals.push_back(total);
      }
      if (mode == 4) unit = "captures";
    } else {
      for (const Player& p : players_) totals.push_back({p.name, mode == 2 ? p.rounds : p.kills, 0});
      if (mode == 2) unit = "rounds won";
    }
    const auto better = [](const Total& a, const Total& b) {
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    };
    std::sort(totals.begin(), totals.end(), better);
    const bool decided = !totals.empty() && (totals[0].first > 0 || totals[0].second > 0) &&
                         (totals.size() == 1 || better(totals[0], totals[1]));
    if (!decided) {
      out += ",\"winner\":null";
      return;
    }
    std::string score = std::to_string(totals[0].first) + " " + unit;
    if (totals[0].first == 1) score = "1 " + std::string(mode == 2 ? "round won" : mode == 4 ? "capture" : "kill");
    out += ",\"winner\":" + replayJsonString(totals[0].name) + ",\"winnerScore\":" + replayJsonString(score);
  }

 private:
  struct Player {
    std::string name;
    int64_t kills = 0;
    int64_t deaths = 0;
    int64_t captures = 0;
    int64_t roundsWon = 0;
    int64_t team = 0;
    int64_t rounds = 0;  // Last Man Standing: the rounds it won
  };

  static void setScore(Player& player, int64_t kills, int64_t deaths, int64_t captures) {
    player.kills = kills;
    player.deaths = deaths;
    player.captures = captures;
  }
  Player* find(int64_t slot) {
    const auto found = bySlot_.find(slot);
    return found == bySlot_.end() ? nullptr : &players_[found->second];
  }
  Player* add(int64_t slot, const std::string& name) {
    if (players_.size() >= kMaxPlayers) {
      bySlot_.erase(slot);
      return nullptr;
    }
    players_.push_back({clipped(name)});
    bySlot_[slot] = players_.size() - 1;
    return &players_.back();
  }

  std::vector<Player> players_;
  std::map<int64_t, size_t> bySlot_;
};

// The header block, through the reader: the file's first block alone.
bool readHeaderBlock(ReplayBlocks& file, ReplayHeader& header) {
  BlockFrame frame;
  std::string payload;
  if (!file.next(frame, payload)) return false;
  ReplayFile first = readReplay(file.lastBlock());
  if (!first.hasHeader) return false;
  header = std::move(first.header);
  return true;
}

constexpr std::string_view kTooLong = "the file took too long to read";

// The map of the file as a small picture for the listing: at most
// kThumbCells cells a side, each free when most of the map's cells it
// stands for are, in /map.json's form. Null without a map in the header.
constexpr int64_t kThumbCells = 48;
std::string thumbJson(const ReplayHeader& header) {
  LoadedMap map;
  if (header.mapFile.empty() || parseMapBytes(header.mapFile, map) != MapUsability::usable) return "null";
  const int64_t columns = map.width + 1;
  const int64_t rows = map.height + 1;
  const int64_t step = std::max<int64_t>(1, (std::max(columns, rows) + kThumbCells - 1) / kThumbCells);
  const int64_t thumbColumns = (columns + step - 1) / step;
  const int64_t thumbRows = (rows + step - 1) / step;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string cells;
  const int64_t digitsPerRow = (thumbColumns + 3) / 4;
  for (int64_t ty = 0; ty < thumbRows; ++ty) {
    for (int64_t digit = 0; digit < digitsPerRow; ++digit) {
      int value = 0;
      for (int64_t bit = 0; bit < 4; ++bit) {
        const int64_t tx = digit * 4 + bit;
        if (tx >= thumbColumns) continue;
        int64_t free = 0;
        int64_t all = 0;
        for (int64_t y = ty * step; y < std::min(rows, (ty + 1) * step); ++y) {
          for (int64_t x = tx * step; x < std::min(columns, (tx + 1) * step); ++x) {
            ++all;
            free += map.grid.isFree(x, y) ? 1 : 0;
          }
        }
        if (2 * free >= all && free > 0) value |= 8 >> bit;
      }
      cells += kHex[value];
    }
  }
  return "{\"columns\":" + std::to_string(thumbColumns) + ",\"rows\":" + std::to_string(thumbRows) +
         ",\"cells\":\"" + cells + "\"}";
}

std::string unreadableJson(const std::string& name, uint64_t size, std::string_view error) {
  return "{\"file\":" + replayJsonString(name) + ",\"size\":" + std::to_string(size) +
         ",\"whole\":false,\"error\":" + replayJsonString(error) + "}";
}

}  // namespace

bool isReplayFileName(std::string_view name) {
  // 20270103T210300Z _ map _ 36-byte id .zrp
  constexpr size_t kStart = 16, kId = 36, kEnd = 4;
  if (name.size() < kStart + 1 + 1 + 1 + kId + kEnd || name.size() > kStart + 1 + 40 + 1 + kId + kEnd) return false;
  const std::string_view start = name.substr(0, kStart);
  if (!allOf(start.substr(0, 8), isDigit) || start[8] != 'T' || !allOf(start.substr(9, 6), isDigit) ||
      start[15] != 'Z' || name[kStart] != '_') {
    return false;
  }
  if (name.substr(name.size() - kEnd) != ".zrp") return false;
  const std::string_view id = name.substr(name.size() - kEnd - kId, kId);
  const size_t mapEnd = name.size() - kEnd - kId - 1;
  if (!allOf(id, isIdByte) || name[mapEnd] != '_') return false;
  return allOf(name.substr(kStart + 1, mapEnd - kStart - 1), isMapByte);
}

ReplayRequest parseReplayRequest(std::string_view rest) {
  constexpr std::string_view kEvents = "/events";
  ReplayRequest request;
  std::string_view name = rest;
  request.kind = ReplayRequest::Kind::file;
  if (rest.size() > kEvents.size() && rest.ends_with(kEvents)) {
    name = rest.substr(0, rest.size() - kEvents.size());
    request.kind = ReplayRequest::Kind::events;
  }
  if (!isReplayFileName(name)) return {};
  request.name = std::string(name);
  return request;
}

ReplayBlocks::~ReplayBlocks() {
  if (fd_ >= 0) ::close(fd_);
}

ReplayBlocks::Opened ReplayBlocks::open(const std::string& path, uint64_t maxBytes) {
  // A link is not followed, and a FIFO does not hold the thread waiting for
  // a writer: only a regular file is read.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) return errno == ENOENT ? Opened::missing : Opened::notReplay;
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return Opened::notReplay;
  size_ = static_cast<uint64_t>(status.st_size);
  if (size_ > maxBytes) return Opened::tooLarge;
  // Only a replay is served: a file linked in under a replay's name (a
  // configuration, the history's database) stays the server's own.
  block_.assign(kFileMagic.size(), '\0');
  if (size_ < kFileMagic.size() || !readWhole(fd_, 0, block_.data(), block_.size()) || block_ != kFileMagic) {
    return Opened::notReplay;
  }
  offset_ = kFileMagic.size();
  return Opened::opened;
}

bool ReplayBlocks::next(BlockFrame& frame, std::string& payload, uint64_t maxRawBytes) {
  if (fd_ < 0 || !error_.empty() || offset_ == size_) return false;
  const size_t head = kFileMagic.size() + kFrameBytes;
  block_.assign(kFileMagic);
  block_.resize(head);
  const uint64_t left = size_ - offset_;
  const size_t frameBytes = static_cast<size_t>(std::min<uint64_t>(left, kFrameBytes));
  if (!readWhole(fd_, offset_, block_.data() + kFileMagic.size(), frameBytes)) {
    error_ = "the file was cut while being read";
    return false;
  }
  block_.resize(kFileMagic.size() + frameBytes);
  // The stored size is read only when the frame is whole and believed only
  // up to the bound and to what the file holds; otherwise the reader says
  // why the block is not whole from the frame alone.
  if (frameBytes == kFrameBytes) {
    const uint32_t stored = readU32(block_, kFileMagic.size() + 8);
    const uint32_t raw = readU32(block_, kFileMagic.size() + 12);
    if (block_.substr(kFileMagic.size(), kBlockMagic.size()) == kBlockMagic && raw <= kMaxBlockBytes &&
        raw > maxRawBytes) {
      error_ = kPastLimits;
      return false;
    }
    if (stored <= kMaxBlockBytes && stored <= left - kFrameBytes) {
      block_.resize(head + stored);
      if (!readWhole(fd_, offset_ + kFrameBytes, block_.data() + head, stored)) {
        error_ = "the file was cut while being read";
        return false;
      }
    }
  }
  BlockReader reader(block_);
  if (!reader.next(frame, payload)) {
    error_ = reader.error();
    return false;
  }
  offset_ += kFrameBytes + frame.storedBytes;
  return true;
}

bool ReplayBlocks::readAt(uint64_t offset, size_t count, std::string& out) const {
  out.resize(count);
  return fd_ >= 0 && readWhole(fd_, offset, out.data(), count);
}

bool nextRecord(std::string_view payload, size_t& at, std::vector<Record>& one) {
  // The kind, then the length of what follows as a varint of at most 10 bytes.
  size_t cursor = at + 1;
  uint64_t length = 0;
  for (int shift = 0;; shift += 7) {
    if (cursor >= payload.size() || shift > 63) return false;
    const auto byte = static_cast<unsigned char>(payload[cursor++]);
    length |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  if (length > payload.size() - cursor) return false;
  const size_t end = cursor + static_cast<size_t>(length);
  one.clear();
  if (!readRecords(payload.substr(at, end - at), one) || one.size() != 1) return false;
  at = end;
  return true;
}

std::string replaySummaryJson(const std::string& name, ReplayBlocks& file, const SummaryBounds& bounds,
                              SummaryCosts* costs) {
  SummaryCosts uncounted;
  SummaryCosts& spent = costs != nullptr ? *costs : uncounted;
  const auto pastTime = [&bounds] { return bounds.clock != nullptr && bounds.clock->elapsedMs() >= bounds.deadlineMs; };
  ReplayHeader header;
  if (!readHeaderBlock(file, header)) {
    return unreadableJson(name, file.size(), file.error().empty() ? "no header block" : file.error());
  }
  Scores scores;
  int64_t duration = 0;
  std::string ended;
  bool whole = true;
  BlockFrame frame;
  std::string payload;
  std::vector<Record> one;
  uint64_t rawBytes = 0;
  size_t records = 0;
  // The reader's limits, as readReplay keeps them: a block that would pass
  // the bytes is not decompressed, one that would pass the records is
  // counted before a record of it is read.
  while (whole && file.next(frame, payload, bounds.limits.recordBytes - rawBytes)) {
    rawBytes += frame.rawBytes;
    spent.decompressedBytes += frame.rawBytes;
    const size_t count = countRecords(payload);
    if (count > bounds.limits.records - records) return unreadableJson(name, file.size(), ReplayBlocks::kPastLimits);
    records += count;
    if (pastTime()) return unreadableJson(name, file.size(), kTooLong);
    for (size_t at = 0, read = 0; at < payload.size(); ++read) {
      // The clock is read now and then: a block may hold millions of records.
      if (read % 65536 == 65535 && pastTime()) return unreadableJson(name, file.size(), kTooLong);
      if (!nextRecord(payload, at, one)) {
        whole = false;
        break;
      }
      ++spent.records;
      const Record& record = one.front();
      if (kindLayout(record.kind) == nullptr) continue;
      duration = std::max(duration, record.time);
      scores.apply(record);
      if (isKind(record, RecordKind::end)) ended = replayEndReasonName(record.numbers[0]);
    }
  }
  if (file.error() == ReplayBlocks::kPastLimits) return unreadableJson(name, file.size(), ReplayBlocks::kPastLimits);
  whole = whole && file.error().empty();
  std::string out = "{\"file\":" + replayJsonString(name) + ",\"size\":" + std::to_string(file.size()) +
                    ",\"id\":" + replayJsonString(clipped(header.match)) +
                    ",\"map\":" + replayJsonString(clipped(header.map)) +
                    ",\"mode\":" + replayJsonString(replayModeName(header.mode)) +
                    ",\"start\":" + replayJsonString(replayIsoTime(header.startedMs)) +
                    ",\"duration\":" + std::to_string(duration);
  scores.appendJson(out);
  scores.appendWinnerJson(out, header.mode);
  out += ",\"thumb\":" + thumbJson(header);
  out += ",\"whole\":";
  out += whole ? "true" : "false";
  out += ",\"ended\":" + (ended.empty() ? std::string("null") : replayJsonString(ended)) + "}";
  return out;
}

ReplayCatalog::ReplayCatalog(std::string folder, ReadLimits limits, Clock* clock)
    : folder_(std::move(folder)), limits_(limits), clock_(clock != nullptr ? clock : &steady_) {}

std::string ReplayCatalog::listJson() {
  // The newest names: they sort by start time. At most kMaxListed are kept
  // whatever the folder holds.
  std::set<std::string> names;
  if (DIR* folder = ::opendir(folder_.c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (!isReplayFileName(name)) continue;
      if (names.size() == kMaxListed && name <= *names.begin()) continue;
      names.emplace(name);
      if (names.size() > kMaxListed) names.erase(names.begin());
    }
    ::closedir(folder);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, Summary> kept;
  std::string out = "{\"replays\":[";
  bool first = true;
  const int64_t listingDeadline = clock_->elapsedMs() + kListingReadMs;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    const std::string path = folder_ + "/" + *name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) continue;  // removed since
    const int64_t modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    const auto size = static_cast<uint64_t>(status.st_size);
    auto cached = summaries_.find(*name);
    Summary summary;
    if (cached != summaries_.end() && cached->second.size == size && cached->second.modifiedNs == modified) {
      summary = std::move(cached->second);
    } else if (clock_->elapsedMs() >= listingDeadline) {
      // Listed, not remembered: the next listing reads it.
      out += first ? "" : ",";
      out += unreadableJson(*name, size, "not read yet");
      first = false;
      continue;
    } else {
      ReplayBlocks file;
      const ReplayBlocks::Opened opened = file.open(path, kMaxFileBytes);
      ++filesRead_;
      if (opened == ReplayBlocks::Opened::missing) continue;
      summary.size = size;
      summary.modifiedNs = modified;
      if (opened == ReplayBlocks::Opened::opened) {
        const SummaryBounds bounds{limits_, clock_, clock_->elapsedMs() + kFileReadMs};
        summary.json = replaySummaryJson(*name, file, bounds, &costs_);
      } else {
        summary.json = unreadableJson(*name, size, opened == ReplayBlocks::Opened::tooLarge ? "too large to read"
                                                                                             : "not a replay file");
      }
    }
    out += first ? "" : ",";
    out += summary.json;
    first = false;
    kept.emplace(*name, std::move(summary));
  }
  // Only the files listed now stay cached: the cache is as bounded as the list.
  summaries_ = std::move(kept);
  out += "]}";
  return out;
}

ReplayBlocks::Opened ReplayEventLines::open(const std::string& path, uint64_t maxBytes, ReadLimits limits,
                                            Clock* clock) {
  limits_ = limits;
  clock_ = clock != nullptr ? clock : &steady_;
  deadlineMs_ = clock_->elapsedMs() + kDecodeMs;
  const ReplayBlocks::Opened opened = blocks_.open(path, maxBytes);
  if (opened != ReplayBlocks::Opened::opened) return opened;
  ReplayHeader header;
  if (!readHeaderBlock(blocks_, header)) return ReplayBlocks::Opened::notReplay;
  header_ = headerJson(header) + "\n";
  return opened;
}

bool ReplayEventLines::next(std::string& piece) {
  piece = std::move(header_);
  header_.clear();
  BlockFrame frame;
  while (!done_ && piece.size() < kPieceBytes) {
    if (at_ < payload_.size()) {
      if (!nextRecord(payload_, at_, one_)) {
        done_ = true;
        break;
      }
      piece += recordJson(one_.front());
      piece += '\n';
    } else {
      at_ = 0;
      payload_.clear();
      if (clock_->elapsedMs() >= deadlineMs_) return false;
      // Where readReplay stops: the bytes checked by the frame before the
      // block is decompressed, the records counted before one is sent.
      if (!blocks_.next(frame, payload_, limits_.recordBytes - rawBytes_)) {
        done_ = true;
        break;
      }
      const size_t count = countRecords(payload_);
      if (count > limits_.records - records_) {
        payload_.clear();
        done_ = true;
        break;
      }
      rawBytes_ += frame.rawBytes;
      records_ += count;
    }
  }
  return true;
}

}  // namespace zindle::replay
