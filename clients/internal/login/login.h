// The client certificate of a mutual-TLS login, looked for in this order: the certificate and
// key files the settings name, the automatic pair "autologin-cert.pem" / "autologin-key.pem"
// in the user configuration folder, and the identities of the user's certificate stores that
// match the filter criteria (their keys stay in the store and sign for the TLS stack).
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/ipc/messages.h"
#include "keygrove/keygrove.h"
#include "platform/identities/identities.h"

namespace corvane::clients::login {

using CertFilterCriteria = ipc::CertFilterCriteria;

inline constexpr const char* kAutoCertName = "autologin-cert.pem";
inline constexpr const char* kAutoKeyName = "autologin-key.pem";
// Certificate template information, an extension some enterprise CAs write.
inline constexpr const char* kCertTemplateOID = "1.3.6.1.4.1.311.21.7";

// Either both paths, or the certificate, or nothing.
struct AuthMethod {
  std::string cert_path;
  std::string key_path;
  std::optional<keygrove::TLSCertificate> cert;
};

// Never fails: problems are logged and whatever was found is returned. A store error for
// one criteria ends the search. `store` may be null (no identity store on this machine).
AuthMethod FetchAuthMethod(std::string cert_path, std::string key_path, const std::vector<CertFilterCriteria>& criteria,
                           identities::Store* store);

// The first identity of the store whose certificate matches; nullopt when none does.
base::Result<std::optional<keygrove::TLSCertificate>> LoadCertificateByCommonName(const CertFilterCriteria& criteria,
                                                                                  identities::Store& store);

// Client-authentication usage, issuer common name (always compared, ignoring case), and the
// subject common name, authority key identifier and template when the criteria set them.
bool IsCertMatch(X509* cert, const CertFilterCriteria& criteria);

// The user's identity stores: the PKCS#11 tokens p11-kit knows (logged in with `pass` when they
// ask for a PIN) and the PKCS#12 / PEM files in the "identities" folder of the user
// configuration folder (opened with `pass`).
std::unique_ptr<identities::Store> NewUserStore(const std::string& pass);

// The first common name of the certificate's issuer, "" when it has none.
std::string IssuerCommonName(X509* cert);

}  // namespace corvane::clients::login
