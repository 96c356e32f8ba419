// The system-extension facility: installing and enabling the network extension's service,
// removing it, and the properties of the installed copies.
//
// Here the extension is a system service unit installed by the package: activating it starts
// the unit (enabling it first unless the package has), deactivating disables and stops it. It
// counts as enabled while its unit is enabled and running. There is no approval by the user
// in a settings application, so no copy ever waits for one, and the package manager, not the
// request, decides which version is installed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace corvane::sysext {

// The extension's unit, as the package ships it (extension/corvane.proxy.service);
// CORVANE_NE_UNIT names another, for tests and development.
inline constexpr std::string_view kDefaultUnit = "corvane.proxy.service";
std::string UnitName();

struct ExtensionProperties {
  std::string bundle_identifier;
  bool enabled = false;
  bool awaiting_user_approval = false;
  bool uninstalling = false;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Status Activate(const base::Context& ctx, std::string_view identifier) = 0;
  virtual base::Status Deactivate(const base::Context& ctx, std::string_view identifier) = 0;
  // The installed copies: none when the unit is not installed.
  virtual base::Result<std::vector<ExtensionProperties>> Properties(const base::Context& ctx,
                                                                    std::string_view identifier) = 0;
};

using RunFunc = std::function<base::Result<base::ProcessResult>(const base::Context&, const base::ProcessOptions&)>;

// systemctl, found on the search path, for the given unit.
std::unique_ptr<Manager> NewSystemd(std::string unit, RunFunc run = base::RunProcess);

// Reads "systemctl show -p LoadState -p UnitFileState -p ActiveState" output.
std::vector<ExtensionProperties> PropertiesFromShow(std::string_view identifier, std::string_view show);

}  // namespace corvane::sysext
