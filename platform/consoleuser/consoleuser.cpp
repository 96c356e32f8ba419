#include "platform/consoleuser/consoleuser.h"

#include <pwd.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace corvane::consoleuser {
namespace {

std::string Field(const char* p, std::size_t n) { return std::string(p, ::strnlen(p, n)); }

// A virtual terminal ("tty1"), the console itself, or an X display (":0").
bool IsConsoleLine(const std::string& line, const std::string& host) {
  if (line == "console" || (!line.empty() && line[0] == ':') || (!host.empty() && host[0] == ':')) return true;
  if (line.size() > 3 && line.compare(0, 3, "tty") == 0) {
    return line.find_first_not_of("0123456789", 3) == std::string::npos;
  }
  return false;
}

std::optional<uid_t> UidOf(const std::string& name) {
  passwd pw{};
  passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return out->pw_uid;
}

bool LogindRuns() { return ::sd_booted() > 0 && ::access("/run/systemd/seats/", F_OK) == 0; }

class System : public Lookup {
 public:
  std::optional<uid_t> ConsoleUser() override {
    if (LogindRuns()) {
      uid_t uid = 0;
      char* session = nullptr;
      int rc = ::sd_seat_get_active("seat0", &session, &uid);
      std::free(session);
      if (rc < 0) return std::nullopt;
      return uid;
    }
    return FromUtmp(_PATH_UTMPX);
  }
};

}  // namespace

std::unique_ptr<Lookup> NewSystem() { return std::make_unique<System>(); }

std::optional<uid_t> FromUtmp(const std::string& path) {
  // Read directly rather than through getutxent, whose state is process-wide.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<uid_t> found;
  int64_t newest = -1;
  for (std::size_t off = 0; off + sizeof(utmpx) <= data.size(); off += sizeof(utmpx)) {
    utmpx rec;
    std::memcpy(&rec, data.data() + off, sizeof rec);
    if (rec.ut_type != USER_PROCESS) continue;
    std::string line = Field(rec.ut_line, sizeof rec.ut_line);
    std::string host = Field(rec.ut_host, sizeof rec.ut_host);
    if (!IsConsoleLine(line, host)) continue;
    int64_t when = static_cast<int64_t>(rec.ut_tv.tv_sec) * 1000000 + rec.ut_tv.tv_usec;
    if (when < newest) continue;
    if (auto uid = UidOf(Field(rec.ut_user, sizeof rec.ut_user))) {
      newest = when;
      found = uid;
    }
  }
  return found;
}

}  // namespace corvane::consoleuser
