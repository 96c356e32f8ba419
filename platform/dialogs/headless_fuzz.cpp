// Messages shown by the headless dialogs come from the daemon; whatever they hold, each dialog
// prints exactly one line, so a message can never forge further output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dialogs/dialogs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int lines = 0;
  corvane::dialogs::Headless h(
      [&](std::string_view line) {
        ++lines;
        if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) __builtin_trap();
      },
      {});
  (void)h.Message(corvane::base::Context::Background(), corvane::dialogs::MessageKind::kInfo, text,
                  corvane::dialogs::Decoration{.title = std::string(text)});
  if (lines != 1) __builtin_trap();
  return 0;
}
