/*
 * Reads and writes the system's automatic proxy setting (a PAC URL and whether it is on) through
 * three backends: a JSON file, GNOME's gsettings and NetworkManager's nmcli. The two desktop
 * backends run external commands through Run, which tests can redirect with
 * SetCommandRunnerForTesting; each command is limited to kCommandLimit. ConsoleSource picks a
 * backend for the desktop session in front (GNOME first, then NetworkManager) and caches that
 * choice, failure included, per session for up to kRecheck. Backend::SetPAC sets the URL before
 * switching it on.
 */
#include "platform/proxysettings/proxysettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file.h"
#include "base/process.h"
#include "base/task.h"
#include "platform/peercred/peercred.h"

namespace corvane::proxysettings {

namespace {

// Applied to each command on top of the caller's own deadline.
constexpr std::chrono::seconds kCommandLimit{10};

std::mutex g_runner_mu;
// Empty unless a test sets it; Run then starts real processes.
CommandRunner g_runner;

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Text made only of blanks gives the empty string.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

CommandResult RunReal(const base::Context& ctx, const std::vector<std::string>& argv) {
  // The limit derives from ctx, so the caller's cancellation still stops the command, and the
  // release below frees the timer on every return path.
  auto [limited, cancel] = base::WithTimeout(ctx, kCommandLimit);
  base::CancelOnExit release(cancel);
  base::ProcessOptions o;
  o.argv = argv;
  auto r = base::RunProcess(limited, o);
  if (!r) return CommandResult{.output = "", .ok = false, .failure = r.error().Message()};
  // stdout comes first, then stderr, in one text; the failure text is filled only when the exit
  // was not a success.
  return CommandResult{.output = r->out + r->err, .ok = r->Success(), .failure = r->Success() ? "" : r->ExitText()};
}

CommandResult Run(const base::Context& ctx, const std::vector<std::string>& argv) {
  CommandRunner runner;
  {
    std::lock_guard lock(g_runner_mu);
    // The runner is copied under the lock and called outside it, so a slow command does not block
    // SetCommandRunnerForTesting or other commands.
    runner = g_runner;
  }
  return runner ? runner(ctx, argv) : RunReal(ctx, argv);
}

base::Result<std::string> RunOk(const base::Context& ctx, const std::vector<std::string>& argv) {
  auto r = Run(ctx, argv);
  // For example, a failed nmcli gives "nmcli (stdout/stderr: <trimmed output>): <exit text>".
  if (!r.ok) return base::Fail(fmt::format("{} (stdout/stderr: {}): {}", argv.front(), Trim(r.output), r.failure));
  return r.output;
}

}  // namespace

// Builds one line per service, "name|url|on" or "name|error" when Get fails, then "primary=<name>"
// with no trailing newline. A failed listing makes the whole result "error".
std::string Snapshot(Backend& b, const base::Context& ctx) {
  std::string out;
  auto services = b.ListServices(ctx);
  if (!services) return "error";
  for (const auto& s : *services) {
    auto p = b.Get(ctx, s.name);
    out += s.name + "|" + (p ? p->url + "|" + (p->enabled ? "on" : "off") : "error") + "\n";
  }
  // The primary line is added only when the lookup succeeded and named a service.
  if (auto primary = b.PrimaryService(ctx); primary && *primary) out += "primary=" + **primary;
  return out;
}

base::Status Backend::SetPAC(const base::Context& ctx, const std::string& service, const std::string& url) {
  // The URL is written first, so a failed SetURL leaves the enabled flag as it was, and the
  // setting is switched on only once the new URL is in place.
  if (auto s = SetURL(ctx, service, url); !s) return s;
  return SetEnabled(ctx, service, true);
}

const base::Error& ErrNoSettings() {
  // Built once on first use; every call returns the same object.
  static const base::Error e = base::Error::New("no system proxy settings on this machine");
  return e;
}

const base::Error& ErrNotKept() {
  static const base::Error e = base::Error::New("the system did not keep the setting");
  return e;
}

namespace {

// ---- the file backend --------------------------------------------------------------------

class FileBackend final : public Backend {
 public:
  explicit FileBackend(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "file " + path_; }

