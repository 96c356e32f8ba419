/*
 * Tests the keychain round trip against a fake keychain installed for the login helpers, and the
 * exact JSON text of a record.
 */
#include "internal/qvt/auth/auth.h"

#include <gtest/gtest.h>

#include "pellib/login/keyring.h"
#include "platform/keychain/keychain.h"

namespace corvane::qvt::auth {
namespace {

TEST(RegistrationAuth, StoredUnderIssuerAndRoundTrips) {
  auto kc = std::make_shared<keychain::FakeKeychain>();
  // The fake keychain is set process-wide and cleared at the end of the test.
  login::SetKeychain(kc);
  Info info{.alias = "al",
            .headers = {{"Authorization", "Bearer " + std::string(3000, 't')}},
            .heartbeatURL = "https://r/v1",
            .instanceID = "i-1",
            .issuer = "https://issuer.example",
            .updaterManaged = true};
  EXPECT_EQ(SaveRegistrationAuth("machine-1", nullptr).error().Message(), "auth is nil");
  ASSERT_TRUE(SaveRegistrationAuth("machine-1", &info).has_value());
  // The item's service is the client name and the issuer; a long record is chunked.
  EXPECT_TRUE(login::DataFromKeyring("corvane-qvt", "https://issuer.example", "machine-1").has_value());
  auto loaded = LoadRegistrationAuth("https://issuer.example", "machine-1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(*loaded, info);

  // A different issuer finds no item, and the error carries the load prefix.
  auto missing = LoadRegistrationAuth("https://other", "machine-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("unable to load QVT registration auth: "));
  login::SetKeychain(nullptr);
}

TEST(RegistrationAuth, JSONForm) {
  Info info{.alias = "a", .headers = {{"B", "2"}, {"A", "1"}}, .heartbeatURL = "u", .instanceID = "i", .issuer = "s"};
  // Headers given as B then A come out sorted, and updaterManaged, false here, is absent.
  EXPECT_EQ(ToJSON(info), R"({"alias":"a","headers":{"A":"1","B":"2"},"heartbeatURL":"u","instanceID":"i","issuer":"s"})");
  // One non-string header value rejects the whole record.
  EXPECT_FALSE(FromJSON(R"({"headers":{"A":1}})").has_value());
  EXPECT_FALSE(FromJSON("[]").has_value());
}

}  // namespace
}  // namespace corvane::qvt::auth
