// Where the network extension and its control library keep their files. Nothing is created
// here: the log file creates its folder on first use.
//
//   system  /var/lib/corvane/extension        (root's alone: the extension's log and saved
//                                               configuration)
//   user    the user's data folder (~/.local/share/corvane), for the control library
#pragma once

#include <string>

namespace corvane::extension::log {

class SupportFolder {
 public:
  static std::string System();
  static std::string User();

  // Moves the system folder (the extension's --support-dir, and tests). Set it before the
  // first use of the folder.
  static void SetSystem(std::string path);
};

}  // namespace corvane::extension::log
