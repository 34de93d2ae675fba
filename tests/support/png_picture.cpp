/*
 * Decodes a PNG through libpng's simplified interface, which converts any source format to three
 * bytes per pixel.
 */
#include "png_picture.h"

#include <png.h>

namespace zindle::testing {

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "rgb(" << c.red << "," << c.green << "," << c.blue << ")";
}

Rgb Picture::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  // With a width of 4, the pixel at x 1, y 2 starts at (2 * 4 + 1) * 3 = 27.
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return {pixels[i], pixels[i + 1], pixels[i + 2]};
}

Picture readPicture(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture picture;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  image.format = PNG_FORMAT_RGB;
  picture.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) return picture;
  // Set only after decoding succeeds, so after a failure at() finds every position outside.
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  return picture;
}

}  // namespace zindle::testing
