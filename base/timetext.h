// RFC 3339 time text with up to nine fraction digits, as records and logs write times.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace corvane::base {

using TimePoint = std::chrono::system_clock::time_point;

// "2025-05-01T12:00:00.5Z": fraction digits with trailing zeros dropped, no point for a whole
// second. FormatRFC3339Local writes the local zone's offset ("+02:00") instead of "Z".
// Clock time points convert to Time, so both kinds of time format here.
std::string FormatRFC3339(Time t);
std::string FormatRFC3339Local(Time t);
// The same with an explicit zone offset in seconds east of UTC ("Z" for 0). An offset of less
// than a minute either way prints as "+00:00".
std::string FormatRFC3339WithOffset(Time t, int offset_seconds);

// Parses date "T" time, an optional fraction of 1 to 9 digits, then "Z" or "+hh:mm"/"-hh:mm".
// Every four-digit year parses; "0001-01-01T00:00:00Z" is the zero time.
Result<Time> ParseRFC3339(std::string_view text);

// Quotes input for a parse error: control and non-ASCII bytes as \xNN, '"' and '\' escaped.
std::string QuoteTimeInput(std::string_view s);

}  // namespace corvane::base
