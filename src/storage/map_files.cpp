#include "storage/map_files.h"

#include <fstream>

#include "base/numbers.h"
#include "storage/map_fingerprint.h"
#include "storage/text_file.h"

namespace zindle {

namespace {

// Walks the lines of a file held in memory by the server's line rules.
class LineCursor {
 public:
  explicit LineCursor(std::string_view bytes) : bytes_(bytes) {}
  // The next line; empty once the bytes are used up (a missing line reads
  // as empty).
  std::string_view next() {
    if (at_ >= bytes_.size()) return {};
    size_t end = at_;
    while (end < bytes_.size() && bytes_[end] != '\r' && bytes_[end] != '\n') ++end;
    std::string_view line = bytes_.substr(at_, end - at_);
    bool crlf = end + 1 < bytes_.size() && bytes_[end] == '\r' && bytes_[end + 1] == '\n';
    at_ = end + (crlf ? 2 : 1);
    return line;
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// The whole file in one read where its size is known; a file that grows
// meanwhile is read to its end.
std::optional<std::string> readWholeFile(const std::string& path) {
  if (!canOpenForReading(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0) {
    bytes.resize(static_cast<size_t>(size));
    in.read(bytes.data(), size);
    bytes.resize(static_cast<size_t>(in.gcount()));
  }
  in.clear();
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) bytes.append(chunk, static_cast<size_t>(in.gcount()));
  return bytes;
}

// The first three lines of a file, without reading a large grid. A CR LF
// pair is one line end, so the LF after a CR does not count again.
std::optional<std::string> readHeader(const std::string& path) {
  if (!canOpenForReading(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  int lineEnds = 0;
  char c;
  while (lineEnds < 3 && in.get(c)) {
    const bool secondHalfOfCrLf = c == '\n' && !bytes.empty() && bytes.back() == '\r';
    bytes.push_back(c);
    if ((c == '\n' && !secondHalfOfCrLf) || c == '\r') ++lineEnds;
  }
  return bytes;
}

bool sideUsable(int64_t side) { return side >= 0 && side <= kMaxMapSide; }

}  // namespace

std::string mapFilePath(const Text& name) { return toUtf8(name) + ".dat"; }

MapUsability checkMap(const Text& name) {
  std::optional<std::string> header = readHeader(mapFilePath(name));
  if (!header) return MapUsability::missing;
  LineCursor lines(*header);
  lines.next();
  int64_t width = parseInteger(lines.next());
  int64_t height = parseInteger(lines.next());
  return sideUsable(width) && sideUsable(height) ? MapUsability::usable : MapUsability::unusableSize;
}

void logMapRefusal(Server& server, const Text& name, MapUsability usability) {
  if (usability == MapUsability::missing) server.logLine(U"Error! Map " + name + U" not found!");
  if (usability == MapUsability::unusableSize) server.logLine(U"Error! Map " + name + U" has an unusable size!");
}

bool readMapList(Server& server) {
  server.logLine(U"Reading map list");
  std::optional<std::vector<Text>> names = readTextLines(server.state.mapListPath);
  if (!names) {
    server.printConsole(U"Map file couldn't be read! Press enter to quit");
    return false;
  }
  int64_t count = 0;
  for (const Text& name : *names) {
    if (count == kMaxMaps) break;
    ++count;
    server.state.mapList[static_cast<size_t>(count)] = name;
    server.logLine(U"Read " + name);
    MapUsability usability = checkMap(name);
    if (usability != MapUsability::usable) {
      logMapRefusal(server, name, usability);
      return false;
    }
  }
  server.state.mapCount = count;
  server.logLine(formatInteger(count) + U" maps found");
  server.state.mapListPosition = 1;
  if (static_cast<int64_t>(names->size()) > kMaxMaps) server.logLine(U"Only the first 50 maps are used");
  if (count == 0) {
    server.logLine(U"No maps to play");
    return false;
  }
  return true;
}

bool loadMap(Server& server, const Text& name) {
  if (checkMap(name) == MapUsability::unusableSize) {
    logMapRefusal(server, name, MapUsability::unusableSize);
    return false;
  }
  ServerState& state = server.state;
  server.logLine(U"Reading map " + name);
  ++server.counters.mapChanges;
  state.currentMap = name;
  const std::string path = mapFilePath(name);
  const FileStamp stamp = stampOfFile(path);
  std::optional<std::string> bytes = readWholeFile(path);
  server.logLine(bytes ? U"1" : U"0");
  // The fingerprint a "*CP*" asks for is made now, from the bytes in hand.
  if (bytes) rememberFingerprint(server, path, stamp, *bytes);
  LineCursor lines(bytes ? std::string_view(*bytes) : std::string_view());
  state.mapTitle = fromUtf8(lines.next(), InvalidUtf8::questionMark);
  server.logLine(U"Map is " + state.mapTitle);
  state.mapWidth = parseInteger(lines.next());
  state.mapHeight = parseInteger(lines.next());
  server.logLine(U"x: " + formatInteger(state.mapWidth) + U", y: " + formatInteger(state.mapHeight));
  server.mapGrid.reset(state.mapWidth + 6, state.mapHeight + 6);
  // The object table has rows 1..256 for respawning objects.
  const int64_t objects = parseInteger(lines.next());
  state.mapObjectCount = objects < 0 ? 0 : (objects > kMapObjectRows - 1 ? kMapObjectRows - 1 : objects);
  server.logLine(U"Num Obj: " + formatInteger(state.mapObjectCount));
  server.mapObjects = MapObjectTable{};
  for (int64_t y = 0; y <= state.mapHeight; ++y) {
    for (int64_t x = 0; x <= state.mapWidth; ++x) server.mapGrid.set(x, y, parseInteger(lines.next()));
  }
  server.logLine(U"Done");
  return true;
}

}  // namespace zindle
