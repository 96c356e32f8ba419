/*
 * Routes log lines to one process-wide sink set by SetLogger and guarded by a mutex; with no sink
 * set, non-debug lines go to standard error as a level tag, the message and key=value attributes.
 */
#include "pellib/login/log.h"

#include <cstdio>
#include <mutex>

namespace corvane::login {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
LogFunc& Sink() {
  static LogFunc f;
  return f;
}

}  // namespace

void SetLogger(LogFunc f) {
  std::lock_guard lock(Mu());
  Sink() = std::move(f);
}

void Log(LogLevel level, std::string_view message, const LogAttrs& attrs) {
  LogFunc f;
  {
    std::lock_guard lock(Mu());
    // The sink is copied under the lock and called outside it, so a sink that itself logs or calls
    // SetLogger cannot deadlock here.
    f = Sink();
  }
  if (f) {
    f(level, message, attrs);
    return;
  }
  if (level == LogLevel::kDebug) return;
  static constexpr const char* kNames[] = {"DEBU", "INFO", "WARN", "ERRO"};
  std::string line = std::string(kNames[int(level)]) + " " + std::string(message);
  for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace corvane::login
