// The discovery scanner: finds AI software (running programs, applications, editor and browser
// plugins, MCP servers, skills) in every user profile by the gateway's probe table, and reports
// what it found for the session's user to the gateway.
//
// Two tasks: the lookup loop runs a scan pass every scan interval; the report loop sends the
// session user's findings every report interval and forgets what was sent. One lock guards the
// findings; the lookup loop holds it for the process scan and for each profile's scan, giving
// it up between profiles, and the report loop for a whole report.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/backend/agent_config.h"
#include "api/backend/agent_discovery.h"
#include "api/backend/os_probe.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/task.h"
#include "internal/scanner/broken.h"
#include "internal/scanner/files.h"
#include "internal/scanner/ignorelist.h"
#include "internal/scanner/results.h"
#include "platform/processes/processes.h"
#include "platform/userprofiles/userprofiles.h"

namespace corvane::scanner {

inline constexpr std::string_view kAgentDiscoveryPath = "/_pellory/agentdiscovery";

// What the scanner reads of the session's running configuration.
struct Config {
  std::optional<backend::AgentConfig> agent;  // scanInterval, scanReportInterval
  std::vector<backend::OSProbe> probes;
};

// The current identity token.
using TokenFunc = std::function<std::string()>;
// The session's current user name and a copy of its configuration.
using UserConfigFunc = std::function<std::pair<std::string, Config>()>;
// Told about every failed report, so the session notices rejected credentials. Called with the
// scanner's lock held: it must not call back into the scanner.
using CheckAuthFunc = std::function<void(const base::Error&)>;

struct Params {
  std::string base_url;  // the gateway; reports go to a path below it
  std::string username;  // the session's user, for the report request's header
  TokenFunc token;
  base::HttpClient client;
  base::Duration default_interval = std::chrono::seconds(10);
  std::string hostname;
  std::string machine_id;
  std::string throttle;  // the agent configuration's scanThrottle; text that does not parse means none
};

// Where and how the scanner works; the defaults are the real machine's.
struct Options {
  base::Clock* clock = nullptr;  // system clock when null
  // The wait before the first report, also added to every report interval; the process-wide
  // delay (1 to 60 s, drawn once) when unset.
  std::optional<base::Duration> first_report_delay;
  IgnoreList* ignore = nullptr;                    // the process-wide list when null
  BrokenItems* broken = nullptr;                   // the process-wide list when null
  std::shared_ptr<processes::Lister> processes;    // /proc when null
  userprofiles::Settings profiles;
  std::optional<std::string> which_path;           // PATH of the command-line lookup
  Limits limits;
};

class Scanner {
 public:
  // Cannot fail.
  static std::unique_ptr<Scanner> New(Params params, Options options = {});
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Without run_once: starts both loops and returns; they run until ctx ends or Stop.
  // With run_once: one pass and one report cycle; waits for both loops and returns the first
  // error a loop returned, or the context's error when it ends first.
  base::Status Start(const base::Context& ctx, UserConfigFunc user_cfg, CheckAuthFunc check_auth, bool run_once);
  // Ends both loops and waits for them. Safe to call more than once.
  void Stop();

  // One scan pass for the configuration's probes: the loop's body. The lock is held for the
  // process scan and for each profile, and given up between profiles. The user name only
  // labels failures in the log; every profile is scanned.
  void ScanPass(const base::Context& ctx, const std::string& user, const Config& cfg);
  // One report for the user, under the lock: found and sent, found and not sent (the error),
  // or nothing to report (false).
  base::Result<bool> ReportOnce(const base::Context& ctx, const std::string& user, const CheckAuthFunc& check_auth);
  // The report the user's findings make now; nullopt when there are none.
  std::optional<backend::AgentDiscovery> BuildReport(const std::string& user);
  // One report with retries.
  base::Status SendAgentDiscovery(const base::Context& ctx, const backend::AgentDiscovery& report);
  // One report request.
  base::Status Send(const base::Context& ctx, const backend::AgentDiscovery& report);

  // A copy of what has been found so far.
  Results Snapshot();
  base::Duration Throttle() const { return throttle_; }

 private:
  explicit Scanner(Params params, Options options);
  base::Status LookupLoop(const base::Context& ctx, std::pair<std::string, Config> first,
                          const UserConfigFunc& user_cfg, bool run_once);
  std::optional<backend::AgentDiscovery> BuildReportLocked(const std::string& user);
  base::Status ReportLoop(const base::Context& ctx, const UserConfigFunc& user_cfg, const CheckAuthFunc& check_auth,
                          bool run_once);
  base::Duration ScanInterval(const Config& cfg);
  base::Duration ReportInterval(const Config& cfg);
  base::Status Wait(const base::Context& ctx, base::Duration d);

  Params params_;
  Options options_;
  base::Clock& clock_;
  base::Duration throttle_{0};
  base::Duration first_delay_;
  IgnoreList& ignore_;
  std::shared_ptr<processes::Lister> processes_;

  std::mutex mu_;  // guards results_ and failing_
  Results results_;
  bool failing_ = false;  // the last application pass failed; a run of failures is logged once

  std::mutex interval_mu_;
  base::Duration scan_interval_;
  base::Duration report_interval_;

  std::mutex tasks_mu_;
  base::CancelFunc cancel_;
  std::vector<base::Task> tasks_;
};

// An interval from its text: a positive duration, at most ten years; the fallback for text
// that does not parse and for zero or negative durations, which would make a loop spin.
base::Duration ParseInterval(const std::string& text, base::Duration fallback);

// The process-wide first-report delay: whole seconds from 1 to 60, drawn once.
base::Duration FirstReportDelay();

}  // namespace corvane::scanner
