/*
 * Runs the start-up step for the programs: it configures logging, turns on CORVANE_ environment
 * lookups in the binder, logs the version, then loads at most one configuration file into the
 * binder. That file is either the one named by --config or CORVANE_CONFIG, always read as YAML, or
 * the first hit of a search over folders and then extensions. The helpers around Initialize bind
 * parsed flags into Settings(), find the subcommand in raw arguments, wrap CLI11 parsing so it
 * never throws, and spot help or version requests. Flag values are read only when InputsFromFlags
 * or the closure from MakeCobraInitializer runs, so both belong after parsing.
 */
#include "internal/initializer/initializer.h"

#include <algorithm>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include <CLI/CLI.hpp>

#include "base/file.h"
#include "base/syserror.h"
#include "internal/logging/log.h"
#include "internal/xdg/xdg.h"
#include "pkgs/version/version.h"

namespace corvane::initializer {
namespace {

// The default environment reader: an unset variable gives nullopt, while a set but empty one gives
// "".
std::optional<std::string> ProcessEnv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<Format> FormatFor(std::string_view ext) {
  if (ext == "json") return Format::kJSON;
  if (ext == "toml") return Format::kTOML;
  if (ext == "yaml" || ext == "yml") return Format::kYAML;
  if (ext == "dotenv" || ext == "env") return Format::kDotenv;
  return std::nullopt;
}

// A missing format ends reading before the file is opened; "corvane.ini" gives the extension
// ".ini", the dot is erased, and the error reads Unsupported Config Type "ini".
base::Result<FileValues> ReadConfig(const std::string& path, std::optional<Format> format) {
  if (!format) {
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return base::Fail(fmt::format("Unsupported Config Type \"{}\"", ext));
  }
  // Root reads only files nobody else could have written; a link is followed to such a file.
  auto data = xdg::MustCheckTrust() ? base::ReadTrustedFileFollowing(path) : base::ReadFileFollowing(path);
  if (!data) return base::Fail(data.error());
  auto values = ParseConfig(*data, *format);
  // Parse errors are wrapped with the path; read errors from the file helpers pass through
  // unchanged.
  if (!values) return base::Fail(base::Errorf("unable to parse {}: {}", path, values.error()));
  return values;
}

}  // namespace

// The extensions tried in each folder, in this order. Only json, toml, yaml, yml, dotenv and env
// map to a format in FormatFor, so a file found with any other extension ends start-up with an
// error rather than being skipped.
const std::vector<std::string>& ConfigExtensions() {
  static const std::vector<std::string> exts = {"json", "toml", "yaml", "yml", "properties", "props",
                                                "prop", "hcl",  "tfvars", "dotenv", "env", "ini"};
  return exts;
}

base::Status Initialize(const Inputs& in, const Hooks& hooks) {
  // The hooks let tests swap in their own binder and environment; empty hooks fall back to
  // Settings() and the process environment.
  Binder& binder = hooks.binder ? *hooks.binder : Settings();
  EnvFunc env = hooks.env ? hooks.env : EnvFunc(ProcessEnv);

  (void)logging::Configure(in.log_level, in.no_log_file, in.suffix, hooks.logging);
  // Set before any lookup, so every later Lookup also tries CORVANE_<KEY>.
  binder.AutomaticEnv("corvane");
  version::Log("corvane");

  std::string path = in.config_path;
  // An explicit --config wins over CORVANE_CONFIG; a set but empty variable names no file and
  // leads to the search.
  if (path.empty()) path = env("CORVANE_CONFIG").value_or("");
  if (!path.empty()) {
    struct stat st{};
    // A named file that cannot be stat'ed is an error, never a fallback to the search.
    if (::stat(path.c_str(), &st) != 0) {
      base::Error err = base::SysError("stat " + path, errno);
      logging::Error("Config file does not exist", {err});
      return base::Fail(base::Errorf("config file does not exist: {}", err));
    }
    // A file given by path is YAML whatever its name.
    auto values = ReadConfig(path, Format::kYAML);
    if (!values) {
      logging::Error("Unable to read config", {{"path", path}, values.error()});
      return base::Fail(values.error());
    }
    binder.SetFileValues(std::move(*values));
    logging::Debug("Using config file", {{"path", path}});
    // A named file ends start-up here; the folders are not searched.
    return base::Ok();
  }

  std::vector<std::string> system = xdg::ConfigSystemDir();
  std::string user = xdg::ConfigHomeDir();
  std::string shared = xdg::SharedFolder();
  logging::Info("XDG config dirs", {{"system", system}, {"user", user}, {"shared", shared}});
  logging::Info("XDG data dir", {{"path", xdg::DataDir()}});

  std::string name = in.config_name;
  if (name.empty()) name = env("CORVANE_CONFIG_NAME").value_or("");
  if (name.empty()) name = "corvane";

  // The folders come first and the extensions second. A corvane.yaml in a system folder therefore
  // beats a corvane.json in the user folder, while within one folder corvane.json beats
  // corvane.yaml.
  std::vector<std::string> folders = system;
  folders.push_back(user);
  folders.push_back(shared);
  const bool check_trust = xdg::MustCheckTrust();
  for (const auto& folder : folders) {
    for (const auto& ext : ConfigExtensions()) {
      std::string file = (std::filesystem::path(folder) / (name + "." + ext)).string();
      struct stat st{};
      // Missing paths and directories are passed over silently.
      if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (check_trust) {
        // Under root, an untrusted file is skipped with a warning and the search goes on to the
        // next candidate.
        if (auto t = base::CheckTrustedFileFollowing(file); !t) {
          logging::Warn("Skipping config file that is not trusted", {{"path", file}, t.error()});
          continue;
        }
      }
      // The first candidate that exists and passes the trust check decides the outcome: if it
      // cannot be read or parsed, start-up fails and later candidates are not tried.
      auto values = ReadConfig(file, FormatFor(ext));
      if (!values) {
        logging::Error("Unable to read config", {values.error()});
        return base::Fail(values.error());
      }
      binder.SetFileValues(std::move(*values));
      logging::Debug("configuration ready");
      return base::Ok();
    }
  }
  logging::Debug("configuration ready");
  return base::Ok();
}

// The closure keeps the pointers and dereferences them only when it runs, so it sees the parsed
// values. A null pointer gives "" or false.
std::function<void()> MakeCobraInitializer(const std::string* log_level, std::string suffix, const std::string* config_path,
                                           const std::string* config_name, const bool* no_log_file) {
  return [=] {
    Inputs in;
    in.log_level = log_level ? *log_level : "";
    in.suffix = suffix;
    in.config_path = config_path ? *config_path : "";
    in.config_name = config_name ? *config_name : "";
    in.no_log_file = no_log_file && *no_log_file;
    // Initialize has already logged the failure, so the closure only sets the exit status.
    if (!Initialize(in)) std::exit(1);
  };
}

std::string CommandName(const std::vector<std::string>& args, std::initializer_list<std::string_view> known) {
  static const std::vector<std::string> valued = {"--log-level", "--config", "--config-name"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return "";
    if (a.starts_with("-")) {
      // A valued flag written without "=" swallows the next argument. For {"--config", "x.yaml",
      // "agent"}, "x.yaml" is skipped and "agent" is returned; for {"--config=x", "agent"}, only
      // the flag itself is skipped.
      if (a.find('=') == std::string::npos && std::find(valued.begin(), valued.end(), a) != valued.end()) ++i;
      continue;
    }
    for (std::string_view name : known) {
      if (a == name) return a;
    }
    return "";
  }
  return "";
}

Inputs InputsFromFlags(CLI::App& root, CLI::App* chosen, std::string suffix) {
  Binder& b = Settings();
  // Binding is not recursive, so flags of the same name in subcommands that were not chosen do not
  // collide. The values come through the binder's precedence, and at this point no file has
  // normally been loaded yet.
  b.BindFlags(root, false);
  if (chosen) b.BindFlags(*chosen, false);
  Inputs in;
  in.log_level = b.GetString("log-level");
  in.no_log_file = b.GetBool("no-log-file");
  in.suffix = std::move(suffix);
  in.config_path = b.GetString("config");
  in.config_name = b.GetString("config-name");
  return in;
}

ParsedArgs ParseArgs(CLI::App& app, CLI::App* chosen, const std::vector<std::string>& args, std::ostream& out) {
  ParsedArgs r;
  try {
    // CLI11's vector overload takes the arguments last-first, so the list is reversed before
    // parsing.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::CallForHelp&) {
    out << (chosen ? chosen : &app)->help();
    r.kind = ParsedArgs::Kind::kHelpShown;
    return r;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    r.kind = ParsedArgs::Kind::kHelpShown;
    return r;
  } catch (const CLI::ParseError& e) {
    r.kind = ParsedArgs::Kind::kError;
    r.error = e.what();
    return r;
  } catch (const std::exception& e) {
    r.kind = ParsedArgs::Kind::kError;
    r.error = e.what();
    return r;
  }
  // The leftovers of the root come first, then those of the chosen command.
  r.rest = app.remaining();
  if (chosen) {
    for (auto& a : chosen->remaining()) r.rest.push_back(a);
  }
  return r;
}

bool IsArgsForInfo(const std::vector<std::string>& args) {
  // The loop starts at 1 to skip the program name, so {"--version"} alone gives false. A match
  // anywhere after it counts, so "agent --help" qualifies.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "-h" || a == "help" || a == "--help" || a == "--version") return true;
  }
  return false;
}

}  // namespace corvane::initializer