  base::Result<std::vector<ServiceInfo>> ListServices(const base::Context&) override {
    auto doc = Load();
    if (!doc) return base::Fail(doc.error());
    std::vector<ServiceInfo> out;
    for (const auto& s : (*doc)["services"]) {
      // A missing name reads as the empty string, and a missing unmanaged as false.
      out.push_back(ServiceInfo{.name = s.value("name", ""), .unmanaged = s.value("unmanaged", false)});
    }
    return out;
  }
  base::Result<AutoProxy> Get(const base::Context&, const std::string& service) override {
    auto doc = Load();
    if (!doc) return base::Fail(doc.error());
    for (const auto& s : (*doc)["services"]) {
      // The first service with the name wins. A missing url gives "", and a missing enabled gives
      // false.
      if (s.value("name", "") == service) return AutoProxy{Trim(s.value("url", "")), s.value("enabled", false)};
    }
    return base::Fail(fmt::format("no service named {}", service));
  }
  base::Status SetURL(const base::Context&, const std::string& service, const std::string& url) override {
    return Update(service, [&](nlohmann::json& s) { s["url"] = url; });
  }
  base::Status SetEnabled(const base::Context&, const std::string& service, bool on) override {
    return Update(service, [&](nlohmann::json& s) { s["enabled"] = on; });
  }
  base::Result<std::optional<std::string>> PrimaryService(const base::Context&) override {
    auto doc = Load();
    if (!doc) return base::Fail(doc.error());
    // An absent or non-string primary means no primary service, not an error.
    if (!doc->contains("primary") || !(*doc)["primary"].is_string()) return std::optional<std::string>{};
    return std::optional<std::string>((*doc)["primary"].get<std::string>());
  }
  std::chrono::milliseconds PollEvery() const override { return std::chrono::milliseconds(50); }

 private:
  // A member of another type than the one read from it would make the JSON library throw
  // on reading: such a file is refused as a whole.
  static bool ServiceShapeOk(const nlohmann::json& s) {
    // An absent key is accepted, because value() falls back to its default for it.
    if (!s.is_object()) return false;
    for (const char* key : {"name", "url"}) {
      if (auto it = s.find(key); it != s.end() && !it->is_string()) return false;
    }
    for (const char* key : {"enabled", "unmanaged"}) {
      if (auto it = s.find(key); it != s.end() && !it->is_boolean()) return false;
    }
    return true;
  }
  base::Result<nlohmann::json> LoadLocked() {
    // Reads at most 1 MiB.
    auto text = base::ReadFileNoFollow(path_, 1 << 20);
    if (!text) return base::Fail(text.error());
    // With exceptions off, bad JSON gives a discarded value instead of throwing.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("services") || !doc["services"].is_array()) {
      return base::Fail(fmt::format("{} holds no proxy settings", path_));
    }
    for (const auto& s : doc["services"]) {
      if (!ServiceShapeOk(s)) return base::Fail(fmt::format("{} holds no proxy settings", path_));
    }
    return doc;
  }
  base::Result<nlohmann::json> Load() {
    std::lock_guard lock(mu_);
    return LoadLocked();
  }
  base::Status Update(const std::string& service, const std::function<void(nlohmann::json&)>& change) {
    // The lock is held across reading, changing and writing, so two updates through this backend
    // cannot drop each other's change.
    std::lock_guard lock(mu_);
    auto loaded = LoadLocked();
    if (!loaded) return base::Fail(loaded.error());
    nlohmann::json& doc = *loaded;
    for (auto& s : doc["services"]) {
      if (s.value("name", "") == service) {
        change(s);
        // The whole document is written back with mode 0644 once the first service with the name
        // has changed.
        return base::WriteFileAtomic(path_, doc.dump(), 0644);
      }
    }
    return base::Fail(fmt::format("no service named {}", service));
  }

  std::string path_;
  std::mutex mu_;
};

// ---- GNOME ---------------------------------------------------------------------------------

constexpr const char* kGnomeService = "GNOME";
constexpr const char* kGnomeSchema = "org.gnome.system.proxy";

class GnomeBackend final : public Backend {
 public:
  explicit GnomeBackend(GnomeOptions o) : opts_(std::move(o)) {
    // Running as another user without a runtime folder falls back to /run/user/<uid>.
    if (opts_.runtime_dir.empty() && !opts_.run_as_user.empty()) {
      opts_.runtime_dir = fmt::format("/run/user/{}", opts_.run_as_uid);
    }
  }
  std::string Name() const override {
    return opts_.run_as_user.empty() ? "gnome" : fmt::format("gnome (user {})", opts_.run_as_user);
  }

