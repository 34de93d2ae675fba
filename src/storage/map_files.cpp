#include "storage/map_files.h"

#include <new>

#include "base/numbers.h"
#include "base/random.h"
#include "storage/map_fingerprint.h"
#include "storage/text_file.h"

namespace zindle {

namespace {

// The most of one line a map keeps. Lines are numbers, and a title is
// short; the rest of a longer line is read past (and hashed) but not kept,
// so no line can make the server allocate without bound.
constexpr size_t kKeptLineBytes = 65536;

bool sideUsable(int64_t side) { return side >= 0 && side <= kMaxMapSide; }

// Takes a map file chunk by chunk, as it is read, by the server's line
// rules (CR LF, a lone LF or a lone CR ends a line; a final line end adds
// no line), and fills the map from its lines.
class MapParser {
 public:
  MapParser(LoadedMap& map, bool headerOnly) : map_(map), headerOnly_(headerOnly) {}

  // False once nothing more is wanted: the size was refused, or the header
  // alone was asked for and is complete.
  bool wantsMore() const { return !refused_ && !(headerOnly_ && linesTaken_ >= 3); }
  bool refused() const { return refused_; }

  void add(std::string_view chunk) {
    size_t at = 0;
    if (afterCr_ && !chunk.empty() && chunk[0] == '\n') at = 1;  // the LF of a CR LF cut by the chunk
    afterCr_ = false;
    while (at < chunk.size() && wantsMore()) {
      size_t end = at;
      while (end < chunk.size() && chunk[end] != '\r' && chunk[end] != '\n') ++end;
      const std::string_view piece = chunk.substr(at, end - at);
      if (end == chunk.size()) {
        keep(piece);  // the line goes on in the next chunk
        return;
      }
      if (lineOpen_) {
        keep(piece);
        endLine(line_);
      } else {
        endLine(piece.substr(0, kKeptLineBytes));  // whole within the chunk: no copy
      }
      if (chunk[end] == '\r' && end + 1 == chunk.size()) afterCr_ = true;
      at = end + (chunk[end] == '\r' && end + 1 < chunk.size() && chunk[end + 1] == '\n' ? 2 : 1);
    }
  }

  // The end of the file: a last line without line end still counts, and
  // missing header lines read as 0.
  void finish() {
    if (lineOpen_ && wantsMore()) endLine(line_);
    if (linesTaken_ < 3 && !refused_) makeGrid();
  }

 private:
  void keep(std::string_view piece) {
    lineOpen_ = true;
    if (line_.size() < kKeptLineBytes) line_.append(piece.substr(0, kKeptLineBytes - line_.size()));
  }

  void endLine(std::string_view line) {
    take(line);
    line_.clear();
    lineOpen_ = false;
    ++linesTaken_;
  }

  void take(std::string_view line) {
    switch (linesTaken_) {
      case 0:
        map_.title = fromUtf8(line, InvalidUtf8::questionMark);
        return;
      case 1:
        map_.width = parseInteger(line);
        return;
      case 2:
        map_.height = parseInteger(line);
        makeGrid();
        return;
      case 3: {
        // The object table has rows 1..256 for respawning objects.
        const int64_t objects = parseInteger(line);
        map_.objectCount = objects < 0 ? 0 : (objects > kMapObjectRows - 1 ? kMapObjectRows - 1 : objects);
        return;
      }
      default:
        break;
    }
    // Row by row; lines after the last cell are ignored.
    const int64_t cell = linesTaken_ - 4;
    const int64_t columns = map_.width + 1;
    if (cell < columns * (map_.height + 1)) map_.grid.set(cell % columns, cell / columns, parseInteger(line));
  }

  // The size is checked before anything is made for it.
  void makeGrid() {
    if (!sideUsable(map_.width) || !sideUsable(map_.height)) {
      refused_ = true;
      return;
    }
    if (!headerOnly_) map_.grid.reset(map_.width + 6, map_.height + 6);
  }

