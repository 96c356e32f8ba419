// The start-up step every program runs after parsing its command line and before its
// command: logging, settings from the environment, and the configuration file.
#pragma once

#include <functional>
#include <iosfwd>
#include <initializer_list>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/initializer/binder.h"
#include "internal/logging/configure.h"

namespace CLI {
class App;
}  // namespace CLI

namespace corvane::initializer {

// The configuration file extensions tried when searching, in order.
const std::vector<std::string>& ConfigExtensions();

struct Inputs {
  std::string log_level;    // the parsed --log-level
  bool no_log_file = false;  // the parsed --no-log-file
  std::string suffix;        // log-file suffix of the program: ".agent", ".monitor", ".systray"
  std::string config_path;   // the parsed --config
  std::string config_name;   // the parsed --config-name
};

// Binds the flags of the root and of `chosen` (when set) into the settings, and reads the
// start-up inputs from them, with the program's log-file suffix.
Inputs InputsFromFlags(CLI::App& root, CLI::App* chosen, std::string suffix);

struct Hooks {
  Binder* binder = nullptr;          // Settings() when null
  EnvFunc env;                       // the process environment when empty
  logging::ConfigureOptions logging;  // where logs go
};

// Runs the start-up steps. A configuration file that is named but missing, or found but not
// readable, is logged and returned as an error; the caller ends the process with status 1.
base::Status Initialize(const Inputs& in, const Hooks& hooks = {});

// The initializer a program registers with its command-line parser. It reads the flag values
// through the pointers when it runs (after parsing) and ends the process with status 1 on a
// configuration error.
std::function<void()> MakeCobraInitializer(const std::string* log_level, std::string suffix, const std::string* config_path,
                                           const std::string* config_name, const bool* no_log_file);

// The subcommand the arguments (without the program name) name: the first argument that is
// not a flag of the root ("--log-level", "--config" and "--config-name" take the next one as
// their value) when it is one of `known`; "" for the root or an unknown command.
std::string CommandName(const std::vector<std::string>& args, std::initializer_list<std::string_view> known);

// What parsing a command line into a command tree gave.
struct ParsedArgs {
  enum class Kind { kRun, kHelpShown, kError };
  Kind kind = Kind::kRun;
  std::string error;              // kError: the parser's text
  std::vector<std::string> rest;  // kRun: what neither the root nor `chosen` took, in that order
};

// Parses args (without the program name) into app. A help request prints the help of `chosen`
// (the root's when null), or of the whole tree for --help-all, to out. Never throws.
ParsedArgs ParseArgs(CLI::App& app, CLI::App* chosen, const std::vector<std::string>& args, std::ostream& out);

// True when an argument after the program name is exactly "-h", "help", "--help" or "--version".
bool IsArgsForInfo(const std::vector<std::string>& args);

}  // namespace corvane::initializer
