// Where the login package's log lines go. Programs plug their logger in; by default debug
// lines are dropped and the others go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::login {

enum class LogLevel { kDebug, kInfo, kWarn, kError };
using LogAttrs = std::vector<std::pair<std::string, std::string>>;
using LogFunc = std::function<void(LogLevel, std::string_view message, const LogAttrs&)>;

void SetLogger(LogFunc f);
void Log(LogLevel level, std::string_view message, const LogAttrs& attrs = {});

}  // namespace corvane::login
