#include "platform/machineid/machineid.h"

#include <cctype>
#include <cerrno>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/syserror.h"

namespace corvane::machineid {

base::Result<std::string> FromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::Errorf("unable to read machine id: {}", base::SysError("open " + path, errno)));
  // The file is one short line; read no more than a line's worth of a corrupt file.
  std::string line(64, '\0');
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  line.resize(static_cast<std::size_t>(in.gcount()));
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  if (line.size() != 32) return base::Fail(fmt::format("invalid machine id in {}: expected 32 hexadecimal digits", path));
  for (char& c : line) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return base::Fail(fmt::format("invalid machine id in {}: expected 32 hexadecimal digits", path));
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return line;
}

base::Result<std::string> ID() {
  auto id = FromFile(std::string(kSystemdPath));
  if (id) return id;
  // Containers and minimal systems may carry only D-Bus's copy.
  auto dbus = FromFile(std::string(kDbusPath));
  if (dbus) return dbus;
  return id;
}

}  // namespace corvane::machineid
