// Shared pieces of the login tests: signed platform tokens, a fake keychain per test and a
// log recorder.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/pkgs/token/identity_token.h"
#include "pellib/login/keyring.h"
#include "pellib/login/log.h"
#include "pellib/login/methods.h"
#include "platform/keychain/keychain.h"

namespace corvane::login::testing {

// A token the platform could have issued: ES256, with the given claims and issuer.
inline std::string SignedToken(std::vector<std::string> identity, const std::string& issuer,
                               std::chrono::system_clock::duration valid_for = std::chrono::hours(1),
                               const std::string& source_type = "MTLS") {
  static std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  token::IdentityToken t;
  t.identity = std::move(identity);
  t.source.type = source_type;
  auto r = t.JWT(key.get(), "k1", issuer, {}, std::chrono::system_clock::now() + valid_for, {});
  EXPECT_TRUE(r);
  return r ? *r : "";
}

// Each test gets a fresh fake keychain, a captured log and the default environment.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain_ = std::make_shared<keychain::FakeKeychain>();
    SetKeychain(keychain_);
    SetLogger([this](LogLevel, std::string_view msg, const LogAttrs& attrs) {
      std::lock_guard lock(mu_);
      std::string line(msg);
      for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
      logs_.push_back(line);
    });
    SetEnvironmentForTesting({});
  }
  void TearDown() override {
    SetLogger(nullptr);
    SetKeychain(nullptr);
    SetEnvironmentForTesting({});
  }
  bool Logged(std::string_view prefix) {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  std::shared_ptr<keychain::FakeKeychain> keychain_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

}  // namespace corvane::login::testing
