/*
 * Locates and decodes the JSON file in which the daemon records the endpoints it last used. Read
 * goes through ReadFile on Path(). ReadFile reads without following a symbolic link, with a 16 MiB
 * limit, and passes a read error through untouched so IsNotExist can still spot ENOENT. Decode's
 * errors are prefixed with the path. Decode fills each known string member and converts "updated"
 * from RFC 3339 into a time point.
 */
#include "diag/internal/endpoints/endpoints.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/syserror.h"
#include "base/timetext.h"
#include "internal/xdg/xdg.h"

namespace corvane::diag::endpoints {

std::string Path() { return xdg::SharedFolder() + "/endpoints.json"; }

base::Result<Endpoints> Read() { return ReadFile(Path()); }

base::Result<Endpoints> ReadFile(const std::string& path) {
  // The shared folder is writable by everyone: never follow a link planted there.
  auto data = base::ReadFileNoFollow(path, 16u << 20);
  if (!data) return base::Fail(data.error());
  auto e = Decode(*data);
  if (!e) return base::Fail(base::Errorf("unable to decode {}: {}", path, e.error()));
  return e;
}

base::Result<Endpoints> Decode(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    // Valid JSON whose top level is an array or scalar is still refused.
    if (!j.is_object()) return base::Fail("endpoints are not a JSON object");
    Endpoints e;
    auto text = [&](const char* key, std::string& out) -> base::Status {
      auto it = j.find(key);
      // A missing or null member leaves the field empty; any other non-string type fails, naming
      // the member.
      if (it == j.end() || it->is_null()) return base::Ok();
      if (!it->is_string()) return base::Fail(base::Errorf("member \"{}\" is not a string", key));
      out = it->get<std::string>();
      return base::Ok();
    };
    std::string updated;
    // Each pair ties a member name to the string it fills, so the loop stops at the first member
    // of the wrong type.
    for (auto [key, out] : {std::pair{"api", &e.api}, {"vantry", &e.vantry}, {"cas", &e.cas}, {"updated", &updated}}) {
      if (auto st = text(key, *out); !st) return base::Fail(st.error());
    }
    // An absent or empty "updated" keeps the default time point, the clock's epoch.
    if (!updated.empty()) {
      auto t = base::ParseRFC3339(updated);
      if (!t) return base::Fail(t.error());
      e.updated = *t;
    }
    return e;
  } catch (const std::exception& ex) {
    return base::Fail(ex.what());
  }
}

bool IsNotExist(const base::Error& e) { return base::ErrnoOf(e) == ENOENT; }

}  // namespace corvane::diag::endpoints