  base::Result<std::vector<ServiceInfo>> ListServices(const base::Context& ctx) override {
    // Reading mode only checks that gsettings can reach the settings; GNOME always has its one
    // service.
    if (auto r = Gsettings(ctx, {"get", kGnomeSchema, "mode"}); !r) return base::Fail(r.error());
    return std::vector<ServiceInfo>{ServiceInfo{.name = kGnomeService}};
  }
  base::Result<AutoProxy> Get(const base::Context& ctx, const std::string&) override {
    auto mode = Gsettings(ctx, {"get", kGnomeSchema, "mode"});
    if (!mode) return base::Fail(mode.error());
    auto url = Gsettings(ctx, {"get", kGnomeSchema, "autoconfig-url"});
    if (!url) return base::Fail(url.error());
    // The service name is ignored. The proxy counts as on only when mode is 'auto'.
    return AutoProxy{Unquote(*url), Unquote(*mode) == "auto"};
  }
  base::Status SetURL(const base::Context& ctx, const std::string&, const std::string& url) override {
    return Set(ctx, "autoconfig-url", url);
  }
  base::Status SetEnabled(const base::Context& ctx, const std::string&, bool on) override {
    return Set(ctx, "mode", on ? "auto" : "none");
  }
  base::Result<std::optional<std::string>> PrimaryService(const base::Context&) override {
    return std::optional<std::string>(kGnomeService);
  }

 private:
  // gsettings prints texts quoted: 'auto'.
  static std::string Unquote(const std::string& s) {
    std::string t = Trim(s);
    // For example, "'auto'\n" trims to "'auto'" and unquotes to "auto"; text without both quotes
    // is returned trimmed.
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') return t.substr(1, t.size() - 2);
    return t;
  }
  // gsettings says nothing on a write that its settings service took. Whatever it prints
  // instead (the service could not be reached, the value was only kept in memory) means the
  // write is lost, although it exits with success.
  base::Status Set(const base::Context& ctx, const std::string& key, const std::string& value) {
    auto r = Gsettings(ctx, {"set", kGnomeSchema, key, value});
    if (!r) return base::Fail(r.error());
    // Any printed text fails the write, even with a successful exit status.
    if (std::string said = Trim(*r); !said.empty()) {
      return base::Fail(base::Errorf("gsettings set {}: {}: {}", key, ErrNotKept(), said));
    }
    return base::Ok();
  }
  base::Result<std::string> Gsettings(const base::Context& ctx, std::vector<std::string> args) {
    std::vector<std::string> argv;
    if (!opts_.run_as_user.empty()) {
      // The settings live in the user's session: reach its bus as that user, and keep the
      // settings client's own files in that user's runtime folder.
      argv = {"runuser", "-u", opts_.run_as_user, "--", "env"};
    } else if (!opts_.runtime_dir.empty()) {
      // Without runuser, env is still needed to pass the two variables below to gsettings.
      argv = {"env"};
    }
    // For example, with user u and folder /run/user/1000 the command is: runuser -u u -- env
    // DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus XDG_RUNTIME_DIR=/run/user/1000
    // gsettings get org.gnome.system.proxy mode. With neither option set, it is plain gsettings.
    if (!opts_.runtime_dir.empty()) {
      argv.push_back(fmt::format("DBUS_SESSION_BUS_ADDRESS=unix:path={}/bus", opts_.runtime_dir));
      argv.push_back(fmt::format("XDG_RUNTIME_DIR={}", opts_.runtime_dir));
    }
    argv.push_back("gsettings");
    argv.insert(argv.end(), args.begin(), args.end());
    return RunOk(ctx, argv);
  }
  GnomeOptions opts_;
};

// ---- NetworkManager ------------------------------------------------------------------------

// Splits one line of nmcli's terse output on unescaped ":" ("\:" is a literal colon).
std::vector<std::string> SplitTerse(const std::string& line) {
  // Starts with one field, so an empty line gives one empty field and "a:" gives two. For example,
  // "Wired\:1:eth0:ethernet" gives "Wired:1", "eth0" and "ethernet". A backslash at the very end
  // is kept as is.
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out.back().push_back(line[++i]);
    } else if (line[i] == ':') {
      out.emplace_back();
    } else {
      out.back().push_back(line[i]);
    }
  }
  return out;
}

