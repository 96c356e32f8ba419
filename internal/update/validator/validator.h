// The two validators of update releases: CosignValidator checks the manifest's Sigstore bundle
// against the update-signing public key; ManifestValidator checks an artifact's SHA-256
// against the manifest.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "selfupdate/selfupdate.h"
#include "sigstore/sigstore.h"

namespace corvane::update::validator {

// The key built into the program ("data/cosign.pub"): the default of the signing-key setting.
std::string_view EmbeddedCosignKey();

// The update-signing key from its PEM text, the built-in one when pem is empty. The built-in
// key is part of the build, so a defect in it stops the process; a configured one that does
// not load is an error. Text after the PEM block is logged and ignored.
base::Result<sigstore::PublicKey> PublicCosignKey(std::string_view pem = {});

class CosignValidator final : public selfupdate::Validator {
 public:
  // The bundle's asset name: the manifest's name followed by ".sigstore".
  std::string UniqueFilename;
  // The signing key's PEM text; empty for the built-in key.
  std::string KeyPEM;

  std::string GetValidationAssetName(std::string_view) const override { return UniqueFilename; }
  // release: the manifest; validation: the bundle.
  base::Status Validate(std::string_view filename, std::string_view release,
                        std::string_view validation) const override;
};

class ManifestValidator final : public selfupdate::Validator {
 public:
  // The manifest's asset name.
  std::string UniqueFilename;
  // The artifact's "sha256" text as the manifest gives it.
  std::string HashSHA256;

  std::string GetValidationAssetName(std::string_view) const override { return UniqueFilename; }
  // release: the artifact; the validation bytes are not read.
  base::Status Validate(std::string_view filename, std::string_view release,
                        std::string_view validation) const override;
};

}  // namespace corvane::update::validator
