#include "internal/endpoints/endpoints.h"
#include "base/timetext.h"
#include "base/syserror.h"
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "internal/xdg/xdg.h"
#include "platform/fsuser/fsuser.h"

namespace corvane::endpoints {
namespace {

std::mutex mu;
std::optional<Endpoints> last_written;

// The shared folder is everyone's: whatever lies at the file's path is replaced by the rename,
// except a folder, which a rename cannot replace. A folder there is removed with its owner's
// rights, so the removal never reaches further than its owner could.
base::Status ClearPlantedFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Ok();
  fsuser::Identity id{.uid = st.st_uid, .gid = st.st_gid, .groups = {}, .home = {}};
  std::error_code ec;
  auto removed = fsuser::RunAs(id, [&] { std::filesystem::remove_all(path, ec); });
  if (!removed) return removed;
  if (ec) return base::Fail(base::Wrap(base::SysError("remove " + path, ec.value()), "unable to remove the folder there"));
  return base::Ok();
}

}  // namespace

std::string Encode(const Endpoints& e) {
  nlohmann::ordered_json j;
  j["api"] = e.api;
  j["vantry"] = e.vantry;
  if (!e.cas.empty()) j["cas"] = e.cas;
  j["updated"] = base::FormatRFC3339Local(e.updated);
  // Certificates and URLs are ours, but a stray byte must not make the file unwritable.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Path() { return (std::filesystem::path(xdg::SharedFolder()) / kFileName).string(); }

base::Status Write(const Endpoints& e) {
  std::lock_guard lock(mu);
  if (last_written && last_written->api == e.api && last_written->vantry == e.vantry && last_written->cas == e.cas) {
    return base::Ok();
  }
  const std::string data = Encode(e);
  if (auto st = xdg::MakeSharedFolder(); !st) return st;
  if (auto st = ClearPlantedFolder(Path()); !st) return base::Fail(base::Errorf("unable to write endpoints: {}", st.error()));
  // Written whole or not at all: a reader never sees a partial file, and a failure leaves the
  // previous file and no temporary one behind.
  if (auto st = base::WriteFileAtomic(Path(), data, 0644); !st) {
    return base::Fail(base::Errorf("unable to write endpoints: {}", st.error()));
  }
  last_written = e;
  return base::Ok();
}

void ResetForTesting() {
  std::lock_guard lock(mu);
  last_written.reset();
}

base::Result<Endpoints> Read() { return ReadFile(Path()); }

base::Result<Endpoints> ReadFile(const std::string& path) {
  // The shared folder is writable by everyone: only a file of root (or of ours) that nobody
  // else may write is read, and never through a link planted there.
  auto data = base::ReadTrustedFile(path, 16u << 20);
  if (!data) return base::Fail(data.error());
  auto e = Decode(*data);
  if (!e) return base::Fail(base::Errorf("unable to decode {}: {}", path, e.error()));
  return e;
}

base::Result<Endpoints> Decode(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return base::Fail("endpoints are not a JSON object");
    Endpoints e;
    auto text = [&](const char* key, std::string& out) -> base::Status {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return base::Ok();
      if (!it->is_string()) return base::Fail(base::Errorf("member \"{}\" is not a string", key));
      out = it->get<std::string>();
      return base::Ok();
    };
    std::string updated;
    for (auto [key, out] : {std::pair{"api", &e.api}, {"vantry", &e.vantry}, {"cas", &e.cas}, {"updated", &updated}}) {
      if (auto st = text(key, *out); !st) return base::Fail(st.error());
    }
    if (!updated.empty()) {
      auto t = base::ParseRFC3339(updated);
      if (!t) return base::Fail(t.error());
      e.updated = t->ToTimePoint();
    }
    return e;
  } catch (const std::exception& ex) {
    return base::Fail(ex.what());
  }
}

bool IsNotExist(const base::Error& e) { return base::ErrnoOf(e) == ENOENT; }

}  // namespace corvane::endpoints
