/*
 * Reads client certificates and private keys from PEM text or files, decrypting legacy-encrypted
 * keys with a password, and turns a certificate and key into what a TLS client presents. DecodePEM
 * yields one block plus the text after it. ReadCertificates takes the single key block and
 * decrypts it when it carries DEK-Info. It then runs KeyPair, which collects the CERTIFICATE
 * blocks and proves the key matches the first one, and finally parses each certificate and the key
 * by block type. EncodePEM and KeyToPEM go the other way, and ToTLSCertificate reuses KeyPair by
 * wrapping the certificate back into PEM.
 */
#include "keygrove/keygrove.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace corvane::keygrove {
namespace {

// Standard base64 with padding, as PEM bodies carry it; line breaks and blanks are skipped.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Whitespace is dropped first so the length check below counts only base64 characters.
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') clean += c;
  }
  // EVP_DecodeBlock works on whole 4-character groups, so any other length is refused instead of
  // being half-decoded.
  if (clean.size() % 4 != 0) return std::nullopt;
  // Each 4 characters give 3 bytes, and EVP_DecodeBlock reports that full count with the padding
  // bytes included.
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
  if (n < 0) return std::nullopt;
  // Strips the zero bytes EVP_DecodeBlock emits for '=' padding: "QQ==" decodes to n = 3, pad = 2,
  // leaving 1 byte.
  std::size_t pad = 0;
  while (pad < 2 && pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  out.resize(std::size_t(n) - pad);
  return out;
}

std::string EncodeBase64(std::string_view data) {
  // Four characters per started 3-byte group, plus one for the NUL that EVP_EncodeBlock writes; 1
  // byte needs 4 + 1 = 5, and the resize to n = 4 drops the NUL.
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(std::size_t(n));
  return out;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits off the first line and advances rest past its '\n'; with no '\n' the whole input is the
// line and rest becomes empty. A trailing '\r' is dropped, so "ab\r\ncd" gives "ab" and leaves
// "cd".
std::string_view NextLine(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Prefixes what with the oldest queued OpenSSL error, then clears the queue so later calls see no
// entries from this failure; with nothing queued it returns what alone.
std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return fmt::format("{}: {}", what, buf);
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("open {}: no such file or not readable", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Refuses a certificate followed by extra bytes, since d2i_X509 advances p only over what it
// consumed; the returned pointer owns the X509 and frees it with X509_free.
Certificate ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return Certificate(x, X509_free);
}

// Tries the traditional RSA (PKCS #1) and EC (SEC 1) forms, then d2i_AutoPrivateKey, which also
// reads PKCS #8; each attempt starts from a fresh p at the beginning. The error queue is cleared
// only when every attempt fails.
PrivateKey ParsePrivateKeyAny(std::string_view der) {
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_EC}) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (EVP_PKEY* k = d2i_PrivateKey(type, nullptr, &p, long(der.size()))) return PrivateKey(k, EVP_PKEY_free);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, long(der.size()))) return PrivateKey(k, EVP_PKEY_free);
  ERR_clear_error();
  return nullptr;
}

