// The last usable configuration the agent supplied, kept in a file so that a start of the
// extension without one can resume steering. The file carries the identifier of the boot it
// was written in; a file from another boot is ignored. Nothing here fails towards the caller:
// failures are logged and the result is "nothing".
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "extension/log/log.h"
#include "extension/messages/messages.h"

namespace corvane::extension {

inline constexpr const char* kSavedConfigName = "corvane.extension.config.json";

class SavedConfig {
 public:
  using BootSessionFunc = std::function<std::optional<std::string>()>;

  // No file access here. The boot identifier comes from `boot_session` (the process's own,
  // read once, when empty).
  SavedConfig(std::string path, log::Log log, BootSessionFunc boot_session = nullptr);

  // The saved configuration when it is readable, of this boot (as far as that is known) and
  // usable.
  std::optional<messages::ExtensionConfig> Load();
  // Writes a usable configuration (mode 0600, replaced in one step); removes the file for
  // nothing or a configuration that is not usable.
  void Store(const std::optional<messages::ExtensionConfig>& config);

  const std::string& Path() const { return path_; }

  // The kernel's identifier of this boot, read once per process; nothing when unreadable.
  static const std::optional<std::string>& BootSession();

 private:
  std::mutex mu_;
  const std::string path_;
  const log::Log log_;
  const BootSessionFunc boot_session_;
};

}  // namespace corvane::extension
