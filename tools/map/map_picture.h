// A picture of a map as a PNG file: walls dark, free cells light, and on
// large maps a line every 10 cells so that a cell can be found by counting.
#pragma once

#include <string>

#include "map_drawing.h"

namespace zindle::map_tool {

// Pixels per cell side: 8, fewer for large maps so that the picture stays
// within 2048 pixels a side, at least 1.
int cellPixels(const MapImage& map);

// Maps wider or taller than this get the grid lines.
constexpr int64_t kGridFromCells = 21;

// Writes the picture; false with error set when the file cannot be written.
bool writePicture(const MapImage& map, int pixelsPerCell, const std::string& path, std::string& error);

}  // namespace zindle::map_tool
