/*
 * Turns a replay file's bytes into a header and one flat list of records, then answers questions
 * from that list. Reading goes block by block: each is measured from its frame, decompressed,
 * counted and only then parsed, so a file that breaks off keeps what came before the bad block.
 * Seeking picks the index of a keyframe's block, and the state at a time is rebuilt by applying
 * records from that index on. The JSON functions work on single records and share the string
 * escaping and field helpers. The header is kept apart and never appears in the list.
 */
#include "replay/replay_reader.h"

#include <algorithm>
#include <map>

#include "base/clock.h"
#include "state/game_journal.h"
#include "storage/map_files.h"

namespace zindle::replay {

namespace {

// The size of the record at `at` in payload (its kind, the varint of its
// length and its fields), or 0 when it runs past the payload: a walk by the
// lengths alone, to count records before holding any.
size_t recordSize(std::string_view payload, size_t at) {
  uint64_t length = 0;
  size_t next = at + 1;
  // The length is a varint, seven bits a byte, lowest first, the top bit saying that more follow.
  // Bytes 0x96 0x01 give 22 + (1 << 7) = 150, so the whole record is 1 + 2 + 150 = 153 bytes. The
  // shift bound stops after ten bytes.
  for (int shift = 0; next < payload.size() && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(payload[next++]);
    length |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) != 0) continue;
    // Compared with what is left instead of adding to next, since a length near the 64-bit limit
    // would wrap the sum and pass.
    if (length > payload.size() - next) return 0;
    return next + static_cast<size_t>(length) - at;
  }
  // Reached when the payload ends inside the length or ten bytes all say that more follow. No real
  // record has size 0, so callers can take it as a failure.
  return 0;
}

bool isKind(const Record& record, RecordKind kind) { return record.kind == static_cast<uint8_t>(kind); }

bool readHeader(const Record& record, ReplayHeader& header) {
  // The counts are checked before any index is used. More fields than these are accepted and
  // ignored.
  if (!isKind(record, RecordKind::header) || record.numbers.size() < 3 || record.texts.size() < 5) return false;
  header.format = record.numbers[0];
  header.mode = record.numbers[1];
  header.startedMs = record.numbers[2];
  header.serverVersion = record.texts[0];
  header.match = record.texts[1];
  header.map = record.texts[2];
  header.mapFile = record.texts[3];
  header.mapFingerprint = record.texts[4];
  return true;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else {
      // UTF-8 passes whole; a byte that does not start a whole, shortest
      // sequence becomes U+FFFD, so the JSON is always valid.
      size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
      // Lead bytes above 0xf4 would encode code points past U+10FFFF.
      if (byte > 0xf4) length = 0;
      bool good = length > 0 && i + length <= text.size();
      for (size_t k = 1; good && k < length; ++k) good = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      if (good && length == 3) {
        const auto second = static_cast<unsigned char>(text[i + 1]);
        // After 0xe0 a second byte below 0xa0 is a longer form of a shorter sequence; after 0xed
        // one from 0xa0 up is a UTF-16 surrogate. Neither is valid UTF-8.
        good = !(byte == 0xe0 && second < 0xa0) && !(byte == 0xed && second >= 0xa0);
      }
      if (good && length == 4) {
        const auto second = static_cast<unsigned char>(text[i + 1]);
        // The same for four bytes: 0xf0 with a second byte below 0x90 is overlong, and 0xf4 with
        // one from 0x90 up passes U+10FFFF.
        good = !(byte == 0xf0 && second < 0x90) && !(byte == 0xf4 && second >= 0x90);
      }
      if (good) {
        out.append(text.substr(i, length));
        // One less than the length, as the loop's own step adds the last.
        i += length - 1;
      } else {
        // Only the one bad byte is replaced and the scan resumes at the next: 0xe2 0x82 'A' gives
        // two replacement characters and then A, so the text after a broken sequence is not
        // swallowed.
        out += "\\ufffd";
      }
    }
  }
  out.push_back('"');
}

// The comma comes first, so the object must already hold a member. The name goes out unescaped and
// must be a plain literal; only text values are escaped.
void appendField(std::string& out, const char* name, int64_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(value);
}

void appendField(std::string& out, const char* name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  appendJsonString(out, value);
}

