// Text forms shared by the connection log and the summary: log times, rounded durations,
// quoted values and the ASCII filter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/conntrack/conntrack.h"

namespace corvane::conntrack {

// Receives text; used for the connection log file and the summary.
using WriteFunc = std::function<base::Status(std::string_view)>;

// "Mar  5 14:03:07" in local time.
std::string LogTime(TimePoint t);

// "0s", "35ms", "1.25s", "1m1.25s", "1h0m5s" of a duration already rounded to the
// millisecond or the second.
std::string LogDuration(std::chrono::nanoseconds d);

// d rounded to the nearest multiple of unit, halves away from zero.
std::chrono::nanoseconds Round(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

// Double-quoted with backslash escapes, as %q writes a string. Invalid UTF-8 bytes are
// written as \x escapes.
std::string Quote(std::string_view s);

// Every character of code 128 or more becomes one "?", and so does every byte that is not
// valid UTF-8.
std::string ToAscii(std::string_view s);

// Writes `text` to `w` through the ASCII filter.
base::Status WriteAscii(const WriteFunc& w, std::string_view text);

// Decodes the UTF-8 character at s[i]: its length, or 0 for a byte that is not valid UTF-8.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// False for control characters and the few invisible format characters.
bool IsPrintable(char32_t cp);

// Number of characters (a byte that is not valid UTF-8 counts as one).
std::size_t CharCount(std::string_view s);

}  // namespace corvane::conntrack
