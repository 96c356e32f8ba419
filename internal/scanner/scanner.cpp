/*
 * Runs the scanner's two loops and builds and sends its reports. Start launches LookupLoop and
 * ReportLoop as tasks that share one cancel function. LookupLoop calls ScanPass, which fills
 * results_ under mu_. ReportLoop calls ReportOnce, which holds the same lock while
 * BuildReportLocked turns results_ into a report, SendAgentDiscovery and Send deliver it with
 * retries, and Forget drops the sent entries. Intervals are re-read from each configuration and
 * clamped to ten years. An exception in either loop is caught and logged with a stack trace.
 */
#include "internal/scanner/scanner.h"

#include <execinfo.h>

#include <random>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/duration.h"
#include "internal/logging/log.h"
#include "internal/scanner/pass.h"
#include "pellib/vantry/vantry.h"
#include "tessary/codec.h"

namespace corvane::scanner {

namespace {

// Only the first two failures are followed by the pause, so tries three and four run back to back.
constexpr int kSendAttempts = 4;
constexpr auto kRetryPause = std::chrono::seconds(3);
// Each try gets its own limit, so one report can spend up to 4 × 15 s in requests plus 2 × 3 s in
// pauses.
constexpr auto kRequestLimit = std::chrono::seconds(15);
// Longer waits than this are taken as this: the clock's arithmetic must not overflow.
constexpr base::Duration kLongestWait = std::chrono::hours(24 * 365 * 10);

base::Duration Clamp(base::Duration d) { return std::min(d, kLongestWait); }


// Symbol lines for up to 64 frames of the calling thread, joined by newlines; the array from
// backtrace_symbols is released with free, and a null array gives an empty string.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; names && i < n; ++i) out += fmt::format("{}{}", i ? "\n" : "", names.get()[i]);
  return out;
}

// Rethrows the caught exception to read it: what() for a std::exception, fixed text for anything
// else.
std::string FaultText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Forbidden and unauthorized answers are not retried; SendAgentDiscovery returns them at once.
bool Rejected(const base::Error& e) {
  return base::Is(e, pellib::vantry::ErrForbidden()) || base::Is(e, pellib::vantry::ErrUnauthorized());
}

// domain\name: the names the user's findings may be filed under instead.
std::vector<std::string> FallbackNames(const std::string& user) {
  // Exactly one backslash with text on both sides is required: "corp\alice" gives {"alice.corp",
  // "alice"}, while "alice", "\alice" and "a\b\c" give none.
  auto slash = user.find('\\');
  if (slash == std::string::npos || user.find('\\', slash + 1) != std::string::npos) return {};
  std::string domain = user.substr(0, slash), name = user.substr(slash + 1);
  if (domain.empty() || name.empty()) return {};
  return {name + "." + domain, name};
}

template <class Map>
const typename Map::mapped_type* FindUser(const Map& m, const std::string& user, const std::vector<std::string>& alts) {
  // The exact name wins; otherwise the first alternative with an entry is used, and entries under
  // several forms are never merged.
  if (auto it = m.find(user); it != m.end()) return &it->second;
  for (const auto& a : alts) {
    if (auto it = m.find(a); it != m.end()) return &it->second;
  }
  return nullptr;
}

template <class Map>
const typename Map::mapped_type* FindApp(const Map* m, const std::string& app) {
  // A missing map or an empty set both count as absent, so no application gets an empty list.
  if (!m) return nullptr;
  auto it = m->find(app);
  return it == m->end() || it->second.empty() ? nullptr : &it->second;
}

}  // namespace

base::Duration ParseInterval(const std::string& text, base::Duration fallback) {
  auto d = base::ParseDuration(text);
  // Text that fails to parse, zero and negative durations all give the fallback; both paths go
  // through Clamp, so an oversized fallback is cut to ten years too.
  if (!d || *d <= base::Duration::zero()) return Clamp(fallback);
  return Clamp(*d);
}

