#include "extension/log/log.h"

#include <ctime>

namespace corvane::extension::log {

namespace {

// The length of the newline character at the start of s (0 when there is none): line feed,
// vertical tab, form feed, carriage return, and in UTF-8 next line, line separator and
// paragraph separator.
std::size_t NewlineAt(std::string_view s) {
  // The caller only passes a non-empty view, so reading the first byte is in range.
  unsigned char c = static_cast<unsigned char>(s[0]);
  // Covers line feed, vertical tab, form feed and carriage return; tab (0x09) falls outside and
  // stays in the line.
  if (c >= 0x0a && c <= 0x0d) return 1;
  if (s.size() >= 2 && c == 0xc2 && static_cast<unsigned char>(s[1]) == 0x85) return 2;
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      (static_cast<unsigned char>(s[2]) == 0xa8 || static_cast<unsigned char>(s[2]) == 0xa9)) {
    return 3;
  }
  return 0;
}

}  // namespace

std::string Log::Line(std::chrono::system_clock::time_point now, std::string_view level, std::string_view message,
                      std::string_view category) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  // %e pads a one-digit day with a blank, so 7 March gives "Mar  7 09:05:31", a fixed 15
  // characters.
  std::size_t n = std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string line(stamp, n);
  // 16 covers a three-letter level: blank, level, blank, " category=" and the newline are
  // 1+3+1+10+1.
  line.reserve(line.size() + message.size() + category.size() + 16);
  line += ' ';
  line += level;
  line += ' ';
  while (!message.empty()) {
    // Each newline character becomes its own blank, so "\r\n" yields two blanks.
    if (std::size_t nl = NewlineAt(message)) {
      line += ' ';
      message.remove_prefix(nl);
    } else {
      line += message.front();
      message.remove_prefix(1);
    }
  }
  line += " category=";
  line += category;
  line += '\n';
  return line;
}

std::string Log::Line(std::string_view level, std::string_view message) const {
  // Without an injected clock the system clock stamps the line.
  return Line(clock_ ? clock_->Now() : std::chrono::system_clock::now(), level, message, category_);
}

void Log::Notice(std::string_view message) const {
  // The file gets the record whether or not this level is enabled in the unified log.
  if (logger_.IsEnabled(unifiedlog::Level::kDefault)) logger_.Write(unifiedlog::Level::kDefault, message);
  if (file_) file_->Append(Line("INF", message));
}

void Log::Error(std::string_view message) const {
  if (logger_.IsEnabled(unifiedlog::Level::kError)) logger_.Write(unifiedlog::Level::kError, message);
  if (file_) file_->Append(Line("ERR", message));
}

void Log::Debug(std::string_view message) const {
  if (logger_.IsEnabled(unifiedlog::Level::kDebug)) logger_.Write(unifiedlog::Level::kDebug, message);
  // Debug records are queued, so this call does not wait for the write.
  if (file_) file_->Enqueue(Line("DBG", message));
}

}  // namespace corvane::extension::log
