/*
 * Resolves configuration keys from layers in a fixed order: a command-line value, then an
 * environment variable when a prefix is set, then a configuration file value, then the flag's
 * default. ParseConfig flattens a YAML, JSON, TOML or dotenv document into lower-case dotted keys
 * for SetFileValues. BindFlags registers CLI11 options whose callbacks are read at lookup time, so
 * the command line may be parsed after binding. One mutex guards the flags, the prefix and the
 * file values, and Settings() gives the process-wide instance.
 */
#include "internal/initializer/binder.h"
#include "internal/initializer/yamlshape.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>

namespace corvane::initializer {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keys are lower-cased at every level: prefix "server" and key "Port" give "server.port".
std::string Join(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? Lower(key) : prefix + "." + Lower(key);
}

// Maps add a level, a sequence becomes one list value, and scalars are stored under their full
// path. A scalar at the top has no key and is dropped. Sequence items that are not scalars are
// kept as their YAML text.
void WalkYAML(const YAML::Node& n, const std::string& prefix, FileValues& out) {
  if (n.IsMap()) {
    for (const auto& kv : n) WalkYAML(kv.second, Join(prefix, kv.first.as<std::string>()), out);
  } else if (n.IsSequence()) {
    FileValue v;
    v.is_list = true;
    for (const auto& e : n) v.list.push_back(e.IsScalar() ? e.as<std::string>() : YAML::Dump(e));
    out[prefix] = std::move(v);
  } else if (n.IsScalar() && !prefix.empty()) {
    out[prefix] = FileValue{n.as<std::string>(), {}, false};
  }
}

// Strings lose their quotes and anything else stays JSON text: 5 gives "5" and {"a":1} gives
// {"a":1}.
std::string JSONText(const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

void WalkJSON(const nlohmann::json& j, const std::string& prefix, FileValues& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) WalkJSON(it.value(), Join(prefix, it.key()), out);
  } else if (j.is_array()) {
    FileValue v;
    v.is_list = true;
    for (const auto& e : j) v.list.push_back(JSONText(e));
    out[prefix] = std::move(v);
  } else if (!j.is_null() && !prefix.empty()) {
    out[prefix] = FileValue{JSONText(j), {}, false};
  }
}

// Booleans come out as true or false and integers in decimal. Other kinds, such as dates, use
// toml++'s own printing.
std::string TOMLText(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  if (auto b = n.as_boolean()) return b->get() ? "true" : "false";
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto f = n.as_floating_point()) return fmt::format("{}", f->get());
  std::ostringstream ss;
  n.visit([&](const auto& v) { ss << v; });
  return ss.str();
}

void WalkTOML(const toml::node& n, const std::string& prefix, FileValues& out) {
  if (auto t = n.as_table()) {
    for (const auto& [k, v] : *t) WalkTOML(v, Join(prefix, std::string(k.str())), out);
  } else if (auto a = n.as_array()) {
    FileValue v;
    v.is_list = true;
    for (const auto& e : *a) v.list.push_back(TOMLText(e));
    out[prefix] = std::move(v);
  } else if (!prefix.empty()) {
    out[prefix] = FileValue{TOMLText(n), {}, false};
  }
}

// Lines are counted from 1, blank and comment lines included, so an error names the file's own
// line. A last line without a newline is still read, and a later duplicate key replaces an earlier
// one.
base::Result<FileValues> ParseDotenv(std::string_view data) {
  FileValues out;
  int line_no = 0;
  while (!data.empty()) {
    auto nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    ++line_no;
    auto trim = [](std::string_view s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      return s;
    };
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    auto eq = line.find('=');
    // An empty key, from a line starting with "=", fails the same way as a line with no "=".
    if (eq == std::string_view::npos || eq == 0) {
      return base::Fail(fmt::format("unable to parse dotenv line {}: missing \"=\"", line_no));
    }
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // A value wrapped in matching quotes keeps everything inside, " #" included. Otherwise " #"
    // starts a comment: PORT = 80 # web gives "80", while NAME="a # b" gives "a # b".
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (auto hash = value.find(" #"); hash != std::string_view::npos) {
      value = trim(value.substr(0, hash));
    }
    out[Lower(key)] = FileValue{std::string(value), {}, false};
  }
  return out;
}

std::optional<std::string> ProcessEnv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

base::Result<FileValues> ParseConfig(std::string_view data, Format format) {
  FileValues out;
  try {
    switch (format) {
      case Format::kYAML: {
        YAML::Node root = YAML::Load(std::string(data));
        // An empty document loads as null and gives no values; a list or a scalar at the top is
        // refused.
        if (!root.IsNull() && !root.IsMap()) return base::Fail("configuration document is not a map");
        if (auto shape = CheckYamlShape(root); !shape) return base::Fail(shape.error());
        WalkYAML(root, "", out);
        break;
      }
      case Format::kJSON: {
        auto j = nlohmann::json::parse(data);
        if (!j.is_object()) return base::Fail("configuration document is not an object");
        WalkJSON(j, "", out);
        break;
      }
      case Format::kTOML: {
        toml::table t = toml::parse(data);
        WalkTOML(t, "", out);
        break;
      }
      case Format::kDotenv:
        return ParseDotenv(data);
    }
  } catch (const std::exception& e) {
    // Parser exceptions, such as a JSON or TOML syntax error, become a failure carrying their
    // message.
    return base::Fail(e.what());
  }
  return out;
}

// With no function given, environment lookups go to the process environment.
Binder::Binder(EnvFunc env) : env_(env ? std::move(env) : EnvFunc(ProcessEnv)) {}

