// PNG images as the ARGB pixel arrays that status-notifier hosts draw: decoded with libpng and
// scaled down to the sizes panels use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::tray {

struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;  // width * height * 4 bytes: A, R, G, B per pixel, row by row
};

// Straight (not premultiplied) RGBA pixels of a PNG.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};
base::Result<Rgba> DecodePNG(std::string_view png);

// The image at each size (square images stay square), averaging the source pixels each target
// pixel covers; sizes larger than the image are left out.
std::vector<Pixmap> ToPixmaps(const Rgba& image, const std::vector<int>& sizes);

}  // namespace corvane::tray
