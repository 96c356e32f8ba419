// The connection log: one line per closed tracked connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/conntrack/conntrack.h"
#include "internal/conntrack/text.h"

namespace corvane::conntrack {

enum class Level { kDebug, kInfo, kWarn };

struct Attr {
  std::string key;
  std::variant<int64_t, uint64_t, std::chrono::nanoseconds, std::string> value;
};

// Writes "<time> <LVL> <message> key=value ...\n" lines through the ASCII filter. Lines never
// interleave; a failed write loses that line only.
class LineLogger {
 public:
  LineLogger(WriteFunc sink, Level min_level = Level::kDebug, base::Clock& clock = base::SystemClock())
      : sink_(std::move(sink)), min_(min_level), clock_(clock) {}
  bool Enabled(Level l) const { return l >= min_; }
  void Log(Level level, std::string_view message, const std::vector<Attr>& attrs);

 private:
  WriteFunc sink_;
  Level min_;
  base::Clock& clock_;
  std::mutex mu_;
};

// The attribute value text: bare, or quoted when it is empty or holds blanks, "=", a quote,
// control or non-printable characters or invalid UTF-8. Terminal escape sequences are removed.
std::string AttrText(std::string_view s);

// "vantry-tunnel 10.0.0.1:443 ok 35ms; vantry paused"
std::string FormatAttempts(const std::optional<std::vector<Attempt>>& attempts);

// The attributes of a "Connection closed" line.
std::vector<Attr> LogAttrs(const Record& r);

// Level of a closed connection's line: ok debug, refused info, others warning.
Level OutcomeLevel(std::string_view outcome);

// Writes every closed connection until ctx is done (events still queued are not written),
// and a warning line after an event when events were dropped since the last one.
void Log(const base::Context& ctx, Hub& hub, LineLogger& logger);

// Runs Log on a logger over the rotating file at `path` (its folder is created) until ctx is
// done. Returns an error only when the file cannot be set up; a failing write loses one line
// and logging goes on.
base::Status LogToFile(const base::Context& ctx, Hub& hub, const std::string& path);

}  // namespace corvane::conntrack