void Binder::BindFlag(std::string key, std::string default_text, std::function<std::optional<std::string>()> given) {
  std::lock_guard lock(mu_);
  // Keys are stored lower-case, and binding the same key again replaces the earlier flag.
  flags_[Lower(key)] = Flag{std::move(default_text), std::move(given)};
}

void Binder::BindFlags(CLI::App& app, bool recursive) {
  for (CLI::Option* opt : app.get_options()) {
    // Options without a long name, such as positional ones, get no key.
    if (opt->get_lnames().empty()) continue;
    std::string def = opt->get_default_str();
    // An option that takes no argument is a switch; a switch without a default reads as "false"
    // until it is given.
    bool is_flag = opt->get_expected_min() == 0;
    if (def.empty() && is_flag) def = "false";
    BindFlag(opt->get_lnames().front(), def, [opt, is_flag]() -> std::optional<std::string> {
      if (opt->count() == 0) return std::nullopt;
      if (is_flag) {
        // A value CLI11 cannot read as a boolean is handed on as given (and reads as false).
        try {
          return opt->as<bool>() ? "true" : "false";
        } catch (const CLI::Error&) {
          return opt->results().empty() ? std::string() : opt->results().back();
        }
      }
      const auto& r = opt->results();
      if (r.empty()) return std::string();
      std::string joined = r.front();
      // Repeated options are joined with commas: --tag a --tag b gives "a,b", which GetStringSlice
      // splits again.
      for (std::size_t i = 1; i < r.size(); ++i) joined += "," + r[i];
      return joined;
    });
  }
  if (!recursive) return;
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) BindFlags(*sub);
}

void Binder::AutomaticEnv(std::string prefix) {
  std::lock_guard lock(mu_);
  env_prefix_ = std::move(prefix);
}

void Binder::SetFileValues(FileValues values) {
  std::lock_guard lock(mu_);
  file_ = std::move(values);
}

std::string Binder::EnvName(std::string_view key) const {
  std::string name;
  if (!env_prefix_.empty()) name = env_prefix_ + "_";
  name += key;
  for (char& c : name) {
    // The prefix is upper-cased too: with prefix corvane, log-level becomes CORVANE_LOG_LEVEL.
    // Dots are kept, so server.port becomes CORVANE_SERVER.PORT.
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

// Callers hold mu_. A flag's default is not consulted here, which lets IsSet tell a set value from
// a default. File lists are joined with commas.
std::optional<std::string> Binder::NonDefault(const std::string& key) const {
  if (auto it = flags_.find(key); it != flags_.end() && it->second.given) {
    if (auto v = it->second.given()) return v;
  }
  if (!env_prefix_.empty()) {
    if (auto v = env_(EnvName(key))) return v;
  }
  if (auto it = file_.find(key); it != file_.end()) {
    if (!it->second.is_list) return it->second.text;
    std::string joined;
    for (std::size_t i = 0; i < it->second.list.size(); ++i) joined += (i ? "," : "") + it->second.list[i];
    return joined;
  }
  return std::nullopt;
}

std::optional<std::string> Binder::Lookup(std::string_view key) const {
  std::lock_guard lock(mu_);
  std::string k = Lower(key);
  if (auto v = NonDefault(k)) return v;
  // Only a bound flag has a default. An unknown key with no value anywhere gives nullopt, which
  // GetString turns into an empty string.
  if (auto it = flags_.find(k); it != flags_.end()) return it->second.default_text;
  return std::nullopt;
}

bool Binder::IsSet(std::string_view key) const {
  std::lock_guard lock(mu_);
  return NonDefault(Lower(key)).has_value();
}

bool Binder::Given(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = flags_.find(Lower(key));
  // True only for a value from the command line, whatever the environment or the file hold.
  return it != flags_.end() && it->second.given && it->second.given().has_value();
}

bool Binder::InFile(std::string_view key) const {
  std::lock_guard lock(mu_);
  return file_.contains(Lower(key));
}

std::string Binder::GetString(std::string_view key) const { return Lookup(key).value_or(""); }

bool Binder::GetBool(std::string_view key) const {
  std::string v = Lower(GetString(key));
  // Matching ignores case, and any other text, empty included, is false: "Yes" is true and "2" is
  // false.
  return v == "1" || v == "t" || v == "true" || v == "yes" || v == "on";
}

int64_t Binder::GetInt(std::string_view key) const {
  std::string v = GetString(key);
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The whole text must be a base-10 number: "42" gives 42, "42s" gives 0, and empty text gives 0.
  return end && *end == '\0' ? n : 0;
}

std::vector<std::string> Binder::GetStringSlice(std::string_view key) const {
  {
    std::lock_guard lock(mu_);
    std::string k = Lower(key);
    bool from_flag_or_env = false;
    // A file list is returned as it stands only when neither the command line nor the environment
    // overrides it, so its items may contain commas.
    if (auto it = flags_.find(k); it != flags_.end() && it->second.given && it->second.given()) from_flag_or_env = true;
    if (!from_flag_or_env && !(env_prefix_.size() && env_(EnvName(k)))) {
      if (auto it = file_.find(k); it != file_.end() && it->second.is_list) return it->second.list;
    }
  }
  std::vector<std::string> out;
  std::string v = GetString(key);
  // Otherwise the text is split on every comma and empty items are kept: "a,,b" gives a, an empty
  // item and b, while empty text gives no items.
  if (v.empty()) return out;
  std::size_t start = 0;
  while (true) {
    auto comma = v.find(',', start);
    out.push_back(v.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Binder& Settings() {
  // The instance is initialised once, even when first calls race, and is never deleted, so it
  // stays usable through static destruction.
  static Binder* b = new Binder();
  return *b;
}

}  // namespace corvane::initializer
