/*
 * Text helpers for connection reports: UTF-8 decoding, a printable check, local-time and duration
 * formatting, Go-style quoting, and an ASCII filter. Quote, ToAscii and CharCount walk a string
 * with DecodeUtf8 and step over an invalid byte one at a time. CharCount therefore always equals
 * the length ToAscii produces, which is what keeps the report tables aligned after filtering.
 */
#include "internal/conntrack/text.h"

#include <fmt/format.h>

#include <ctime>

namespace corvane::conntrack {

// Decodes one UTF-8 character at s[i]; returns its length, or 0 for an invalid byte.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  // The caller must ensure i < s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A truncated sequence at the end of the string is invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (a value below min for its length), values past U+10FFFF, and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  // This rejects C0 controls, DEL, the C1 range and four further single code points.
  return !((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xAD);
}

std::string LogTime(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The day is right-aligned to two columns, e.g. "Mar  5 14:03:07". There is no year.
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::chrono::nanoseconds Round(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  if (unit.count() <= 0) return d;
  // This rounds to the nearest multiple, with halves going away from zero. For example, 1.5s goes
  // to 2s and -1.5s to -2s: q = -1 and r = 0.5s, and since r >= 0.5s one more unit is subtracted.
  int64_t q = d.count() / unit.count();
  int64_t r = d.count() % unit.count();
  if (r < 0) r = -r;
  int64_t out = q * unit.count();
  // Near the ends of the range the next multiple may not exist: the one toward zero stays.
  if (r >= unit.count() - r) {
    int64_t away;
    if (!__builtin_add_overflow(out, d.count() < 0 ? -unit.count() : unit.count(), &away)) out = away;
  }
  return std::chrono::nanoseconds(out);
}

std::string LogDuration(std::chrono::nanoseconds d) {
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  // The magnitude unsigned: the most negative count has no signed opposite.
  uint64_t ns = d.count() < 0 ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  // Under one second, the value is truncated to whole milliseconds: 999.9ms prints "999ms".
  if (ns < 1'000'000'000) return fmt::format("{}{}ms", sign, ns / 1'000'000);
  uint64_t ms = ns / 1'000'000;
  uint64_t h = ms / 3'600'000;
  uint64_t m = ms / 60'000 % 60;
  uint64_t s = ms / 1000 % 60;
  uint64_t frac = ms % 1000;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  // Minutes are printed whenever hours are, so 3600s is "1h0m0s". Trailing zeros of the
  // milliseconds are stripped: 90.5s gives "1m30.5s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}", s);
  if (frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "s";
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(s, i, cp);
    // Invalid bytes become \xNN one by one.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (!IsPrintable(cp)) {
          // Code points above U+FFFF get more than four hex digits, because {:04x} only sets a
          // minimum width.
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string ToAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(s, i, cp);
    // Each valid multi-byte character becomes one '?', and so does each invalid byte. ASCII
    // control bytes pass through unchanged.
    if (n == 1) {
      out += s[i];
    } else {
      out += '?';
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

// The writer is called once with the filtered text, and its status is returned.
base::Status WriteAscii(const WriteFunc& w, std::string_view text) { return w(ToAscii(text)); }

std::size_t CharCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    char32_t cp;
    std::size_t n = DecodeUtf8(s, i, cp);
    // An invalid byte counts as one character, just as ToAscii turns it into one '?'.
    i += n == 0 ? 1 : n;
  }
  return count;
}

}  // namespace corvane::conntrack