base::Duration FirstReportDelay() {
  // The static is initialised once per process, so every scanner without its own delay shares the
  // same draw, uniform over 1 to 60 seconds inclusive.
  static const base::Duration delay = [] {
    std::random_device rd;
    std::uniform_int_distribution<int> dist(1, 60);
    return base::Duration(std::chrono::seconds(dist(rd)));
  }();
  return delay;
}

IgnoreList& SharedIgnoreList() {
  static IgnoreList* list = new IgnoreList();  // lives as long as the process, across sessions
  return *list;
}

std::unique_ptr<Scanner> Scanner::New(Params params, Options options) {
  return std::unique_ptr<Scanner>(new Scanner(std::move(params), std::move(options)));
}

// clock_, first_delay_, ignore_ and processes_ read options_, which is declared, and so
// initialised, before them; with the default interval of 10 s the report interval starts at 40 s.
Scanner::Scanner(Params params, Options options)
    : params_(std::move(params)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::SystemClock()),
      first_delay_(options_.first_report_delay.value_or(FirstReportDelay())),
      ignore_(options_.ignore ? *options_.ignore : SharedIgnoreList()),
      processes_(options_.processes ? options_.processes : std::shared_ptr<processes::Lister>(processes::NewProc())),
      scan_interval_(params_.default_interval),
      report_interval_(params_.default_interval * 4) {
  // throttle_ stays zero unless the text parses to a positive duration.
  if (auto d = base::ParseDuration(params_.throttle); d && *d > base::Duration::zero()) throttle_ = Clamp(*d);
}

// Stopping here joins both tasks before the members they use are destroyed.
Scanner::~Scanner() { Stop(); }

// Tasks are taken out under the lock and joined after it is released, so tasks_mu_ is not held
// while the loops wind down.
void Scanner::Stop() {
  std::vector<base::Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    if (cancel_) cancel_();
    tasks = std::move(tasks_);
    // A moved-from vector is only valid, not surely empty; clearing it lets a later Start pass its
    // already-started check.
    tasks_.clear();
  }
  for (auto& t : tasks) t.Join();
}

base::Duration Scanner::ScanInterval(const Config& cfg) {
  std::lock_guard lock(interval_mu_);
  // Without an agent section the last parsed interval is kept instead of falling back.
  if (cfg.agent) scan_interval_ = ParseInterval(cfg.agent->ScanInterval, params_.default_interval);
  return scan_interval_;
}

base::Duration Scanner::ReportInterval(const Config& cfg) {
  std::lock_guard lock(interval_mu_);
  if (cfg.agent) report_interval_ = ParseInterval(cfg.agent->ScanReportInterval, params_.default_interval * 4);
  return report_interval_;
}

base::Status Scanner::Wait(const base::Context& ctx, base::Duration d) { return base::Sleep(ctx, Clamp(d), clock_); }

