// The three login methods and the shared user-token step. Internal to the package.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "pellib/login/keyring.h"
#include "pellib/login/login.h"
#include "api/backend/user_token.h"
#include "ostrel/pkgs/api/issue.h"

namespace corvane::login {

base::Result<KeyringToken> WithQvt(const base::Context& ctx, const Config& cfg, std::string_view api_url,
                                   std::string_view ns);
base::Result<KeyringToken> WithMTLS(const base::Context& ctx, const Config& cfg, std::string_view api_url,
                                    std::string_view ns);
base::Result<KeyringToken> WithWeb(const base::Context& ctx, const Config& cfg, std::string_view api_url,
                                   std::string_view ns);

base::Result<backend::UserToken> CreateUserToken(const base::Context& ctx, const base::HttpClient& client,
                                                 std::string_view api_url, std::string_view ns,
                                                 std::string_view bearer, backend::UserToken record,
                                                 std::string_view region);

// Serves the web login's callback on `listen` until a token issued by `api_url` has been
// stored under it for `user`, or ctx ends. With a callback path, only a token sent to that
// path is taken.
base::Status HandleCallback(const base::Context& ctx, std::string_view client_name, std::string_view api_url,
                            std::string_view user, std::string_view listen, std::string_view callback_path = {});

// The token page of the web login (exposed for tests); the callback address is
// "http://" + the listen address + callback_path.
base::Result<std::string> TokenPageURL(std::string_view ui, const Config& cfg, std::string_view ns,
                                       std::string_view callback_path = {});

// "/" and 32 random hexadecimal digits: the callback path of one web login; "" when the
// system has no random bytes to give.
std::string NewCallbackPath();

// What the web login uses of the world; tests replace it.
struct Environment {
  std::function<base::Status(std::string_view url)> open_browser;
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  base::Clock* clock = nullptr;
  // Replaces each request's own limit (tests of a platform that never answers).
  std::optional<std::chrono::milliseconds> request_timeout;
};
void SetEnvironmentForTesting(Environment env);
Environment CurrentEnvironment();

// The HTTP client of a login call.
base::HttpClient MakeClient(const Config& cfg);

}  // namespace corvane::login
