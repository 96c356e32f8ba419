// Discovery of the maker's platform endpoints: GET "<base>/_platform".
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"

namespace corvane::platform {

struct Info {
  std::string Discover;
  std::string DiscoverNoMTLS;
  std::string API;
  std::string UI;
};

// The raw body of a 200 answer. Other statuses fail with
// "invalid status code. must be 200, got <code>: <body>", the body capped and cleaned so a
// hostile or broken server cannot flood or garble our logs.
base::Result<std::string> GetRaw(const base::Context& ctx, std::string_view base_url,
                                 const base::HttpClient& client);
base::Result<Info> Get(const base::Context& ctx, std::string_view base_url, const base::HttpClient& client);

// Decodes a platform answer; keys that match no field are ignored.
base::Result<Info> DecodeInfo(std::string_view body);

}  // namespace corvane::platform
