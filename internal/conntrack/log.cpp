/*
 * Turns closed-connection records into single text lines and runs the loop that writes them.
 * LogAttrs builds ordered key/value attributes from a Record. ValueText renders each value,
 * strings through AttrText and durations through LogDuration. LineLogger::Log joins the values
 * behind a time and level tag and writes the line under its mutex. Log subscribes to the hub for
 * closed events at enabled levels and warns about dropped events; LogToFile runs it over a
 * rotating file.
 */
#include "internal/conntrack/log.h"


#include <fmt/format.h>

#include "base/select.h"
#include "base/syserror.h"
#include "internal/logging/configure.h"
#include "internal/logging/log.h"
#include "rotating-log/logger.h"

namespace corvane::conntrack {

namespace {

bool IsUnicodeSpace(char32_t cp) {
  // Unicode space characters beyond the ASCII space, which would make an unquoted value hard to
  // split on blanks.
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted so that "key=" never appears bare.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(s, i, cp);
    // DecodeUtf8 returns 0 on invalid UTF-8, which forces quoting. A backslash alone does not.
    if (n == 0) return true;
    if (cp == ' ' || cp == '=' || cp == '"' || !IsPrintable(cp) || IsUnicodeSpace(cp)) return true;
    i += n;
  }
  return false;
}

// Removes ESC and everything after it up to and including the next letter.
std::string StripEscapes(std::string_view s) {
  // For "red\x1b[31mtext", ESC, '[', '3' and '1' are skipped and the letter 'm' is dropped too,
  // giving "redtext". With no letter after ESC, the rest of the string is dropped.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') {
      out += s[i];
      continue;
    }
    while (i + 1 < s.size() && !std::isalpha(static_cast<unsigned char>(s[i + 1]))) ++i;
    ++i;  // the letter itself
  }
  return out;
}

const char* LevelTag(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DBG";
    case Level::kInfo:
      return "INF";
    case Level::kWarn:
      return "WRN";
  }
  // Reached only for a value outside the three enumerators.
  return "???";
}

std::string ValueText(const Attr& a) {
  // Strings are cleaned and quoted by AttrText, durations printed by LogDuration, and integers
  // formatted as plain numbers.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return AttrText(v);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return LogDuration(v);
        } else {
          return fmt::format("{}", v);
        }
      },
      a.value);
}

}  // namespace

std::string AttrText(std::string_view s) {
  // Escapes are stripped before the quoting test, so "red\x1b[31mtext" ends up bare.
  std::string clean = StripEscapes(s);
  return NeedsQuoting(clean) ? Quote(clean) : clean;
}

void LineLogger::Log(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  // Checked first, so a disabled line costs no formatting.
  if (!Enabled(level)) return;
  std::string line = fmt::format("{} {} {}", LogTime(clock_.Now()), LevelTag(level), message);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += ValueText(a);
  }
  line += '\n';
  // Only the write is locked, so lines never interleave while formatting runs in parallel. The
  // write's status is ignored, so a failed write loses just that line.
  std::lock_guard lock(mu_);
  (void)WriteAscii(sink_, line);
}

// Attempts are joined with "; ". A declined attempt, which has no address, prints only route and
// reason. Any other prints route, address, "ok" or its class, and its duration rounded to
// milliseconds, so 35.4ms prints as 35ms.
std::string FormatAttempts(const std::optional<std::vector<Attempt>>& attempts) {
  std::string out;
  if (!attempts) return out;
  for (const auto& a : *attempts) {
    if (!out.empty()) out += "; ";
    if (a.address.empty()) {
      out += fmt::format("{} {}", a.route, a.error);
    } else {
      out += fmt::format("{} {} {} {}", a.route, a.address, a.error.empty() ? "ok" : a.cls,
                         LogDuration(Round(std::chrono::nanoseconds(a.duration), std::chrono::milliseconds(1))));
    }
  }
  return out;
}

