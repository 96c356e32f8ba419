/*
 * Keeps running counts of closed connections and renders them as a plain-text report. Run feeds
 * each closed event from the hub to Add, which updates the per-outcome, per-route and per-host
 * counters under mu_. WriteSummary holds that same lock for its whole run, including the write
 * callback, and lays the counters out with Table before sending the text through WriteAscii. The
 * host map is capped at kMaxHosts by evicting the least recently seen host before a new one goes
 * in.
 */
#include "internal/conntrack/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/select.h"

namespace corvane::conntrack {

namespace {

// Aligns cells in columns: each column as wide as its widest cell plus two spaces; the last
// cell of a row is not padded.
class Table {
 public:
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  // Column widths use CharCount rather than byte size, so they match the text after the ASCII
  // filter. For example, a host with one multi-byte character still lines up with the others once
  // that character becomes a single '?'.
  void WriteTo(std::string& out) const {
    std::vector<std::size_t> width;
    for (const auto& r : rows_) {
      // Last cells add nothing to the widths, so a long trailing Failures or Process cell never
      // widens a column.
      for (std::size_t c = 0; c + 1 < r.size(); ++c) {
        if (width.size() <= c) width.resize(c + 1, 0);
        width[c] = std::max(width[c], CharCount(r[c]));
      }
    }
    for (const auto& r : rows_) {
      for (std::size_t c = 0; c < r.size(); ++c) {
        out += r[c];
        // Example: with "no-response" (11) as the widest cell, "ok" gets 11 + 2 - 2 = 11 spaces,
        // so the next column starts at offset 13.
        if (c + 1 < r.size()) out.append(width[c] + 2 - CharCount(r[c]), ' ');
      }
      out += '\n';
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace

std::string HostKey(const Record& r) {
  std::string key = r.host;
  // An IPv6 address is used as it stands, with no brackets: "2001:db8::1" with port 443 gives
  // "2001:db8::1:443".
  if (key.empty() && r.original_ip) key = IpText(*r.original_ip);
  if (key.empty()) return key;
  if (r.port != 0) key += fmt::format(":{}", r.port);
  return key;
}

std::string FormatFailures(const std::map<ErrorClass, int64_t>& failures) {
  if (failures.empty()) return "-";
  // The map already iterates in class order, and the tie-break on class keeps that order among
  // equal counts.
  std::vector<std::pair<ErrorClass, int64_t>> list(failures.begin(), failures.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::string out;
  for (const auto& [cls, n] : list) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", cls.empty() ? "unclassified" : cls, n);
  }
  return out;
}

// clock_ is a reference, so the clock must outlive this Stats. Counting time starts at
// construction.
Stats::Stats(base::Clock& clock) : clock_(clock), start_(clock.Now()) {}

void Stats::Run(const base::Context& ctx, Hub& hub) {
  // Only events whose stage is kStageClosed are queued. At most 1024 wait, and the rest count as
  // dropped by the subscription.
  auto sub = hub.Subscribe(1024, [](const Event& ev) { return ev.stage == kStageClosed; });
  for (;;) {
    std::optional<Event> ev;
    // Case 0 is the context being done. A receive that yields no event also ends the loop.
    if (base::Select(base::DoneCase(ctx), base::RecvCase(sub->C(), ev)) == 0 || !ev) break;
    Add(ev->record);
    // This is taken only after Add has released mu_, since Add locks mu_ itself. The
    // subscription's drop count is copied on each event so that WriteSummary can read it under the
    // lock.
    std::lock_guard lock(mu_);
    dropped_ = sub->Dropped();
  }
  sub->Close();
}

void Stats::Add(const Record& r) {
  std::lock_guard lock(mu_);
  // Unused records count only as an outcome. They add nothing to routes or hosts.
  if (r.Unused()) {
    outcomes_["unused"]++;
    return;
  }
  outcomes_[r.outcome]++;
  if (r.attempts) {
    for (const auto& a : *r.attempts) {
      Counts& c = routes_[a.route];
      c.total++;
      // An attempt fails when it has any error text. Its class, even an empty one, keys the
      // failures map.
      if (!a.error.empty()) {
        c.failed++;
        c.failures[a.cls]++;
      } else {
        c.ok++;
      }
    }
  }
  // Refused connections count toward outcomes and routes but never create or update a host entry.
  if (r.outcome == kOutcomeRefused) return;
  std::string key = HostKey(r);
  // Records with neither host nor IP, such as a "failed" record with empty host and port 0, are
  // left out of the host tables.
  if (key.empty()) return;
  auto it = hosts_.find(key);
  if (it == hosts_.end()) {
    // Evicting before inserting keeps hosts_.size() at or below kMaxHosts.
    if (hosts_.size() >= kMaxHosts) EvictOldest();
    it = hosts_.emplace(key, HostStats{}).first;
    it->second.host = key;
  }
  HostStats& h = it->second;
  h.total++;
  if (r.outcome == kOutcomeOK) {
    h.ok++;
  } else {
    h.failed++;
    h.failures[r.cls]++;
  }
  // last_seen only moves forward, so a record that arrives out of order never makes a host look
  // older.
  if (r.end > h.last_seen) h.last_seen = r.end;
  if (r.outcome != kOutcomeOK) {
    h.last_failure = r.end;
    // This gives the outcome alone, or the outcome and class, e.g. "dial-failed timeout".
    h.last_error = r.cls.empty() ? r.outcome : r.outcome + " " + r.cls;
    // With no attempts the route stays empty, and the report prints it as "-".
    h.last_failure_route = r.attempts && !r.attempts->empty() ? r.attempts->back().route : Route();
    h.last_process = ProcessFileOf(r.process);
  }
}

void Stats::EvictOldest() {
  // This is a linear scan over at most kMaxHosts entries.
  auto oldest = std::min_element(hosts_.begin(), hosts_.end(),
                                 [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
  if (oldest != hosts_.end()) hosts_.erase(oldest);
}

base::Status Stats::WriteSummary(const WriteFunc& w, TimePoint now) {
  // The lock is held through the final write, so a slow writer stops Add, and Run with it, until
  // it returns.
  std::lock_guard lock(mu_);
  // The uptime is rounded to whole seconds: 90.4s prints as "1m30s".
  std::string out = fmt::format(
      "Connections since {} ({})\n", LogTime(start_),
      LogDuration(Round(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_), std::chrono::seconds(1))));
  if (dropped_ != 0) out += fmt::format("{} connections were not counted because the counter fell behind\n", dropped_);

  out += "\n";
  Table outcomes;
  outcomes.Row({"Outcome", "Connections"});
  // Outcomes always appear in this fixed order, with 0 for ones never seen. Other outcome keys in
  // outcomes_ are not printed.
  for (std::string_view o : {kOutcomeOK, kOutcomeNoResponse, kOutcomeDialFailed, kOutcomeFailed, kOutcomeRefused,
                             std::string_view("unused")}) {
    auto it = outcomes_.find(std::string(o));
    outcomes.Row({std::string(o), fmt::format("{}", it == outcomes_.end() ? 0 : it->second)});
  }
  outcomes.WriteTo(out);
  out += "(unused: closed by the client without sending anything, such as a browser's speculative connections)\n";

  out += "\n";
  Table routes;
  routes.Row({"Route", "Attempts", "OK", "Failed", "Failures"});
  for (std::string_view r : {kRouteVantryTunnel, kRouteVantryConnect, kRouteVantry, kRouteDirectIP, kRouteDirectHost,
                             kRouteUpstreamProxy}) {
    auto it = routes_.find(std::string(r));
    // The header row is written even when no route has attempts.
    if (it == routes_.end() || it->second.total == 0) continue;
    const Counts& c = it->second;
    routes.Row({std::string(r), fmt::format("{}", c.total), fmt::format("{}", c.ok), fmt::format("{}", c.failed),
                FormatFailures(c.failures)});
  }
  routes.WriteTo(out);

  std::vector<const HostStats*> hosts;
  hosts.reserve(hosts_.size());
  // These pointers into hosts_ stay valid because nothing changes the map while mu_ is held.
  for (const auto& [k, h] : hosts_) hosts.push_back(&h);

  std::vector<const HostStats*> failing;
  for (const auto* h : hosts) {
    if (h->failed != 0) failing.push_back(h);
  }
  // Ordered by most failures, then by the latest failure. Only the first 50 are printed.
  std::sort(failing.begin(), failing.end(), [](const HostStats* a, const HostStats* b) {
    if (a->failed != b->failed) return a->failed > b->failed;
    return a->last_failure > b->last_failure;
  });
  out += fmt::format("\nFailing hosts ({}, most failures first)\n", failing.size());
  if (!failing.empty()) {
    Table t;
    t.Row({"Host", "Failed/Total", "Last failure", "Route", "Result", "Process"});
    for (std::size_t i = 0; i < failing.size() && i < 50; ++i) {
      const HostStats& h = *failing[i];
      t.Row({h.host, fmt::format("{}/{}", h.failed, h.total), LogTime(h.last_failure),
             h.last_failure_route.empty() ? "-" : h.last_failure_route, h.last_error,
             h.last_process.empty() ? "-" : h.last_process});
    }
    t.WriteTo(out);
  }

  // Ordered by most connections, then by most recently seen. Only 20 rows are printed, but the
  // title counts every tracked host.
  std::sort(hosts.begin(), hosts.end(), [](const HostStats* a, const HostStats* b) {
    if (a->total != b->total) return a->total > b->total;
    return a->last_seen > b->last_seen;
  });
  out += fmt::format("\nBusiest hosts ({} hosts seen)\n", hosts.size());
  if (!hosts.empty()) {
    Table t;
    t.Row({"Host", "Connections", "OK", "Failed", "Last seen"});
    for (std::size_t i = 0; i < hosts.size() && i < 20; ++i) {
      const HostStats& h = *hosts[i];
      t.Row({h.host, fmt::format("{}", h.total), fmt::format("{}", h.ok), fmt::format("{}", h.failed),
             LogTime(h.last_seen)});
    }
    t.WriteTo(out);
  }
  return WriteAscii(w, out);
}

}  // namespace corvane::conntrack
