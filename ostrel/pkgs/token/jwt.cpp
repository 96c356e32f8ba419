/*
 * Implements the compact JWS pieces: unpadded base64url encoding and decoding, the header
 * algorithm names a token may carry, ES256 signing through OpenSSL, and conversion of JSON claim
 * numbers to whole seconds. SignES256 calls Base64URLEncode to add the signature segment to the
 * caller's "header.payload" text. The decoder and NumericDate are standalone helpers for code that
 * reads tokens. No state is shared between calls.
 */
#include "ostrel/pkgs/token/jwt.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

namespace corvane::token {
namespace {

// Index i holds the character for the 6-bit value i; DecodeChar is its inverse and must stay in
// step with it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a base64url character back to its 6-bit value, or -1 for anything else, including '='
// padding and whitespace.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // The output is ceil(4n/3) characters with no padding: for n = 4 bytes, (16+2)/3 = 6 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters (12 bits, the low 4 zero) and two leftover bytes give
  // three (18 bits, the low 2 zero); no '=' is added.
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

base::Result<std::string> Base64URLDecode(std::string_view text) {
  // A length of 4k+1 leaves a lone 6-bit character that cannot complete a byte; 4k+2 and 4k+3 are
  // the unpadded tails the encoder produces.
  if (text.size() % 4 == 1) return base::Fail("illegal base64 data: invalid length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int d = DecodeChar(text[i]);
    if (d < 0) return base::Fail(base::Errorf("illegal base64 data at input byte {}", i));
    // acc works as a bit queue: six bits go in per character and a byte comes out once eight are
    // buffered, masked to 0xff. Example: "QQ" is 010000 010000, which gives 01000001 ('A'); the
    // last 4 bits are dropped.
    acc = (acc << 6) | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

bool KnownSigningAlgorithm(std::string_view alg) {
  // An exact, case-sensitive match against these thirteen names; any other value, "none" included,
  // gives false.
  static constexpr std::array<std::string_view, 13> kAlgs = {
      "ES256", "ES384", "ES512", "EdDSA", "HS256", "HS384", "HS512",
      "PS256", "PS384", "PS512", "RS256", "RS384", "RS512"};
  for (auto a : kAlgs) {
    if (a == alg) return true;
  }
  return false;
}

base::Result<std::string> SignES256(std::string_view signing_input, evp_pkey_st* key) {
  // A null key or a key of any non-EC type is refused before OpenSSL is asked to sign.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return base::Fail("key is invalid: ES256 needs an ECDSA P-256 private key");
  }
  char curve[64] = {0};
  std::size_t curve_len = 0;
  // The group name is turned into a NID, so P-256 is accepted under any name OBJ_txt2nid knows for
  // it; every other curve fails here.
  if (EVP_PKEY_get_group_name(key, curve, sizeof(curve), &curve_len) != 1 ||
      OBJ_txt2nid(curve) != NID_X9_62_prime256v1) {
    return base::Fail("key is invalid: ES256 needs an ECDSA P-256 private key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t der_len = 0;
  // The first EVP_DigestSign call, with a null buffer, only reports the largest possible DER
  // length. The second call signs and rewrites der_len with the real length, which can be smaller.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return base::Fail("unable to sign token: ECDSA signing failed");
  }
  std::string der(der_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return base::Fail("unable to sign token: ECDSA signing failed");
  }
  // OpenSSL gives DER; JWS wants r and s as two 32-byte big-endian numbers.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Only der_len bytes, the length written by the second call, are parsed into r and s.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, long(der_len)),
                                                           ECDSA_SIG_free);
  if (!sig) return base::Fail("unable to sign token: bad ECDSA signature encoding");
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // BN_bn2binpad left-pads each number with zeros to exactly 32 bytes, so r fills bytes 0-31 and s
  // fills bytes 32-63 even when one of them is short.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
    return base::Fail("unable to sign token: bad ECDSA signature size");
  }
  // The result is the input, a '.', and the 86-character encoding of the 64-byte r||s.
  std::string token(signing_input);
  token += '.';
  token += Base64URLEncode(raw);
  return token;
}

std::optional<int64_t> NumericDate(const nlohmann::json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Unsigned first: the JSON library counts them as integers too, and one above the signed
  // range would read as a time long gone.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Example: 2^64-1 is clamped to INT64_MAX and does not wrap to a negative time.
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  // A conversion of a double outside the range is undefined: clamp first. 2^63 is exact as double.
  double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return std::nullopt;
  // trunc rounds toward zero, so 1.9 gives 1 and -1.9 gives -1. 2^63 is already outside int64,
  // hence >=; -2^63 is the minimum itself and still converts, hence <.
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

}  // namespace corvane::token
