/*
 * Load and Store take one mutex, so this object never reads the file while writing it. Store
 * writes ToJSON plus a bootSession stamp, or removes the file for a teardown. Load decodes the
 * same data twice: once as a configuration, which ignores the stamp as an unknown member, and once
 * for the stamp alone. It drops files from another boot and teardown configurations.
 */
#include "extension/savedconfig.h"

#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/syserror.h"
#include "platform/machineinfo/machineinfo.h"

namespace corvane::extension {

namespace {

// The saved file is small; a larger one is not ours.
constexpr std::size_t kMaxSavedSize = 1 << 20;

// The stamp of a saved file: its "bootSession", when present and a text.
base::Result<std::optional<std::string>> ReadBootStamp(std::string_view data) {
  // The data already decoded as a configuration, but it is parsed again because ExtensionConfig
  // does not keep unknown members.
  auto j = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("the data is not a JSON object");
  auto it = j.find("bootSession");
  // A missing or null stamp is not an error here; Load decides whether an unstamped file is
  // acceptable.
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return base::Fail("member \"bootSession\" is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

const std::optional<std::string>& SavedConfig::BootSession() {
  // The function-local static is initialized once, even with concurrent first calls, and an
  // unreadable boot identifier is cached as nothing too.
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    auto v = machineinfo::BootID();
    if (!v) return std::nullopt;
    return *v;
  }();
  return id;
}

SavedConfig::SavedConfig(std::string path, log::Log log, BootSessionFunc boot_session)
    : path_(std::move(path)),
      log_(std::move(log)),
      boot_session_(boot_session ? std::move(boot_session) : BootSessionFunc([] { return BootSession(); })) {}

std::optional<messages::ExtensionConfig> SavedConfig::Load() {
  std::lock_guard lock(mu_);
  auto data = base::ReadFileNoFollow(path_, kMaxSavedSize);
  // A read failure, a missing file and an empty file all mean no saved configuration, and none is
  // logged.
  if (!data || data->empty()) return std::nullopt;
  auto config = messages::ExtensionConfig::Decode(*data);
  if (!config) {
    log_.Error("ignoring saved config: " + config.error().Message());
    return std::nullopt;
  }
  auto stamp = ReadBootStamp(*data);
  if (!stamp) {
    log_.Error("ignoring saved config: " + stamp.error().Message());
    return std::nullopt;
  }
  // Applied only when this boot's identifier is known: then an unstamped file or one stamped "x"
  // while the boot is "y" is rejected. With the identifier unknown, any stamp passes.
  if (auto boot = boot_session_(); boot && (!*stamp || **stamp != *boot)) {
    log_.Notice("ignoring saved config from an earlier boot");
    return std::nullopt;
  }
  // A saved teardown configuration cannot resume steering, so it reads as nothing.
  if (config->IsTeardown()) return std::nullopt;
  return std::move(*config);
}

void SavedConfig::Store(const std::optional<messages::ExtensionConfig>& config) {
  std::lock_guard lock(mu_);
  if (!config || config->IsTeardown()) {
    // ENOENT is not logged, because a missing file is already the wanted result.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      log_.Error("unable to remove saved config: " + base::SysError("remove " + path_, errno).Message());
    }
    return;
  }
  nlohmann::ordered_json doc = config->ToJSON();
  if (auto boot = boot_session_()) {
    doc["bootSession"] = *boot;
  } else {
    // ToJSON writes no "bootSession", so the file is unstamped; Load accepts such a file only
    // while the boot identifier stays unknown.
    doc.erase("bootSession");
  }
  // Mode 0600 keeps the file readable and writable only by its owner; a write failure is logged,
  // not returned.
  if (auto st = base::WriteFileAtomic(path_, messages::DumpEscapingSlashes(doc), 0600); !st) {
    log_.Error("unable to save config: " + st.error().Message());
  }
}

}  // namespace corvane::extension
