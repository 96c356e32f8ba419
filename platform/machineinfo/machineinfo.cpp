/*
 * Reads each identifier from a file named by a Sources value, always through ReadValue. ReadValue
 * reads at most kMaxSize bytes, trims surrounding whitespace and fails when nothing is left.
 * PlatformUUID falls back to the machine id whenever the firmware UUID cannot be read or is empty.
 */
#include "platform/machineinfo/machineinfo.h"

#include <fmt/format.h>

#include "base/file.h"

namespace corvane::machineinfo {

namespace {

// The files are tiny; anything larger is not what we expect there.
constexpr std::size_t kMaxSize = 4096;

std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Input that is empty or all whitespace becomes an empty string. ReadValue then reports it as an
  // error rather than returning an empty id.
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

base::Result<std::string> ReadValue(const std::string& path) {
  auto data = base::ReadFileNoFollow(path, kMaxSize);
  if (!data) return base::Fail(base::Wrap(data.error(), fmt::format("unable to read {}", path)));
  std::string v = Trim(std::move(*data));
  if (v.empty()) return base::Fail(fmt::format("{} is empty", path));
  return v;
}

}  // namespace

base::Result<std::string> SerialNumber(const Sources& s) { return ReadValue(s.dmi_dir + "/product_serial"); }

base::Result<std::string> PlatformUUID(const Sources& s) {
  auto uuid = ReadValue(s.dmi_dir + "/product_uuid");
  if (uuid) return uuid;
  return MachineID(s);
}

base::Result<std::string> MachineID(const Sources& s) { return ReadValue(s.machine_id); }

base::Result<std::string> BootID(const Sources& s) { return ReadValue(s.boot_id); }

}  // namespace corvane::machineinfo
