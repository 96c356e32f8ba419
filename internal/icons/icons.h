// The images the menu-bar client carries inside its own executable, as PNG bytes with 8-bit
// RGBA pixels: the status item's images (a white mark, drawn by the desktop in the panel's
// colour), the full-colour product icon that dialogs show, and the coloured status dots.
#pragma once

#include <string_view>

namespace corvane::icons {

// 512 x 512: the product mark in white on transparent; the status item in the "ok" state.
std::string_view Bytes();
// 512 x 512: the full-colour product icon (dark navy with white); every dialog's icon.
std::string_view InfoBytes();
// 512 x 512: the mark with an orange badge; "warning", "in progress" and start.
std::string_view WarningBytes();
// 512 x 512: the mark with a crimson badge; "error".
std::string_view ErrorBytes();
// 64 x 64: a disc of 33 pixels across, centred, transparent around.
std::string_view RedBytes();
std::string_view OrangeBytes();
std::string_view YellowBytes();
std::string_view GreenBytes();

// The status item's mark as symbolic icons that panels draw in their own text colour (GTK's
// symbolic icons and KDE's colour-scheme classes), by the icon name hosts look them up with;
// the badges keep their warning and error colours.
struct Symbolic {
  std::string_view name;
  std::string_view svg;
};
Symbolic MarkSymbolic();     // with Bytes()
Symbolic WarningSymbolic();  // with WarningBytes()
Symbolic ErrorSymbolic();    // with ErrorBytes()

}  // namespace corvane::icons