const char* flagEventName(int64_t event) {
  switch (event) {
    case 0:
      return "taken";
    case 1:
      return "dropped";
    case 2:
      return "captured";
    default:
      return "unknown";
  }
}

// Applies one record to the players by slot.
void apply(const Record& record, std::map<int64_t, PlayerState>& players) {
  const std::vector<int64_t>& n = record.numbers;
  switch (static_cast<RecordKind>(record.kind)) {
    case RecordKind::join: {
      // Built afresh, so nothing of the slot's previous holder carries over.
      PlayerState player;
      player.slot = n[0];
      player.name = record.texts[0];
      player.team = n[1];
      players[player.slot] = player;
      return;
    }
    case RecordKind::leave:
      players.erase(n[0]);
      return;
    case RecordKind::move: {
      // The lookup makes an empty player when the slot has none, which is why the slot is set here
      // and in the cases like it.
      PlayerState& player = players[n[0]];
      player.slot = n[0];
      player.x = n[1];
      player.y = n[2];
      player.aim = n[3];
      player.move = n[4];
      player.speed = n[5];
      return;
    }
    case RecordKind::life: {
      PlayerState& player = players[n[0]];
      player.slot = n[0];
      player.health = n[1];
      player.life = n[2];
      player.weapon = n[3];
      return;
    }
    case RecordKind::score: {
      PlayerState& player = players[n[0]];
      player.slot = n[0];
      player.kills = n[1];
      player.deaths = n[2];
      player.captures = n[3];
      player.roundsWon = n[4];
      return;
    }
    case RecordKind::player: {
      PlayerState& player = players[n[0]];
      player.slot = n[0];
      player.name = record.texts[0];
      player.team = n[1];
      return;
    }
    case RecordKind::keyframe: {
      // A keyframe is the full list of players, so whoever is not in it is gone.
      players.clear();
      const int64_t count = n[0];
      size_t at = 1;
      // The numbers start after the count, and a player takes one fewer than its fields because
      // the name lies in texts, at the player's own index.
      for (int64_t i = 0; i < count; ++i, at += keyFieldCount - 1) {
        PlayerState player;
        player.slot = n[at];
        player.name = record.texts[static_cast<size_t>(i)];
        player.team = n[at + 1];
        player.x = n[at + 2];
        player.y = n[at + 3];
        player.aim = n[at + 4];
        player.move = n[at + 5];
        player.speed = n[at + 6];
        player.health = n[at + 7];
        player.life = n[at + 8];
        player.weapon = n[at + 9];
        player.kills = n[at + 10];
        player.deaths = n[at + 11];
        player.captures = n[at + 12];
        player.roundsWon = keyRoundsWon(n, static_cast<size_t>(i));
        players[player.slot] = player;
      }
      return;
    }
    default:
      return;
  }
}

// The header block's first record alone, the header: nothing after it in the
// block is read, so a header block of many small records costs nothing.
std::string_view headerRecord(std::string_view payload) {
  // A first record that does not fit is passed on with the whole payload, leaving readRecords to
  // judge it.
  const size_t size = recordSize(payload, 0);
  return size == 0 ? payload : payload.substr(0, size);
}

}  // namespace

size_t countRecords(std::string_view payload) {
  size_t count = 0;
  for (size_t at = 0; at < payload.size(); ++count) {
    const size_t size = recordSize(payload, at);
    if (size == 0) return count + 1;
    // A size other than 0 is at least 2, the kind and one length byte, so the walk always moves
    // on.
    at += size;
  }
  return count;
}

std::string replayEndReasonName(int64_t reason) {
  // Tested before the range, and the range before the cast, so that only 0 to 3 are turned into
  // the enum.
  if (reason == kEndCut) return "cut";
  if (reason < 0 || reason > 3) return "unknown";
  return endReasonName(static_cast<MatchEndReason>(reason));
}

