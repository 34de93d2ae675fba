// The replay file: a magic, then zstd-compressed blocks, each a run of
// records (docs/REPLAYS.md has the layout for other viewers). Writing and
// reading share one table of what each kind of record holds, so the writer,
// the reader, `zindle-replay` and the status server's JSON cannot disagree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::replay {

inline constexpr std::string_view kFileMagic = "ZINDLERP";
inline constexpr std::string_view kBlockMagic = "ZBLK";
inline constexpr int64_t kFormatVersion = 1;
inline constexpr size_t kFrameBytes = 24;
// Both sizes of a block: a frame that claims more is not whole.
inline constexpr uint32_t kMaxBlockBytes = 16 * 1024 * 1024;
// A map file larger than this is left out of the header.
inline constexpr size_t kMaxMapBytes = 16 * 1024 * 1024;

inline constexpr uint32_t kHeaderBlock = 1;
inline constexpr uint32_t kKeyframeBlock = 2;

enum class RecordKind : uint8_t {
  header = 1,
  join,
  leave,
  move,
  life,
  score,
  player,
  shot,
  death,
  pickup,
  flag,
  chat,
  round,
  keyframe,
  end,
  // Added after the first files: a reader that does not know them skips
  // them by their length, as it does any kind it does not know.
  dropped,
  refusal,
  flagState,
};
inline constexpr uint8_t kLastKind = static_cast<uint8_t>(RecordKind::flagState);
// The bases a flag state holds: teams 1 to 4, the teams with a base.
inline constexpr int64_t kFlagStateBases = 4;

// The end's reasons past the match's own (0 kills, 1 minutes, 2 operator,
// 3 shutdown, as the journal has them): the file reached its bound and was
// closed there, whatever the match did after.
inline constexpr int64_t kEndCut = 4;

// One field of a record: a signed number or a text, with its JSON name.
// A late field was added at the end of its kind after files without it were
// written: a record that ends before it reads it as 0 (or empty), so that
// older files read as they always did.
struct FieldLayout {
  const char* name;
  bool text;
  bool late = false;
};

// What a kind holds after its time, in order; null for an unknown kind.
// The keyframe's fields are its count; each player then holds keyPlayerFields().
struct KindLayout {
  const char* name;
  std::vector<FieldLayout> fields;
};
const KindLayout* kindLayout(uint8_t kind);
const std::vector<FieldLayout>& keyPlayerFields();

// Field positions within a keyframe's player, for code that reads state.
enum KeyField : size_t {
  keySlot, keyName, keyTeam, keyX, keyY, keyAim, keyMove, keySpeed, keyHealth, keyLife, keyWeapon,
  keyKills, keyDeaths, keyCaptures, keyFieldCount,
};

// A keyframe's players' rounds won, added later: after all its players,
// one number each in the same order. An older keyframe ends before them,
// and they read as 0.
int64_t keyRoundsWon(const std::vector<int64_t>& numbers, size_t player);

// Encodes records into a byte string, the way the block payloads hold them.
// Reuses its own storage: encoding allocates nothing once it has grown.
class RecordWriter {
 public:
  // Opens a record; the header has no time.
  void begin(RecordKind kind, int64_t time);
  void number(int64_t value);
  void text(std::string_view value);
  // Closes the record and appends it to out.
  void end(std::string& out);
  // The bytes end() would append for the record opened: what it costs.
  size_t closedSize() const;

 private:
  RecordKind kind_ = RecordKind::header;
  std::string fields_;
};

void appendVarint(std::string& out, uint64_t value);
void appendSigned(std::string& out, int64_t value);

// A record as read. Its numbers and its texts each in the order the kind's
// fields list them; a keyframe's count comes first, then each player's
// numbers, and its texts are the players' names in the same order.
struct Record {
  uint8_t kind = 0;
  int64_t time = 0;
  std::vector<int64_t> numbers;
  std::vector<std::string> texts;
};

// Reads the records of one decompressed payload into out (appending).
// False, with out holding what came before, at the first record that does
// not fit: a record that runs past the payload or a field past its record.
bool readRecords(std::string_view payload, std::vector<Record>& out);

// A block's frame.
struct BlockFrame {
  uint32_t flags = 0;
  uint32_t storedBytes = 0;
  uint32_t rawBytes = 0;
  uint32_t firstTime = 0;
  uint32_t lastTime = 0;
};

// Compresses payload into a whole block (frame and zstd frame with its
// checksum) appended to out. False when zstd fails or the payload is too big.
bool appendBlock(std::string& out, uint32_t flags, uint32_t firstTime, uint32_t lastTime, std::string_view payload);

// Reads the blocks of a file's bytes in order, stopping at the first that
// is not whole.
class BlockReader {
 public:
  explicit BlockReader(std::string_view file);
  // Whether the file starts with the magic.
  bool hasMagic() const { return hasMagic_; }
  // The next whole block's frame and payload; false at the end or at a
  // block that is not whole (then error() says why and offset() is where it
  // starts).
  bool next(BlockFrame& frame, std::string& payload);
  // Like next, without decompressing: for seeking by the frames alone.
  bool skip(BlockFrame& frame);
  // The next block's frame, staying where it is; false where next would
  // find no block (then error() says why).
  bool peek(BlockFrame& frame);
  // Where the next block starts.
  size_t offset() const { return offset_; }
  // Empty at the clean end of the file.
  const std::string& error() const { return error_; }

 private:
  bool readFrame(BlockFrame& frame);

  std::string_view file_;
  size_t offset_ = 0;
  bool hasMagic_ = false;
  std::string error_;
};

}  // namespace zindle::replay
