/*
 * Checks the embedded PNGs by decoding them with libpng and sampling pixels: sizes, transparent
 * corners, the white mark, badge colours and how far each status dot reaches.
 */
#include "internal/icons/icons.h"

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::icons {
namespace {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  // Packs a pixel as 0xRRGGBBAA from the four bytes at offset (y * width + x) * 4, so masking with
  // 0xFF keeps the alpha alone.
  uint32_t At(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
};

// Decodes with libpng, so a broken embedding or a file that is not a PNG fails here.
Image Decode(std::string_view bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Image out;
  // A failed read returns an empty image, whose zero width fails the size assertions that follow.
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return out;
  img.format = PNG_FORMAT_RGBA;
  // The format must be set before PNG_IMAGE_SIZE, which sizes the buffer from it: four bytes per
  // pixel here.
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  // A zero row stride asks for tightly packed rows, which At() assumes.
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return Image{};
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  return out;
}

TEST(Icons, StatusItemImagesAreWhiteMarksWithTheirBadges) {
  struct Case {
    const char* name;
    std::string_view bytes;
    uint32_t badge;  // pixel at the badge's centre; 0 for none
  } cases[] = {
      {"ok", Bytes(), 0},
      {"warning", WarningBytes(), 0xDE7C44FF},
      {"error", ErrorBytes(), 0xB83E5EFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = Decode(c.bytes);
    ASSERT_EQ(img.width, 512);
    ASSERT_EQ(img.height, 512);
    EXPECT_EQ(img.At(0, 0), 0x00000000u) << "transparent around the mark";
    EXPECT_EQ(img.At(256, 256), 0xFFFFFFFFu) << "white centre dot";
    EXPECT_EQ(img.At(65, 256), 0xFFFFFFFFu) << "white ring";
    if (c.badge != 0) {
      // The same point must show the badge's exact colour when there is a badge and be transparent
      // when there is none.
      EXPECT_EQ(img.At(440, 440), c.badge);
    } else {
      EXPECT_EQ(img.At(440, 440) & 0xFF, 0u) << "no badge";
    }
  }
}

TEST(Icons, ProductIconIsOpaqueNavyWithTheWhiteMark) {
  Image img = Decode(InfoBytes());
  ASSERT_EQ(img.width, 512);
  EXPECT_EQ(img.At(0, 0), 0x171B27FFu);
  EXPECT_EQ(img.At(511, 511), 0x171B27FFu);
  EXPECT_EQ(img.At(256, 256), 0xFFFFFFFFu);
}

TEST(Icons, StatusDotsAreCentredDiscsOfTheirColour) {
  struct Case {
    const char* name;
    std::string_view bytes;
    uint32_t colour;
  } cases[] = {{"red", RedBytes(), 0xFF0000FF},
               {"orange", OrangeBytes(), 0xFFA500FF},
               {"yellow", YellowBytes(), 0xFFFF00FF},
               {"green", GreenBytes(), 0x00FF00FF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = Decode(c.bytes);
    ASSERT_EQ(img.width, 64);
    ASSERT_EQ(img.height, 64);
    EXPECT_EQ(img.At(32, 32), c.colour);
    // 33 pixels across: pixels 16..47 lie inside along the middle row, 14 and 49 outside.
    EXPECT_EQ(img.At(17, 32), c.colour);
    EXPECT_EQ(img.At(46, 32), c.colour);
    // Outside the disc only the alpha is compared, so any colour left in transparent pixels is
    // allowed.
    EXPECT_EQ(img.At(14, 32) & 0xFF, 0u);
    EXPECT_EQ(img.At(49, 32) & 0xFF, 0u);
    EXPECT_EQ(img.At(0, 0), 0u);
  }
}

}  // namespace
}  // namespace corvane::icons
