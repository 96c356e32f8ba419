/*
 * Parses the command line of corvaneh, holds the single-instance lock and, for `monitor`, builds
 * the update configuration from the settings and serves the helper channel until the context ends.
 * Run claims the lock before parsing when the arguments name `monitor` and are not a request for
 * help or version info, installs the SIGINT cancel and calls Program::Execute. Execute parses and
 * checks the flags, initializes the settings, then runs Monitor or prints the version. An error
 * carrying an ExitStatus payload becomes that exit status without a log line; any other error is
 * logged and gives status 1.
 */
#include "helper/internal/subcmd/subcmd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>

#include "base/context.h"
#include "base/syserror.h"
#include "helper/internal/monitor/monitor.h"
#include "internal/initializer/initializer.h"
#include "internal/ipc/ipc.h"
#include "internal/logging/configure.h"
#include "internal/logging/log.h"
#include "internal/update/updater.h"
#include "internal/watchdog/watchdog.h"
#include "internal/xdg/xdg.h"
#include "pkgs/version/version.h"
#include "quorix/signal.h"
#include "selfupdate/selfupdate.h"

namespace corvane::helper::subcmd {
namespace {

// Passed both to the initializer inputs and to the logging configuration of the monitor run.
constexpr const char* kSuffix = ".monitor";

initializer::Binder& S() { return initializer::Settings(); }

// A command that has already said why it ends: the program exits with this status.
struct ExitStatus {
  int code;
};
// Run finds the payload with base::As and returns its code as is, so Exit(2) ends the program with
// status 2 and logs nothing more; the message reads "exit status 2".
base::Error Exit(int code) { return base::Error::WithPayload(fmt::format("exit status {}", code), ExitStatus{code}); }

// Claims the lock; the exit status when the program must end instead.
std::optional<int> TakeLock(std::unique_ptr<LockFile>& lock) {
  // A lock already held makes this a no-op, so the early claim in Run and the later one in Monitor
  // take it only once.
  if (lock) return std::nullopt;
  // The user configuration folder is made first, so that it is there to fall back on.
  const std::string config_home = xdg::ConfigHomeDir();
  // kRunDir is tried first; a folder that refuses us passes the claim on to the user configuration
  // folder.
  auto got = ClaimLock({kRunDir, config_home});
  if (!got) {
    logging::Error("Unable to retrieve lock", {got.error()});
    // Failing to claim in every folder ends the program with status 1 after this log line.
    return 1;
  }
  // Another instance runs.
  if (!*got) return 0;
  // Ownership moves into the caller's pointer; Run keeps the lock until Execute has returned.
  lock = std::move(*got);
  return std::nullopt;
}

// Holds the flag tree of the root and of `monitor`; lock is public so that Run can claim it before
// Execute and release it afterwards.
class Program {
 public:
  Program();
  base::Status Execute(const base::Context& ctx, const std::vector<std::string>& args);
  std::unique_ptr<LockFile> lock;

 private:
  base::Status Monitor(const base::Context& ctx);
  base::Status FlagError(CLI::App* chosen, const std::string& text);

