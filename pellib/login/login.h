// Logging in to the platform: reuse the keychain token, or log in by gateway token, client
// certificate or web browser, in that order, and keep the result in the keychain.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "pellib/login/keyring.h"

namespace corvane::login {

// Each request to the platform gets this limit of its own, whatever the caller's context
// allows: the daemon retries its login without end and must never hang on one answer.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);
inline constexpr std::string_view kDefaultCallbackListen = "127.0.0.1:6754";

// TLS settings of the login's HTTP client.
struct TLSConfig {
  std::string ca_pem;   // extra trusted CAs
  std::string ca_file;
  bool system_roots = true;
  std::string client_cert_pem;  // chain, leaf first
  std::string client_key_pem;
  // A key held by a token, used in place of client_key_pem (see base::HttpClientOptions).
  std::shared_ptr<evp_pkey_st> client_key;
  uint16_t min_version = 0;  // lowest TLS version, as on the wire; 0 for the default
};

// The settings of one login call, filled with defaults and then by the options in order.
struct Config {
  base::HttpClientOptions http;
  std::string machine_id;
  bool must_qvt_auth = false, try_qvt_auth = false;
  bool must_mtls_auth = false, try_mtls_auth = false;
  bool must_web_auth = false, try_web_auth = false;
  bool no_standard_input = false;
  bool overwrite_token = false;
  bool perform_auth_if_needed = false;
  std::string client_type;
  std::string client_name;
  std::string token_name;
  std::string user = "user";
  std::string password;
  bool transient = false;
  base::Duration validity{0};
  std::string callback_server_listen = std::string(kDefaultCallbackListen);
  std::string source_name;
  std::string source_namespace;
  std::string region;

  Config();
};

using Option = std::function<void(Config&)>;

Option OptionClientName(std::string name);
Option OptionTokenName(std::string name);
Option OptionMachineID(std::string id);
Option OptionUser(std::string user);
Option OptionPassword(std::string password);
Option OptionClientType(std::string client_type);
Option OptionQvtAuth(bool try_it, bool must, std::string source_name, std::string source_namespace);
Option OptionTargetMTLSAuth(bool try_it, bool must, std::string source_name, std::string source_namespace);
Option OptionWebAuth(bool try_it, bool must);
Option OptionNoStandardInput(bool on);
Option OptionTransient(bool on);
Option OptionRegion(std::string region);
Option OptionValidity(base::Duration validity);
Option OptionOverwriteToken(bool on);
Option OptionTLSConfig(TLSConfig tls);
Option OptionPeformAuthIfNeeded(bool on);

Config NewConfig(const std::vector<Option>& opts);

// The token for the API: the keychain's when it may be reused, else a new login.
base::Result<KeyringToken> Auth(const base::Context& ctx, std::string_view api_url, std::string_view ns,
                                const std::vector<Option>& opts);

// A copy of a token from the platform with the current settings (region, validity), kept in
// the keychain under the user.
base::Result<KeyringToken> Reissue(const base::Context& ctx, std::string_view api_url, std::string_view ns,
                                   std::string_view token, const std::vector<Option>& opts);

}  // namespace corvane::login
