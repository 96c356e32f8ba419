/*
 * Runs a diagnostic probe: it connects to a target, does the TLS handshake and sends one HEAD
 * request, while a watch on the tracking service reports what the agent saw of that same
 * connection. Probe holds a global lock and opens a watch filtered to this process, the target's
 * host and its port. It records the open tunnel connections as a baseline and starts a reader task
 * that prints events until the probe's own connection closes. After Connect, it waits a bounded
 * time for that closed record, reports byte changes on tunnel connections, and lets ProbeVerdict
 * combine the error and the record. Summary folds the results into a final report.
 */
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/httphead.h"
#include "base/select.h"
#include "base/task.h"
#include "base/tls.h"
#include "diag/internal/diagnose/diagnose.h"
#include "diag/internal/diagnose/internal.h"
#include "internal/conntrack/log.h"
#include "internal/conntrack/text.h"

namespace corvane::diag::diagnose {
namespace {

using Steady = std::chrono::steady_clock;

std::mutex g_probe_mu;  // probes run one at a time
// Guards g_open_watch and g_clock, which tests replace through SetOpenWatch and
// SetClockForTesting.
std::mutex g_seam_mu;
OpenWatchFunc g_open_watch;
base::Clock* g_clock = nullptr;

// Returns a copy of the function, so the lock is not held while a watch opens. If none is set, it
// falls back to watch::Open.
OpenWatchFunc OpenWatchFn() {
  std::lock_guard lock(g_seam_mu);
  if (g_open_watch) return g_open_watch;
  return [](const base::Context& ctx, const watch::Filter& f) { return watch::Open(ctx, f); };
}

// Returns a reference, so a clock set by SetClockForTesting must outlive every probe that uses it.
base::Clock& WaitClock() {
  std::lock_guard lock(g_seam_mu);
  return g_clock != nullptr ? *g_clock : base::SystemClock();
}

std::string Now() { return ClockText(std::chrono::system_clock::now()); }

std::string Since(Steady::time_point t0) {
  return conntrack::LogDuration(conntrack::Round(Steady::now() - t0, std::chrono::milliseconds(1)));
}

// Whole lines only: the probe and its reader task print through one lock.
class Printer {
 public:
  explicit Printer(std::ostream& out) : out_(out) {}
  void Line(const std::string& s) {
    // Locking and flushing each line keeps Probe's lines and the reader task's lines from
    // interleaving.
    std::lock_guard lock(mu_);
    out_ << s << '\n' << std::flush;
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

using StepFunc = std::function<void(std::string)>;

// Connects, shakes hands and sends one HEAD request, reporting each step as it goes.
std::optional<base::Error> Connect(const base::Context& ctx, const Target& target, const StepFunc& step) {
  const auto begin = Steady::now();
  auto dialed = base::DialTcp(ctx, target.Addr());
  if (!dialed) {
    step(fmt::format("connect failed after {}: {}", Since(begin), dialed.error()));
    return dialed.error();
  }
  std::unique_ptr<base::Conn> conn = std::move(*dialed);
  // The context deadline covers every later read and write on conn, including through TLS, so a
  // silent server cannot outlast the limit.
  conn->SetDeadline(ctx.Deadline());
  step(fmt::format("connected to {} in {}", conn->RemoteAddr(), Since(begin)));
  if (target.Tls()) {
    const auto hs = Steady::now();
    // Verification is skipped so the handshake completes even with untrusted certificates.
    // CheckTrust then judges those certificates and reports the result as a step, not as a
    // failure.
    auto cfg = base::TlsConfig::NewClient(
        {.server_name = target.Host(), .alpn = {"http/1.1"}, .insecure_skip_verify = true});
    if (!cfg) {
      step(fmt::format("TLS handshake failed after {}: {}", Since(hs), cfg.error()));
      return cfg.error();
    }
    // conn is moved into the TLS client; on success it is replaced by the TLS connection.
    auto tls = base::TlsClient(ctx, std::move(conn), *cfg, target.Host());
    if (!tls) {
      step(fmt::format("TLS handshake failed after {}: {}", Since(hs), tls.error()));
      return tls.error();
    }
    Trust trust = CheckTrust(target.Host(), (*tls)->PeerCertificatesDer());
    step(fmt::format("TLS handshake done in {}, {}", Since(hs), trust.String()));
    conn = std::move(*tls);
  }
  const auto req_start = Steady::now();
  std::string req = "HEAD " + target.url.RequestURI() + " HTTP/1.1\r\nHost: " + target.url.host +
                    "\r\nUser-Agent: Corvane-Diagnose\r\nConnection: close\r\n\r\n";
  if (auto st = conn->Write(req); !st) {
    step(fmt::format("HTTP request failed after {}: {}", Since(req_start), st.error()));
    conn->Close();
    return st.error();
  }
  const auto sent = Steady::now();
  std::string buffered;
  auto head = base::ReadResponseHead(*conn, buffered);
  // The connection is closed before the head is checked, so both paths end it and the daemon can
  // report it as closed.
  conn->Close();
  if (!head) {
    step(fmt::format("HTTP response failed after {}: {}", Since(sent), head.error()));
    return head.error();
  }
  // An answer to HEAD has no body to discard.
  std::string status = head->reason.empty() ? std::to_string(head->status) : fmt::format("{} {}", head->status, head->reason);
  step(fmt::format("HTTP response {} in {}", conntrack::Quote(status), Since(sent)));
  return std::nullopt;
}

// Opens a watch that the service must answer (up to "ready") within limit, since one that
// stalls would hold the probe for ever. The watch then lives until ctx ends, which `stop`
// (ctx's own cancel) brings about.
base::Result<std::unique_ptr<watch::Watch>> OpenWithin(const base::Context& ctx, const base::CancelFunc& stop,
                                                       const watch::Filter& filter, std::chrono::nanoseconds limit) {
  base::Clock& clock = base::SystemClock();
  // If the open stalls, stop cancels ctx after limit. A false result from Unschedule is taken to
  // mean stop has already fired, and the watch is reported as not answering.
  const uint64_t stall = clock.Schedule(limit, stop);
  auto w = OpenWatchFn()(ctx, filter);
  if (!clock.Unschedule(stall)) {
    return base::Fail(base::Errorf("the service did not answer within {}", base::FormatDuration(limit)));
  }
  return w;
}

// Did the gateway's tunnel connections carry bytes while the probe ran?
void ReportCarriers(const base::Context& parent, const std::map<uint64_t, conntrack::Record>& carriers, Printer& p,
                    const watch::Filter& filter, std::chrono::nanoseconds limit) {
  // A separate context makes the watch and its timer end when this function returns.
  auto [ctx, stop] = base::WithCancel(parent);
  base::CancelOnExit end(stop);
  auto w = OpenWithin(ctx, stop, filter, limit);
  if (!w) {
    p.Line(fmt::format("  tunnel connections not checked: {}", w.error()));
    return;
  }
  (*w)->Close();
  int count = 0;
  bool carried = false;
  for (const auto& ev : (*w)->open) {
    if (ev.record.entry != conntrack::kEntryRemote) continue;
    ++count;
    int64_t sent0 = 0, received0 = 0;
    // A tunnel missing from the baseline starts at zero, so all its bytes count. For example, a
    // new tunnel with 500 bytes sent reports sent=500.
    if (auto it = carriers.find(ev.record.id); it != carriers.end()) {
      sent0 = it->second.bytes_sent;
      received0 = it->second.bytes_received;
    }
    // Counts come from the daemon: differences wrap rather than overflow.
    auto diff = [](int64_t a, int64_t b) {
      // Subtracting as unsigned and casting back wraps instead of overflowing. For example, 5 -
      // INT64_MIN comes out negative rather than overflowing.
      return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
    };
    int64_t ds = diff(ev.record.bytes_sent, sent0), dr = diff(ev.record.bytes_received, received0);
    if (ds != 0 || dr != 0) {
      carried = true;
      p.Line(fmt::format("  {} {} carried sent={} received={} during the probe", Now(), Connection(ev.record), ds, dr));
    }
  }
  // The "none carried" line is only printed when some tunnel connections were open and none of
  // them moved.
  if (count > 0 && !carried) {
    p.Line(fmt::format("  {} none of the {} open tunnel connections carried bytes during the probe", Now(), count));
  }
}

}  // namespace

void SetOpenWatch(OpenWatchFunc f) {
  std::lock_guard lock(g_seam_mu);
  g_open_watch = std::move(f);
}

void SetClockForTesting(base::Clock* clock) {
  std::lock_guard lock(g_seam_mu);
  g_clock = clock;
}

base::Status ServiceReachable(const base::Context& ctx) {
  // Success means the service answered a watch, filtered to this process, and it was closed again.
  auto w = OpenWatchFn()(ctx, {.pid = ::getpid()});
  if (!w) return base::Fail(w.error());
  (*w)->Close();
  return base::Ok();
}

Verdict ProbeVerdict(const std::optional<base::Error>& err, const std::optional<conntrack::Record>& record,
                     bool unavailable) {
  // Cases are checked in this order: service unavailable, then a record from the agent, then no
  // record.
  if (unavailable) {
    if (!err) return {true, "worked, with the service unavailable"};
    return {false, fmt::format("failed ({}), with the service unavailable", *err)};
  }
  if (record) {
    std::string route;
    if (record->attempts) {
      for (const auto& a : *record->attempts) {
        // Keeps the route of the last attempt that has an address and no error.
        if (!a.address.empty() && a.error.empty()) route = a.route;
      }
    }
    std::string decision = record->decision.empty() ? "" : ", decision " + record->decision;
    // A non-OK outcome counts as a failure even when Connect itself returned no error.
    if (err || record->outcome != conntrack::kOutcomeOK) {
      std::string detail = record->outcome;
      if (!record->cls.empty()) detail += " " + record->cls;
      if (!record->error.empty()) {
        detail += ": " + record->error;
      } else if (err && !base::Is(*err, base::ErrCanceled())) {
        detail += ": " + err->Message();
      }
      return {false, fmt::format("failed{}, {}", decision, detail)};
    }
    if (!route.empty()) return {true, fmt::format("worked through {}{}", route, decision)};
    return {true, "worked" + decision};
  }
  if (!err) return {true, "worked, but the agent did not see the connection: it was not redirected"};
  return {false, fmt::format("failed ({}), and the agent did not report the connection", *err)};
}

Result Probe(const base::Context& ctx, std::ostream& out, const Target& target, std::chrono::nanoseconds limit,
             bool unavailable) {
  std::lock_guard probe_lock(g_probe_mu);
  Printer p(out);
  p.Line(fmt::format("Probing {}", target.String()));

  // open = true makes the watch begin with a snapshot of the connections already open.
  const watch::Filter filter{.port = target.port, .pid = ::getpid(), .remote_host = target.Host(), .open = true};
  std::unique_ptr<watch::Watch> w;
  std::map<uint64_t, conntrack::Record> carriers;
  // Capacity 1 with TrySend means the reader never blocks on a send.
  base::Chan<conntrack::Record> record_ch(1);
  base::Task reader;
  auto [watch_ctx, stop_watch] = base::WithCancel(ctx);
  base::CancelOnExit end_watch(stop_watch);
  if (!unavailable) {
    auto opened = OpenWithin(watch_ctx, stop_watch, filter, limit);
    if (!opened) {
      p.Line(fmt::format("  {}", opened.error()));
      // This returns before the reader task exists, so there is nothing to join.
      return {false, "could not be tested: " + opened.error().Message(), {}, std::nullopt};
    }
    w = std::move(*opened);
    for (const auto& ev : w->open) {
      if (ev.record.entry != conntrack::kEntryRemote) continue;
      p.Line(fmt::format("  {} {}", Now(), FormatOpen(ev)));
      carriers[ev.record.id] = ev.record;
    }
    // The reader captures w, p and record_ch by reference; the Join below keeps them alive until
    // it ends.
    reader = base::Task::Start(
        [&] {
          for (;;) {
            auto m = w->Next();
            if (!m) return;
            if (!m->event) continue;
            p.Line("  " + FormatEvent(*m->event));
            // The first closed event that is not a tunnel is taken to be the probe's own
            // connection.
            if (m->event->record.entry != conntrack::kEntryRemote && m->event->stage == conntrack::kStageClosed) {
              record_ch.TrySend(m->event->record);
              return;
            }
          }
        },
        0, "probe-reader");
  }

  Result res;
  // limited bounds only Connect; the wait and ReportCarriers below use ctx itself.
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  base::CancelOnExit end_limited(cancel);
  auto err = Connect(limited, target, [&](std::string text) {
    p.Line(fmt::format("  {} probe {}", Now(), text));
    res.steps.push_back(std::move(text));
  });

  if (w) {
    // The wait runs on WaitClock, so tests can drive it.
    base::Timer wait(WaitClock(), kRecordWait);
    std::optional<conntrack::Record> got;
    // Case 0 means the record arrived. A timeout or a cancelled ctx leaves res.record empty.
    if (base::Select(base::RecvCase(record_ch, got), base::RecvCase(wait.C()), base::DoneCase(ctx)) == 0) {
      res.record = std::move(got);
    }
    ReportCarriers(ctx, carriers, p, filter, limit);
  }
  Verdict v = ProbeVerdict(err, res.record, unavailable);
  p.Line("Result: " + v.text);
  cancel();
  if (w) {
    // The watch is closed before the join, so a reader still blocked in Next can finish.
    w->Close();
    reader.Join();
  }
  res.ok = v.ok;
  res.verdict = std::move(v.text);
  return res;
}

std::string Summary(const std::vector<Target>& targets, const std::vector<Result>& results) {
  std::vector<std::string> lines;
  std::size_t failed = 0;
  // Targets and results are paired by index, and the shorter list sets the count.
  for (std::size_t i = 0; i < results.size() && i < targets.size(); ++i) {
    const Result& r = results[i];
    std::string verdict = r.verdict;
    // The verdict's own trailing period is dropped so the line ends with exactly one.
    if (!verdict.empty() && verdict.back() == '.') verdict.pop_back();
    lines.push_back(fmt::format("{} {}.", targets[i].String(), verdict));
    if (r.ok) continue;
    ++failed;
    if (r.record) {
      if (auto a = conntrack::FormatAttempts(r.record->attempts); !a.empty()) {
        lines.push_back("    Routes tried: " + a + ".");
      }
    }
  }
  std::size_t total = std::min(results.size(), targets.size());
  // For example, 3 results with 1 failure end with "1 of 3 URLs failed." The leading newline, once
  // the lines are joined, leaves a blank line before it.
  lines.push_back(failed == 0 ? fmt::format("\n{} of {} URLs worked.", total, total)
                              : fmt::format("\n{} of {} URLs failed.", failed, total));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace corvane::diag::diagnose