// The chain from every CERTIFICATE block, and the key, which must belong to the first
// certificate: the checks a TLS library makes before it presents a certificate.
base::Result<std::vector<std::string>> KeyPair(std::string_view cert_pem, std::string_view key_der) {
  std::vector<std::string> chain;
  std::string_view rest = cert_pem;
  // DecodePEM returns a block and the text after it, so this loop walks every block; other block
  // types are skipped, and text holding no further complete block ends the walk.
  while (auto b = DecodePEM(rest)) {
    if (b->first.type == "CERTIFICATE") chain.push_back(b->first.bytes);
    rest = b->second;
  }
  if (chain.empty()) return base::Fail("tls: failed to find any PEM data in certificate input");
  PrivateKey key = ParsePrivateKeyAny(key_der);
  if (!key) return base::Fail("tls: failed to parse private key");
  Certificate leaf = ParseDER(chain.front());
  if (!leaf) return base::Fail(OpenSSLError("tls: failed to parse certificate"));
  // get0 leaves ownership with the certificate, so pub is not freed; anything other than 1 from
  // EVP_PKEY_eq, errors included, counts as a mismatch.
  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  if (!pub || EVP_PKEY_eq(pub, key.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  // The DER chain in input order, leaf first.
  return chain;
}

}  // namespace

// Returns the first header whose name matches exactly, or null; the pointer is valid only while
// headers is unchanged.
const std::string* PEMBlock::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// A BEGIN marker counts only at the start of data or right after '\n'. A marker elsewhere, a BEGIN
// line not ending in dashes, a missing END line, or a body that is not valid base64 makes the
// search resume just past that BEGIN, so a later valid block is still found.
std::optional<std::pair<PEMBlock, std::string_view>> DecodePEM(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = data;
  for (;;) {
    auto pos = rest.find(kBegin);
    if (pos == std::string_view::npos) return std::nullopt;
    if (pos != 0 && rest[pos - 1] != '\n') {
      rest = rest.substr(pos + kBegin.size());
      continue;
    }
    rest = rest.substr(pos + kBegin.size());
    std::string_view after = rest;
    std::string_view line = TrimRight(NextLine(after));
    // The type is the text between "BEGIN " and the closing dashes once trailing blanks are
    // trimmed, e.g. "EC PRIVATE KEY".
    if (!line.ends_with(kDashes)) continue;
    PEMBlock block;
    block.type = std::string(line.substr(0, line.size() - kDashes.size()));
    // Headers: "Key: value" lines up to the first line without a colon.
    std::string_view body_start = after;
    // probe lets a line be inspected without consuming it: after moves on only over a header line,
    // or over the single blank line that closes a header section.
    for (;;) {
      std::string_view probe = after;
      std::string_view l = NextLine(probe);
      auto colon = l.find(':');
      // A blank line with no headers before it is left in the body, where DecodeBase64 skips it.
      if (l.empty() || colon == std::string_view::npos) {
        if (!block.headers.empty() && l.empty()) after = probe;  // the blank line after headers
        break;
      }
      auto trim = [](std::string_view s) {
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        return std::string(TrimRight(s));
      };
      // Only the first colon splits, and both sides are trimmed, so "DEK-Info: AES-128-CBC,00"
      // gives ("DEK-Info", "AES-128-CBC,00").
      block.headers.emplace_back(trim(l.substr(0, colon)), trim(l.substr(colon + 1)));
      after = probe;
    }
    if (block.headers.empty()) after = body_start;
    // The END marker must name the same type, so a BEGIN X block closed by END Y is not matched.
    std::string end_marker = "-----END " + block.type + "-----";
    auto end = after.find(end_marker);
    if (end == std::string_view::npos) continue;
    auto body = DecodeBase64(after.substr(0, end));
    if (!body) continue;
    block.bytes = std::move(*body);
    std::string_view tail = after.substr(end + end_marker.size());
    NextLine(tail);  // the rest of the END line and its line end
    // For "...-----END X-----\n\nnext" the tail is "\nnext", so a trailing blank line still shows
    // up as leftover text.
    return std::pair{std::move(block), tail};
  }
}

// Headers and their closing blank line are written only when there are some. The body is base64
// wrapped at 64 characters per line, every line ends in '\n', and an empty body gives no body
// lines.
std::string EncodePEM(const PEMBlock& block) {
  std::string out = "-----BEGIN " + block.type + "-----\n";
  if (!block.headers.empty()) {
    // Sorting a copy leaves the block as it was; the stable sort keeps duplicate names in their
    // original order.
    auto hs = block.headers;
    // Proc-Type leads, as RFC 1421 wants; the rest in name order.
    std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) {
      if ((a.first == "Proc-Type") != (b.first == "Proc-Type")) return a.first == "Proc-Type";
      return a.first < b.first;
    });
    for (const auto& [k, v] : hs) out += k + ": " + v + "\n";
    out += "\n";
  }
  std::string b64 = EncodeBase64(block.bytes);
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + block.type + "-----\n";
  return out;
}

