// The log of one component of the extension or the control library: every record goes to
// the system log (unified log) and, as one line, to the component's log file:
//
//   Mar  7 09:05:31 INF flow adopted: 93.184.216.34:443 category=flow
//
// Newline characters in a message become blanks in the file, so one record is one line.
// notice and error return once their line is written; debug returns at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "extension/log/logfile.h"
#include "platform/unifiedlog/unifiedlog.h"

namespace corvane::extension::log {

class Log {
 public:
  Log(std::string subsystem, std::string category, std::shared_ptr<LogFile> file, base::Clock* clock = nullptr)
      : category_(std::move(category)),
        file_(std::move(file)),
        logger_(std::move(subsystem), category_),
        clock_(clock) {}

  void Notice(std::string_view message) const;
  void Error(std::string_view message) const;
  void Debug(std::string_view message) const;

  const std::string& Category() const { return category_; }
  const std::shared_ptr<LogFile>& File() const { return file_; }

  // The file line of a message: time, level word, message with newlines as blanks, category.
  static std::string Line(std::chrono::system_clock::time_point now, std::string_view level, std::string_view message,
                          std::string_view category);

 private:
  std::string Line(std::string_view level, std::string_view message) const;

  std::string category_;
  std::shared_ptr<LogFile> file_;
  unifiedlog::Handle logger_;
  base::Clock* clock_;
};

// The unified-log subsystem of the extension's components.
inline constexpr std::string_view kExtensionSubsystem = "corvane.proxy";

}  // namespace corvane::extension::log
