// Log lines of the IPC layers. The programs route them into their own logger with SetLogSink;
// until then warnings and errors go to stderr.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace corvane::ipctransport {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

struct LogField {
  std::string key;
  std::string value;
};

using LogSink = std::function<void(LogLevel, std::string_view message, std::span<const LogField> fields)>;

// Replaces the sink for every later line; an empty function restores the default.
void SetLogSink(LogSink sink);

void Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {});

std::string_view LevelText(LogLevel level);

}  // namespace corvane::ipctransport
