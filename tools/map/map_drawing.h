// A map as the tool sees it: title, object count and the free/wall grid, and
// its two forms on disk, the server's map file and the operator's drawing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zindle::map_tool {

struct MapImage {
  std::string title;
  int64_t objects = 0;
  int64_t columns = 0;         // width W + 1
  int64_t rows = 0;            // height H + 1
  std::vector<int64_t> cells;  // row by row; 1 or more is free
  // Cells whose value is neither 0 nor 1: a drawing shows only free or wall.
  int64_t otherValues = 0;

  bool isFree(int64_t x, int64_t y) const { return cells[static_cast<size_t>(y * columns + x)] >= 1; }
};

// The drawing: optional "title: TEXT" and "objects: N" lines, then one line
// per row, "#" for a wall and "." for a free cell. On failure error says
// which line is wrong and why.
std::optional<MapImage> parseDrawing(const std::string& text, std::string& error);
std::string drawingText(const MapImage& map);

// The map file by the server's rules: title, W, H, object count, then the
// cells, one a line; missing cells are walls. Fails only on a size the
// server refuses.
std::optional<MapImage> parseMapFile(const std::string& bytes, std::string& error);
// Written as the server's files are: UTF-8 lines ending in CR LF.
std::string mapFileText(const MapImage& map);

}  // namespace zindle::map_tool
