/*
 * Tests the keygrove reader end to end with keys and certificates that OpenSSL generates at run
 * time. Each supported key form and encryption is written by OpenSSL's own PEM writers, read back,
 * turned into a TLS identity, and read again from the PEM that identity produces. Further tests
 * pin the messages for refused inputs and read a three-certificate chain from files. They also
 * check that an Ed25519 key reads but cannot become a TLS identity, and run DecryptPrivateKey on
 * plain and encrypted blocks.
 */
#include "keygrove/keygrove.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane::keygrove {
namespace {

// An unknown kind leaves k null, giving an empty PrivateKey.
PrivateKey MakeKey(const std::string& kind) {
  EVP_PKEY* k = nullptr;
  if (kind == "ec") k = EVP_EC_gen("P-256");
  if (kind == "rsa") k = EVP_RSA_gen(2048);
  if (kind == "ed25519") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  return PrivateKey(k, EVP_PKEY_free);
}

// A certificate for `key` named `cn`, signed by the issuer (self-signed when none).
Certificate MakeCert(const std::string& cn, const PrivateKey& key, const Certificate& issuer = nullptr,
                     const PrivateKey& issuer_key = nullptr) {
  X509* x = X509_new();
  // Version field 2 is X.509 v3, since the field counts from zero.
  X509_set_version(x, 2);
  // The static counter gives each certificate made in one run its own serial number.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago to a day ahead, so the certificate is already valid when the test reads
  // it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the subject name is also the issuer name, making the certificate
  // self-signed.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer.get()) : name);
  X509_set_pubkey(x, key.get());
  EVP_PKEY* signer = issuer_key ? issuer_key.get() : key.get();
  bool ed = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519;
  // Ed25519 signs the message directly and takes no separate digest, so X509_sign gets nullptr for
  // it; other keys use SHA-256.
  X509_sign(x, signer, ed ? nullptr : EVP_sha256());
  return Certificate(x, X509_free);
}

// p points into the BIO's buffer, so the text is copied out before BIO_free.
std::string CertPEM(const Certificate& c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c.get());
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, std::size_t(n));
  BIO_free(b);
  return out;
}

// "pkcs8", "traditional", or an encryption of the traditional form ("aes", "3des").
std::string KeyPEM(const PrivateKey& k, const std::string& form, const std::string& pass = "") {
  BIO* b = BIO_new(BIO_s_mem());
  if (form == "pkcs8") {
    PEM_write_bio_PrivateKey(b, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    // Any form other than "aes" or "3des" gets no cipher, so "traditional" writes an unencrypted
    // SEC 1 or PKCS #1 block.
    const EVP_CIPHER* c = form == "aes" ? EVP_aes_256_cbc() : form == "3des" ? EVP_des_ede3_cbc() : nullptr;
    PEM_write_bio_PrivateKey_traditional(b, k.get(), c, reinterpret_cast<const unsigned char*>(pass.data()),
                                         int(pass.size()), nullptr, nullptr);
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, std::size_t(n));
  BIO_free(b);
  return out;
}

TEST(ReadCertificates, EveryKeyFormBecomesATLSIdentity) {
  struct Case {
    std::string kind, form, password, block_type;
  } cases[] = {
      {"ec", "pkcs8", "", "PRIVATE KEY"},
      {"ec", "traditional", "", "EC PRIVATE KEY"},
      {"rsa", "traditional", "", "RSA PRIVATE KEY"},
      {"rsa", "pkcs8", "", "PRIVATE KEY"},
      {"ec", "aes", "s3cret", "EC PRIVATE KEY"},
      {"rsa", "3des", "pw", "RSA PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.form);
    auto key = MakeKey(c.kind);
    auto cert = MakeCert("client-" + c.kind, key);
    std::string key_pem = KeyPEM(key, c.form, c.password);
    // Confirms the helper wrote the block type the case names, and a DEK-Info header exactly when
    // a password is given.
    EXPECT_NE(key_pem.find("BEGIN " + c.block_type), std::string::npos);
    EXPECT_EQ(key_pem.find("DEK-Info") != std::string::npos, !c.password.empty());
    auto got = ReadCertificates(CertPEM(cert), key_pem, c.password);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->certs.size(), 1u);
    // Comparing with the generated key shows that decryption and parsing kept the key intact.
    EXPECT_EQ(EVP_PKEY_eq(got->key.get(), key.get()), 1);
    EXPECT_EQ(CommonName(got->certs[0]), "client-" + c.kind);

    auto tls = ToTLSCertificate(got->certs[0], got->key);
    ASSERT_TRUE(tls) << tls.error().Message();
    EXPECT_EQ(tls->chain_der.size(), 1u);
    EXPECT_EQ(X509_cmp(tls->leaf.get(), cert.get()), 0);
    // The PEM forms round-trip through the reader.
    auto key_text = tls->KeyPEM();
    ASSERT_TRUE(key_text);
    // An empty password suffices because KeyPEM writes the key unencrypted.
    EXPECT_TRUE(ReadCertificates(tls->CertificatePEM(), *key_text, ""));
  }
}

TEST(ReadCertificates, RefusesWhatItCannotUse) {
  auto key = MakeKey("ec");
  auto cert = MakeCert("c", key);
  std::string cert_pem = CertPEM(cert);
  std::string key_pem = KeyPEM(key, "traditional");
  auto other = MakeKey("ec");
  std::string enc = KeyPEM(key, "aes", "right");
  PEMBlock odd{"OPENSSH PRIVATE KEY", {}, "xyz"};

  struct Case {
    std::string name, cert, key, password, err;
  } cases[] = {
      {"no PEM", cert_pem, "just text", "", "unable to decode key: no PEM data found in the given key bytes"},
      {"key then certificate", cert_pem, key_pem + cert_pem, "", "multiple private keys found: this is not supported"},
      {"key then empty line", cert_pem, key_pem + "\n", "", "multiple private keys found: this is not supported"},
      {"wrong password", "not even a certificate", enc, "wrong", "x509: decryption password incorrect"},
      {"key of another certificate", cert_pem, KeyPEM(other, "traditional"), "", "tls: private key does not match public key"},
      {"no certificate", "", key_pem, "", "tls: failed to find any PEM data in certificate input"},
      {"unknown key type", cert_pem, EncodePEM(odd), "", "tls: failed to parse private key"},
  };
  // Each case breaks one thing and leaves the rest valid, so the expected message shows which
  // check refused it.
  for (const auto& c : cases) {
    auto got = ReadCertificates(c.cert, c.key, c.password);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.err) << c.name;
    // No message may echo the rejected input text.
    EXPECT_EQ(got.error().Message().find("just text"), std::string::npos);
  }
}

