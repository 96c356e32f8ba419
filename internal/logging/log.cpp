/*
 * Formats and emits log lines as text with key=value attributes. A Logger carries a handler plus
 * attributes fixed by With. Log checks the shared atomic level, then Handler::Format builds one
 * line (local timestamp, level tag, message, fixed attributes, call attributes) and hands it to a
 * Sink. Values are quoted and escaped only when they hold spaces, '=', quotes, backslashes,
 * control bytes or invalid UTF-8, and group attributes flatten into dotted keys. The default
 * logger sits behind a mutex-guarded shared pointer, so SetDefault can swap it while other threads
 * finish with the old one.
 */
#include "internal/logging/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "base/duration.h"
#include "rotating-log/logger.h"

namespace corvane::logging {
namespace {

// The level is held as an int and read with relaxed ordering. A level change needs no ordering
// with other memory and may reach other threads a little late.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

// The debug tag is never coloured. The other three are wrapped in colour codes only when colour is
// on.
std::string_view Tag(Level l, bool color) {
  switch (l) {
    case Level::kDebug: return "DBG";
    case Level::kInfo: return color ? "\x1b[92mINF\x1b[0m" : "INF";
    case Level::kWarn: return color ? "\x1b[93mWRN\x1b[0m" : "WRN";
    case Level::kError: return color ? "\x1b[91mERR\x1b[0m" : "ERR";
  }
  return "INF";
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Example: "é" is 0xC3 0xA9. 0xC3 >> 5 == 6 gives n = 2, and 0xA9 & 0xC0 == 0x80 confirms the
  // continuation byte. A truncated or broken sequence returns 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted so it shows as "" and the key=value pair stays visible.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '=' || c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return true;
    std::size_t n = Utf8Len(s, i);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Valid multi-byte characters are copied as they are. A single invalid byte such as 0xff
    // becomes "\xff" through the default branch.
    std::size_t n = Utf8Len(s, i);
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void AppendValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void AppendAttr(std::string& out, const Attr& a, std::string_view prefix, bool color) {
  // A group writes no pair of its own. Group "req" with member "id" yields "req.id=…", and nested
  // groups join with further dots.
  if (a.kind == Attr::Kind::kGroup) {
    std::string p = prefix.empty() ? a.key : std::string(prefix) + "." + a.key;
    for (const Attr& m : a.members) AppendAttr(out, m, p, color);
    return;
  }
  out.push_back(' ');
  // Only the key and '=' are dimmed. The reset comes before the value, so values keep their normal
  // colour.
  if (color) out.append(kDim);
  // An error is written under "err" even inside a group.
  std::string key = a.kind == Attr::Kind::kError || prefix.empty() ? a.key : std::string(prefix) + "." + a.key;
  AppendValue(out, key);
  out.push_back('=');
  if (color) out.append(kReset);
  AppendValue(out, a.text);
}

void AppendStamp(std::string& out, std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; times before 1970 need the floor.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  // Lines come many to a second: the local-time conversion is done once per second per thread.
  thread_local std::time_t cached_secs = -1;
  thread_local char cached[32];
  thread_local int cached_len = 0;
  if (secs != cached_secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    // "%2d" pads the day with a space, as in "Jan  5 08:00:00". tm_mon % 12 keeps the index inside
    // the month table.
    cached_len = std::snprintf(cached, sizeof cached, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday,
                               tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_secs = secs;
  }
  out.append(cached, static_cast<std::size_t>(cached_len));
}

std::mutex g_default_mu;
// The slot is created with new and never deleted, so it stays valid during static destruction.
// Until SetDefault runs, lines go to fd 2 with default options and no colour.
std::shared_ptr<const Logger>& DefaultSlot() {
  static auto* l = new std::shared_ptr<const Logger>(std::make_shared<const Logger>(
      std::make_shared<Handler>(std::make_shared<FdSink>(2), Handler::Options{})));
  return *l;
}

std::shared_ptr<const Logger> DefaultPtr() {
  std::lock_guard lock(g_default_mu);
  // A copy of the shared pointer is returned, so the Logger stays alive for the caller even if
  // SetDefault replaces it meanwhile.
  return DefaultSlot();
}

}  // namespace

Attr::Attr(std::string_view k, double v) : key(k), text(fmt::format("{}", v)) {}
Attr::Attr(std::string_view k, std::chrono::nanoseconds v) : key(k), text(base::FormatDuration(v)) {}
// Example: {"a","b"} gives "[a b]" and an empty vector gives "[]". Elements are not escaped; the
// space makes the whole value quoted when written.
Attr::Attr(std::string_view k, const std::vector<std::string>& v) : key(k) {
  text = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) text.push_back(' ');
    text += v[i];
  }
  text.push_back(']');
}

Attr Attr::Group(std::string_view name, std::vector<Attr> members) {
  Attr a(name, std::string_view{});
  a.kind = Kind::kGroup;
  a.members = std::move(members);
  return a;
}

void FdSink::WriteLine(std::string_view line) { (void)WriteAll(fd_, line); }

Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
void StoreLevel(Level l) { g_level.store(static_cast<int>(l), std::memory_order_relaxed); }
// A level passes when its value is at least the stored one, so storing warn silences debug and
// info.
bool Enabled(Level l) { return static_cast<int>(l) >= g_level.load(std::memory_order_relaxed); }

Handler::Handler(std::shared_ptr<Sink> sink, Options opts) : sink_(std::move(sink)), opts_(std::move(opts)) {}

// The message is appended raw, not quoted. Fixed attributes from With come before the call's own
// attributes.
std::string Handler::Format(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                            const std::vector<Attr>& with, Attrs attrs) const {
  std::string out;
  out.reserve(128 + msg.size());
  if (opts_.color) out.append(kDim);
  AppendStamp(out, t);
  if (opts_.color) out.append(kReset);
  out.push_back(' ');
  out.append(Tag(level, opts_.color));
  out.push_back(' ');
  out.append(msg);
  for (const Attr& a : with) AppendAttr(out, a, {}, opts_.color);
  for (const Attr& a : attrs) AppendAttr(out, a, {}, opts_.color);
  out.push_back('\n');
  return out;
}

void Handler::Handle(Level level, std::string_view msg, const std::vector<Attr>& with, Attrs attrs) const {
  auto now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  sink_->WriteLine(Format(now, level, msg, with, attrs));
}

// The receiver's attributes are copied, so the original Logger is unchanged and both share one
// handler.
Logger Logger::With(Attrs attrs) const {
  std::vector<Attr> w = with_;
  w.insert(w.end(), attrs.begin(), attrs.end());
  return Logger(handler_, std::move(w));
}

void Logger::Log(Level l, std::string_view msg, Attrs attrs) const {
  if (!Enabled(l)) return;
  handler_->Handle(l, msg, with_, attrs);
}

Logger Default() { return *DefaultPtr(); }

// The new pointer is built before locking, so only the swap happens under the mutex.
void SetDefault(Logger l) {
  auto p = std::make_shared<const Logger>(std::move(l));
  std::lock_guard lock(g_default_mu);
  DefaultSlot() = std::move(p);
}

void Debug(std::string_view msg, Attrs attrs) {
  // Each free function checks the level before DefaultPtr, so a disabled level skips taking the
  // mutex. Log checks it again.
  if (Enabled(Level::kDebug)) DefaultPtr()->Log(Level::kDebug, msg, attrs);
}
void Info(std::string_view msg, Attrs attrs) {
  if (Enabled(Level::kInfo)) DefaultPtr()->Log(Level::kInfo, msg, attrs);
}
void Warn(std::string_view msg, Attrs attrs) {
  if (Enabled(Level::kWarn)) DefaultPtr()->Log(Level::kWarn, msg, attrs);
}
void Error(std::string_view msg, Attrs attrs) {
  if (Enabled(Level::kError)) DefaultPtr()->Log(Level::kError, msg, attrs);
}

base::Status WriteAll(int fd, std::string_view data) { return rotatinglog::WriteFull(fd, data); }

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace corvane::logging
