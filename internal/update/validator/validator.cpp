/*
 * Loads the update-signing key and runs the checks of the two validators: a Sigstore bundle over
 * the manifest, and an artifact's SHA-256 against the manifest's text. Each failure is wrapped
 * with a prefix that names the stage that refused it.
 */
#include "internal/update/validator/validator.h"

#include <cstdio>
#include <cstdlib>

#include "internal/logging/log.h"

namespace corvane::update::validator {

base::Result<sigstore::PublicKey> PublicCosignKey(std::string_view pem) {
  // This is recorded before pem is replaced, because after the next line pem is no longer empty
  // and could not tell which case applies.
  bool embedded = pem.empty();
  if (embedded) pem = EmbeddedCosignKey();
  auto loaded = sigstore::LoadPublicKeyPEM(pem);
  if (!loaded) {
    if (embedded) {
      // The built-in key has no caller to return an error to, so its load error goes straight to
      // stderr before the abort.
      std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
      std::abort();
    }
    return base::Fail(loaded.error());
  }
  // Text after the PEM block only warns; the key still loads and is used.
  if (loaded->trailing > 0) {
    logging::Warn("Trailing data detected after PEM public key block", {{"rest_len", loaded->trailing}});
  }
  return loaded->key;
}

base::Status CosignValidator::Validate(std::string_view filename, std::string_view release,
                                       std::string_view validation) const {
  // The bundle is parsed before the key is loaded, so a malformed bundle is reported even when the
  // key would also fail.
  auto bundle = sigstore::ParseBundle(validation);
  if (!bundle) return base::Fail(base::Errorf("unable to unmarshal bundle: {}", bundle.error()));
  // An empty KeyPEM selects the built-in key, whose defects abort the process instead of returning
  // here.
  auto key = PublicCosignKey(KeyPEM);
  if (!key) return base::Fail(base::Errorf("unable to load signature verifier: {}", key.error()));
  // A key that loads can still be refused as a verifier; both cases get the same prefix.
  if (auto st = sigstore::CheckVerifierKey(*key); !st) {
    return base::Fail(base::Errorf("unable to load signature verifier: {}", st.error()));
  }
  auto result = sigstore::Verify(*bundle, release, *key);
  if (!result) return base::Fail(base::Errorf("unable to verify manifest: {}", result.error()));
  logging::Info("Validated cosignature", {{"filename", filename}, {"results", result->ToJSON()}});
  return base::Ok();
}

base::Status ManifestValidator::Validate(std::string_view filename, std::string_view release, std::string_view) const {
  // With an empty hash the artifact is refused outright.
  if (HashSHA256.empty()) return base::Fail(fmt::format("no hash was set for validation of {}", filename));
  // The manifest's hash text is passed where a validator's validation bytes usually go.
  if (auto st = selfupdate::SHAValidator().Validate(filename, release, HashSHA256); !st) {
    return base::Fail(base::Errorf("unable to verify file '{}': {}", filename, st.error()));
  }
  logging::Info("Validated file SHA", {{"filename", filename}, {"sha", HashSHA256}});
  return base::Ok();
}

}  // namespace corvane::update::validator