ReplayFile readReplay(std::string_view bytes, const ReadLimits& limits) {
  ReplayFile file;
  BlockReader reader(bytes);
  BlockFrame frame;
  std::string payload;
  std::vector<Record> records;
  size_t offset = reader.offset();
  // The header must be the first block, flagged as such, with a header record at its front. The
  // tests run in this order because each relies on what the one before it filled in.
  if (reader.next(frame, payload) && (frame.flags & kHeaderBlock) != 0 && readRecords(headerRecord(payload), records) &&
      !records.empty() && readHeader(records.front(), file.header)) {
    file.hasHeader = true;
  } else {
    file.whole = false;
    file.badOffset = reader.hasMagic() ? offset : 0;
    file.error = reader.error().empty() ? "no header block" : reader.error();
    return file;
  }
  uint64_t recordBytes = 0;
  const char* stopped = nullptr;
  while (true) {
    // Taken before the block is touched, so that whichever way the loop ends, offset is the start
    // of the block that was not kept.
    offset = reader.offset();
    // A block that would pass the bytes a reading keeps is not even
    // decompressed: its frame says how large it is.
    BlockFrame ahead;
    if (reader.peek(ahead) && ahead.rawBytes > limits.recordBytes - recordBytes) {
      stopped = "the file holds more records than a reader keeps";
      break;
    }
    if (!reader.next(frame, payload)) break;
    // Counted before any is held: a block of 16 MiB of two-byte records
    // would take half a gigabyte.
    if (countRecords(payload) > limits.records - file.records.size()) {
      stopped = "the file holds more records than a reader keeps";
      break;
    }
    recordBytes += frame.rawBytes;
    // Read in place, so that a block's records are not held twice.
    const size_t before = file.records.size();
    if (!readRecords(payload, file.records)) {
      // A failed parse may have appended some records already. They are taken out so that each
      // record kept belongs to a block listed in file.blocks.
      file.records.erase(file.records.begin() + static_cast<std::ptrdiff_t>(before), file.records.end());
      stopped = "a block's records do not fit";
      break;
    }
    file.blocks.push_back(BlockPlace{offset, frame, before});
  }
  if (stopped == nullptr && !reader.error().empty()) stopped = reader.error().c_str();
  // The header and the blocks already read stay usable: only whole, badOffset and error tell that
  // the rest is absent.
  if (stopped != nullptr) {
    file.whole = false;
    file.badOffset = offset;
    file.error = stopped;
  }
  return file;
}

size_t seekIndex(const ReplayFile& file, int64_t time) {
  size_t index = 0;
  for (const BlockPlace& block : file.blocks) {
    // Relies on blocks being in order of time. With keyframe blocks starting at 0, 10000 and
    // 20000, a time of 15000 gives the second one's first record; blocks without a keyframe leave
    // the index as it is. With no keyframe found the index is 0, the start.
    if (static_cast<int64_t>(block.frame.firstTime) > time) break;
    if ((block.frame.flags & kKeyframeBlock) != 0) index = block.firstRecord;
  }
  return index;
}

std::vector<PlayerState> stateAt(const ReplayFile& file, int64_t time, size_t from) {
  std::map<int64_t, PlayerState> players;
  for (size_t i = from; i < file.records.size(); ++i) {
    const Record& record = file.records[i];
    // Records at exactly this time still count. Stopping at the first later one needs the records
    // to be in order of time.
    if (record.time > time) break;
    // Only the keyframe sought from stands for what came before it; later
    // ones repeat what the records already say, so reading on from any of
    // them and reading every record from the start must agree.
    if (isKind(record, RecordKind::keyframe) && i != from) continue;
    // apply() reads fields by position, so a kind without a known layout is passed over.
    if (kindLayout(record.kind) != nullptr) apply(record, players);
  }
  std::vector<PlayerState> states;
  // The map is keyed by slot, so the players come out in rising order of slot.
  for (auto& [slot, player] : players) states.push_back(player);
  return states;
}

std::string replayJsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string replayModeName(int64_t mode) { return modeName(mode); }

std::string replayIsoTime(int64_t unixMs) {
  // From 1970 to the year 9999, which the form's four digits can say; a
  // file may hold any number, and a match does not start before its server.
  constexpr int64_t kLastMs = 253402300799999;
  if (unixMs < 0 || unixMs > kLastMs) return "";
  return isoTime(unixMs);
}

