#include "internal/icons/icons.h"

#include <cstddef>
#include <cstdint>

namespace corvane::icons {

namespace embedded {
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

}  // namespace corvane::icons