base::Status Scanner::Start(const base::Context& ctx, UserConfigFunc user_cfg, CheckAuthFunc check_auth, bool run_once) {
  // Room for both results lets each loop's TrySend complete even when nobody receives, as without
  // run_once.
  auto results = std::make_shared<base::Chan<base::Status>>(2);
  {
    std::lock_guard lock(tasks_mu_);
    if (!tasks_.empty()) return base::Fail("scanner already started");
    auto [c, cancel] = base::WithCancel(ctx);
    cancel_ = cancel;
    // The first configuration is fetched once, primes both intervals and is handed to the lookup
    // loop, so its first pass needs no second call.
    auto first = user_cfg();
    (void)ScanInterval(first.second);
    (void)ReportInterval(first.second);
    tasks_.push_back(base::Task::Start(
        [this, c, user_cfg, run_once, first, results] {
          results->TrySend(LookupLoop(c, first, user_cfg, run_once));
        },
        0, "scan-lookup"));
    tasks_.push_back(base::Task::Start(
        [this, c, user_cfg, check_auth, run_once, results] {
          results->TrySend(ReportLoop(c, user_cfg, check_auth, run_once));
        },
        0, "scan-report"));
  }
  if (!run_once) return base::Ok();
  std::optional<base::Error> first_error;
  for (int i = 0; i < 2; ++i) {
    // Each loop sends exactly one result; a Recv failure means ctx ended first, and only the first
    // loop error is kept.
    auto r = results->Recv(ctx);
    if (!r) return base::Fail(r.error());
    if (!*r && !first_error) first_error = r->error();
  }
  if (first_error) return base::Fail(*first_error);
  // Both loops also end quietly when the session ends; that end is still the session's.
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

base::Status Scanner::LookupLoop(const base::Context& ctx, std::pair<std::string, Config> current,
                                 const UserConfigFunc& user_cfg, bool run_once) {
  try {
    // The first pass uses what Start obtained and runs at once.
    for (;;) {
      const auto& [user, cfg] = current;
      // With no user yet the pass is skipped but the interval is still waited, so the loop polls
      // instead of spinning.
      if (user.empty()) {
        logging::Debug("Waiting for username");
      } else {
        ScanPass(ctx, user, cfg);
      }
      if (run_once) return base::Ok();
      if (!Wait(ctx, ScanInterval(cfg))) return base::Ok();
      current = user_cfg();
    }
  } catch (...) {
    logging::Error("Scanner lookup panic", {{"err", FaultText(std::current_exception())}, {"stacktrace", StackTrace()}});
    return base::Fail("scanner lookup hit a panic; please check logs");
  }
}

void Scanner::ScanPass(const base::Context& ctx, const std::string& session_user, const Config& cfg) {
  const std::string user = ToLower(session_user);
  std::vector<std::string> names;
  std::vector<backend::OSProbe> apps;
  // Process probes contribute only their aliases as names to look for; every other probe type goes
  // to the application scan.
  for (const auto& p : cfg.probes) {
    if (p.Type == "Process") {
      if (p.Aliases) names.insert(names.end(), p.Aliases->begin(), p.Aliases->end());
    } else {
      apps.push_back(p);
    }
  }
  PassEnv env;
  env.ctx = ctx;
  env.clock = &clock_;
  env.throttle = throttle_;
  env.ignore = &ignore_;
  env.limits = options_.limits;
  env.profiles = options_.profiles;
  env.processes = processes_.get();
  env.which_path = options_.which_path;
  env.broken = options_.broken;
  {
    std::lock_guard lock(mu_);
    // Errors caused by cancellation are not logged.
    if (auto s = FindRunningProcesses(env, results_, names); !s && !ctx.Done()) {
      logging::Error("Unable to find running processes", {{"username", user}, s.error()});
    }
  }
  // The lock is taken for each profile and given up between them, so that a report waits for
  // one profile's scan at most.
  env.results_mu = &mu_;
  // Called without mu_ held; it takes env.results_mu itself for each profile.
  auto s = FindInfoForApplications(env, results_, apps);
  std::lock_guard lock(mu_);
  // Only the first failure of a run is logged; a success resets the run, and a failure from
  // cancellation leaves failing_ unchanged.
  if (!s && !ctx.Done()) {
    if (!failing_) logging::Error("Unable to find application information", {{"username", user}, s.error()});
    failing_ = true;
  } else if (s) {
    failing_ = false;
  }
}

base::Status Scanner::ReportLoop(const base::Context& ctx, const UserConfigFunc& user_cfg,
                                 const CheckAuthFunc& check_auth, bool run_once) {
  try {
    if (!Wait(ctx, first_delay_)) return base::Ok();
    for (;;) {
      auto [user, cfg] = user_cfg();
      if (user.empty()) {
        logging::Debug("Waiting for username");
        if (!Wait(ctx, first_delay_)) return base::Ok();
        continue;
      }
      auto sent = ReportOnce(ctx, user, check_auth);
      if (run_once && sent) return base::Ok();
      // The wait is the interval plus the first delay, e.g. 40 s + 17 s = 57 s between reports.
      if (!Wait(ctx, ReportInterval(cfg) + first_delay_)) return base::Ok();
    }
  } catch (...) {
    logging::Error("Scanner report panic", {{"err", FaultText(std::current_exception())}, {"stacktrace", StackTrace()}});
    // Returning Ok here means a report-loop exception never becomes Start's run_once error.
    return base::Ok();
  }
}

base::Result<bool> Scanner::ReportOnce(const base::Context& ctx, const std::string& session_user,
                                       const CheckAuthFunc& check_auth) {
  const std::string user = ToLower(session_user);
  // The lock spans build, send and Forget, so findings added by the lookup loop during a send
  // cannot be erased unsent; check_auth also runs under it.
  std::lock_guard lock(mu_);
  auto report = BuildReportLocked(user);
  if (!report) {
    logging::Info("No matches found during scan report", {{"username", user}});
    return false;
  }
  auto st = SendAgentDiscovery(ctx, *report);
  if (st) {
    // Only the session user's own entries go; entries found under another form of the name
    // stay and are reported again.
    if (!ctx.Done()) results_.Forget(user);
    return true;
  }
  logging::Error("Unable to send agent discovery to backend", {{"username", user}, st.error()});
  if (check_auth) check_auth(st.error());
  return base::Fail(st.error());
}

std::optional<backend::AgentDiscovery> Scanner::BuildReport(const std::string& user) {
  std::lock_guard lock(mu_);
  return BuildReportLocked(ToLower(user));
}

std::optional<backend::AgentDiscovery> Scanner::BuildReportLocked(const std::string& user) {
  const auto alts = FallbackNames(user);
  // Running processes are matched only under the exact user name, never its fallback forms.
  const StringSet* procs = FindUser(results_.processes, user, {});
  const auto* paths = FindUser(results_.install_paths, user, alts);
  const auto* plugins = FindUser(results_.plugins, user, alts);
  const auto* mcps = FindUser(results_.mcp_servers, user, alts);
  const auto* skills = FindUser(results_.skills, user, alts);
  // An empty process set counts as none, so it alone never produces a report.
  if (procs && procs->empty()) procs = nullptr;
  if (!procs && !paths && !plugins && !mcps && !skills) return std::nullopt;

  backend::AgentDiscovery rep = backend::NewAgentDiscovery();
  rep.OS = "linux";
  rep.Hostname = params_.hostname;
  rep.MachineID = params_.machine_id;
  rep.Username = user;
  if (procs) {
    std::vector<std::string> names(procs->begin(), procs->end());
    logging::Info("Found running GenAI processes",
                  {{"username", user}, {"processes", names}, {"count", static_cast<int64_t>(names.size())}});
    rep.RunningProcesses = std::move(names);
  }
  // A set, so every application appears once, in name order, whichever map listed it.
  StringSet apps;
  for (const auto* m : {paths, plugins}) {
    if (m) {
      for (const auto& [app, v] : *m) apps.insert(app);
    }
  }
  if (mcps) {
    for (const auto& [app, v] : *mcps) apps.insert(app);
  }
  if (skills) {
    for (const auto& [app, v] : *skills) apps.insert(app);
  }
  // A report with only running processes carries no InstalledApps.
  if (apps.empty()) return rep;

  std::vector<backend::AgentDiscoveredApp> out;
  std::vector<std::string> chosen;
  for (const auto& app : apps) {
    backend::AgentDiscoveredApp a;
    a.Name = app;
    if (const StringSet* p = FindApp(paths, app)) {
      // When several paths are filed, the first in set order is sent: of "/opt/a" and
      // "/usr/share/a", "/opt/a".
      a.PathInstall = *p->begin();
      chosen.push_back(a.PathInstall);
    }
    out.push_back(std::move(a));
  }
  if (!chosen.empty()) {
    logging::Info("Found installed GenAI application",
                  {{"username", user}, {"paths", chosen}, {"count", static_cast<int64_t>(chosen.size())}});
  }
  for (auto& a : out) {
    const std::string& app = a.Name;
    if (const StringSet* p = FindApp(plugins, app)) {
      a.Plugins = std::vector<std::string>(p->begin(), p->end());
      logging::Info("Found installed GenAI plugins", {{"username", user},
                                                      {"app", app},
                                                      {"plugins", *a.Plugins},
                                                      {"count", static_cast<int64_t>(a.Plugins->size())}});
    }
    if (const auto* m = FindApp(mcps, app)) {
      std::vector<backend::AgentDiscoveredMCP> servers;
      for (const auto& [key, rec] : *m) servers.push_back(rec);
      // Records arrive in key order, server name then plugin identifier; the stable sort by Name
      // keeps that plugin order among servers of the same name.
      std::stable_sort(servers.begin(), servers.end(), [](const auto& x, const auto& y) { return x.Name < y.Name; });
      std::vector<std::string> names;
      for (const auto& s : servers) names.push_back(s.Name);
      logging::Info("Found configured MCP servers", {{"username", user},
                                                     {"app", app},
                                                     {"mcp-servers", names},
                                                     {"count", static_cast<int64_t>(names.size())}});
      a.MCPServers = std::move(servers);
    }
    if (const auto* m = FindApp(skills, app)) {
      std::vector<backend::AgentDiscoveredSkill> list;
      std::vector<std::string> names;
      for (const auto& [name, rec] : *m) {
        list.push_back(rec);
        names.push_back(name);
      }
      logging::Info("Found configured skills", {{"username", user},
                                                {"app", app},
                                                {"skills", names},
                                                {"count", static_cast<int64_t>(names.size())}});
      a.Skills = std::move(list);
    }
  }
  rep.InstalledApps = std::move(out);
  return rep;
}

base::Status Scanner::SendAgentDiscovery(const base::Context& ctx, const backend::AgentDiscovery& report) {
  std::optional<base::Error> last;
  // Rejections return at once; a done context returns Ok without a send, and ReportOnce then keeps
  // the entries.
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    auto st = Send(ctx, report);
    if (st) {
      logging::Debug("Successfully sent agent discovery", {{"username", report.Username}});
      return base::Ok();
    }
    if (Rejected(st.error())) return st;
    if (ctx.Done()) return base::Ok();
    base::Error err = base::Errorf("unable to send the agent discovery to backend: {}", st.error());
    logging::Warn("Retry attempt failed", {err, {"attempt", attempt}});
    last = err;
    // A pause cut short by the context ends the retries with the latest error.
    if (attempt <= 2 && !base::Sleep(ctx, kRetryPause, clock_)) return base::Fail(err);
  }
  return base::Fail(*last);
}

