#include "api/backend/agent_config_gateway.h"

#include <uriparser/Uri.h>

namespace corvane::backend {
namespace {

// "scheme://user:secret@host" -> "scheme://user:xxxxx@host"; anything else unchanged.
std::string RedactURLPassword(const std::string& url) {
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, url.c_str(), &error_pos) != URI_SUCCESS) return url;
  std::string out = url;
  if (uri.userInfo.first != nullptr && uri.userInfo.afterLast != nullptr) {
    std::string_view info(uri.userInfo.first, static_cast<size_t>(uri.userInfo.afterLast - uri.userInfo.first));
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      size_t start = static_cast<size_t>(uri.userInfo.first - url.c_str()) + colon + 1;
      size_t end = static_cast<size_t>(uri.userInfo.afterLast - url.c_str());
      out = url.substr(0, start) + "xxxxx" + url.substr(end);
    }
  }
  uriFreeUriMembersA(&uri);
  return out;
}

}  // namespace

base::Result<AgentConfig> DecodeAgentConfigDocument(std::string_view json) {
  AgentConfig config = NewAgentConfig();
  if (auto s = tessary::Decode(tessary::kEncodingJSON, json, config); !s) return std::unexpected(s.error());
  return config;
}

AgentConfig RedactedAgentConfig(const AgentConfig& config) {
  AgentConfig copy = config.DeepCopy();
  copy.TunnelProxyAuth.reset();
  copy.TunnelProxyHeaders.reset();
  copy.TunnelProxyURL = RedactURLPassword(copy.TunnelProxyURL);
  return copy;
}

}  // namespace corvane::backend
