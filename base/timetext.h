// RFC 3339 time text with up to nine fraction digits, as records and logs write times.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

using TimePoint = std::chrono::system_clock::time_point;

// "2025-05-01T12:00:00.5Z": fraction digits with trailing zeros dropped, no point for a whole
// second. FormatRFC3339Local writes the local zone's offset ("+02:00") instead of "Z".
std::string FormatRFC3339(TimePoint t);
std::string FormatRFC3339Local(TimePoint t);
// The same with an explicit zone offset in seconds east of UTC ("Z" for 0).
std::string FormatRFC3339WithOffset(TimePoint t, int offset_seconds);

// Parses date "T" time, an optional fraction of 1 to 9 digits, then "Z" or "+hh:mm"/"-hh:mm".
Result<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace corvane::base