base::Status Scanner::Send(const base::Context& ctx, const backend::AgentDiscovery& report) {
  auto body = tessary::Encode("application/json", report);
  if (!body) return base::Fail(base::Errorf("unable to encode agentDiscovery: {}", body.error()));
  auto [c, cancel] = base::WithTimeout(ctx, kRequestLimit);
  base::CancelOnExit guard(cancel);
  base::HttpRequest req;
  req.method = "POST";
  req.url = pellib::vantry::TrimOneSlash(params_.base_url) + std::string(kAgentDiscoveryPath);
  // The token is fetched for each request, so each try uses the current one.
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + (params_.token ? params_.token() : std::string())},
                 {"X-Pellory-Discovery-User", params_.username + "@" + params_.hostname}};
  req.body.assign(body->begin(), body->end());
  auto resp = params_.client.Do(c, req);
  if (!resp) return base::Fail(base::Errorf("unable to send request: {}", resp.error()));
  // Both 200 and 204 count as delivered; any other status is an error, mapped by AuthError when it
  // recognises one.
  if (resp->status == 200 || resp->status == 204) return base::Ok();
  if (auto e = pellib::vantry::AuthError(resp->status, resp->body)) return base::Fail(*e);
  return base::Fail(
      fmt::format("invalid status code. must be 200, got {}: {}", resp->status, base::QuoteBody(resp->body)));
}

Results Scanner::Snapshot() {
  // Copied under the lock, so the copy never holds a half-written pass.
  std::lock_guard lock(mu_);
  return results_;
}

}  // namespace corvane::scanner
