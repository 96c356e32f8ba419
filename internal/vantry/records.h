// The probe-table fetch and the log-bundle upload with the backend records.
#pragma once

#include "api/backend/log_bundle.h"
#include "api/backend/os_probe.h"
#include "internal/vantry/client.h"

namespace corvane::vantry {

// The gateway's probe table. Null entries are dropped, so no consumer meets one.
Fetched<backend::OSProbesList> GetOSProbes(const base::Context& ctx, std::string_view discovery_user,
                                           std::string_view url, std::string_view token,
                                           const base::HttpClient& client, const RetryOptions& opts = {});
base::Result<backend::OSProbesList> DecodeOSProbes(std::string_view body);

// A LogBundle of type "Agent" with the archive's name, host and bytes, as JSON.
base::Result<std::string> EncodeLogBundle(const LogBundleInput& in);

// Uploads the archive at `path` as a LogBundle record.
base::Status UploadLogBundle(const base::Context& ctx, std::string_view discovery_user, const std::string& path,
                             std::string_view hostname, const base::HttpClient& client, std::string_view url,
                             std::string_view token, const RetryOptions& opts = {});

}  // namespace corvane::vantry
