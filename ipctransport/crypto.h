// Key agreement and frame sealing of the transport: X25519, SHA-256 and AES-256-GCM.
// OpenSSL stays behind this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::ipctransport {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;
inline constexpr std::size_t kX25519KeySize = 32;

// One side's ephemeral X25519 key pair.
class KeyPair {
 public:
  static base::Result<KeyPair> Generate();
  KeyPair(KeyPair&&) noexcept;
  KeyPair& operator=(KeyPair&&) noexcept;
  ~KeyPair();

  // The 32 raw public key bytes.
  const std::string& PublicKey() const { return public_; }
  // SHA-256 of the shared secret with the peer's raw public key: the AES-256 key.
  base::Result<std::array<uint8_t, 32>> DeriveKey(std::string_view peer_public) const;

 private:
  KeyPair() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string public_;
};

// Accepts a peer's raw public key when it is a usable X25519 key.
base::Status ValidatePublicKey(std::string_view raw);

// AES-256-GCM with a fresh random 12-byte nonce per record and no additional data. Sealing and
// opening each keep their own cipher state, so one task may seal while another opens.
class Aead {
 public:
  static base::Result<std::unique_ptr<Aead>> New(const std::array<uint8_t, 32>& key);
  ~Aead();

  // Appends nonce | ciphertext of (head then rest) | tag to out.
  base::Status Seal(std::string_view head, std::string_view rest, std::string& out);
  // Opens nonce | ciphertext | tag. The first head.size() plaintext bytes land in head, the
  // others in rest. Returns the plaintext length.
  base::Result<std::size_t> Open(std::string_view sealed, std::span<char> head, std::string& rest);

 private:
  Aead() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills buf from the system's cryptographic random source.
base::Status RandomBytes(std::span<uint8_t> buf);

}  // namespace corvane::ipctransport
