// The extension's one log file, corvane.extension.log in the system support folder, which
// every component of the extension writes to.
#pragma once

#include <memory>
#include <string>

#include "extension/log/log.h"
#include "extension/log/logfile.h"

namespace corvane::extension {

class ExtensionLog {
 public:
  // Made on first use, for the life of the process.
  static std::shared_ptr<log::LogFile> File();
  // A log of the extension's subsystem with the category, writing to File().
  static log::Log For(std::string category);
};

inline constexpr const char* kExtensionLogName = "corvane.extension.log";

}  // namespace corvane::extension
