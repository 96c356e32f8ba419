// Which proxy a request takes from the environment, as Go programs decide it: HTTPS_PROXY for
// https, HTTP_PROXY for http, NO_PROXY for the exceptions, and never one for localhost or a
// loopback address.
#pragma once

#include <string>
#include <string_view>

namespace corvane::base {

struct ProxyEnv {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  bool cgi = false;         // REQUEST_METHOD is set: HTTP_PROXY could come from a request header
};

// Reads the variables now; the first non-empty of each upper/lower-case pair counts.
ProxyEnv ProxyEnvFromEnvironment();

// The proxy URL for a request to url, "" for a direct connection. A proxy value without a
// scheme of its own is taken as "http://" + value. NO_PROXY holds comma-separated entries:
// "*", an IP address or CIDR block, or a domain (".example.com", "*.example.com" and
// "example.com" all cover the domain's subdomains; the last also the name itself), each with
// an optional ":port".
std::string ProxyForURL(std::string_view url, const ProxyEnv& env);

}  // namespace corvane::base