class NetworkManagerBackend final : public Backend {
 public:
  std::string Name() const override { return "networkmanager"; }

  base::Result<std::vector<ServiceInfo>> ListServices(const base::Context& ctx) override {
    auto out = RunOk(ctx, {"nmcli", "-t", "-f", "NAME,DEVICE,TYPE", "connection", "show", "--active"});
    if (!out) return base::Fail(out.error());
    std::vector<ServiceInfo> services;
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
      auto f = SplitTerse(line);
      // Lines with fewer than three fields or no name are skipped.
      if (f.size() < 3 || f[0].empty()) continue;
      // Loopback and bridges of virtual machines carry no user traffic of their own.
      bool unmanaged = f[1].empty() || f[2] == "loopback" || f[2] == "bridge";
      services.push_back(ServiceInfo{.name = f[0], .unmanaged = unmanaged});
    }
    return services;
  }
  base::Result<AutoProxy> Get(const base::Context& ctx, const std::string& service) override {
    // -g prints the asked values one per line in the order asked: the method first, then the URL.
    // Missing lines leave both empty, which reads as off with no URL.
    auto out = RunOk(ctx, {"nmcli", "-t", "-g", "proxy.method,proxy.pac-url", "connection", "show", "id", service});
    if (!out) return base::Fail(out.error());
    std::istringstream in(*out);
    std::string method, url;
    std::getline(in, method);
    std::getline(in, url);
    return AutoProxy{Trim(url), Trim(method) == "auto"};
  }
  base::Status SetURL(const base::Context& ctx, const std::string& service, const std::string& url) override {
    return Modify(ctx, service, {"proxy.pac-url", url});
  }
  base::Status SetEnabled(const base::Context& ctx, const std::string& service, bool on) override {
    return Modify(ctx, service, {"proxy.method", on ? "auto" : "none"});
  }
  base::Status SetPAC(const base::Context& ctx, const std::string& service, const std::string& url) override {
    // Both settings go in one modify, so the devices are reapplied once instead of twice.
    return Modify(ctx, service, {"proxy.method", "auto", "proxy.pac-url", url});
  }
  base::Result<std::optional<std::string>> PrimaryService(const base::Context& ctx) override {
    auto services = ListServices(ctx);
    if (!services) return base::Fail(services.error());
    for (const auto& s : *services) {
      // The first managed connection in nmcli's listing order counts as primary.
      if (!s.unmanaged) return std::optional<std::string>(s.name);
    }
    return std::optional<std::string>{};
  }

 private:
  base::Status Modify(const base::Context& ctx, const std::string& service, std::vector<std::string> setting) {
    std::vector<std::string> argv = {"nmcli", "connection", "modify", "id", service};
    argv.insert(argv.end(), setting.begin(), setting.end());
    if (auto r = RunOk(ctx, argv); !r) return base::Fail(r.error());
    // The profile changed; its devices take it in place, without taking the link down and
    // the user's open connections with it.
    auto devices = RunOk(ctx, {"nmcli", "-t", "-g", "GENERAL.DEVICES", "connection", "show", "id", service});
    if (!devices) return base::Fail(devices.error());
    std::istringstream in(*devices);
    // GENERAL.DEVICES is a comma-separated list. Blank entries are skipped.
    for (std::string device; std::getline(in, device, ',');) {
      device = Trim(device);
      if (device.empty()) continue;
      // Stops at the first device that fails; devices before it have already taken the change.
      if (auto r = RunOk(ctx, {"nmcli", "device", "reapply", device}); !r) return base::Fail(r.error());
    }
    return base::Ok();
  }
};

}  // namespace

void SetCommandRunnerForTesting(CommandRunner runner) {
  std::lock_guard lock(g_runner_mu);
  g_runner = std::move(runner);
}

std::shared_ptr<Backend> NewFileBackend(std::string path) { return std::make_shared<FileBackend>(std::move(path)); }
std::shared_ptr<Backend> NewGnomeBackend(GnomeOptions opts) { return std::make_shared<GnomeBackend>(std::move(opts)); }
std::shared_ptr<Backend> NewNetworkManagerBackend() { return std::make_shared<NetworkManagerBackend>(); }