TEST(ReadCertificates, ChainOfThreeAndEd25519) {
  auto root_key = MakeKey("ec");
  auto root = MakeCert("root", root_key);
  auto mid_key = MakeKey("ec");
  auto mid = MakeCert("mid", mid_key, root, root_key);
  auto leaf_key = MakeKey("rsa");
  auto leaf = MakeCert("leaf", leaf_key, mid, mid_key);
  std::string chain = CertPEM(leaf) + CertPEM(mid) + CertPEM(root);

  // The process id keeps this directory apart from concurrent runs.
  auto dir = std::filesystem::temp_directory_path() / ("keygrove-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << chain;
  std::ofstream(dir / "key.pem") << KeyPEM(leaf_key, "pkcs8");
  auto all = ReadCertificatePEMs((dir / "cert.pem").string(), (dir / "key.pem").string(), "");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->certs.size(), 3u);
  // Certificates keep file order, so the root, written last, is third.
  EXPECT_EQ(CommonName(all->certs[2]), "root");
  auto one = ReadCertificatePEM((dir / "cert.pem").string(), (dir / "key.pem").string(), "");
  ASSERT_TRUE(one);
  // ReadCertificatePEM returns only the first certificate, the leaf.
  EXPECT_EQ(CommonName(one->first), "leaf");
  auto missing = ReadCertificatePEM((dir / "nope.pem").string(), (dir / "key.pem").string(), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("unable to read cert pem file: "));
  auto missing_key = ReadCertificatePEM((dir / "cert.pem").string(), (dir / "nope.pem").string(), "");
  ASSERT_FALSE(missing_key);
  EXPECT_TRUE(missing_key.error().Message().starts_with("unable to read key pem file: "));
  std::filesystem::remove_all(dir);

  auto ed = MakeKey("ed25519");
  auto ed_cert = MakeCert("ed", ed);
  // PKCS #8 lets an Ed25519 key be read, while ToTLSCertificate accepts only EC and RSA keys.
  auto got = ReadCertificates(CertPEM(ed_cert), KeyPEM(ed, "pkcs8"), "");
  ASSERT_TRUE(got) << got.error().Message();
  auto tls = ToTLSCertificate(got->certs[0], got->key);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Message(), "given key is not compatible: ED25519");
}

TEST(DecryptPrivateKey, PlainBlocksPassAndHeadersAreDropped) {
  PEMBlock plain{"EC PRIVATE KEY", {}, "abc"};
  // Without DEK-Info the block comes back unchanged and the password goes unused.
  auto same = DecryptPrivateKey(plain, "x");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->bytes, "abc");

  auto key = MakeKey("ec");
  auto block = DecodePEM(KeyPEM(key, "aes", "pw"));
  ASSERT_TRUE(block);
  ASSERT_NE(block->first.Header("Proc-Type"), nullptr);
  auto dec = DecryptPrivateKey(block->first, "pw");
  ASSERT_TRUE(dec) << dec.error().Message();
  // Decryption drops Proc-Type and DEK-Info but keeps the block type.
  EXPECT_TRUE(dec->headers.empty());
  EXPECT_EQ(dec->type, "EC PRIVATE KEY");
  // Re-encoding an encrypted block keeps its headers readable.
  auto again = DecodePEM(EncodePEM(block->first));
  ASSERT_TRUE(again);
  // Equality holds because the headers as read already follow EncodePEM's order, Proc-Type first.
  EXPECT_EQ(again->first.headers, block->first.headers);
  EXPECT_EQ(again->first.bytes, block->first.bytes);
}

}  // namespace
}  // namespace corvane::keygrove
