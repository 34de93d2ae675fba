// A PNG file read back as RGB pixels, for the tests that check what a
// picture shows (the map tool's pictures, a screenshot of the live page).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zindle::testing {

struct Rgb {
  int red = -1, green = -1, blue = -1;  // -1: outside the picture
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgb& c);

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // RGB, row by row
  Rgb at(int x, int y) const;
};

// An empty picture when the file cannot be read as a PNG.
Picture readPicture(const std::string& path);

}  // namespace zindle::testing
