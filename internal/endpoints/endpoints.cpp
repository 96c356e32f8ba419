#include "internal/endpoints/endpoints.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "internal/xdg/xdg.h"

namespace corvane::endpoints {
namespace {

std::mutex mu;
std::optional<Endpoints> last_written;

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

}  // namespace corvane::endpoints
