// The endpoints file: "endpoints.json" in the shared folder names the platform API, the gateway
// and the gateway's CA certificates of the running session, for the diagnostic tool.
#pragma once

#include <string>

#include "base/error.h"
#include "base/timetext.h"

namespace corvane::endpoints {

inline constexpr std::string_view kFileName = "endpoints.json";

struct Endpoints {
  std::string api;     // "api"
  std::string vantry;  // "vantry"
  std::string cas;     // "cas", left out when empty
  base::TimePoint updated{};  // "updated"
};

// The record as the file holds it: two-space indents, no newline at the end.
std::string Encode(const Endpoints& e);

// Writes the file in one step (a temporary file renamed over it), unless the last record
// written had the same API, gateway and CAs. Safe to call from any task.
base::Status Write(const Endpoints& e);

// The file's path.
std::string Path();

// Reads and decodes the file at Path() without following a link there (the shared folder is
// writable by everyone). A read failure comes back unchanged, so a missing file stays
// recognisable (IsNotExist); a decoding failure is "unable to decode <path>: ...".
base::Result<Endpoints> Read();
base::Result<Endpoints> ReadFile(const std::string& path);
// The decoding alone; unknown members are ignored.
base::Result<Endpoints> Decode(std::string_view json);
bool IsNotExist(const base::Error& e);

// Forgets the last record written (tests).
void ResetForTesting();

}  // namespace corvane::endpoints