std::string headerJson(const ReplayHeader& header) {
  std::string out = "{\"t\":0,\"type\":\"header\"";
  appendField(out, "format", header.format);
  appendField(out, "server_version", header.serverVersion);
  appendField(out, "match", header.match);
  appendField(out, "map", header.map);
  appendField(out, "mode", replayModeName(header.mode));
  appendField(out, "started_at", replayIsoTime(header.startedMs));
  appendField(out, "started_ms", header.startedMs);
  appendField(out, "map_fingerprint", header.mapFingerprint);
  LoadedMap map;
  int64_t columns = 0;
  int64_t rows = 0;
  std::string cells;
  // Without a usable map the header is still written, with 0 columns, 0 rows and empty cells.
  if (!header.mapFile.empty() && parseMapBytes(header.mapFile, map) == MapUsability::usable) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The map's own cells, as /map.json gives them: the grid the server
    // builds has a margin of walls around them.
    columns = map.width + 1;
    rows = map.height + 1;
    // Four cells to a hex digit, rounded up, so each row starts on a digit of its own: 5 columns
    // take (5 + 3) / 4 = 2 digits.
    const int64_t digitsPerRow = (columns + 3) / 4;
    cells.reserve(static_cast<size_t>(digitsPerRow * rows));
    for (int64_t y = 0; y < rows; ++y) {
      for (int64_t digit = 0; digit < digitsPerRow; ++digit) {
        int value = 0;
        for (int64_t bit = 0; bit < 4; ++bit) {
          const int64_t x = digit * 4 + bit;
          // The leftmost cell is the highest bit and 1 means free: free, wall, free, free is 8 + 2
          // + 1 = 11, written b. Bits past the last column stay 0.
          if (x < columns && map.grid.isFree(x, y)) value |= 8 >> bit;
        }
        cells += kHex[value];
      }
    }
  }
  appendField(out, "columns", columns);
  appendField(out, "rows", rows);
  appendField(out, "cells", cells);
  out += "}";
  return out;
}

std::string recordJson(const Record& record) {
  std::string out = "{\"t\":" + std::to_string(record.time) + ",\"type\":";
  const KindLayout* layout = kindLayout(record.kind);
  // A kind that is not known still gets a line with its number, so no record vanishes from the
  // output. Headers belong to headerJson().
  if (layout == nullptr || isKind(record, RecordKind::header)) {
    out += "\"unknown\"";
    appendField(out, "kind", static_cast<int64_t>(record.kind));
    out += "}";
    return out;
  }
  appendJsonString(out, layout->name);
  // Numbers and texts are kept in separate lists while the layout mixes them, so each list has its
  // own position, moved on only when a field of its sort is read.
  size_t number = 0;
  size_t text = 0;
  const bool keyframe = isKind(record, RecordKind::keyframe);
  for (const FieldLayout& field : layout->fields) {
    if (keyframe) break;
    if (field.text) {
      appendField(out, field.name, record.texts[text++]);
      continue;
    }
    const int64_t value = record.numbers[number++];
    // Wrapped in a string_view to compare the characters; two plain pointers would compare
    // addresses.
    if (isKind(record, RecordKind::flag) && std::string_view(field.name) == "event") {
      appendField(out, field.name, flagEventName(value));
    } else if (isKind(record, RecordKind::end)) {
      appendField(out, field.name, replayEndReasonName(value));
    } else {
      appendField(out, field.name, value);
    }
  }
  if (keyframe) {
    out += ",\"players\":[";
    const int64_t count = record.numbers[0];
    // Skips the count. Both positions then run on from player to player without being reset.
    number = 1;
    for (int64_t i = 0; i < count; ++i) {
      out += i == 0 ? "{" : ",{";
      bool first = true;
      for (const FieldLayout& field : keyPlayerFields()) {
        std::string item;
        if (field.text) {
          appendField(item, field.name, record.texts[text++]);
        } else {
          appendField(item, field.name, record.numbers[number++]);
        }
        // appendField() puts a comma in front, which the first member of an object must not have.
        out += first ? item.substr(1) : item;
        first = false;
      }
      // Rounds won are stored after all the players, not among each one's fields, so they are
      // looked up by the player's index and leave number untouched.
      appendField(out, "rounds_won", keyRoundsWon(record.numbers, static_cast<size_t>(i)));
      out += "}";
    }
    out += "]";
  }
  out += "}";
  return out;
}

}  // namespace zindle::replay
