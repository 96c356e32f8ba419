#include "platform/sysext/sysext.h"

#include <cstdlib>

#include <fmt/format.h>

namespace corvane::sysext {
namespace {

base::Status Check(const base::Result<base::ProcessResult>& r, std::string_view what) {
  if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("unable to {} the network extension", what)));
  if (!r->Success()) {
    std::string detail = r->err.empty() ? r->out : r->err;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return base::Fail(fmt::format("unable to {} the network extension: {}{}{}", what, r->ExitText(),
                                  detail.empty() ? "" : ": ", detail));
  }
  return base::Ok();
}

struct UnitState {
  std::string load, file_state, active;
  bool FileEnabled() const {
    return file_state == "enabled" || file_state == "enabled-runtime" || file_state == "static" ||
           file_state == "alias" || file_state == "generated";
  }
};

UnitState ReadShow(std::string_view show) {
  UnitState state;
  std::size_t start = 0;
  while (start < show.size()) {
    std::size_t end = show.find('\n', start);
    if (end == std::string_view::npos) end = show.size();
    std::string_view line = show.substr(start, end - start);
    start = end + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState") state.load = value;
    if (key == "UnitFileState") state.file_state = value;
    if (key == "ActiveState") state.active = value;
  }
  return state;
}

class Systemd final : public Manager {
 public:
  Systemd(std::string unit, RunFunc run) : unit_(std::move(unit)), run_(std::move(run)) {}

  // A unit the package has enabled already is only started. The console user may be allowed to
  // start and stop this one unit, while enabling unit files can only be allowed for all units
  // at once, which no one but an administrator should have.
  base::Status Activate(const base::Context& ctx, std::string_view) override {
    auto r = run_(ctx, {{"systemctl", "show", "-p", "LoadState", "-p", "UnitFileState", "-p", "ActiveState", unit_}});
    if (r && r->Success() && ReadShow(r->out).FileEnabled()) {
      return Check(run_(ctx, {{"systemctl", "start", unit_}}), "activate");
    }
    return Check(run_(ctx, {{"systemctl", "enable", "--now", unit_}}), "activate");
  }
  base::Status Deactivate(const base::Context& ctx, std::string_view) override {
    return Check(run_(ctx, {{"systemctl", "disable", "--now", unit_}}), "deactivate");
  }
  base::Result<std::vector<ExtensionProperties>> Properties(const base::Context& ctx,
                                                            std::string_view identifier) override {
    auto r = run_(ctx, {{"systemctl", "show", "-p", "LoadState", "-p", "UnitFileState", "-p", "ActiveState", unit_}});
    auto st = Check(r, "query");
    if (!st) return base::Fail(st.error());
    return PropertiesFromShow(identifier, r->out);
  }

 private:
  std::string unit_;
  RunFunc run_;
};

}  // namespace

std::string UnitName() {
  const char* unit = std::getenv("CORVANE_NE_UNIT");
  return unit != nullptr && unit[0] != '\0' ? unit : std::string(kDefaultUnit);
}

std::unique_ptr<Manager> NewSystemd(std::string unit, RunFunc run) {
  return std::make_unique<Systemd>(std::move(unit), std::move(run));
}

std::vector<ExtensionProperties> PropertiesFromShow(std::string_view identifier, std::string_view show) {
  UnitState state = ReadShow(show);
  if (state.load != "loaded") return {};  // not installed (or its unit file is broken)
  ExtensionProperties p;
  p.bundle_identifier = std::string(identifier);
  // Enabled but stopped (never started since the package enabled it, or failed) serves no one:
  // it is activated again by starting it.
  p.enabled = state.FileEnabled() && (state.active == "active" || state.active == "activating" ||
                                      state.active == "reloading");
  // A unit being stopped after it was disabled is on its way out.
  p.uninstalling = !state.FileEnabled() && state.active == "deactivating";
  return {p};
}

}  // namespace corvane::sysext
