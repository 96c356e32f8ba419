/*
 * Hands out images built into the executable, plus three SVG icons built from string literals. The
 * PNG byte arrays and their sizes are declared here and defined elsewhere. Each accessor wraps one
 * pair in a string_view over that static storage, so the views stay valid for the whole run and
 * nothing is copied. The symbolic icons share one head and differ only in an optional badge
 * circle.
 */
#include "internal/icons/icons.h"

#include <cstddef>
#include <cstdint>

namespace corvane::icons {

namespace embedded {
// Declares both the byte array and its size, pasting Size onto the name: kRed gives kRed and
// kRedSize.
#define CORVANE_IMAGE(name)                \
  extern const std::uint8_t name[];        \
  extern const std::size_t name##Size;
CORVANE_IMAGE(kIconMono)
CORVANE_IMAGE(kIcon)
CORVANE_IMAGE(kIconWarningMono)
CORVANE_IMAGE(kIconErrorMono)
CORVANE_IMAGE(kRed)
CORVANE_IMAGE(kOrange)
CORVANE_IMAGE(kYellow)
CORVANE_IMAGE(kGreen)
#undef CORVANE_IMAGE
}  // namespace embedded

namespace {
// Views the bytes as characters without copying. The length comes from the paired size constant,
// not from a terminator, so zero bytes inside the image data are kept.
std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

std::string_view Bytes() { return View(embedded::kIconMono, embedded::kIconMonoSize); }
std::string_view InfoBytes() { return View(embedded::kIcon, embedded::kIconSize); }
std::string_view WarningBytes() { return View(embedded::kIconWarningMono, embedded::kIconWarningMonoSize); }
std::string_view ErrorBytes() { return View(embedded::kIconErrorMono, embedded::kIconErrorMonoSize); }
std::string_view RedBytes() { return View(embedded::kRed, embedded::kRedSize); }
std::string_view OrangeBytes() { return View(embedded::kOrange, embedded::kOrangeSize); }
std::string_view YellowBytes() { return View(embedded::kYellow, embedded::kYellowSize); }
std::string_view GreenBytes() { return View(embedded::kGreen, embedded::kGreenSize); }

// The mark of data/make_icons.py on a 16-unit grid: a ring open 40 degrees either side of the
// right, a dot in it, and the badge at the lower right. Every shape takes the panel's text
// colour except the badge, whose class names the theme's warning or error colour.
#define CORVANE_SYMBOLIC_HEAD                                                                      \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">" \
  "<style id=\"current-color-scheme\" type=\"text/css\">.ColorScheme-Text{color:#bebebe}"         \
  ".ColorScheme-NeutralText{color:#f57900}.ColorScheme-NegativeText{color:#cc0000}</style>"       \
  "<path class=\"ColorScheme-Text\" style=\"fill:currentColor\" d=\"M12.903 12.114A6.4 6.4 0 1 1 " \
  "12.903 3.886L11.432 5.12A4.48 4.48 0 1 0 11.432 10.88Z\"/>"                                     \
  "<circle class=\"ColorScheme-Text\" style=\"fill:currentColor\" cx=\"8\" cy=\"8\" r=\"1.6\"/>"
// The badge circle sits at the lower right of the 16-unit view box. cls is spliced between
// literals, so it must itself be a string literal.
#define CORVANE_SYMBOLIC_BADGE(cls) \
  "<circle class=\"" cls "\" style=\"fill:currentColor\" cx=\"12.48\" cy=\"12.48\" r=\"3.2\"/>"

// Adjacent literals join at compile time, so each svg view points at one static string that ends
// in a newline.
Symbolic MarkSymbolic() { return {"corvane-status-symbolic", CORVANE_SYMBOLIC_HEAD "</svg>\n"}; }
Symbolic WarningSymbolic() {
  return {"corvane-status-warning-symbolic",
          CORVANE_SYMBOLIC_HEAD CORVANE_SYMBOLIC_BADGE("warning ColorScheme-NeutralText") "</svg>\n"};
}
Symbolic ErrorSymbolic() {
  return {"corvane-status-error-symbolic",
          CORVANE_SYMBOLIC_HEAD CORVANE_SYMBOLIC_BADGE("error ColorScheme-NegativeText") "</svg>\n"};
}
#undef CORVANE_SYMBOLIC_HEAD
#undef CORVANE_SYMBOLIC_BADGE

}  // namespace corvane::icons