  LoadedMap& map_;
  const bool headerOnly_;
  std::string line_;
  bool lineOpen_ = false;
  bool afterCr_ = false;
  bool refused_ = false;
  int64_t linesTaken_ = 0;
};

MapUsability usabilityOf(FileProblem problem) {
  switch (problem) {
    case FileProblem::none:
      return MapUsability::usable;
    case FileProblem::notFound:
      return MapUsability::missing;
    case FileProblem::cannotBeRead:
      return MapUsability::unreadable;
    case FileProblem::tooLarge:
      return MapUsability::tooLarge;
  }
  return MapUsability::unreadable;
}

// One pass over the file: the parser and, for a whole map, the fingerprint
// see the same bytes.
MapUsability readMapFile(const Text& name, LoadedMap& map, bool headerOnly) {
  ReadableFile file(mapFilePath(name));
  if (file.problem() != FileProblem::none) return usabilityOf(file.problem());
  if (file.stamp().size > kMaxMapFileBytes) return MapUsability::tooLarge;
  MapParser parser(map, headerOnly);
  FingerprintHasher hasher;
  char chunk[65536];
  int64_t total = 0;
  while (parser.wantsMore() || (!headerOnly && !parser.refused())) {
    const int64_t got = file.read(chunk, sizeof chunk);
    if (got < 0) return MapUsability::unreadable;
    if (got == 0) break;
    // The size seen at opening may grow while the file is read.
    total += got;
    if (total > kMaxMapFileBytes) return MapUsability::tooLarge;
    const std::string_view bytes(chunk, static_cast<size_t>(got));
    if (!headerOnly) hasher.add(bytes);
    parser.add(bytes);
  }
  if (parser.wantsMore()) parser.finish();
  if (parser.refused()) return MapUsability::unusableSize;
  map.name = name;
  map.stamp = file.stamp();
  if (!headerOnly) map.fingerprint = hasher.finish();
  return MapUsability::usable;
}

}  // namespace

std::string mapFilePath(const Text& name) { return toUtf8(name) + ".dat"; }

MapUsability parseMapBytes(std::string_view bytes, LoadedMap& map) {
  if (bytes.size() > static_cast<size_t>(kMaxMapFileBytes)) return MapUsability::tooLarge;
  MapParser parser(map, false);
  parser.add(bytes);
  if (parser.wantsMore()) parser.finish();
  if (parser.refused()) return MapUsability::unusableSize;
  map.fingerprint = fingerprintOf(bytes);
  return MapUsability::usable;
}

Text mapRefusalReason(MapUsability usability) {
  switch (usability) {
    case MapUsability::usable:
      return Text();
    case MapUsability::missing:
      return U"not found";
    case MapUsability::unreadable:
      return U"cannot be read";
    case MapUsability::tooLarge:
      return U"too large";
    case MapUsability::unusableSize:
      return U"unusable size";
  }
  return Text();
}

MapUsability readMap(const Text& name, LoadedMap& map) {
  LoadedMap read;
  MapUsability usability;
  // Nothing read from a file may end the server; the grid is bounded by the
  // size check, so this is only a machine out of memory.
  try {
    usability = readMapFile(name, read, false);
  } catch (const std::bad_alloc&) {
    usability = MapUsability::unreadable;
  }
  if (usability == MapUsability::usable) map = std::move(read);
  return usability;
}

MapUsability checkMap(const Text& name) {
  LoadedMap header;
  return readMapFile(name, header, true);
}

void logMapRefusal(Server& server, const Text& name, MapUsability usability) {
  Text why;
  switch (usability) {
    case MapUsability::usable:
      return;
    case MapUsability::missing:
      why = U"not found";
      break;
    case MapUsability::unreadable:
      why = U"cannot be read";
      break;
    case MapUsability::tooLarge:
      why = U"is too large";
      break;
    case MapUsability::unusableSize:
      why = U"has an unusable size";
      break;
  }
  server.logLine(U"Error! Map " + name + U" " + why + U"!", {.level = LogLevel::error, .map = name});
}

Text couldNotLoadMap(const Text& name, MapUsability usability) {
  return U"Could not load map " + name + U": " + mapRefusalReason(usability);
}

bool readMapList(Server& server) {
  server.logLine(U"Reading map list");
  std::optional<std::vector<Text>> names = readTextLines(server.state.mapListPath);
  if (!names) {
    server.printConsole(U"Map file couldn't be read! Press enter to quit", {.level = LogLevel::error});
    return false;
  }
  int64_t count = 0;
  for (const Text& name : *names) {
    if (count == kMaxMaps) break;
    ++count;
    server.state.mapList[static_cast<size_t>(count)] = name;
    server.logLine(U"Read " + name, {.map = name});
    MapUsability usability = checkMap(name);
    if (usability != MapUsability::usable) {
      logMapRefusal(server, name, usability);
      return false;
    }
  }
  server.state.mapCount = count;
  server.logLine(formatInteger(count) + U" maps found");
  server.state.mapListPosition = 1;
  if (static_cast<int64_t>(names->size()) > kMaxMaps) {
    server.logLine(U"Only the first 50 maps are used", {.level = LogLevel::warning});
  }
  if (count == 0) {
    server.logLine(U"No maps to play", {.level = LogLevel::error});
    return false;
  }
  return true;
}

void installMap(Server& server, LoadedMap&& map) {
  ServerState& state = server.state;
  // Every line of the load is about the map, by its name.
  const LogFields about{.map = map.name};
  server.logLine(U"Reading map " + map.name, about);
  ++server.counters.mapChanges;
  state.currentMap = map.name;
  // The file opened: a nonzero number says so, bare in the dated line.
  server.logLine(U"1", {.map = map.name, .label = "map file number"});
  state.mapTitle = std::move(map.title);
  server.logLine(U"Map is " + state.mapTitle, about);
  state.mapWidth = map.width;
  state.mapHeight = map.height;
  server.logLine(U"x: " + formatInteger(state.mapWidth) + U", y: " + formatInteger(state.mapHeight), about);
  server.mapGrid = std::move(map.grid);
  state.mapObjectCount = map.objectCount;
  server.logLine(U"Num Obj: " + formatInteger(state.mapObjectCount), about);
  server.mapObjects = MapObjectTable{};
  // The fingerprint a "*CP*" asks for was made from the bytes just read.
  rememberFingerprint(server, mapFilePath(state.currentMap), map.stamp, map.fingerprint);
  // A new match: the teams' totals of the last one are history.
  server.teams.matchKills = {};
  server.teams.matchCaptures = {};
  server.journal.noteMatchStart(server.elapsedMs(), state.currentMap, map.fingerprint, server.settings.gameMode,
                                fromUtf8(randomUuid()));
  server.logLine(U"Done", about);
}

bool loadMap(Server& server, const Text& name) {
  LoadedMap map;
  const MapUsability usability = readMap(name, map);
  if (usability != MapUsability::usable) {
    server.logLine(couldNotLoadMap(name, usability), {.level = LogLevel::error, .map = name});
    return false;
  }
  installMap(server, std::move(map));
  return true;
}

}  // namespace zindle
