// Client certificates and private keys from PEM files, encrypted keys included, and the
// certificate form a TLS client presents.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct x509_st;
struct evp_pkey_st;

namespace corvane::keygrove {

using Certificate = std::shared_ptr<x509_st>;
using PrivateKey = std::shared_ptr<evp_pkey_st>;

// One PEM block: its type, its headers in order and its decoded bytes.
struct PEMBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;

  const std::string* Header(std::string_view name) const;
};

// The first PEM block of data and what follows the line end of its END line; nullopt when
// the data holds no PEM block.
std::optional<std::pair<PEMBlock, std::string_view>> DecodePEM(std::string_view data);
std::string EncodePEM(const PEMBlock& block);

// What a TLS client presents: the chain in DER (leaf first), the key and the parsed leaf.
struct TLSCertificate {
  std::vector<std::string> chain_der;
  PrivateKey key;
  Certificate leaf;

  // The chain and the key as PEM, as TLS settings take them.
  std::string CertificatePEM() const;
  base::Result<std::string> KeyPEM() const;
};

struct Certificates {
  std::vector<Certificate> certs;
  PrivateKey key;
};

base::Result<std::pair<Certificate, PrivateKey>> ReadCertificatePEM(const std::string& cert_path,
                                                                    const std::string& key_path,
                                                                    std::string_view password);
base::Result<Certificates> ReadCertificatePEMs(const std::string& cert_path, const std::string& key_path,
                                               std::string_view password);
base::Result<Certificates> ReadCertificates(std::string_view cert_pem, std::string_view key_pem,
                                            std::string_view password);

base::Result<TLSCertificate> ToTLSCertificate(const Certificate& cert, const PrivateKey& key);

// ECDSA keys become "EC PRIVATE KEY" (SEC 1) blocks, RSA keys "RSA PRIVATE KEY" (PKCS #1).
base::Result<PEMBlock> KeyToPEM(const PrivateKey& key);

// Decrypts a block encrypted the legacy way (RFC 1423 "DEK-Info"); other blocks come back as
// they are.
base::Result<PEMBlock> DecryptPrivateKey(const PEMBlock& block, std::string_view password);

// The subject's common name of a certificate, "" when it has none.
std::string CommonName(const Certificate& cert);

}  // namespace corvane::keygrove
