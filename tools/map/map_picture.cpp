/*
 * Paints a map as an RGB PNG one pixel row at a time, refilling a single row buffer. cellPixels
 * suggests a scale from the map's longer side, while writePicture takes the scale it is given and
 * divides by it, so it must be at least 1. libpng reports errors by jumping back to the setjmp
 * line, where the file is closed and the libpng structs are freed.
 */
#include "map_picture.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

namespace zindle::map_tool {

namespace {

struct Colour {
  png_byte red, green, blue;
};

constexpr Colour kWall{0x2E, 0x30, 0x38};
constexpr Colour kFree{0xEC, 0xE6, 0xD6};
constexpr Colour kWallGrid{0x50, 0x58, 0x78};
constexpr Colour kFreeGrid{0xA8, 0xB4, 0xD8};
constexpr int kMaxPicturePixels = 2048;

}  // namespace

int cellPixels(const MapImage& map) {
  const int64_t side = std::max(map.columns, map.rows);
  // Whole division, then the limits: a side of 300 gives 6, a side of 100 gives 20, cut to 8, and
  // a side of 4096 gives 0, raised to 1.
  return static_cast<int>(std::clamp<int64_t>(kMaxPicturePixels / std::max<int64_t>(side, 1), 1, 8));
}

bool writePicture(const MapImage& map, int pixelsPerCell, const std::string& path, std::string& error) {
  const int64_t width = map.columns * pixelsPerCell;
  const int64_t height = map.rows * pixelsPerCell;
  // With fewer pixels the grid would hide the cells it runs over.
  const bool grid = (map.columns >= kGridFromCells || map.rows >= kGridFromCells) && pixelsPerCell >= 3;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot write " + path;
    return false;
  }
  // Made before setjmp: libpng's error path jumps back over nothing that
  // needs destroying.
  std::vector<png_byte> row(static_cast<size_t>(width) * 3);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    error = "cannot write " + path;
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int64_t py = 0; py < height; ++py) {
    const int64_t y = py / pixelsPerCell;
    // The line takes the first pixel row of a cell: at 3 pixels per cell, y = 10 gets it at py =
    // 30, not at 31 or 32. The map's top edge gets none.
    const bool gridRow = grid && y > 0 && y % 10 == 0 && py % pixelsPerCell == 0;
    for (int64_t px = 0; px < width; ++px) {
      const int64_t x = px / pixelsPerCell;
      const bool gridColumn = grid && x > 0 && x % 10 == 0 && px % pixelsPerCell == 0;
      const bool free = map.isFree(x, y);
      const Colour colour = gridRow || gridColumn ? (free ? kFreeGrid : kWallGrid) : (free ? kFree : kWall);
      png_byte* pixel = &row[static_cast<size_t>(px) * 3];
      pixel[0] = colour.red;
      pixel[1] = colour.green;
      pixel[2] = colour.blue;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only at the close, so a write error can first show here.
  if (std::fclose(file) != 0) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace zindle::map_tool
