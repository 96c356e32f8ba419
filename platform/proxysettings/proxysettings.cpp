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

namespace corvane::proxysettings {

namespace {

constexpr std::chrono::seconds kCommandLimit{10};

std::mutex g_runner_mu;
CommandRunner g_runner;

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

CommandResult RunReal(const base::Context& ctx, const std::vector<std::string>& argv) {
  auto [limited, cancel] = base::WithTimeout(ctx, kCommandLimit);
  base::CancelOnExit release(cancel);
  base::ProcessOptions o;
  o.argv = argv;
  auto r = base::RunProcess(limited, o);
  if (!r) return CommandResult{.output = "", .ok = false, .failure = r.error().Message()};
  return CommandResult{.output = r->out + r->err, .ok = r->Success(), .failure = r->Success() ? "" : r->ExitText()};
}

CommandResult Run(const base::Context& ctx, const std::vector<std::string>& argv) {
  CommandRunner runner;
  {
    std::lock_guard lock(g_runner_mu);
    runner = g_runner;
  }
  return runner ? runner(ctx, argv) : RunReal(ctx, argv);
}

base::Result<std::string> RunOk(const base::Context& ctx, const std::vector<std::string>& argv) {
  auto r = Run(ctx, argv);
  if (!r.ok) return base::Fail(fmt::format("{} (stdout/stderr: {}): {}", argv.front(), Trim(r.output), r.failure));
  return r.output;
}

// Polls a snapshot of the settings and calls on_change when it differs from the last one.
// Polling keeps every backend alike and needs no session bus or netlink of the watched user.
base::Status PollWatch(const base::Context& ctx, std::chrono::milliseconds every, std::function<std::string()> snapshot,
                       std::function<void(bool)> check) {
  std::string first = snapshot();
  base::Task::Detached(
      [ctx, every, snapshot = std::move(snapshot), check = std::move(check), last = std::move(first)]() mutable {
        while (!ctx.WaitFor(every)) {
          std::string now = snapshot();
          bool changed = now != last;
          last = std::move(now);
          check(changed);
        }
      },
      base::kSmallStack, "proxy-watch");
  return base::Ok();
}

std::string Snapshot(Backend& b, const base::Context& ctx) {
  std::string out;
  auto services = b.ListServices(ctx);
  if (!services) return "error";
  for (const auto& s : *services) {
    auto p = b.Get(ctx, s.name);
    out += s.name + "|" + (p ? p->url + "|" + (p->enabled ? "on" : "off") : "error") + "\n";
  }
  if (auto primary = b.PrimaryService(ctx); primary && *primary) out += "primary=" + **primary;
  return out;
}

// ---- the file backend --------------------------------------------------------------------

class FileBackend final : public Backend {
 public:
  explicit FileBackend(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "file"; }

