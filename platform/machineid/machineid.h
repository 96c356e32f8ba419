// The machine's identifier: the 128-bit id systemd and D-Bus give the installation, as 32
// lower-case hexadecimal digits. It stays the same across reboots and network changes, so
// reports of one machine can be told apart from another's.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::machineid {

inline constexpr std::string_view kSystemdPath = "/etc/machine-id";
inline constexpr std::string_view kDbusPath = "/var/lib/dbus/machine-id";

// The id from /etc/machine-id, or from D-Bus's copy when that file is missing or empty.
base::Result<std::string> ID();

// The id held in one file: its first line, which must be 32 hexadecimal digits; returned in
// lower case.
base::Result<std::string> FromFile(const std::string& path);

}  // namespace corvane::machineid
