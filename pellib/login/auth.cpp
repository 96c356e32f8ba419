/*
 * Builds login configuration from option closures and runs authentication. Auth first reuses a
 * token from the keyring, then tries the QVT, mTLS and web methods in that order. A process-wide
 * Environment, guarded by a mutex and replaceable in tests, supplies the browser opener, input and
 * output streams, clock and an optional request timeout. CurrentEnvironment copies it under the
 * lock and fills each unset member with the real default. MakeClient builds HTTP clients from a
 * Config, and the environment's timeout overrides the configured one.
 */
#include <iostream>
#include <mutex>

#include "pellib/login/log.h"
#include "pellib/login/login.h"
#include "pellib/login/methods.h"
#include "platform/browser/browser.h"

namespace corvane::login {
namespace {

// Function-local statics are created on first use; in this file, every read or write of Env
// happens under EnvMu.
std::mutex& EnvMu() {
  static std::mutex mu;
  return mu;
}
Environment& Env() {
  static Environment env;
  return env;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

void SetEnvironmentForTesting(Environment env) {
  std::lock_guard lock(EnvMu());
  Env() = std::move(env);
}

// Defaults are filled in on the copy, outside the lock, so the stored Environment keeps its unset
// members.
Environment CurrentEnvironment() {
  Environment env;
  {
    std::lock_guard lock(EnvMu());
    env = Env();
  }
  if (!env.open_browser) env.open_browser = [](std::string_view url) { return browser::Open(url); };
  if (!env.in) env.in = &std::cin;
  if (!env.out) env.out = &std::cout;
  if (!env.clock) env.clock = &base::SystemClock();
  return env;
}

base::HttpClient MakeClient(const Config& cfg) {
  base::HttpClientOptions o = cfg.http;
  // A timeout from the environment replaces the Config's own, which otherwise starts at
  // kRequestTimeout.
  if (auto t = CurrentEnvironment().request_timeout) o.timeout = *t;
  return base::HttpClient(o);
}

Config::Config() { http.timeout = kRequestTimeout; }

Option OptionClientName(std::string v) {
  return [v = std::move(v)](Config& c) { c.client_name = v; };
}
Option OptionTokenName(std::string v) {
  return [v = std::move(v)](Config& c) { c.token_name = v; };
}
Option OptionMachineID(std::string v) {
  return [v = std::move(v)](Config& c) { c.machine_id = v; };
}
Option OptionUser(std::string v) {
  return [v = std::move(v)](Config& c) { c.user = v; };
}
Option OptionPassword(std::string v) {
  return [v = std::move(v)](Config& c) { c.password = v; };
}
Option OptionClientType(std::string v) {
  return [v = std::move(v)](Config& c) { c.client_type = v; };
}
// QVT and target mTLS both write source_name and source_namespace, so when both options are given,
// the later one's name and namespace win.
Option OptionQvtAuth(bool try_it, bool must, std::string name, std::string ns) {
  return [=](Config& c) {
    c.try_qvt_auth = try_it;
    c.must_qvt_auth = must;
    c.source_name = name;
    c.source_namespace = ns;
  };
}
Option OptionTargetMTLSAuth(bool try_it, bool must, std::string name, std::string ns) {
  return [=](Config& c) {
    c.try_mtls_auth = try_it;
    c.must_mtls_auth = must;
    c.source_name = name;
    c.source_namespace = ns;
  };
}
Option OptionWebAuth(bool try_it, bool must) {
  return [=](Config& c) {
    c.try_web_auth = try_it;
    c.must_web_auth = must;
  };
}
Option OptionNoStandardInput(bool on) {
  return [=](Config& c) { c.no_standard_input = on; };
}
Option OptionTransient(bool on) {
  return [=](Config& c) { c.transient = on; };
}
Option OptionRegion(std::string v) {
  return [v = std::move(v)](Config& c) { c.region = v; };
}
Option OptionValidity(base::Duration v) {
  return [=](Config& c) { c.validity = v; };
}
Option OptionOverwriteToken(bool on) {
  return [=](Config& c) { c.overwrite_token = on; };
}
Option OptionTLSConfig(TLSConfig tls) {
  // Only the TLS settings change; a transport of its own never takes a proxy from the
  // environment.
  return [tls = std::move(tls)](Config& c) {
    c.http.ca_pem = tls.ca_pem;
    c.http.ca_file = tls.ca_file;
    c.http.client_key = tls.client_key;
    c.http.min_tls_version = tls.min_version;
    c.http.system_roots = tls.system_roots;
    c.http.client_cert_pem = tls.client_cert_pem;
    c.http.client_key_pem = tls.client_key_pem;
    // Applying this option drops any proxy set earlier in the Config, so the order of options
    // matters.
    c.http.proxy.clear();
    c.http.proxy_from_environment = false;
  };
}
Option OptionPeformAuthIfNeeded(bool on) {
  return [=](Config& c) { c.perform_auth_if_needed = on; };
}

Config NewConfig(const std::vector<Option>& opts) {
  Config c;
  // Options run in order, so a later option overrides an earlier one for the same field.
  for (const auto& o : opts) o(c);
  return c;
}

base::Result<KeyringToken> Auth(const base::Context& ctx, std::string_view api_url, std::string_view ns,
                                const std::vector<Option>& opts) {
  Config cfg = NewConfig(opts);
  // client_name is the first argument of the keyring lookup below, so it must be set.
  if (cfg.client_name.empty()) return base::Fail("missing clientName");
  Log(LogLevel::kDebug, "Authenticating...",
      {{"api", std::string(api_url)},
       {"namespace", std::string(ns)},
       {"overwrite", Bool(cfg.overwrite_token)},
       {"client", cfg.client_name},
       {"tokenName", cfg.token_name},
       {"machineID", cfg.machine_id},
       {"user", cfg.user},
       {"tryMTLS", Bool(cfg.try_mtls_auth)},
       {"performAuth", Bool(cfg.perform_auth_if_needed)}});

  // Any stored token is reused, expired or not: the platform tells when it no longer serves.
  auto stored = TokenFromKeyring(cfg.client_name, api_url, cfg.user);
  if (stored && !cfg.overwrite_token) {
    Log(LogLevel::kDebug, "Token already exists. Reusing it");
    return stored;
  }
  // With automatic auth off there are two outcomes: a stored token with overwrite requested gives
  // "not authenticated", and no stored token gives the wrapped keyring error.
  if (!cfg.perform_auth_if_needed) {
    if (stored) return base::Fail("not authenticated");
    return base::Fail(base::Errorf("unable to read token from keyring: {}", stored.error()));
  }

  struct Method {
    bool try_it, must;
    base::Result<KeyringToken> (*run)(const base::Context&, const Config&, std::string_view, std::string_view);
    const char* must_fmt;
    const char* log_msg;
  };
  // The order is fixed: QVT, then mTLS, then web. The first success is returned, a failed required
  // method ends the search with its own error, and a failed optional one is logged and skipped.
  const Method methods[] = {
      {cfg.try_qvt_auth, cfg.must_qvt_auth, WithQvt, "unable to perform qvt auth: {}", "QVT auto auth failed, continuing"},
      {cfg.try_mtls_auth, cfg.must_mtls_auth, WithMTLS, "unable to perform mtls auth: {}",
       "MTLS auto auth failed, continuing"},
      {cfg.try_web_auth, cfg.must_web_auth, WithWeb, "unable to perform web auth: {}", "Web auth failed, continuing"},
  };
  for (const auto& m : methods) {
    // must alone is enough for a method to run, even when try_it is false.
    if (!m.try_it && !m.must) continue;
    auto got = m.run(ctx, cfg, api_url, ns);
    if (got) return got;
    // must_fmt is only known at run time, so fmt::runtime skips compile-time format checking.
    if (m.must) return base::Fail(base::Errorf(fmt::runtime(m.must_fmt), got.error()));
    Log(LogLevel::kDebug, m.log_msg, {{"err", got.error().Message()}});
  }
  // Reached when no method was enabled or every enabled method was optional and failed.
  return base::Fail("unable to perform any auth dance");
}

}  // namespace corvane::login