// A block without DEK-Info comes back unchanged. Otherwise the header splits at its first comma
// into a cipher name and a hex IV, and only the four CBC ciphers below are accepted.
base::Result<PEMBlock> DecryptPrivateKey(const PEMBlock& block, std::string_view password) {
  const std::string* dek = block.Header("DEK-Info");
  if (!dek) return block;
  auto comma = dek->find(',');
  if (comma == std::string::npos) return base::Fail("x509: malformed DEK-Info header");
  std::string name = dek->substr(0, comma), iv_hex = dek->substr(comma + 1);
  const EVP_CIPHER* cipher = nullptr;
  if (name == "AES-128-CBC") cipher = EVP_aes_128_cbc();
  if (name == "AES-192-CBC") cipher = EVP_aes_192_cbc();
  if (name == "AES-256-CBC") cipher = EVP_aes_256_cbc();
  if (name == "DES-EDE3-CBC") cipher = EVP_des_ede3_cbc();
  if (!cipher) return base::Fail("x509: unknown encryption mode");
  std::string iv;
  // Two hex digits per byte; an odd final digit is not read, and a pair std::stoi cannot parse
  // fails the whole header.
  for (std::size_t i = 0; i + 1 < iv_hex.size(); i += 2) {
    try {
      iv += char(std::stoi(iv_hex.substr(i, 2), nullptr, 16));
    } catch (...) {
      return base::Fail("x509: malformed DEK-Info header");
    }
  }
  const int block_size = EVP_CIPHER_get_block_size(cipher);
  // The IV must fit the cipher, 16 bytes for AES and 8 for DES-EDE3, and hold at least the 8 bytes
  // used as salt.
  if (int(iv.size()) != EVP_CIPHER_get_iv_length(cipher) || iv.size() < 8) {
    return base::Fail("x509: incorrect IV size");
  }
  // CBC with padding yields whole blocks, so an empty or ragged body cannot be valid ciphertext.
  if (block.bytes.empty() || block.bytes.size() % std::size_t(block_size) != 0) {
    return base::Fail("x509: encrypted PEM data is not a multiple of the block size");
  }
  // RFC 1423 key: MD5 over password and the first 8 IV bytes, repeated as needed.
  unsigned char key[EVP_MAX_KEY_LENGTH];
  const auto* salt = reinterpret_cast<const unsigned char*>(iv.data());
  // EVP_BytesToKey takes 8 salt bytes, the IV's first 8, runs one MD5 round, and fills as many key
  // bytes as the cipher needs; no IV is derived, since it comes from the header.
  if (EVP_BytesToKey(cipher, EVP_md5(), salt, reinterpret_cast<const unsigned char*>(password.data()),
                     int(password.size()), 1, key, nullptr) <= 0) {
    return base::Fail("x509: key derivation failed");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // EVP_DecryptUpdate may write up to one block more than its input, so the buffer has that room;
  // the resize below keeps only the n1 + n2 bytes produced.
  std::string out(block.bytes.size() + std::size_t(block_size), '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A wrong password normally shows up as a failed padding check in EVP_DecryptFinal_ex, so every
  // failure here reports the password message.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, salt) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(block.bytes.data()),
                        int(block.bytes.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    ERR_clear_error();
    return base::Fail("x509: decryption password incorrect");
  }
  out.resize(std::size_t(n1 + n2));
  // A wrong password that happens to leave valid padding still yields no key.
  if (!ParsePrivateKeyAny(out)) return base::Fail("x509: decryption password incorrect");
  // The result keeps the type but drops the headers, since the bytes are now plain DER.
  return PEMBlock{block.type, {}, std::move(out)};
}

// The key is decoded and decrypted before the certificate text is looked at, so a wrong password
// is reported even when the certificate input is not PEM.
base::Result<Certificates> ReadCertificates(std::string_view cert_pem, std::string_view key_pem,
                                            std::string_view password) {
  auto first = DecodePEM(key_pem);
  if (!first) return base::Fail("unable to decode key: no PEM data found in the given key bytes");
  // Anything after the key's END line, even a single blank line, counts as a second block and is
  // refused.
  if (!first->second.empty()) return base::Fail("multiple private keys found: this is not supported");
  PEMBlock block = std::move(first->first);
  if (block.Header("DEK-Info")) {
    auto dec = DecryptPrivateKey(block, password);
    if (!dec) return base::Fail(dec.error());
    block = std::move(*dec);
  }
  // KeyPair parses the key in any form it knows and checks it against the first certificate, so an
  // unparsable key fails here, before the type switch below.
  auto chain = KeyPair(cert_pem, block.bytes);
  if (!chain) return base::Fail(chain.error());
  Certificates out;
  for (const auto& der : *chain) {
    Certificate c = ParseDER(der);
    if (!c) return base::Fail(OpenSSLError("x509: malformed certificate"));
    out.certs.push_back(std::move(c));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
  const long len = long(block.bytes.size());
  EVP_PKEY* k = nullptr;
  // The key is decoded strictly by block type: PKCS #8 for "PRIVATE KEY", SEC 1 for EC and PKCS #1
  // for RSA.
  if (block.type == "PRIVATE KEY") {
    k = d2i_AutoPrivateKey(nullptr, &p, len);
    if (!k) return base::Fail(base::Errorf("failed to unmarshal private key: {}", OpenSSLError("x509: malformed PKCS#8")));
  } else if (block.type == "EC PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    if (!k) return base::Fail(base::Errorf("failed to unmarshal EC private key: {}", OpenSSLError("x509: malformed SEC 1 key")));
  } else if (block.type == "RSA PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    if (!k) return base::Fail(base::Errorf("failed to unmarshal RSA private key: {}", OpenSSLError("x509: malformed PKCS#1 key")));
  } else {
    return base::Fail(base::Errorf("unsuported private key type: {}", block.type));
  }
  out.key = PrivateKey(k, EVP_PKEY_free);
  return out;
}

base::Result<Certificates> ReadCertificatePEMs(const std::string& cert_path, const std::string& key_path,
                                               std::string_view password) {
  auto cert = ReadFile(cert_path);
  if (!cert) return base::Fail(base::Errorf("unable to read cert pem file: {}", cert.error()));
  auto key = ReadFile(key_path);
  if (!key) return base::Fail(base::Errorf("unable to read key pem file: {}", key.error()));
  return ReadCertificates(*cert, *key, password);
}

base::Result<std::pair<Certificate, PrivateKey>> ReadCertificatePEM(const std::string& cert_path,
                                                                    const std::string& key_path,
                                                                    std::string_view password) {
  auto all = ReadCertificatePEMs(cert_path, key_path, password);
  if (!all) return base::Fail(all.error());
  // certs cannot be empty here, because KeyPair refuses input without a CERTIFICATE block; front()
  // is the leaf.
  return std::pair{all->certs.front(), all->key};
}

base::Result<PEMBlock> KeyToPEM(const PrivateKey& key) {
  // A null key is reported as "nil", and any type other than EC or RSA by OpenSSL's name for it,
  // e.g. "ED25519".
  int id = key ? EVP_PKEY_get_base_id(key.get()) : EVP_PKEY_NONE;
  if (id != EVP_PKEY_EC && id != EVP_PKEY_RSA) {
    std::string type = key ? std::string(EVP_PKEY_get0_type_name(key.get()) ? EVP_PKEY_get0_type_name(key.get()) : "unknown")
                           : "nil";
    return base::Fail(base::Errorf("given key is not compatible: {}", type));
  }
  // The traditional encodings: SEC 1 for EC keys, PKCS #1 for RSA keys.
  unsigned char* der = nullptr;
  // With der null, i2d_PrivateKey allocates the buffer, which is copied into the block and then
  // freed with OPENSSL_free.
  int len = i2d_PrivateKey(key.get(), &der);
  if (len <= 0) return base::Fail(OpenSSLError("unable to encode private key"));
  PEMBlock block{id == EVP_PKEY_EC ? "EC PRIVATE KEY" : "RSA PRIVATE KEY", {},
                 std::string(reinterpret_cast<char*>(der), std::size_t(len))};
  OPENSSL_free(der);
  return block;
}

base::Result<TLSCertificate> ToTLSCertificate(const Certificate& cert, const PrivateKey& key) {
  auto key_block = KeyToPEM(key);
  if (!key_block) return base::Fail(key_block.error());
  unsigned char* der = nullptr;
  // A null certificate reports the same message as certificate input without PEM data.
  int len = cert ? i2d_X509(cert.get(), &der) : 0;
  if (len <= 0) return base::Fail("tls: failed to find any PEM data in certificate input");
  std::string cert_der(reinterpret_cast<char*>(der), std::size_t(len));
  OPENSSL_free(der);
  // Wrapping the certificate back into PEM lets KeyPair apply the same key-match check used for
  // files; its chain holds this one certificate.
  auto chain = KeyPair(EncodePEM({"CERTIFICATE", {}, cert_der}), key_block->bytes);
  if (!chain) return base::Fail(chain.error());
  return TLSCertificate{std::move(*chain), key, cert};
}

std::string TLSCertificate::CertificatePEM() const {
  std::string out;
  // One CERTIFICATE block per chain entry, concatenated in chain order.
  for (const auto& der : chain_der) out += EncodePEM({"CERTIFICATE", {}, der});
  return out;
}

base::Result<std::string> TLSCertificate::KeyPEM() const {
  auto block = KeyToPEM(key);
  if (!block) return base::Fail(block.error());
  return EncodePEM(*block);
}

// The first common-name entry of the subject, converted to UTF-8 whatever its ASN.1 string type;
// empty on a null certificate, no CN or a failed conversion.
std::string CommonName(const Certificate& cert) {
  if (!cert) return "";
  X509_NAME* name = X509_get_subject_name(cert.get());
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), std::size_t(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace corvane::keygrove
