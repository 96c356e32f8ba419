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

bool AllDigits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// A local X display: ":0" or ":0.1". A remote host (an SSH login from "::1" or
// "::ffff:10.0.0.1") and a screen window (":S.0") look alike at first glance but are not one.
bool IsLocalDisplay(const std::string& s) {
  if (s.size() < 2 || s[0] != ':') return false;
  auto dot = s.find('.');
  if (dot == std::string::npos) return AllDigits(s, 1, s.size());
  return AllDigits(s, 1, dot) && AllDigits(s, dot + 1, s.size());
}

// A local seat: a virtual terminal ("tty1"), the console itself, or a local X display (":0"),
// as the line or as the host of a terminal inside that display. Anything that came in over
// the network has a host of another shape and does not count.
bool IsConsoleLine(const std::string& line, const std::string& host) {
  if (!host.empty() && !IsLocalDisplay(host)) return false;
  if (line == "console" || IsLocalDisplay(line) || IsLocalDisplay(host)) return true;
  return line.size() > 3 && line.compare(0, 3, "tty") == 0 && AllDigits(line, 3, line.size());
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
