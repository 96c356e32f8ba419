// The user's keychain on the Linux desktop: the Secret Service (gnome-keyring, KeePassXC,
// KWallet) on the session bus, through libsecret. Items carry the attributes "service" and
// "account"; the value is stored as given.
//
// A locked collection answers a lookup as if the item were missing; Get tells the two apart,
// so that a locked keyring is never taken for a logged-out user.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "platform/keychain/keychain.h"

namespace corvane::keychain {

class SecretServiceKeychain final : public Keychain {
 public:
  // Longest wait for one call. A service may hold a call for a prompt it never completes; the
  // call then fails instead of blocking its caller.
  static constexpr base::Duration kCallLimit = std::chrono::seconds(60);

  // Fails when no Secret Service answers on the session bus or its default collection cannot
  // be used (missing, or locked with no way to unlock it here).
  static base::Result<std::unique_ptr<SecretServiceKeychain>> New(base::Duration call_limit = kCallLimit);

  base::Status Set(std::string_view service, std::string_view account, std::string_view value) override;
  base::Result<std::string> Get(std::string_view service, std::string_view account) override;
  base::Status Delete(std::string_view service, std::string_view account) override;
  base::Status DeleteAll(std::string_view service) override;

 private:
  explicit SecretServiceKeychain(base::Duration call_limit) : call_limit_(call_limit) {}
  base::Duration call_limit_;
};

// The Secret Service when it can be used, else the 0600 file store in DefaultDir(). `which`
// tells which one ("secret service" or the file store's folder).
base::Result<std::shared_ptr<Keychain>> NewUserKeychain(std::string* which = nullptr);

}  // namespace corvane::keychain
