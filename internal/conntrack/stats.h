// Running statistics over closed connections and their plain-text summary.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/conntrack/conntrack.h"
#include "internal/conntrack/text.h"

namespace corvane::conntrack {

struct Counts {
  int64_t total = 0;
  int64_t ok = 0;
  int64_t failed = 0;
  std::map<ErrorClass, int64_t> failures;  // by class; "" is a class of its own
};

struct HostStats : Counts {
  std::string host;
  TimePoint last_seen{};
  TimePoint last_failure{};
  Route last_failure_route;
  std::string last_error;
  std::string last_process;
};

class Stats {
 public:
  static constexpr std::size_t kMaxHosts = 1000;

  explicit Stats(base::Clock& clock = base::SystemClock());

  // Counts closed events of the hub until ctx is done.
  void Run(const base::Context& ctx, Hub& hub);
  // Counts one closed connection.
  void Add(const Record& r);
  // Writes the summary once, through the ASCII filter.
  base::Status WriteSummary(const WriteFunc& w, TimePoint now);

 private:
  void EvictOldest();

  base::Clock& clock_;
  std::mutex mu_;
  TimePoint start_;
  uint64_t dropped_ = 0;
  std::map<Outcome, int64_t> outcomes_;
  std::map<Route, Counts> routes_;
  std::unordered_map<std::string, HostStats> hosts_;
};

// NewStats: an empty Stats whose counting starts now.
inline std::unique_ptr<Stats> NewStats(base::Clock& clock = base::SystemClock()) {
  return std::make_unique<Stats>(clock);
}

// "reset 5, dns 2, timeout 2"; "-" when empty; the empty class as "unclassified".
std::string FormatFailures(const std::map<ErrorClass, int64_t>& failures);

// Host key of a record: host, else the original IP's text, then ":port" when the port is set;
// empty when there is neither host nor IP.
std::string HostKey(const Record& r);

}  // namespace corvane::conntrack
