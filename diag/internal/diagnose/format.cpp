/*
 * Turns connection-tracking records and events reported by the daemon into single text lines.
 * FormatEvent starts each line with the local clock time and the connection label, then appends
 * fields picked by the event's stage. FormatOpen does the same for a connection that was already
 * open when a watch began. Destination and Connection build the shared label, and ClockText and
 * Span keep far-off daemon times from overflowing.
 */
#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/net.h"
#include "diag/internal/diagnose/diagnose.h"
#include "diag/internal/diagnose/internal.h"
#include "internal/conntrack/log.h"
#include "internal/conntrack/text.h"

namespace corvane::diag::diagnose {

std::string ClockText(std::chrono::system_clock::time_point t) {
  // Split in the clock's own unit: rounding down to whole seconds near the clock's first
  // instant gives a second that the clock cannot hold, as a daemon's far times are.
  constexpr int64_t kPerSecond = std::chrono::system_clock::period::den;
  // With a numerator of 1, den is exactly the number of clock ticks in one second.
  static_assert(std::chrono::system_clock::period::num == 1);
  const int64_t ticks = t.time_since_epoch().count();
  int64_t secs = ticks / kPerSecond;
  int64_t rest = ticks % kPerSecond;
  // C++ division truncates toward zero, so a negative remainder is folded into the previous
  // second. For example, ticks = -1 gives secs 0 and rest -1, which becomes secs -1 with the
  // largest possible rest, so the time prints as 999 ms into the second before the epoch.
  if (rest < 0) {
    rest += kPerSecond;
    --secs;
  }
  // rest lies in [0, kPerSecond), so ms is always 0..999.
  const int64_t ms = rest * 1000 / kPerSecond;
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// end - start, kept well inside the range that rounding and printing handle, whatever times
// a daemon reports.
std::chrono::nanoseconds Span(conntrack::TimePoint start, conntrack::TimePoint end) {
  // This is about 73 years in nanoseconds, a quarter of the int64 range.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 4;
  int64_t a = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  int64_t b = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  int64_t d = 0;
  // On overflow the true difference is out of range, so only its sign is kept, taken from
  // comparing a and b. For example, end near the maximum and start near the minimum yields
  // +kLimit.
  if (__builtin_sub_overflow(a, b, &d)) d = a > b ? kLimit : -kLimit;
  // The clamp also catches differences that fit in int64 but exceed kLimit.
  return std::chrono::nanoseconds(std::clamp(d, -kLimit, kLimit));
}

// Tries, in order: host:port, the bare host, then original ip:port, and finally a "from" label for
// the source. For example, host "a.test" with port 0 gives "a.test", and an original_ip with port
// 0 skips ahead to the "from" label.
std::string Destination(const conntrack::Record& r) {
  if (!r.host.empty() && r.port != 0) return base::JoinHostPort(r.host, std::to_string(r.port));
  if (!r.host.empty()) return r.host;
  if (r.original_ip && r.original_port != 0) {
    return base::JoinHostPort(conntrack::IpText(*r.original_ip), std::to_string(r.original_port));
  }
  if (r.entry == conntrack::kEntryRemote) return "from Vantry";
  return "from " + r.client;
}

std::string Connection(const conntrack::Record& r) {
  if (r.entry == conntrack::kEntryRemote) return fmt::format("#{} tunnel {}", r.id, Destination(r));
  return fmt::format("#{} {}", r.id, Destination(r));
}

std::string FormatEvent(const conntrack::Event& ev) {
  const conntrack::Record& r = ev.record;
  std::string s = fmt::format("{} {}", ClockText(ev.time), Connection(r));
  if (!r.process.empty()) {
    s += " " + conntrack::ProcessFileOf(r.process);
    if (r.pid != 0) s += fmt::format("[{}]", r.pid);
  }
  s += " " + ev.stage;
  auto pair = [&](std::string_view k, std::string_view v) { s += fmt::format(" {}={}", k, v); };
  // attempts is optional and may be empty; back() is only reached when this is true.
  const bool attempts = r.attempts && !r.attempts->empty();
  if (ev.stage == conntrack::kStageAccepted) {
    if (!r.entry.empty()) pair("entry", r.entry);
    if (!r.client.empty()) pair("client", r.client);
  } else if (ev.stage == conntrack::kStageClassified) {
    if (!r.decision.empty()) pair("decision", r.decision);
    if (r.original_ip) pair("ip", conntrack::IpText(*r.original_ip));
  } else if (ev.stage == conntrack::kStageDialing) {
    // The last attempt is the one being dialed or just finished.
    if (attempts) s += fmt::format(" {} {}", r.attempts->back().route, r.attempts->back().address);
  } else if (ev.stage == conntrack::kStageDialed) {
    if (attempts) s += " " + conntrack::FormatAttempts(std::vector<conntrack::Attempt>{r.attempts->back()});
  } else if (ev.stage == conntrack::kStageHandshake) {
    if (r.tls) s += " " + r.tls->String();
  } else if (ev.stage == conntrack::kStageClosed) {
    s += " " + r.outcome;
    if (!r.cls.empty()) s += " " + r.cls;
    pair("sent", std::to_string(r.bytes_sent));
    pair("received", std::to_string(r.bytes_received));
    if (!r.closed_by.empty()) pair("closed-by", r.closed_by);
    // Span guards against extreme start and end values before rounding to whole milliseconds.
    pair("duration", conntrack::LogDuration(conntrack::Round(Span(r.start, r.end), std::chrono::milliseconds(1))));
    // An empty formatting of the attempts leaves the field out.
    if (auto a = conntrack::FormatAttempts(r.attempts); !a.empty()) s += " attempts=" + conntrack::Quote(a);
    if (!r.error.empty()) s += " err=" + conntrack::Quote(r.error);
  }
  return s;
}

std::string FormatOpen(const conntrack::Event& ev) {
  const conntrack::Record& r = ev.record;
  // The label comes before the time here, because this line is printed as a baseline rather than
  // as a timed event.
  std::string s = fmt::format("{} open since {}, {}", Connection(r), ClockText(r.start), ev.stage);
  if (r.tls) s += " " + r.tls->String();
  s += fmt::format(" sent={} received={}", r.bytes_sent, r.bytes_received);
  return s;
}

}  // namespace corvane::diag::diagnose
