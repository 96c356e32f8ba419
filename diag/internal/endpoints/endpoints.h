// Reading the endpoints file the daemon shares: the API and gateway URLs it last used and the
// gateway's signing CAs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::diag::endpoints {

struct Endpoints {
  std::string api;     // "api"
  std::string vantry;  // "vantry"
  std::string cas;     // "cas": PEM text, may be empty
  std::chrono::system_clock::time_point updated{};  // "updated"
};

// "endpoints.json" in the shared folder.
std::string Path();

// Reads and decodes the file at Path(). A read failure comes back unchanged, so a missing
// file stays recognisable (IsNotExist); a decoding failure is "unable to decode <path>: ...".
base::Result<Endpoints> Read();
base::Result<Endpoints> ReadFile(const std::string& path);

// The decoding alone; unknown members are ignored.
base::Result<Endpoints> Decode(std::string_view json);

bool IsNotExist(const base::Error& e);

}  // namespace corvane::diag::endpoints
