// Where applications keep their installs and profiles on Linux, beside the macOS names that the
// gateway's probe table uses. The scanner turns every probe path into the Linux places before
// it looks.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::locations {

enum class Kind {
  // A folder: the rest of the probe path below it is kept, because the application lays out
  // its files the same way on both systems (Electron and Chromium user data, for example).
  kFolder,
  // An application bundle: what lies inside it has no counterpart, so the path becomes the
  // install folders, launchers and binaries of the Linux package.
  kBundle,
};

struct Location {
  std::string_view mac;
  Kind kind;
  std::vector<std::string_view> linux_paths;
};

// The table, most specific rows first.
std::span<const Location> Table();

// A probe path without the quotes and then the blanks around it.
std::string_view TrimProbePath(std::string_view path);

// The Linux paths for one probe path, in the order to look at them. A path that no row or
// rule names is returned as it is (paths such as ~/.vscode/extensions are the same on both).
// Quotes and blanks around the path are removed first, as the probe path rules do.
std::vector<std::string> Translate(std::string_view probe_path);

}  // namespace corvane::locations
