// Identifiers of this machine: the firmware's serial number and UUID (DMI tables), the
// operating system's machine identifier and the identifier of the current boot.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane::machineinfo {

// Where the files are read from; tests point it at a fixture folder.
struct Sources {
  std::string dmi_dir = "/sys/class/dmi/id";    // product_serial, product_uuid
  std::string machine_id = "/etc/machine-id";
  std::string boot_id = "/proc/sys/kernel/random/boot_id";
};

// The firmware's product serial number, trimmed. Fails when the file cannot be read (it is
// readable by root only on most machines) or is empty.
base::Result<std::string> SerialNumber(const Sources& s = {});
// The firmware's product UUID, trimmed; the machine identifier when the firmware gives none.
base::Result<std::string> PlatformUUID(const Sources& s = {});
// The machine identifier (/etc/machine-id), trimmed.
base::Result<std::string> MachineID(const Sources& s = {});
// The kernel's identifier of the current boot (a new UUID at every boot), trimmed.
base::Result<std::string> BootID(const Sources& s = {});

}  // namespace corvane::machineinfo
