#include "replay/replay_format.h"

#include <zstd.h>

#include <cstring>

namespace zindle::replay {

namespace {

const std::vector<KindLayout>& kindTable() {
  static const std::vector<KindLayout> table = {
      {"header",
       {{"format", false},
        {"server_version", true},
        {"match", true},
        {"map", true},
        {"mode", false},
        {"started_ms", false},
        {"map_file", true},
        {"map_fingerprint", true}}},
      {"join", {{"slot", false}, {"name", true}, {"team", false}}},
      {"leave", {{"slot", false}}},
      {"move",
       {{"slot", false}, {"x", false}, {"y", false}, {"aim", false}, {"move", false}, {"speed", false}}},
      {"life", {{"slot", false}, {"health", false}, {"life", false}, {"weapon", false}}},
      // deaths over the player's whole stay (Last Man Standing's over all
      // its rounds); rounds_won: Last Man Standing rounds (written by later
      // servers; 0 in older files).
      {"score",
       {{"slot", false}, {"kills", false}, {"deaths", false}, {"captures", false}, {"rounds_won", false, true}}},
      {"player", {{"slot", false}, {"name", true}, {"team", false}}},
      {"shot", {{"shooter", false}, {"aim", false}, {"steps", false}, {"victim", false}, {"damage", false}}},
      {"death", {{"victim", false}, {"shooter", false}, {"text", true}}},
      {"pickup", {{"slot", false}, {"row", false}}},
      {"flag", {{"slot", false}, {"event", false}, {"team", false}}},
      {"chat", {{"slot", false}, {"name", true}, {"line", true}}},
      {"round", {{"slot", false}, {"name", true}, {"team", false}}},
      {"keyframe", {{"count", false}}},
      {"end", {{"reason", false}}},
      // refusals: those of the player's refused and watched claims left out
      // (written by later servers; 0 in older files).
      {"dropped", {{"slot", false}, {"count", false}, {"refusals", false, true}}},
      // check: the check's name as zindle.conf and the metrics name it;
      // refused: 1 refused, 0 only watched; evidence: the log's words.
      {"refusal", {{"slot", false}, {"check", true}, {"refused", false}, {"evidence", true}}},
      // Capture the flag: where the flag lies (thousandths of a cell), who
      // carries it (0 nobody), the round's state (2 running: the flag is in
      // play), how many teams have a base, and the bases of teams 1 to 4 in
      // whole cells. Whole each time, so the last one at or before a moment
      // says it all.
      {"flagstate",
       {{"x", false}, {"y", false}, {"carrier", false}, {"round", false}, {"bases", false},
        {"base1_x", false}, {"base1_y", false}, {"base2_x", false}, {"base2_y", false},
        {"base3_x", false}, {"base3_y", false}, {"base4_x", false}, {"base4_y", false}}},
  };
  return table;
}

inline constexpr uint32_t kZstdFrameMagic = 0xfd2fb528;

uint32_t readU32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

void appendU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads within [at, limit) of bytes; every read checks the limit.
class FieldCursor {
 public:
  FieldCursor(std::string_view bytes, size_t at, size_t limit) : bytes_(bytes), at_(at), limit_(limit) {}

