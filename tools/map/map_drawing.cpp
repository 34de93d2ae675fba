/*
 * Converts a map between its two text forms, with MapImage as the meeting point: each parser fills
 * one and each writer reads one. Cells lie row by row in a single vector, so the parsers must
 * append them in the order in which isFree indexes them. A refused input gives no map and sets the
 * error text. Cell values above 1 do not survive a trip through either writer, which knows just
 * free and wall.
 */
#include "map_drawing.h"

#include "base/numbers.h"
#include "state/state.h"
#include "storage/text_file.h"

namespace zindle::map_tool {

namespace {

constexpr const char* kTitleLine = "title: ";
constexpr const char* kObjectsLine = "objects: ";

bool startsWith(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<MapImage> parseDrawing(const std::string& text, std::string& error) {
  std::vector<std::string_view> lines = splitByteLines(text);
  MapImage map;
  size_t at = 0;
  // Header lines may come in either order, and a repeated one replaces the earlier value. The
  // offsets 7 and 9 are the lengths of the two prefixes and must change with them.
  for (; at < lines.size(); ++at) {
    if (startsWith(lines[at], kTitleLine)) {
      map.title = lines[at].substr(7);
    } else if (startsWith(lines[at], kObjectsLine)) {
      map.objects = parseInteger(std::string_view(lines[at]).substr(9));
    } else {
      // An empty line above the rows also ends the header; it then counts as the first row and
      // fails below with zero columns.
      break;
    }
  }
  // Blank lines at the end are no rows.
  while (lines.size() > at && lines.back().empty()) lines.pop_back();
  if (at == lines.size()) {
    error = "the drawing has no rows";
    return std::nullopt;
  }
  map.columns = static_cast<int64_t>(lines[at].size());
  map.rows = static_cast<int64_t>(lines.size() - at);
  if (map.columns == 0 || map.columns > kMaxMapSide + 1 || map.rows > kMaxMapSide + 1) {
    error = "a map has 1 to 4096 columns and rows";
    return std::nullopt;
  }
  for (size_t line = at; line < lines.size(); ++line) {
    const std::string_view row = lines[line];
    const std::string where = "line " + std::to_string(line + 1) + ": ";
    if (static_cast<int64_t>(row.size()) != map.columns) {
      error =
          where + "the row has " + std::to_string(row.size()) + " cells, the first has " + std::to_string(map.columns);
      return std::nullopt;
    }
    for (size_t column = 0; column < row.size(); ++column) {
      if (row[column] != '#' && row[column] != '.') {
        error = where + "column " + std::to_string(column + 1) + " is neither \"#\" (wall) nor \".\" (free)";
        return std::nullopt;
      }
      map.cells.push_back(row[column] == '.' ? 1 : 0);
    }
  }
  return map;
}

std::string drawingText(const MapImage& map) {
  std::string text = kTitleLine + map.title + "\n" + kObjectsLine + std::to_string(map.objects) + "\n";
  for (int64_t y = 0; y < map.rows; ++y) {
    for (int64_t x = 0; x < map.columns; ++x) text.push_back(map.isFree(x, y) ? '.' : '#');
    text.push_back('\n');
  }
  return text;
}

std::optional<MapImage> parseMapFile(const std::string& bytes, std::string& error) {
  const std::vector<std::string_view> lines = splitByteLines(bytes);
  auto line = [&lines](size_t number) { return number <= lines.size() ? lines[number - 1] : std::string_view(); };
  MapImage map;
  map.title = line(1);
  const int64_t width = parseInteger(std::string_view(line(2)));
  const int64_t height = parseInteger(std::string_view(line(3)));
  // Checked before the cells are reserved, so a huge size in the file cannot ask for a huge grid.
  if (width < 0 || width > kMaxMapSide || height < 0 || height > kMaxMapSide) {
    error = "the width and height must be 0 to 4095, not " + std::to_string(width) + " and " + std::to_string(height);
    return std::nullopt;
  }
  map.objects = parseInteger(std::string_view(line(4)));
  map.columns = width + 1;
  map.rows = height + 1;
  map.cells.reserve(static_cast<size_t>(map.columns * map.rows));
  for (int64_t cell = 0; cell < map.columns * map.rows; ++cell) {
    const int64_t value = parseInteger(std::string_view(line(static_cast<size_t>(5 + cell))));
    if (value != 0 && value != 1) ++map.otherValues;
    map.cells.push_back(value);
  }
  return map;
}

std::string mapFileText(const MapImage& map) {
  std::string text = map.title + "\r\n" + std::to_string(map.columns - 1) + "\r\n" + std::to_string(map.rows - 1) +
                     "\r\n" + std::to_string(map.objects) + "\r\n";
  for (int64_t value : map.cells) text += (value >= 1 ? "1\r\n" : "0\r\n");
  return text;
}

}  // namespace zindle::map_tool