std::string TLSInfo::String() const {
  std::vector<std::string> parts;
  if (!version.empty()) parts.push_back(version);
  if (!cipher_suite.empty()) parts.push_back(cipher_suite);
  if (!protocol.empty()) parts.push_back("alpn=" + protocol);
  if (!server_name.empty()) parts.push_back("sni=" + server_name);
  // The certificate part appears when subject or issuer is set. Both are quoted, so an empty
  // issuer prints as "", and the expiry date is taken in the local zone.
  if (!subject.empty() || !issuer.empty()) {
    std::time_t tt = std::chrono::system_clock::to_time_t(not_after);
    std::tm tm{};
    localtime_r(&tt, &tm);
    parts.push_back(fmt::format("cert={} issuer={} expires={:04}-{:02}-{:02}", Quote(subject), Quote(issuer),
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
  }
  if (!implementation.empty()) parts.push_back("impl=" + implementation);
  return fmt::format("{}", fmt::join(parts, " "));
}

std::vector<Attr> LogAttrs(const Record& r) {
  std::vector<Attr> out;
  out.reserve(18);
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) out.push_back({k, v});
  };
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) out.push_back({k, v});
  };
  // Id, sent, received and duration are always present, even at zero; every other attribute is
  // left out when empty or zero.
  out.push_back({"id", r.id});
  str("entry", r.entry);
  str("client", r.client);
  str("host", r.host);
  num("port", r.port);
  if (r.original_ip) str("ip", IpText(*r.original_ip));
  str("process", r.process);
  num("pid", r.pid);
  str("decision", r.decision);
  str("outcome", r.outcome);
  str("class", r.cls);
  str("attempts", FormatAttempts(r.attempts));
  if (r.tls) str("tls", r.tls->String());
  out.push_back({"sent", r.bytes_sent});
  out.push_back({"received", r.bytes_received});
  str("closed-by", r.closed_by);
  // Rounded to milliseconds: a span of 1.5004s prints as 1.5s.
  out.push_back({"duration", Round(std::chrono::duration_cast<std::chrono::nanoseconds>(r.end - r.start),
                                   std::chrono::milliseconds(1))});
  str("err", r.error);
  return out;
}

Level OutcomeLevel(std::string_view outcome) {
  if (outcome == kOutcomeOK) return Level::kDebug;
  if (outcome == kOutcomeRefused) return Level::kInfo;
  return Level::kWarn;
}

void Log(const base::Context& ctx, Hub& hub, LineLogger& logger) {
  // Filtering in the subscription keeps events below the logger's level out of the queue, so they
  // never take slots or count as drops.
  auto sub = hub.Subscribe(1024, [&logger](const Event& ev) {
    return ev.stage == kStageClosed && logger.Enabled(OutcomeLevel(ev.record.outcome));
  });
  uint64_t reported = 0;
  for (;;) {
    std::optional<Event> ev;
    // Select returns 0 when ctx is done; the loop stops then even if events are still queued.
    if (base::Select(base::DoneCase(ctx), base::RecvCase(sub->C(), ev)) == 0) break;
    if (!ev) break;  // the queue was closed
    logger.Log(OutcomeLevel(ev->record.outcome), "Connection closed", LogAttrs(ev->record));
    // Dropped is cumulative. Comparing it with the count already reported gives one warning per
    // gap, carrying only the new drops.
    uint64_t dropped = sub->Dropped();
    if (dropped > reported) {
      logger.Log(Level::kWarn, "Connection log fell behind, lines were dropped",
                 {{"dropped", static_cast<int64_t>(dropped - reported)}});
      reported = dropped;
    }
  }
  // Closing stops the hub from queuing events for a loop that no longer reads.
  sub->Close();
}

base::Status LogToFile(const base::Context& ctx, Hub& hub, const std::string& path) {
  auto file = logging::NewRotatingFile(path);
  if (!file) return base::Fail(file.error());
  std::unique_ptr<rotatinglog::Logger> out = std::move(*file);
  // A failed write loses its line; the next line tries again.
  LineLogger logger([&out](std::string_view s) -> base::Status {
    auto n = out->Write(s);
    if (!n) return base::Fail(n.error());
    return base::Ok();
  });
  logging::Info("Logging connections to file", {{"path", path}});
  // Blocks until ctx is done; only then is the file closed, and its close status is ignored.
  Log(ctx, hub, logger);
  (void)out->Close();
  return base::Ok();
}

}  // namespace corvane::conntrack
