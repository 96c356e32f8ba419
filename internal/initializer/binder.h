// Settings by key, answered from (in this order) a flag given on the command line, the
// environment (CORVANE_<KEY>, dashes as underscores), the configuration file, the default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace CLI {
class App;
}

namespace corvane::initializer {

using EnvFunc = std::function<std::optional<std::string>(std::string_view)>;

// File formats the binder reads.
enum class Format { kYAML, kJSON, kTOML, kDotenv };

// A value from a configuration file: scalars as text, sequences as lists of text.
struct FileValue {
  std::string text;
  std::vector<std::string> list;
  bool is_list = false;
};
using FileValues = std::map<std::string, FileValue>;  // keys lower-cased, nested as a.b

// Parses a configuration document into flat, lower-cased keys.
base::Result<FileValues> ParseConfig(std::string_view data, Format format);

class Binder {
 public:
  explicit Binder(EnvFunc env = {});

  // A flag: its key, default text and a way to read the value given on the command line.
  void BindFlag(std::string key, std::string default_text, std::function<std::optional<std::string>()> given);
  // Every long option of the app and (when recursive) of its subcommands, read live after
  // parsing. Programs whose subcommands share flag names bind the chosen command only.
  void BindFlags(CLI::App& app, bool recursive = true);
  // Looks keys up in the environment as PREFIX_KEY too.
  void AutomaticEnv(std::string prefix);
  void SetFileValues(FileValues values);

  // The winning text for a key; nullopt when nothing (not even a default) knows it.
  std::optional<std::string> Lookup(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // Whether anything other than a default sets the key.
  bool IsSet(std::string_view key) const;
  // Whether the key's flag appeared on the command line.
  bool Given(std::string_view key) const;
  // Whether the configuration file holds the key.
  bool InFile(std::string_view key) const;

  // The environment variable a key is read from: "CORVANE_NO_LOG_FILE" for "no-log-file".
  std::string EnvName(std::string_view key) const;

 private:
  struct Flag {
    std::string default_text;
    std::function<std::optional<std::string>()> given;
  };
  std::optional<std::string> NonDefault(const std::string& key) const;

  mutable std::mutex mu_;
  EnvFunc env_;
  std::string env_prefix_;
  std::map<std::string, Flag> flags_;
  FileValues file_;
};

// The process-wide binder the programs bind their flags to.
Binder& Settings();

}  // namespace corvane::initializer
