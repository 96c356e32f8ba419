// The visited-domain reporter: counts the domains the machine visits (hosts of steered
// connections and CONNECT requests, domains resolved in captured DNS answers) and posts the
// counts to the gateway once per interval.
//
// Producers never block: domains go into a bounded queue that one collector task drains into
// a hit table. At each interval the table is swapped for an empty one and sent; a report that
// fails is dropped with its counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/backend/agent_config.h"
#include "api/backend/visited_url.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/task.h"

namespace corvane::urlreporter {

inline constexpr std::string_view kVisitedURLsPath = "/_pellory/visitedurls";
inline constexpr std::size_t kQueueCapacity = 5000;
// The shortest report interval; a shorter configured one is raised to it.
inline constexpr std::chrono::seconds kMinInterval{1};

using TokenFunc = std::function<std::string()>;
using ConfigFunc = std::function<base::Result<backend::AgentConfig>()>;
// The daemon core's test of a failed report: true when the session needs a new login.
using CheckAuthFunc = std::function<bool(const base::Error&)>;

// The domains of the product's own services: a host that contains one of them is never
// reported. A deployment setting; the daemon core sets it at start.
std::vector<std::string> OwnDomains();
void SetOwnDomains(std::vector<std::string> domains);

// True when the domain holds a "." and none of "localhost", "127.0.0.1" and the own domains,
// compared byte for byte.
bool ShouldReportDomain(std::string_view domain);

// The delay added to every report interval of this process: whole seconds from 0 to 59, drawn
// once, so that many machines do not report in the same minute.
std::chrono::seconds ReportJitter();

// Knobs for tests; production uses the defaults.
struct Options {
  base::Clock* clock = nullptr;  // the interval timer and the pauses between tries
  std::chrono::nanoseconds request_limit = std::chrono::seconds(15);
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(3);
};

class URLReporter {
 public:
  // A reporter that is not running yet, with an empty table and queue.
  static std::shared_ptr<URLReporter> New(std::string base_url, std::string hostname, std::string machine_id,
                                          std::string username, TokenFunc token_func, base::HttpClient client,
                                          ConfigFunc cfg_func, CheckAuthFunc check_auth_func, Options opts = {});
  // Stops the collector (if still running) and waits for it.
  ~URLReporter();
  URLReporter(const URLReporter&) = delete;
  URLReporter& operator=(const URLReporter&) = delete;

  // Starts the collector, which runs until ctx ends. "url reporter is already running" on a
  // second start.
  base::Status Start(const base::Context& ctx, bool no_jitter);

  // Queues one domain without waiting; applies no filter of its own.
  base::Status ReportURL(std::string_view domain);
  // Queues a host seen on a connection when ShouldReportDomain accepts it; errors are logged.
  void ReportHost(std::string_view host);
  // The agent configuration's MetricsEnabled, read anew at each call; false when unreadable.
  bool MetricsEnabled();

  bool Running() const { return running_.load(); }
  // Waits until the collector has ended; its start context must end first.
  void Wait();
  // A copy of the current hit table (tests and diagnostics).
  std::map<std::string, int64_t> Hits() const;

  // The report body for a hit table: "www." is cut from the front of each domain.
  backend::VisitedURL BuildReport(const std::unordered_map<std::string, int64_t>& table) const;

 private:
  URLReporter() = default;
  void Collect(base::Context ctx, bool no_jitter);
  std::chrono::nanoseconds GetInterval(std::chrono::nanoseconds current, bool no_jitter);
  void AddURL(const std::string& domain);
  base::Status SendVisitedURLs(const base::Context& ctx, const std::unordered_map<std::string, int64_t>& table);
  base::Status Send(const base::Context& ctx, const std::string& body);
  base::Clock& Clock() const { return opts_.clock ? *opts_.clock : base::SystemClock(); }

  std::string base_url_;
  std::string hostname_;
  std::string machine_id_;
  std::string username_;
  TokenFunc token_func_;
  base::HttpClient client_;
  ConfigFunc cfg_func_;
  CheckAuthFunc check_auth_func_;
  Options opts_;

  std::atomic<bool> running_{false};
  base::Chan<std::string> queue_{kQueueCapacity};
  mutable std::mutex mu_;  // guards table_ and its replacement
  std::unordered_map<std::string, int64_t> table_;

  base::CancelFunc stop_;
  base::Task collector_;
};

}  // namespace corvane::urlreporter