  bool varint(uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (at_ >= limit_) return false;
      const auto byte = static_cast<unsigned char>(bytes_[at_++]);
      // The tenth byte may only carry the top bit of 64.
      if (shift == 63 && byte > 1) return false;
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool signedNumber(int64_t& value) {
    uint64_t raw = 0;
    if (!varint(raw)) return false;
    value = static_cast<int64_t>(raw >> 1) ^ -static_cast<int64_t>(raw & 1);
    return true;
  }
  bool text(std::string& value) {
    uint64_t length = 0;
    if (!varint(length) || length > limit_ - at_) return false;
    value.assign(bytes_.substr(at_, static_cast<size_t>(length)));
    at_ += static_cast<size_t>(length);
    return true;
  }
  bool atEnd() const { return at_ >= limit_; }
  size_t at() const { return at_; }

 private:
  std::string_view bytes_;
  size_t at_;
  size_t limit_;
};

bool readFields(FieldCursor& cursor, const std::vector<FieldLayout>& fields, Record& record) {
  for (const FieldLayout& field : fields) {
    if (field.late && cursor.atEnd()) {
      if (field.text) {
        record.texts.emplace_back();
      } else {
        record.numbers.push_back(0);
      }
      continue;
    }
    if (field.text) {
      record.texts.emplace_back();
      if (!cursor.text(record.texts.back())) return false;
    } else {
      int64_t value = 0;
      if (!cursor.signedNumber(value)) return false;
      record.numbers.push_back(value);
    }
  }
  return true;
}

}  // namespace

const KindLayout* kindLayout(uint8_t kind) {
  if (kind < 1 || kind > kLastKind) return nullptr;
  return &kindTable()[kind - 1];
}

int64_t keyRoundsWon(const std::vector<int64_t>& numbers, size_t player) {
  if (numbers.empty() || numbers[0] < 0) return 0;
  const size_t at = 1 + static_cast<size_t>(numbers[0]) * (keyFieldCount - 1) + player;
  return at < numbers.size() ? numbers[at] : 0;
}

const std::vector<FieldLayout>& keyPlayerFields() {
  static const std::vector<FieldLayout> fields = {
      {"slot", false},  {"name", true},    {"team", false},  {"x", false},      {"y", false},
      {"aim", false},   {"move", false},   {"speed", false}, {"health", false}, {"life", false},
      {"weapon", false}, {"kills", false}, {"deaths", false}, {"captures", false},
  };
  return fields;
}

void appendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void appendSigned(std::string& out, int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  appendVarint(out, (bits << 1) ^ (value < 0 ? ~uint64_t{0} : uint64_t{0}));
}

void RecordWriter::begin(RecordKind kind, int64_t time) {
  kind_ = kind;
  fields_.clear();
  if (kind != RecordKind::header) appendSigned(fields_, time);
}

void RecordWriter::number(int64_t value) { appendSigned(fields_, value); }

void RecordWriter::text(std::string_view value) {
  appendVarint(fields_, value.size());
  fields_.append(value);
}

size_t RecordWriter::closedSize() const {
  size_t lengthBytes = 1;
  for (size_t length = fields_.size(); length >= 0x80; length >>= 7) ++lengthBytes;
  return 1 + lengthBytes + fields_.size();
}

void RecordWriter::end(std::string& out) {
  out.push_back(static_cast<char>(kind_));
  appendVarint(out, fields_.size());
  out.append(fields_);
}

bool readRecords(std::string_view payload, std::vector<Record>& out) {
  FieldCursor outer(payload, 0, payload.size());
  while (!outer.atEnd()) {
    uint64_t length = 0;
    const auto kind = static_cast<uint8_t>(payload[outer.at()]);
    FieldCursor lengthCursor(payload, outer.at() + 1, payload.size());
    if (!lengthCursor.varint(length) || length > payload.size() - lengthCursor.at()) return false;
    const size_t start = lengthCursor.at();
    const size_t limit = start + static_cast<size_t>(length);
    outer = FieldCursor(payload, limit, payload.size());
    Record record;
    record.kind = kind;
    const KindLayout* layout = kindLayout(kind);
    if (layout == nullptr) {
      // A later version's kind: kept with its time when it has one, so a
      // reader can say that it skipped it.
      FieldCursor fields(payload, start, limit);
      if (!fields.signedNumber(record.time)) record.time = 0;
      out.push_back(std::move(record));
      continue;
    }
    FieldCursor fields(payload, start, limit);
    if (kind != static_cast<uint8_t>(RecordKind::header) && !fields.signedNumber(record.time)) return false;
    if (!readFields(fields, layout->fields, record)) return false;
    if (kind == static_cast<uint8_t>(RecordKind::keyframe)) {
      const int64_t count = record.numbers[0];
      // Each player takes at least one byte a field: a count beyond that is
      // a lie, refused before anything is reserved for it.
      if (count < 0 || static_cast<uint64_t>(count) > length) return false;
      for (int64_t i = 0; i < count; ++i) {
        if (!readFields(fields, keyPlayerFields(), record)) return false;
      }
      // The players' rounds won, when the keyframe has them.
      for (int64_t i = 0; i < count && !fields.atEnd(); ++i) {
        int64_t rounds = 0;
        if (!fields.signedNumber(rounds)) return false;
        record.numbers.push_back(rounds);
      }
    }
    out.push_back(std::move(record));
  }
  return true;
}

bool appendBlock(std::string& out, uint32_t flags, uint32_t firstTime, uint32_t lastTime, std::string_view payload) {
  if (payload.size() > kMaxBlockBytes) return false;
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) return false;
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 6);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  std::string stored(ZSTD_compressBound(payload.size()), '\0');
  const size_t size = ZSTD_compress2(context, stored.data(), stored.size(), payload.data(), payload.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size) || size > kMaxBlockBytes) return false;
  out.append(kBlockMagic);
  appendU32(out, flags);
  appendU32(out, static_cast<uint32_t>(size));
  appendU32(out, static_cast<uint32_t>(payload.size()));
  appendU32(out, firstTime);
  appendU32(out, lastTime);
  out.append(stored.data(), size);
  return true;
}

