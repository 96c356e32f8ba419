/*
 * Implements the diagnostic program's command line with CLI11. Execute wraps Run, which parses the
 * arguments into the probe or watch subcommand, sets up logging, binds the settings from the flags
 * and from environment variables under the CORVANE prefix, and then dispatches. RunProbe reads the
 * timeout and targets, gathers the endpoints through LoadEndpoints and checks them. Only when
 * every check passes does it test whether the service is reachable and probe each target in turn.
 * RunWatch streams events until the service ends the watch or the context is cancelled, then
 * prints a summary. A failure that has already been printed carries ErrAlreadyReported, so Run
 * exits 1 without a second message.
 */
#include "diag/internal/subcmd/subcmd.h"

#include <ctime>
#include <exception>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/duration.h"
#include "base/net.h"
#include "diag/internal/diagnose/diagnose.h"
#include "internal/conntrack/stats.h"
#include "internal/initializer/binder.h"
#include "internal/logging/log.h"
#include "internal/logging/stacktrace.h"
#include "pkgs/version/version.h"

namespace corvane::diag::subcmd {
namespace {

constexpr const char* kProgram = "corvane-diag";

constexpr const char* kProbeLong =
    "First check that nothing intercepts the connections to the API and Vantry: each\n"
    "must present a certificate from a public CA, and Vantry must sign the hosts it\n"
    "proxies with its CA. If a check fails, stop there.\n\n"
    "Then request each URL in turn, https:// by default, with HTTP HEAD as an\n"
    "application would, and show the certificate and what the agent did with the\n"
    "connection: the decision, every route tried and the outcome. With the service\n"
    "down, or when not permitted to watch it, show only what this machine sees.";

constexpr const char* kProbeExample =
    "  corvane-diag probe\n"
    "  corvane-diag probe https://api.openai.com http://example.com:8080";

// Uses the machine's local zone; tm_year counts from 1900 and tm_mon from 0, hence the
// corrections.
std::string LocalDateTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Rejoins the positional arguments with single spaces so ParseTargets sees one text, and
// "a.test,b.test" still splits on the comma.
std::string Join(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

base::Status RunProbe(const base::Context& ctx, std::ostream& out, const initializer::Binder& settings,
                      const std::vector<std::string>& args, const std::string& default_api) {
  // A bad --timeout fails before any endpoint is read or any line printed.
  auto limit = base::ParseDuration(settings.GetString("timeout"));
  if (!limit) return base::Fail(base::Errorf("invalid value for --timeout: {}", limit.error()));
  std::vector<diagnose::Target> targets;
  // With no URL arguments targets stays empty, and only the endpoint checks run.
  if (!args.empty()) {
    auto t = diagnose::ParseTargets(Join(args));
    if (!t) return base::Fail(t.error());
    targets = std::move(*t);
  }
  const bool verbose = settings.GetBool("verbose");
  // The messages explaining where the endpoints came from come first, followed by a blank line
  // only when there are any.
  auto [ep, messages] = LoadEndpoints(verbose, settings.GetString("api"), settings.GetString("vantry"), default_api);
  for (const auto& m : messages) out << m << "\n";
  if (!messages.empty()) out << "\n";

  out << "Checking the endpoints\n" << std::flush;
  auto checks = diagnose::CheckEndpoints(ctx, out, ep, *limit);
  // Interrupted during the checks: their results are incomplete, so return quietly.
  if (ctx.Done()) return base::Ok();
  // A single failed check prints the endpoints summary and stops, so no probe runs over an
  // endpoint that failed.
  for (const auto& c : checks) {
    if (c.ok) continue;
    out << "\nSummary:\n" << diagnose::EndpointsSummary(checks) << "\n";
    return base::Fail("the endpoints failed the check, so the probes were not run");
  }

  bool unavailable = false;
  // A daemon that accepts but never answers counts as not reachable once the limit passes.
  auto [reach_ctx, reach_cancel] = base::WithTimeout(ctx, *limit);
  base::CancelOnExit reach_end(reach_cancel);
  if (auto st = diagnose::ServiceReachable(reach_ctx); !st) {
    unavailable = true;
    if (base::Is(st.error(), watch::ErrNotPermitted())) {
      out << "\nNot permitted to see what the agent did: run corvane-diag as an administrator, or with sudo\n";
    } else {
      out << "\nThe service is not running or not reachable\n";
    }
    if (verbose) out << "  " << st.error().Message() << "\n";
    // unavailable is then passed to every Probe call below.
    if (!targets.empty()) out << "Probes show only what this machine sees, such as each certificate.\n";
  }

  std::vector<diagnose::Target> done;
  std::vector<diagnose::Result> results;
  bool failed = false;
  for (const auto& t : targets) {
    out << "\n";
    diagnose::Result r = diagnose::Probe(ctx, out, t, *limit, unavailable);
    if (ctx.Done()) break;  // interrupted: this probe's result is not a result
    // failed latches once any finished probe fails, while the loop still goes on through the
    // remaining targets.
    failed = failed || !r.ok;
    done.push_back(t);
    results.push_back(std::move(r));
  }
  // With no finished probe, whether because no URL was given or the first one was interrupted, the
  // summary repeats the endpoint checks instead.
  out << "\nSummary:\n" << (results.empty() ? diagnose::EndpointsSummary(checks) : diagnose::Summary(done, results))
      << "\n";
  // The failed URLs are already in the summary, so the sentinel error keeps Run from printing
  // another line.
  if (failed) return base::Fail(ErrAlreadyReported());
  return base::Ok();
}

int Run(const base::Context& parent, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Options& opts) {
  CLI::App app("Diagnose connections made through Corvane", kProgram);
  app.set_help_flag("-h,--help", "Help for corvane-diag");
  // Options of the program itself may also follow the command, as with persistent flags.
  app.fallthrough();
  std::string log_level;
  bool no_log_file = false;
  bool show_version = false;
  app.add_option("--log-level", log_level, "The log level")->capture_default_str();
  app.add_flag("--no-log-file", no_log_file, "If true, skip logging to file");
  app.add_flag("--version", show_version, "Show version");

  CLI::App* probe = app.add_subcommand(
      "probe", "Check the agent's endpoints, then request each URL and show how the agent handled it");
  probe->footer(std::string("\n") + kProbeLong + "\n\nExamples:\n" + kProbeExample);
  std::vector<std::string> urls;
  std::string timeout = "15s", api, vantry;
  bool verbose = false;
  probe->add_option("URL", urls, "The URLs to request");
  probe->add_option("--timeout", timeout, "How long each check and probe may take")->capture_default_str();
  probe->add_option("--api", api, "The API to check, instead of the one the agent last used");
  probe->add_option("--vantry", vantry, "The Vantry to check, instead of the one the agent last used");
  probe->add_flag("-v,--verbose", verbose, "Show where the endpoints came from and the details of errors");

  CLI::App* watch_cmd = app.add_subcommand("watch", "Show connections as they progress, until interrupted");
  std::string host, process;
  int64_t port = 0;
  bool closed = false, failed = false;
  watch_cmd->add_option("--host", host,
                        "Only show this host and its subdomains, or a pattern such as *.openai.com");
  watch_cmd->add_option("--port", port, "Only show this destination port")->capture_default_str();
  watch_cmd->add_option("--process", process, "Only show connections made by this process");
  watch_cmd->add_flag("--closed", closed, "Only show one line per connection, when it closes");
  watch_cmd->add_flag("--failed", failed, "Only show connections that did not work");

  // Reversed because CLI11's parse overload that takes a vector consumes the arguments from its
  // back.
  std::vector<std::string> argv(args.rbegin(), args.rend());
  try {
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\n";
    return 1;
  }

  (void)logging::Configure(log_level, no_log_file, ".diagnose", opts.logging);
  // Later settings are read through the binder rather than the variables bound above, so
  // environment variables under the CORVANE prefix can supply them too.
  initializer::Binder settings;
  settings.BindFlags(app);
  // Tests point the tool at a watch server of their own.
  settings.BindFlag("diagnostics-socket", std::string(watch::kDefaultSocketPath), nullptr);
  settings.AutomaticEnv("CORVANE");
  // The socket path is set before either subcommand opens a connection to the service.
  watch::SetSocketPath(settings.GetString("diagnostics-socket"));

  // The derived context is cancelled on every return from Run, including early failures.
  auto [ctx, cancel] = base::WithCancel(parent);
  base::CancelOnExit end(cancel);
  base::Status st = base::Ok();
  // Only one branch runs. --version counts only when no subcommand was parsed, and with no
  // arguments at all the help goes to out with status 0.
  if (probe->parsed()) {
    // The build's CORVANE_DEFAULT_API_URL stands in when Options leaves default_api empty.
    st = RunProbe(ctx, out, settings, urls, opts.default_api.empty() ? CORVANE_DEFAULT_API_URL : opts.default_api);
  } else if (watch_cmd->parsed()) {
    st = RunWatch(ctx, out, {.host = settings.GetString("host"),
                             .port = settings.GetInt("port"),
                             .process = settings.GetString("process"),
                             .closed = settings.GetBool("closed"),
                             .failed = settings.GetBool("failed")});
  } else if (show_version) {
    out << version::String(kProgram);
  } else {
    out << app.help();
  }
  // Everything written to out is flushed before any error line goes to err.
  out << std::flush;
  if (!st) {
    if (!base::Is(st.error(), ErrAlreadyReported())) err << "Error: " << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// One static instance, so base::Is recognises it on every call; Run never prints its message.
const base::Error& ErrAlreadyReported() {
  static const base::Error e = base::Error::New("already reported");
  return e;
}

std::pair<endpoints::Endpoints, std::vector<std::string>> LoadEndpoints(bool verbose, const std::string& api_flag,
                                                                        const std::string& vantry_flag,
                                                                        const std::string& default_api) {
  // Starts from the file's endpoints. --api replaces the API and --vantry the vantry, and
  // default_api fills an API still empty. An unreadable file still lets the flags and the default
  // apply, so "{not json" yields the default API.
  std::vector<std::string> messages;
  endpoints::Endpoints ep;
  const std::string path = endpoints::Path();
  if (auto r = endpoints::Read(); r) {
    ep = std::move(*r);
    if (verbose) messages.push_back(fmt::format("Using the endpoints in {}, from {}", path, LocalDateTime(ep.updated)));
  } else if (endpoints::IsNotExist(r.error())) {
    if (verbose) {
      messages.push_back(
          fmt::format("No endpoints in {}: the agent has not connected since it was installed or upgraded", path));
    }
  } else {
    // Any other read or decode failure is always mentioned, with its detail only when verbose.
    messages.push_back(verbose ? "Unable to read the endpoints: " + r.error().Message() : "Unable to read the endpoints");
  }
  if (!api_flag.empty()) ep.api = api_flag;
  // The file's CAs belong to the vantry it names. The same vantry keeps them, while a different
  // one drops them with a message, since they cannot vouch for its signing.
  if (!vantry_flag.empty() && vantry_flag != ep.vantry) {
    if (!ep.cas.empty()) {
      messages.push_back("Vantry signing will not be checked: the agent only has the CAs of " + ep.vantry);
      ep.cas.clear();
    }
    ep.vantry = vantry_flag;
  }
  // default_api applies only when neither the file nor --api gave an API.
  if (ep.api.empty()) ep.api = default_api;
  // An empty vantry is never filled in, and this message appears whatever verbose is.
  if (ep.vantry.empty()) messages.push_back("Vantry is unknown and will not be checked; name it with --vantry");
  return {std::move(ep), std::move(messages)};
}

base::Status RunWatch(const base::Context& ctx, std::ostream& out, const watch::Filter& filter) {
  auto w = watch::Open(ctx, filter);
  // Interrupted while the watch was being set up: there is nothing to sum up, and the
  // connection we closed ourselves is no failure.
  if (!w && ctx.Done()) return base::Ok();
  if (!w) return base::Fail(w.error());
  out << "Watching connections, press Ctrl+C to stop\n" << std::flush;
  auto stats = conntrack::NewStats();
  // The loop leaves only through an error from Next, which end keeps for the final status.
  base::Error end = base::ErrEof();
  for (;;) {
    auto m = (*w)->Next();
    if (!m) {
      end = m.error();
      break;
    }
    // A message carries either an event or a count of dropped events; only events in the closed
    // stage feed the statistics.
    if (m->event) {
      out << diagnose::FormatEvent(*m->event) << "\n" << std::flush;
      if (m->event->stage == conntrack::kStageClosed) stats->Add(m->event->record);
    } else if (m->dropped > 0) {
      out << fmt::format("{} events were dropped because the watch fell behind\n", m->dropped) << std::flush;
    }
  }
  out << "\nSummary:\n";
  (void)stats->WriteSummary(
      [&](std::string_view s) {
        out << s;
        return base::Ok();
      },
      std::chrono::system_clock::now());
  out << std::flush;
  (*w)->Close();
  // Cancellation is a normal stop with exit 0. Otherwise a clean end of stream means the service
  // closed the watch, which is reported as an error.
  if (ctx.Done()) return base::Ok();
  if (base::Is(end, base::ErrEof())) return base::Fail("the service ended the watch");
  return base::Fail(end);
}

int Execute(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Options& opts) {
  // status stays 1 when Run throws, so an unexpected exception still exits with failure.
  int status = 1;
  // The last line of defence: an unexpected failure is logged with where it happened.
  try {
    status = Run(ctx, args, out, err, opts);
  } catch (const std::exception& e) {
    logging::Error("Diagnostics panic", {{"error", e.what()}, {"stacktrace", logging::StackTrace()}});
  } catch (...) {
    logging::Error("Diagnostics panic", {{"error", "unknown exception"}, {"stacktrace", logging::StackTrace()}});
  }
  // Release the log file's writer now: its background task must end before the process's
  // static objects go.
  logging::SetDefault(logging::Logger(
      std::make_shared<logging::Handler>(std::make_shared<logging::FdSink>(2), logging::Handler::Options{})));
  return status;
}

}  // namespace corvane::diag::subcmd
