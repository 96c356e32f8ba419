/*
 * Sends every log line to one process-wide sink that SetLogSink swaps under a mutex. Log copies
 * the shared pointer while holding the lock and calls the sink after releasing it, so a sink
 * replaced by another thread mid-call stays alive until that call returns. With no sink set,
 * DefaultSink writes warnings and errors to stderr, one line each.
 */
#include "ipctransport/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::ipctransport {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const LogSink>& SinkSlot() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

void DefaultSink(LogLevel level, std::string_view message, std::span<const LogField> fields) {
  // By default debug and info lines are dropped; the enum's order leaves only kWarn and kError
  // past this test.
  if (level < LogLevel::kWarn) return;
  std::string line = std::string(LevelText(level)) + " " + std::string(message);
  for (const auto& f : fields) line += " " + f.key + "=" + f.value;
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::string_view LevelText(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

void SetLogSink(LogSink sink) {
  std::lock_guard lock(SinkMutex());
  SinkSlot() = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = SinkSlot();
  }
  std::span<const LogField> f(fields.begin(), fields.size());
  if (sink) {
    (*sink)(level, message, f);
  } else {
    DefaultSink(level, message, f);
  }
}

}  // namespace corvane::ipctransport