BlockReader::BlockReader(std::string_view file) : file_(file) {
  hasMagic_ = file.substr(0, kFileMagic.size()) == kFileMagic;
  offset_ = hasMagic_ ? kFileMagic.size() : 0;
  if (!hasMagic_) error_ = "not a replay file";
}

bool BlockReader::readFrame(BlockFrame& frame) {
  if (!hasMagic_) return false;
  if (offset_ == file_.size()) return false;
  if (file_.size() - offset_ < kFrameBytes) {
    error_ = "the file ends inside a block's frame";
    return false;
  }
  if (file_.substr(offset_, 4) != kBlockMagic) {
    error_ = "no block starts here";
    return false;
  }
  frame.flags = readU32(file_, offset_ + 4);
  frame.storedBytes = readU32(file_, offset_ + 8);
  frame.rawBytes = readU32(file_, offset_ + 12);
  frame.firstTime = readU32(file_, offset_ + 16);
  frame.lastTime = readU32(file_, offset_ + 20);
  if (frame.storedBytes > kMaxBlockBytes || frame.rawBytes > kMaxBlockBytes) {
    error_ = "a block claims more than 16 MiB";
    return false;
  }
  if (file_.size() - offset_ - kFrameBytes < frame.storedBytes) {
    error_ = "the file ends inside a block";
    return false;
  }
  return true;
}

bool BlockReader::skip(BlockFrame& frame) {
  if (!readFrame(frame)) return false;
  offset_ += kFrameBytes + frame.storedBytes;
  return true;
}

bool BlockReader::peek(BlockFrame& frame) { return readFrame(frame); }

bool BlockReader::next(BlockFrame& frame, std::string& payload) {
  if (!readFrame(frame)) return false;
  const std::string_view stored = file_.substr(offset_ + kFrameBytes, frame.storedBytes);
  // zstd checks a frame's content only when the frame carries a checksum,
  // and a skippable frame decompresses to nothing at all: either would let a
  // damaged block read as whole. The magic and the checksum flag (bit 2 of
  // the byte after it) are where RFC 8878 puts them.
  if (stored.size() < 5 || readU32(stored, 0) != kZstdFrameMagic || (static_cast<unsigned char>(stored[4]) & 4) == 0) {
    error_ = "a block's payload is not a zstd frame with a checksum";
    return false;
  }
  // The frame's own size is checked first: decompression makes no more than
  // the frame said, so a hostile file cannot make it reserve more.
  const unsigned long long content = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (content != frame.rawBytes || ZSTD_findFrameCompressedSize(stored.data(), stored.size()) != stored.size()) {
    error_ = "a block's payload is not one zstd frame of its stated size";
    return false;
  }
  payload.resize(frame.rawBytes);
  const size_t size = ZSTD_decompress(payload.data(), payload.size(), stored.data(), stored.size());
  if (ZSTD_isError(size) || size != frame.rawBytes) {
    error_ = std::string("a block does not decompress: ") + (ZSTD_isError(size) ? ZSTD_getErrorName(size) : "short");
    payload.clear();
    return false;
  }
  offset_ += kFrameBytes + frame.storedBytes;
  return true;
}

}  // namespace zindle::replay