  base::Result<std::vector<ServiceInfo>> ListServices(const base::Context&) override {
    auto doc = Load();
    if (!doc) return base::Fail(doc.error());
    std::vector<ServiceInfo> out;
    for (const auto& s : (*doc)["services"]) {
      out.push_back(ServiceInfo{.name = s.value("name", ""), .unmanaged = s.value("unmanaged", false)});
    }
    return out;
  }
  base::Result<AutoProxy> Get(const base::Context&, const std::string& service) override {
    auto doc = Load();
    if (!doc) return base::Fail(doc.error());
    for (const auto& s : (*doc)["services"]) {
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
    if (!doc->contains("primary") || !(*doc)["primary"].is_string()) return std::optional<std::string>{};
    return std::optional<std::string>((*doc)["primary"].get<std::string>());
  }
  base::Status Watch(const base::Context& ctx, std::function<void(bool)> on_change) override {
    return PollWatch(ctx, std::chrono::milliseconds(50), [this, ctx] { return Snapshot(*this, ctx); },
                     std::move(on_change));
  }

 private:
  // A member of another type than the one read from it would make the JSON library throw
  // on reading: such a file is refused as a whole.
  static bool ServiceShapeOk(const nlohmann::json& s) {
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
    auto text = base::ReadFileNoFollow(path_, 1 << 20);
    if (!text) return base::Fail(text.error());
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
    std::lock_guard lock(mu_);
    auto loaded = LoadLocked();
    if (!loaded) return base::Fail(loaded.error());
    nlohmann::json& doc = *loaded;
    for (auto& s : doc["services"]) {
      if (s.value("name", "") == service) {
        change(s);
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
  explicit GnomeBackend(GnomeOptions o) : opts_(std::move(o)) {}
  std::string Name() const override { return "gnome"; }

  base::Result<std::vector<ServiceInfo>> ListServices(const base::Context& ctx) override {
    if (auto r = Gsettings(ctx, {"get", kGnomeSchema, "mode"}); !r) return base::Fail(r.error());
    return std::vector<ServiceInfo>{ServiceInfo{.name = kGnomeService}};
  }
  base::Result<AutoProxy> Get(const base::Context& ctx, const std::string&) override {
    auto mode = Gsettings(ctx, {"get", kGnomeSchema, "mode"});
    if (!mode) return base::Fail(mode.error());
    auto url = Gsettings(ctx, {"get", kGnomeSchema, "autoconfig-url"});
    if (!url) return base::Fail(url.error());
    return AutoProxy{Unquote(*url), Unquote(*mode) == "auto"};
  }
  base::Status SetURL(const base::Context& ctx, const std::string&, const std::string& url) override {
    auto r = Gsettings(ctx, {"set", kGnomeSchema, "autoconfig-url", url});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  base::Status SetEnabled(const base::Context& ctx, const std::string&, bool on) override {
    auto r = Gsettings(ctx, {"set", kGnomeSchema, "mode", on ? "auto" : "none"});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  base::Result<std::optional<std::string>> PrimaryService(const base::Context&) override {
    return std::optional<std::string>(kGnomeService);
  }
  base::Status Watch(const base::Context& ctx, std::function<void(bool)> on_change) override {
    return PollWatch(ctx, std::chrono::milliseconds(500), [this, ctx] { return Snapshot(*this, ctx); },
                     std::move(on_change));
  }

 private:
  // gsettings prints texts quoted: 'auto'.
  static std::string Unquote(const std::string& s) {
    std::string t = Trim(s);
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') return t.substr(1, t.size() - 2);
    return t;
  }
  base::Result<std::string> Gsettings(const base::Context& ctx, std::vector<std::string> args) {
    std::vector<std::string> argv;
    if (!opts_.run_as_user.empty()) {
      // The settings live in the user's session: reach its bus as that user.
      argv = {"runuser", "-u", opts_.run_as_user, "--", "env",
              fmt::format("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/{}/bus", opts_.run_as_uid)};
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
      if (f.size() < 3 || f[0].empty()) continue;
      // Loopback and bridges of virtual machines carry no user traffic of their own.
      bool unmanaged = f[1].empty() || f[2] == "loopback" || f[2] == "bridge";
      services.push_back(ServiceInfo{.name = f[0], .unmanaged = unmanaged});
    }
    return services;
  }
  base::Result<AutoProxy> Get(const base::Context& ctx, const std::string& service) override {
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
  base::Result<std::optional<std::string>> PrimaryService(const base::Context& ctx) override {
    auto services = ListServices(ctx);
    if (!services) return base::Fail(services.error());
    for (const auto& s : *services) {
      if (!s.unmanaged) return std::optional<std::string>(s.name);
    }
    return std::optional<std::string>{};
  }
  base::Status Watch(const base::Context& ctx, std::function<void(bool)> on_change) override {
    return PollWatch(ctx, std::chrono::milliseconds(500), [this, ctx] { return Snapshot(*this, ctx); },
                     std::move(on_change));
  }

 private:
  base::Status Modify(const base::Context& ctx, const std::string& service, std::vector<std::string> setting) {
    std::vector<std::string> argv = {"nmcli", "connection", "modify", "id", service};
    argv.insert(argv.end(), setting.begin(), setting.end());
    if (auto r = RunOk(ctx, argv); !r) return base::Fail(r.error());
    // An active connection takes changed settings when it is applied again.
    if (auto r = RunOk(ctx, {"nmcli", "connection", "up", "id", service}); !r) return base::Fail(r.error());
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

base::Result<std::shared_ptr<Backend>> Detect(const base::Context& ctx, const GnomeOptions& gnome) {
  auto g = NewGnomeBackend(gnome);
  if (g->ListServices(ctx)) return g;
  if (auto r = Run(ctx, {"nmcli", "-t", "-f", "RUNNING", "general"}); r.ok && Trim(r.output) == "running") {
    return NewNetworkManagerBackend();
  }
  return base::Fail("no system proxy settings found (neither GNOME's nor NetworkManager's)");
}

}  // namespace corvane::proxysettings