  CLI::App app_{"CorvaneH", "corvaneh"};
  CLI::App* monitor_ = nullptr;
  // Bound to --release-train-offset, so a value that is not an integer, such as "two", fails at
  // parsing and becomes a `monitor` flag error with status 2.
  int64_t offset_ = 0;
};

Program::Program() {
  app_.set_help_flag("-h,--help", "help for corvaneh");
  // Unknown arguments are kept rather than rejected; Execute then reports the ones that start with
  // "-" as unknown flags.
  app_.allow_extras();
  app_.add_option("--log-level")->description("The log level");
  app_.add_flag("--no-log-file")->description("If true, skip logging to file");
  app_.add_flag("--version")->description("Show version");
  app_.add_option("--config")->description("The path to the config file");
  app_.add_option("--config-name")->description("The config name (default: default)");

  CLI::App* m = app_.add_subcommand(kMonitor, "Run the monitor");
  m->set_help_flag("-h,--help", "help for monitor");
  // Lets root flags such as --log-level also be given after `monitor`.
  m->fallthrough();
  m->allow_extras();
  m->add_flag("--attended-upgrades")->description("If true, will require user confirmation to upgrade");
  m->add_option("--release-train")
      ->description(
          "Release train to use. Can be `Manual`, `SpecificVersion`, `Stable`, `StableMinusN` and `Unstable` "
          "(default: Stable)")
      ->default_str("Stable");
  m->add_option("--release-train-offset", offset_)
      ->description("The version offset when release train is set to StableMinusN")
      ->default_str("0");
  m->add_option("--release-train-version")
      ->description("The specific version to update to when release train is set to SpecificVersion");
  m->add_option("--repo")->description("Repo to check for updates")->default_str(std::string(update::kDefaultRepo));
  // Its default is "true", so the watchdog starts unless the flag is given as false.
  m->add_flag("--start-watchdog")->description("If true, watchdog for service will start")->default_str("true");
  m->add_option("--update-interval")->description("Interval to check for updates")->default_str("24h");
  monitor_ = m;
}

// A flag error of `monitor` goes to standard error and ends the program with status 2; one of
// the root is the run's error.
base::Status Program::FlagError(CLI::App* chosen, const std::string& text) {
  // Only an error of `monitor` is printed here; a root error goes back to Run, which logs it and
  // exits with status 1.
  if (chosen == monitor_) {
    std::cerr << "Error: " << text << "\n";
    return base::Fail(Exit(2));
  }
  return base::Fail(base::MakeError(text));
}

base::Status Program::Execute(const base::Context& ctx, const std::vector<std::string>& args) {
  const std::string name = CommandName(args);
  // Null stands for the root command in every later step.
  CLI::App* chosen = name == kMonitor ? monitor_ : nullptr;
  auto parsed = initializer::ParseArgs(app_, chosen, args, std::cout);
  // ParseArgs has already printed the help, so neither the lock nor the logging is touched.
  if (parsed.kind == initializer::ParsedArgs::Kind::kHelpShown) return base::Ok();
  if (parsed.kind == initializer::ParsedArgs::Kind::kError) return FlagError(chosen, parsed.error);
  const std::vector<std::string>& rest = parsed.rest;
  for (const auto& r : rest) {
    // For example "--bogus" after `monitor` prints "Error: unknown flag: --bogus" and ends with
    // status 2.
    if (r.starts_with("-")) return FlagError(chosen, fmt::format("unknown flag: {}", r));
  }
  // The monitor ignores positional arguments; the root knows only "help".
  if (!chosen && !rest.empty()) {
    if (rest.front() != "help") return FlagError(chosen, fmt::format("unknown command \"{}\" for \"corvaneh\"", rest[0]));
    // "help monitor" prints the monitor's help; "help" alone, or followed by anything else, prints
    // the root's.
    std::cout << (rest.size() > 1 && rest[1] == kMonitor ? monitor_ : &app_)->help();
    return base::Ok();
  }
  for (CLI::App* a : {&app_, chosen}) {
    if (a == nullptr) continue;
    for (const CLI::Option* opt : a->get_options()) {
      // Only flags that take no value (expected minimum of zero) and were given on the line are
      // checked for a boolean value.
      if (opt->get_expected_min() != 0 || opt->count() == 0) continue;
      try {
        (void)opt->as<bool>();
      } catch (const CLI::Error&) {
        // For example "--start-watchdog=sometimes" does not convert to bool; the last value given
        // is the one quoted in the message.
        return FlagError(chosen, fmt::format("invalid argument \"{}\" for \"--{}\" flag", opt->results().back(),
                                             opt->get_lnames().front()));
      }
    }
  }

  initializer::Inputs in = initializer::InputsFromFlags(app_, chosen, kSuffix);
  // A failed initialization, such as a configuration file that does not exist, ends with status 1
  // and Run adds no log line of its own.
  if (!initializer::Initialize(in)) return base::Fail(Exit(1));

  if (chosen) return Monitor(ctx);
  // A bare root run with no --version prints nothing and ends with status 0.
  if (S().GetBool("version")) std::cout << version::String("corvane") << "\n" << std::flush;
  return base::Ok();
}

base::Status Program::Monitor(const base::Context& ctx) {
  // A monitor started despite a "help" or "--version" among its arguments runs only under the
  // lock too.
  if (auto code = TakeLock(lock)) return base::Fail(Exit(*code));
  (void)logging::Configure(S().GetString("log-level"), S().GetBool("no-log-file"), kSuffix);
  // Every later log line carries cmd=monitor.
  logging::SetDefault(logging::Default().With({{"cmd", kMonitor}}));
  logging::Info("Running", {{"component", kMonitor}});

  const std::string repo = S().GetString("repo");
  const std::string interval = S().GetString("update-interval");
  ipc::HelperConfiguration cfg;
  cfg.repo = repo;
  // The flag's text is mapped to a release-train type before it is stored.
  cfg.release_train = update::StringToReleaseTrainType(S().GetString("release-train"));
  cfg.release_train_offset = S().GetInt("release-train-offset");
  cfg.release_train_version = S().GetString("release-train-version");
  cfg.attended_upgrades = S().GetBool("attended-upgrades");
  const bool start_watchdog = S().GetBool("start-watchdog");

  // Created unconnected; the updater shares it and monitor::Start connects it.
  auto client = std::make_shared<ipc::Client>(ipc::kChannelHelper);
  std::optional<update::Watchdog> dog;
  if (start_watchdog) dog = watchdog::StartWatchdog(ctx);
  auto stop_watchdog = [&dog] {
    if (!dog) return;
    // Calls the watchdog's second element and then waits on its first, so the watchdog has
    // finished before Monitor returns; each return after this point goes through here.
    dog->second();
    dog->first.Wait();
  };

  selfupdate::SetLogger(std::make_shared<update::UpdateLogger>());
  update::Options opts;
  // An empty setting leaves the updater's built-in release hub in place.
  if (std::string hub = S().GetString(kReleaseHubSetting); !hub.empty()) opts.release_hub = hub;
  opts.signing_key_pem = S().GetString(kSigningKeySetting);
  update::Updater updater(std::move(cfg), client, std::move(opts));
  if (dog) updater.SetWatchdog(*dog);
  if (auto st = updater.Start(ctx, interval); !st) {
    stop_watchdog();
    // For example an interval of "1d" fails here, giving "unable to start updater: unable to parse
    // update interval '1d'" and status 1.
    return base::Fail(base::Wrap(st.error(), "unable to start updater"));
  }
  logging::Info("Updater configured",
                {{"os", version::OS()}, {"arch", version::Arch()}, {"repo", repo}, {"update-interval", interval}});

  auto st = monitor::Start(ctx, *client, updater);
  // A cancelled context, as after SIGINT, is a normal end and still returns Ok.
  if (!st && !base::Is(st.error(), base::ErrCanceled())) {
    stop_watchdog();
    return base::Fail(base::Wrap(st.error(), "unable to start monitor"));
  }
  logging::Info("Helper monitor stopped");
  stop_watchdog();
  return base::Ok();
}

}  // namespace

std::string CommandName(const std::vector<std::string>& args) { return initializer::CommandName(args, {kMonitor}); }

int Run(const std::vector<std::string>& args) {
  Program program;
  std::vector<std::string> with_name = {"corvaneh"};
  with_name.insert(with_name.end(), args.begin(), args.end());
  // IsArgsForInfo takes a full argument vector, hence the program name in front. Claiming here
  // lets a second instance exit with status 0 before initialization writes anything.
  if (CommandName(args) == kMonitor && !initializer::IsArgsForInfo(with_name)) {
    if (auto code = TakeLock(program.lock)) return *code;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The handler cancels ctx, which is what makes monitor::Start return.
  quorix::InstallSIGINTHandler(cancel);
  base::Status st = program.Execute(ctx, args);
  cancel();
  // Released before the exit status is worked out, on every path out of Execute.
  program.lock.reset();
  if (!st) {
    if (const ExitStatus* exit = base::As<ExitStatus>(st.error())) return exit->code;
    logging::Error("Unable to execute helper run", {st.error()});
    return 1;
  }
  return 0;
}

}  // namespace corvane::helper::subcmd
