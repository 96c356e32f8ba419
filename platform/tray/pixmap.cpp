/*
 * Decodes PNG bytes into straight RGBA with libpng's simplified API and box-filters that buffer
 * down into ARGB pixmaps. DecodePNG's output is what ToPixmaps reads: rows packed back to back,
 * four bytes per pixel in R, G, B, A order. The pixmaps come out with the same packing in A, R, G,
 * B order.
 */
#include "platform/tray/pixmap.h"

#include <png.h>

#include <algorithm>

namespace corvane::tray {

base::Result<Rgba> DecodePNG(std::string_view png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    return base::Fail(base::Errorf("unable to decode png: {}", img.message));
  }
  // Panels show small images; anything huge is not one of ours and not worth the memory.
  if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096) {
    // The header was read, so libpng holds state that this early return must release.
    png_image_free(&img);
    return base::Fail(base::Errorf("unable to decode png: unusable size {}x{}", img.width, img.height));
  }
  // Requesting RGBA has libpng convert grey, palette and 16-bit sources, so every pixel lands as
  // four 8-bit bytes.
  img.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means rows packed at width times four bytes, which is the size
  // PNG_IMAGE_SIZE allocated.
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    return base::Fail(base::Errorf("unable to decode png: {}", img.message));
  }
  return out;
}

std::vector<Pixmap> ToPixmaps(const Rgba& image, const std::vector<int>& sizes) {
  std::vector<Pixmap> out;
  for (int size : sizes) {
    if (size <= 0 || size > image.width || size > image.height) continue;
    int w = size;
    // The height keeps the aspect ratio of the width: a 64x32 image at size 32 becomes 32x16, and
    // never less than one row.
    int h = std::max(1, static_cast<int>(static_cast<int64_t>(size) * image.height / image.width));
    Pixmap pm{w, h, std::string(static_cast<std::size_t>(w) * h * 4, '\0')};
    for (int y = 0; y < h; ++y) {
      int y0 = static_cast<int>(static_cast<int64_t>(y) * image.height / h);
      int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * image.height / h));
      for (int x = 0; x < w; ++x) {
        int x0 = static_cast<int>(static_cast<int64_t>(x) * image.width / w);
        // Each target pixel covers source columns from x0 up to x1; scaling 64 wide to 24, pixel 0
        // takes columns 0-1 and pixel 1 takes columns 2-4.
        int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * image.width / w));
        // Average with alpha weighting, so transparent pixels lend no colour to the edges.
        uint64_t a = 0, r = 0, g = 0, b = 0, n = 0;
        for (int sy = y0; sy < y1; ++sy) {
          const uint8_t* row = &image.pixels[(static_cast<std::size_t>(sy) * image.width) * 4];
          for (int sx = x0; sx < x1; ++sx) {
            const uint8_t* p = row + static_cast<std::size_t>(sx) * 4;
            r += uint64_t{p[0]} * p[3];
            g += uint64_t{p[1]} * p[3];
            b += uint64_t{p[2]} * p[3];
            a += p[3];
            ++n;
          }
        }
        char* d = &pm.argb[(static_cast<std::size_t>(y) * w + x) * 4];
        // Alpha is the plain mean and colour is the alpha-weighted mean, both rounded: one opaque
        // red pixel and one clear pixel give alpha 128 with red still 255.
        d[0] = static_cast<char>((a + n / 2) / n);
        d[1] = static_cast<char>(a ? (r + a / 2) / a : 0);
        d[2] = static_cast<char>(a ? (g + a / 2) / a : 0);
        d[3] = static_cast<char>(a ? (b + a / 2) / a : 0);
      }
    }
    out.push_back(std::move(pm));
  }
  return out;
}

}  // namespace corvane::tray
