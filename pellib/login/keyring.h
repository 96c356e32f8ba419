// Login tokens in the keychain: one item per client name, API URL and account, cut into
// 2500-byte chunks behind a small JSON header when the token is longer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "ostrel/pkgs/token/identity_token.h"
#include "platform/keychain/keychain.h"

namespace corvane::login {

inline constexpr std::size_t kChunkSize = 2500;
// The largest token the store takes, and so the most chunk items a header may name: a stored
// header that claims more is not taken as one.
inline constexpr std::size_t kMaxTokenSize = 1 << 20;
inline constexpr int64_t kMaxChunks = (kMaxTokenSize + kChunkSize - 1) / kChunkSize;

// The keychain every function here uses; by default a file store in keychain::DefaultDir().
void SetKeychain(std::shared_ptr<keychain::Keychain> k);
std::shared_ptr<keychain::Keychain> Keychain();

// The service of a client's items: "<client name>@<API URL>", nothing trimmed.
std::string ServiceName(std::string_view client_name, std::string_view api_url);

struct KeyringToken {
  token::IdentityToken token;
  std::string raw;
};

base::Status TokenToKeyring(std::string_view client_name, std::string_view api_url, std::string_view account,
                            std::string_view token);
base::Result<std::string> DataFromKeyring(std::string_view client_name, std::string_view api_url,
                                          std::string_view account);
base::Result<KeyringToken> TokenFromKeyring(std::string_view client_name, std::string_view api_url,
                                            std::string_view account);
base::Status RemoveTokenFromKeyring(std::string_view client_name, std::string_view api_url, std::string_view account);
base::Status RemoveAllFromKeyring(std::string_view client_name, std::string_view api_url);

}  // namespace corvane::login