namespace {

bool IsSocket(const std::string& path) {
  struct stat st{};
  // stat follows symlinks, so a link to a socket also counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool NetworkManagerRuns(const base::Context& ctx) {
  auto r = Run(ctx, {"nmcli", "-t", "-f", "RUNNING", "general"});
  // A command that fails reads as NetworkManager not running.
  return r.ok && Trim(r.output) == "running";
}

// Looks for the settings again when the session in front changes, and at the latest after
// kRecheck, so one slow or failed check is not kept for the whole session.
class ConsoleSource {
 public:
  static constexpr std::chrono::seconds kRecheck{30};

  explicit ConsoleSource(ConsoleOptions o) : opts_(std::move(o)) {
    if (!opts_.console) opts_.console = consoleuser::NewSystem();
  }

  base::Result<std::shared_ptr<Backend>> Find(const base::Context& ctx) {
    std::optional<GnomeOptions> gnome = SessionInFront();
    // The key is the session's uid and runtime folder, or empty when no session is in front, so a
    // change of console user invalidates the cache.
    std::string key = gnome ? fmt::format("{}:{}", gnome->run_as_uid, gnome->runtime_dir) : "";
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // The cached result is reused, failure included, only while the session is the same and it is
    // younger than kRecheck.
    if (found_ && key == key_ && now - checked_ < kRecheck) return *found_;
    base::Result<std::shared_ptr<Backend>> found = base::Fail(ErrNoSettings());
    std::string gnome_failure = "nobody at the console has a desktop session";
    if (gnome) {
      auto b = NewGnomeBackend(*gnome);
      if (auto listed = b->ListServices(ctx)) {
        found = b;
      } else {
        gnome_failure = listed.error().Message();
      }
    }
    // NetworkManager is tried only when GNOME gave nothing and the options allow it.
    if (!found && opts_.networkmanager && NetworkManagerRuns(ctx)) found = NewNetworkManagerBackend();
    if (!found) {
      // For example: "no system proxy settings on this machine (nobody at the console has a
      // desktop session; NetworkManager does not run)".
      found = base::Fail(base::Errorf("{} ({}; NetworkManager does not run)", ErrNoSettings(), gnome_failure));
    }
    key_ = key;
    checked_ = now;
    found_ = found;
    return found;
  }

 private:
  // The desktop session whose settings to change: the console user's when we are root, else
  // our own. Only a session with a bus can take a write.
  std::optional<GnomeOptions> SessionInFront() {
    const uid_t self = ::geteuid();
    // When not root, the session used is our own: the bus socket in our runtime folder, else a bus
    // address from the environment, used with no runtime folder.
    if (self != 0) {
      std::string dir = fmt::format("{}/{}", opts_.runtime_root, self);
      if (IsSocket(dir + "/bus")) return GnomeOptions{.run_as_uid = self, .runtime_dir = dir};
      if (::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return GnomeOptions{.run_as_uid = self};
      return std::nullopt;
    }
    // As root, the session used is the console user's, and only when that user's runtime folder
    // holds a bus socket and the uid has a user name.
    auto uid = opts_.console->ConsoleUser();
    if (!uid) return std::nullopt;
    std::string dir = fmt::format("{}/{}", opts_.runtime_root, *uid);
    if (!IsSocket(dir + "/bus")) return std::nullopt;
    auto user = peercred::LookupUser(*uid);
    if (!user) return std::nullopt;
    return GnomeOptions{.run_as_user = user->name, .run_as_uid = *uid, .runtime_dir = dir};
  }

  ConsoleOptions opts_;
  std::mutex mu_;
  std::string key_;
  std::chrono::steady_clock::time_point checked_;
  // Empty until the first Find; it then holds that call's result, success or failure.
  std::optional<base::Result<std::shared_ptr<Backend>>> found_;
};

}  // namespace

Source NewConsoleSource(ConsoleOptions opts) {
  auto source = std::make_shared<ConsoleSource>(std::move(opts));
  // The lambda shares the one ConsoleSource, so every copy of the returned Source uses the same
  // cache.
  return [source](const base::Context& ctx) { return source->Find(ctx); };
}

}  // namespace corvane::proxysettings
