#include "platform/unifiedlog/unifiedlog.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace corvane::unifiedlog {

namespace {

std::atomic<bool> g_debug{false};
std::mutex g_sink_mu;
std::shared_ptr<std::function<void(const Record&)>> g_sink;

int Priority(Level level) {
  switch (level) {
    case Level::kError:
      return LOG_ERR;
    case Level::kDebug:
      return LOG_DEBUG;
    case Level::kDefault:
      break;
  }
  return LOG_NOTICE;
}

}  // namespace

void SetDebugEnabled(bool enabled) { g_debug.store(enabled); }

void SetSinkForTesting(std::function<void(const Record&)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = sink ? std::make_shared<std::function<void(const Record&)>>(std::move(sink)) : nullptr;
}

bool Handle::IsEnabled(Level level) const { return level != Level::kDebug || g_debug.load(); }

void Handle::Write(Level level, std::string_view message) const {
  std::shared_ptr<std::function<void(const Record&)>> sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(Record{subsystem_, category_, level, std::string(message)});
    return;
  }
  // The message is one field of its own, so any byte it holds (newlines included) stays as it is.
  sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(), "PRIORITY=%d", Priority(level),
                  "SYSLOG_IDENTIFIER=%s", subsystem_.c_str(), "CORVANE_CATEGORY=%s", category_.c_str(), nullptr);
}

}  // namespace corvane::unifiedlog
