/*
 * Reads certificate identities from the files in one folder and chains several stores into one.
 * FileStore lists the regular files in name order and reads each one without following links. A
 * .p12 or .pfx file goes through ReadPKCS12; a .pem file needs exactly one private-key block,
 * which keygrove::ReadCertificates pairs with the certificates. Any file that does not give a
 * certificate and key is skipped. ChainStore appends the results of each store in turn and returns
 * the first error only when no store gave an identity.
 */
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "platform/identities/identities.h"

namespace corvane::identities {
namespace {

// The one private-key block of a PEM text holding a certificate and its key.
std::optional<std::string> KeyBlock(std::string_view data) {
  // ends_with matches "PRIVATE KEY" as well as the RSA, EC and ENCRYPTED forms; no block, or a
  // second one, gives nullopt.
  std::optional<std::string> key;
  while (auto b = keygrove::DecodePEM(data)) {
    if (b->first.type.ends_with("PRIVATE KEY")) {
      if (key) return std::nullopt;
      key = keygrove::EncodePEM(b->first);
    }
    // Continues with the text after the decoded block.
    data = b->second;
  }
  return key;
}

class FileStore final : public Store {
 public:
  FileStore(std::string dir, std::string pass) : dir_(std::move(dir)), pass_(std::move(pass)) {}

  base::Result<std::vector<Identity>> Identities() override {
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    std::error_code ec;
    // With an error code, a missing folder sets ec and the loop never runs, so the result is an
    // empty list rather than an error; an error partway through stops the listing.
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      // is_regular_file follows links, so a link to a regular file still gets in here; the
      // no-follow read below is what leaves it out.
      if (it->is_regular_file(ec)) paths.push_back(it->path().string());
    }
    // Sorting fixes the order of the output, for example a.p12 before b.pem.
    std::sort(paths.begin(), paths.end());
    std::vector<Identity> out;
    for (const auto& path : paths) {
      std::string ext = fs::path(path).extension().string();
      // Lowercasing lets names such as ID.P12 match.
      for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
      // Key files are the user's own: a link could point us at someone else's.
      auto data = base::ReadFileNoFollow(path, 1 << 20);
      if (!data) continue;
      // Starts as an error, so a file with any other extension falls through to the skip below.
      base::Result<Identity> id = base::Fail("not an identity file");
      if (ext == ".p12" || ext == ".pfx") {
        id = ReadPKCS12(*data, pass_);
      } else if (ext == ".pem") {
        auto key = KeyBlock(*data);
        base::Result<keygrove::Certificates> certs = base::Fail("no key");
        // The whole text goes in with the key block; a PEM with a certificate but no key never
        // gets this far.
        if (key) certs = keygrove::ReadCertificates(*data, *key, pass_);
        // The first certificate in the file is the identity; source is set after this.
        if (certs && !certs->certs.empty() && certs->key) id = Identity{certs->certs.front(), certs->key, ""};
      }
      if (!id) continue;
      id->source = path;
      out.push_back(std::move(*id));
    }
    return out;
  }

 private:
  std::string dir_;
  std::string pass_;
};

class ChainStore final : public Store {
 public:
  explicit ChainStore(std::vector<std::unique_ptr<Store>> stores) : stores_(std::move(stores)) {}

  base::Result<std::vector<Identity>> Identities() override {
    std::vector<Identity> out;
    std::optional<base::Error> first_err;
    for (auto& s : stores_) {
      auto ids = s->Identities();
      if (!ids) {
        if (!first_err) first_err = ids.error();
        continue;
      }
      for (auto& id : *ids) out.push_back(std::move(id));
    }
    // A partial success drops the errors of the stores that failed.
    if (out.empty() && first_err) return base::Fail(*first_err);
    return out;
  }

 private:
  std::vector<std::unique_ptr<Store>> stores_;
};

}  // namespace

base::Result<Identity> ReadPKCS12(std::string_view der, std::string_view pass) {
  // d2i_PKCS12 advances p; the size is passed as a long.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(der.size()));
  if (p12 == nullptr) {
    // The error queue is cleared so a failed parse leaves no OpenSSL errors for later calls on
    // this thread.
    ERR_clear_error();
    return base::Fail("not a PKCS#12 file");
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Copied into a std::string so the pass phrase is NUL-terminated for PKCS12_parse.
  std::string pw(pass);
  // Passing nullptr for the CA list means extra certificates in the file are not collected.
  int ok = PKCS12_parse(p12, pw.c_str(), &key, &cert, nullptr);
  PKCS12_free(p12);
  ERR_clear_error();
  // Either out value may have been set even on failure; both free functions accept null.
  if (ok != 1 || key == nullptr || cert == nullptr) {
    EVP_PKEY_free(key);
    X509_free(cert);
    return base::Fail("unable to open PKCS#12 file: wrong pass phrase or no certificate and key");
  }
  // The certificate and key pass to the keygrove smart pointers, with the OpenSSL free functions
  // as deleters.
  return Identity{keygrove::Certificate(cert, X509_free), keygrove::PrivateKey(key, EVP_PKEY_free), ""};
}

std::unique_ptr<Store> NewFileStore(std::string dir, std::string pass) {
  return std::make_unique<FileStore>(std::move(dir), std::move(pass));
}

std::unique_ptr<Store> Chain(std::vector<std::unique_ptr<Store>> stores) {
  return std::make_unique<ChainStore>(std::move(stores));
}

}  // namespace corvane::identities
