/*
 * Exercises the installation-file reader and token helpers through temporary files, a table of
 * Authorization values, and unsigned JWTs built by the registry test fixture. Each test checks
 * both the values returned and the leading text of the error messages, so changes to those
 * messages show up here.
 */
#include "internal/qvt/config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/registry/registry.h"

namespace corvane::qvt {
namespace {

namespace fs = std::filesystem;

JWTConfig WithAuthorization(std::string a) { return JWTConfig{.registry_url = "https://r", .authorization = std::move(a)}; }

TEST(JWTConfig, ReadFile) {
  // Naming the folder after the process id keeps concurrent test runs from sharing files.
  fs::path dir = fs::temp_directory_path() / ("qvt-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Missing and empty files are no configuration and no error.
  auto missing = ReadJWTConfig((dir / "none.json").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // Opening and closing at once leaves a zero-byte file.
  std::ofstream(dir / "empty.json").close();
  auto empty = ReadJWTConfig((dir / "empty.json").string());
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  // An empty object decodes into a config with empty fields, so there is no token.
  std::ofstream(dir / "obj.json") << "{}";
  auto obj = ReadJWTConfig((dir / "obj.json").string());
  ASSERT_TRUE(obj.has_value() && obj->has_value());
  EXPECT_EQ((*obj)->Token(), "");

  std::ofstream(dir / "bad.json") << "{not json";
  auto bad = ReadJWTConfig((dir / "bad.json").string());
  ASSERT_FALSE(bad.has_value());
  // The message is checked only up to the path, since the rest comes from the JSON decoder.
  EXPECT_TRUE(bad.error().Message().starts_with("unable to decode file '" + (dir / "bad.json").string() + "': "));

  std::ofstream(dir / "good.json") << testregistry::InstallationFile("https://reg.example/v1", "a.b.c");
  auto good = ReadJWTConfig((dir / "good.json").string());
  ASSERT_TRUE(good.has_value() && good->has_value());
  EXPECT_EQ((*good)->registry_url, "https://reg.example/v1");
  // Token() must return exactly the token string given to the fixture.
  EXPECT_EQ((*good)->Token(), "a.b.c");

  // A folder at the path is an unreadable file, not a missing one.
  fs::create_directories(dir / "folder.json");
  auto folder = ReadJWTConfig((dir / "folder.json").string());
  // The read fails but the path exists, so the ENOENT check does not apply and an error comes
  // back.
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().Message().starts_with("Unable to read JWT file '"));
  // An ASSERT failure returns from the test early, so the folder is removed only when every
  // assertion above holds.
  fs::remove_all(dir);
}

TEST(JWTConfig, Token) {
  struct Case {
    std::string authorization, want;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"Bearer    abc  \t", "abc"},
      {"bearer abc", ""},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Basic abc", ""},
      {"", ""},
  };
  // Streaming the authorization value names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(WithAuthorization(c.authorization).Token(), c.want) << c.authorization;
}

TEST(JWTConfig, Claims) {
  std::string jwt = testregistry::UnsignedJWT(
      R"({"iss":"https://issuer.example","ten":7,"profile":{"kind":"endpoint","realm":"r1","region":"eu","source":"updater:saas"}})");
  auto cfg = WithAuthorization("Bearer " + jwt);
  auto claims = cfg.GetRegistrationClaims();
  ASSERT_TRUE(claims.has_value()) << claims.error().Message();
  EXPECT_EQ(claims->iss, "https://issuer.example");
  EXPECT_EQ(claims->ten, 7);
  EXPECT_EQ(claims->kind, "endpoint");
  EXPECT_EQ(claims->realm, "r1");
  EXPECT_EQ(claims->region, "eu");
  EXPECT_TRUE(cfg.IsQvtUpdaterManaged());
  EXPECT_EQ(cfg.GetTokenIssuer(), "https://issuer.example");

  auto other = WithAuthorization("Bearer " + testregistry::UnsignedJWT(R"({"profile":{"source":"manual"}})"));
  // Any source other than "updater:saas" is not updater-managed.
  EXPECT_FALSE(other.IsQvtUpdaterManaged());

  // Each entry fails at a different step of GetRegistrationClaims: no token, the wrong number of
  // dots, a payload that does not decode, a payload that decodes but is not usable claims, and a
  // claim of the wrong type.
  struct Bad {
    std::string authorization, want_prefix;
  } bad[] = {
      {"", "qvt JWT token is missing"},
      {"Bearer a.b", "invalid QVT JWT format"},
      {"Bearer a.b.c.d", "invalid QVT JWT format"},
      // Padding is not allowed in a JWT segment.
      {"Bearer a.eyJ0ZW4iOjF9==.c", "unable to decode QVT JWT payload: "},
      {"Bearer a." + std::string("bm90IGpzb24") + ".c", "unable to unmarshal QVT JWT claims: "},
      {"Bearer " + testregistry::UnsignedJWT(R"({"ten":"seven"})"), "unable to unmarshal QVT JWT claims: "},
  };
  for (const auto& b : bad) {
    auto cfg2 = WithAuthorization(b.authorization);
    auto c = cfg2.GetRegistrationClaims();
    ASSERT_FALSE(c.has_value()) << b.authorization;
    EXPECT_TRUE(c.error().Message().starts_with(b.want_prefix)) << c.error().Message();
    // Both helpers must fold every one of these failures into their empty answers.
    EXPECT_EQ(cfg2.GetTokenIssuer(), "");
    EXPECT_FALSE(cfg2.IsQvtUpdaterManaged());
  }
}

TEST(QvtToken, IdentityClaims) {
  auto token = [](const std::string& identity) {
    // Every identity token names its source type.
    std::string claims = identity;
    // Inserting after the opening bracket puts this claim first in every identity list. It matches
    // neither prefix, so only the claims passed in decide.
    claims.insert(1, R"("@source:type=qvt",)");
    return testregistry::UnsignedJWT(R"({"identity":)" + claims + R"(,"iss":"https://api.example"})");
  };
  EXPECT_TRUE(IsQvtToken(token(R"(["@origin=qvt","x=y"])")));
  EXPECT_TRUE(IsQvtToken(token(R"(["qvt:cus=42"])")));
  // A qvt:iss claim alone does not make a token count; only the two prefixes do.
  EXPECT_FALSE(IsQvtToken(token(R"(["@origin=web","qvt:iss=x"])")));
  EXPECT_FALSE(IsQvtToken("not a token"));
  // With two issuer claims, the first is returned.
  EXPECT_EQ(GetQvtIssuer(token(R"(["a=b","qvt:iss=https://one","qvt:iss=https://two"])")), "https://one");
  EXPECT_EQ(GetQvtIssuer(token(R"(["a=b"])")), "");
  EXPECT_EQ(GetQvtIssuer("garbage"), "");
}

}  // namespace
}  // namespace corvane::qvt
