// Setting up the process-wide logger: coloured lines on stderr and, unless switched off, the
// same lines without colours in a rotating file in the program's log folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/logging/log.h"

namespace corvane::rotatinglog {
class Logger;
}

namespace corvane::logging {

// Level words as users and settings give them ("trace", "debug", "warn", "error", "fatal";
// anything else is info). Compared in lower case.
Level StringToLevel(std::string_view word);
// The same words as an agent configuration level value: "Debug", "Info", "Warn" or "Error".
std::string StringToLogLevel(std::string_view word);
// An agent configuration level value, compared exactly ("Debug", "Warn", "Error"; else info).
Level LogLevelToLevel(std::string_view value);
// Stores LogLevelToLevel(value) as the shared level.
void SetLogLevel(std::string_view agent_config_value);

using CloseFunc = std::function<base::Status()>;

struct ConfigureOptions {
  int stderr_fd = 2;
  // The log file for a suffix; the product's log folder when empty.
  std::function<std::string(std::string_view suffix)> log_file;
  std::function<std::chrono::system_clock::time_point()> now;
};

// Installs the process-wide logger and returns the function that closes its log file.
CloseFunc Configure(std::string_view level_word, bool no_log_file, std::string_view suffix,
                    const ConfigureOptions& opts = {});

// A rotating log file writer with the product's limits: 10 MiB, 3 backups, 28 days, UTC
// backup names, no compression. Creates the file's folder (mode 0750); the file itself is
// opened on the first write.
base::Result<std::unique_ptr<rotatinglog::Logger>> NewRotatingFile(const std::string& path);

// Removes ANSI escape sequences from text. A malformed sequence is an error.
base::Result<std::string> StripAnsi(std::string_view in);

// Writes lines to stderr and then, with colours removed, to a rotating file. A failed stderr
// write does not keep the line from the file.
class TeeSink final : public Sink {
 public:
  TeeSink(int stderr_fd, std::shared_ptr<rotatinglog::Logger> file);
  void WriteLine(std::string_view line) override;

 private:
  int stderr_fd_;
  std::shared_ptr<rotatinglog::Logger> file_;
};

// The local zone's offset as "+1:00", "-3:30" or "+5:45".
std::string FormatZoneOffset(long offset_seconds);

}  // namespace corvane::logging
