// Reading a replay file, which may come from anywhere: a file cut by a
// crash reads up to its last whole block, anything else that does not fit
// stops the reading where it starts, and nothing in a file can make the
// reader hold more than its blocks' stated sizes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "replay/replay_format.h"

namespace zindle::replay {

struct ReplayHeader {
  int64_t format = 0;
  std::string serverVersion;
  std::string match;
  std::string map;
  int64_t mode = 0;
  int64_t startedMs = 0;  // Unix ms
  std::string mapFile;    // the map file's bytes; empty when left out
  std::string mapFingerprint;
};

// Where a block starts in the file and what its frame says.
struct BlockPlace {
  size_t offset = 0;
  BlockFrame frame;
  size_t firstRecord = 0;  // index into ReplayFile::records
};

struct ReplayFile {
  bool hasHeader = false;
  ReplayHeader header;
  std::vector<Record> records;  // every record after the header, in order
  std::vector<BlockPlace> blocks;  // the data blocks read
  // Where reading stopped when it did not reach the clean end: the offset
  // of the first bad block, and why.
  bool whole = true;
  size_t badOffset = 0;
  std::string error;
};

// What one reading holds at most, whatever the file says. zstd makes a
// 16 MiB block of a few hundred bytes, and a record of two bytes takes 64 in
// memory, so without a bound a small hostile file could make the reader build
// gigabytes of records. The defaults are far above a match: 100 players moving
// 20 times a second for two hours make about 15 million records, 240 MiB.
struct ReadLimits {
  size_t records = 16 * 1024 * 1024;
  uint64_t recordBytes = 256 * 1024 * 1024;  // decompressed, the data blocks' together
};

// How many records a payload holds, walked by their lengths alone (a record
// that runs past the payload counts as one): what a reading would hold of
// it, known before any is held.
size_t countRecords(std::string_view payload);

// Reads all of bytes. A file without the magic or the header block has
// hasHeader false and whole false; a file past the limits reads as if cut
// before the block that passes them.
ReplayFile readReplay(std::string_view bytes, const ReadLimits& limits = {});

// The records from the last keyframe block that starts at or before time,
// and their first index: what a viewer seeking to time decodes.
size_t seekIndex(const ReplayFile& file, int64_t time);

// One player's state as the records tell it.
struct PlayerState {
  int64_t slot = 0;
  std::string name;
  int64_t team = 0;
  int64_t x = 0;
  int64_t y = 0;
  int64_t aim = 0;
  int64_t move = 0;
  int64_t speed = 0;
  int64_t health = 0;
  int64_t life = 0;
  int64_t weapon = 0;
  int64_t kills = 0;
  int64_t deaths = 0;
  int64_t captures = 0;
  // 0 in the score records and keyframes of older files.
  int64_t roundsWon = 0;
};

// The players in the game at time, by slot, from the records from index
// `from` (0 or a seekIndex) up to time. A keyframe counts only at `from`:
// from 0 the state is built from the changes alone, so comparing it with
// the state from a keyframe checks the keyframe.
std::vector<PlayerState> stateAt(const ReplayFile& file, int64_t time, size_t from = 0);

// The record as one JSON object (no newline), as `zindle-replay events`
// prints it; the header's map is given as columns, rows and cells.
std::string recordJson(const Record& record);
std::string headerJson(const ReplayHeader& header);

// text as a JSON string in quotes, as the records' texts are written.
std::string replayJsonString(std::string_view text);

// The end's reason as the events name it: kills, minutes, operator,
// shutdown, cut (the file reached its bound), or unknown.
std::string replayEndReasonName(int64_t reason);

// The game mode's name as the match history writes it.
std::string replayModeName(int64_t mode);
// Unix ms as 2027-01-03T21:03:00Z; empty before 1970 and past the year 9999.
std::string replayIsoTime(int64_t unixMs);

}  // namespace zindle::replay
