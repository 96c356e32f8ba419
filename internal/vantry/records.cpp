/*
 * Decodes the gateway's JSON probe table into a list of shared OSProbe records and builds the JSON
 * body of a LogBundle upload. The two public entry points bind these codecs to the templated
 * GetOSProbes and to the UploadLogBundle overload that takes an encoder. DecodeOSProbes runs on
 * the body that the fetch returns, and EncodeLogBundle is handed over as the encoder.
 */
#include "internal/vantry/records.h"

#include <nlohmann/json.hpp>

#include "tessary/codec.h"

namespace corvane::vantry {

// A parse error and a top-level value that is not an array both fail under one "unable to decode
// application/json" prefix. An empty array yields an empty list.
base::Result<backend::OSProbesList> DecodeOSProbes(std::string_view body) {
  tessary::codec::Value doc;
  try {
    doc = tessary::codec::Value::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Wraps the parser's own message, so callers see the same prefix for every decode failure.
    return base::Fail(base::Errorf("unable to decode application/json: {}", base::Error::New(e.what())));
  }
  if (!doc.is_array()) {
    return base::Fail(base::Errorf("unable to decode application/json: {}",
                                   base::Error::New(fmt::format("cannot decode {} into a list of probes", doc.type_name()))));
  }
  backend::OSProbesList out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    // Skipping nulls keeps null pointers out of the list. The index i in later errors still counts
    // them, so [null, bad] reports "probe 1".
    if (doc[i].is_null()) continue;
    // Each probe starts empty, not with the constructor's defaults: a probe the gateway sends
    // without a "type" has none, and the scanner skips it.
    auto probe = std::make_shared<backend::OSProbe>();
    // The first probe that fails ends the whole decode, and no partial list is returned.
    if (auto st = probe->DecodeValue(doc[i], tessary::Format::kJSON); !st) {
      return base::Fail(base::Errorf("unable to decode application/json: probe {}: {}", i, st.error()));
    }
    out.push_back(std::move(probe));
  }
  return out;
}

Fetched<backend::OSProbesList> GetOSProbes(const base::Context& ctx, std::string_view discovery_user,
                                           std::string_view url, std::string_view token,
                                           const base::HttpClient& client, const RetryOptions& opts) {
  // Adapts DecodeOSProbes to the DecodeFunc type that the templated fetch expects.
  DecodeFunc<backend::OSProbesList> decode = [](std::string_view body) { return DecodeOSProbes(body); };
  return GetOSProbes<backend::OSProbesList>(ctx, discovery_user, url, token, client, decode, opts);
}

base::Result<std::string> EncodeLogBundle(const LogBundleInput& in) {
  // Starting from NewLogBundle keeps that function's defaults in every field not overwritten
  // below.
  backend::LogBundle bundle = backend::NewLogBundle();
  bundle.Name = in.name;
  bundle.Hostname = in.hostname;
  // Copies the archive's bytes element by element into the codec's own byte type.
  bundle.Data = tessary::Bytes(in.data.begin(), in.data.end());
  auto bytes = tessary::Encode("application/json", bundle);
  // An encode failure is passed on as it is, without an added prefix.
  if (!bytes) return base::Fail(bytes.error());
  return tessary::ToString(*bytes);
}

base::Status UploadLogBundle(const base::Context& ctx, std::string_view discovery_user, const std::string& path,
                             std::string_view hostname, const base::HttpClient& client, std::string_view url,
                             std::string_view token, const RetryOptions& opts) {
  // The overload does the reading and sending, and calls EncodeLogBundle to build each body.
  return UploadLogBundle(ctx, discovery_user, path, hostname, client, url, token, EncodeLogBundle, opts);
}

}  // namespace corvane::vantry
