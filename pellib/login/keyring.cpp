/*
 * Stores identity tokens in one keychain for the whole process, under the service name
 * clientName@apiURL and an account. Keychain() opens a file keychain on first use and keeps it; a
 * failed open is kept as a keychain whose Set, Get, Delete and DeleteAll return that error, so the
 * open is not retried. Tokens over kMaxTokenSize bytes are refused, and those up to kChunkSize are
 * stored as they are. Longer ones are split into chunks under the account plus a numbered suffix,
 * while the account itself holds a JSON header with the chunk count and suffix. Readers and the
 * remover decode that header to find the chunks, and treat a value that is no header as the token
 * itself.
 */
#include "pellib/login/keyring.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "pellib/login/log.h"

namespace corvane::login {
namespace {

using nlohmann::json;

// %d becomes the chunk index: account 501 with chunk 2 gives 501-chunk2.
constexpr std::string_view kChunkSuffix = "-chunk%d";

// Guards Current(); both are function-local statics built on first use.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<keychain::Keychain>& Current() {
  static std::shared_ptr<keychain::Keychain> k;
  return k;
}

// A keychain that could not be opened: every call reports why.
class BrokenKeychain final : public keychain::Keychain {
 public:
  explicit BrokenKeychain(base::Error err) : err_(std::move(err)) {}
  base::Status Set(std::string_view, std::string_view, std::string_view) override { return base::Fail(err_); }
  base::Result<std::string> Get(std::string_view, std::string_view) override { return base::Fail(err_); }
  base::Status Delete(std::string_view, std::string_view) override { return base::Fail(err_); }
  base::Status DeleteAll(std::string_view) override { return base::Fail(err_); }

 private:
  base::Error err_;
};

struct TokenHeader {
  int64_t chunks = 0;
  std::string suffix;
};

// Decodes a stored value as a chunk header; members match regardless of case.
base::Result<TokenHeader> DecodeHeader(std::string_view value) {
  // Parsed without exceptions; a plain JWT is not JSON and fails here, which DataFromKeyring takes
  // as an unchunked token.
  json j = json::parse(value, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid character in JSON value");
  TokenHeader h;
  // JSON null decodes to the empty header with zero chunks.
  if (j.is_null()) return h;
  if (!j.is_object()) return base::Fail("cannot unmarshal into a token header");
  // Unknown members are ignored, and a later member matching in another case overwrites an earlier
  // one.
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = it.key();
    for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (key == "chunks" && !it->is_null()) {
      if (!it->is_number_integer()) return base::Fail("cannot unmarshal chunks into an integer");
      h.chunks = it->get<int64_t>();
      // Negative counts pass here; every caller treats chunks <= 0 as no chunks.
      if (h.chunks > kMaxChunks) return base::Fail(base::Errorf("chunks {} exceeds the limit of {}", h.chunks, kMaxChunks));
    } else if (key == "suffix" && !it->is_null()) {
      if (!it->is_string()) return base::Fail("cannot unmarshal suffix into a string");
      h.suffix = it->get<std::string>();
    }
  }
  return h;
}

std::string ChunkAccount(std::string_view account, const std::string& suffix, int64_t k) {
  std::string s = suffix;
  // Only the first %d is replaced.
  if (auto pos = s.find("%d"); pos != std::string::npos) s.replace(pos, 2, std::to_string(k));
  return std::string(account) + s;
}

base::Status StoreOne(std::string_view service, std::string_view account, std::string_view value) {
  if (auto st = Keychain()->Set(service, account, value); !st) {
    return base::Fail(base::Errorf("unable to store token into keyring: {}", st.error()));
  }
  return base::Ok();
}

base::Result<std::string> ReadOne(std::string_view service, std::string_view account) {
  auto v = Keychain()->Get(service, account);
  if (!v) return base::Fail(base::Errorf("unable to retrieve token from keyring: {}", v.error()));
  return v;
}

}  // namespace

void SetKeychain(std::shared_ptr<keychain::Keychain> k) {
  std::lock_guard lock(Mu());
  Current() = std::move(k);
}

std::shared_ptr<keychain::Keychain> Keychain() {
  std::lock_guard lock(Mu());
  if (!Current()) {
    auto k = keychain::FileKeychain::New(keychain::DefaultDir());
    if (k) {
      Current() = std::shared_ptr<keychain::Keychain>(std::move(*k));
    } else {
      Current() = std::make_shared<BrokenKeychain>(k.error());
    }
  }
  return Current();
}

std::string ServiceName(std::string_view client_name, std::string_view api_url) {
  return std::string(client_name) + "@" + std::string(api_url);
}

base::Status TokenToKeyring(std::string_view client_name, std::string_view api_url, std::string_view account,
                            std::string_view token) {
  std::string service = ServiceName(client_name, api_url);
  // Checked before anything is written, so an oversized token leaves the stored one in place.
  if (token.size() > kMaxTokenSize) {
    return base::Fail(base::Errorf("unable to store token into keyring: token of {} bytes exceeds the limit of {}",
                                   token.size(), kMaxTokenSize));
  }
  // Chunks of an earlier, longer token would stay behind as orphans: note them to delete once
  // the new token is in place.
  TokenHeader old;
  // A failed read means there is no earlier token to clean up.
  if (auto prev = Keychain()->Get(service, account)) {
    if (auto h = DecodeHeader(*prev); h && h->chunks > 0 && !h->suffix.empty()) old = *h;
  }
  // Deletes old chunks from index kept upward; missing ones are fine, and other failures are only
  // logged, never returned.
  auto drop_leftovers = [&](int64_t kept) {
    for (int64_t k = kept; k < old.chunks; ++k) {
      auto a = ChunkAccount(account, old.suffix, k);
      if (auto st = Keychain()->Delete(service, a); !st && !base::Is(st.error(), keychain::ErrNotFound())) {
        Log(LogLevel::kWarn, "Unable to delete leftover token chunk", {{"account", a}, {"err", st.error().Message()}});
      }
    }
  };
  // A small token overwrites the header in place, so every old chunk is a leftover.
  if (token.size() <= kChunkSize) {
    if (auto st = StoreOne(service, account, token); !st) return st;
    drop_leftovers(0);
    return base::Ok();
  }
  // Rounds up: a token of 2 × kChunkSize + 1 bytes needs 3 chunks.
  const auto n = int64_t((token.size() + kChunkSize - 1) / kChunkSize);
  if (old.suffix != kChunkSuffix) drop_leftovers(0);  // another naming: none of them is reused
  json header = json::object();
  header["chunks"] = n;
  header["suffix"] = std::string(kChunkSuffix);
  // Compact, "chunks" before "suffix": nlohmann sorts keys, which gives exactly that order.
  if (auto st = Keychain()->Set(service, account, header.dump()); !st) {
    return base::Fail(base::Errorf("unable to store token header: {}", st.error()));
  }
  for (int64_t k = 0; k < n; ++k) {
    std::string chunk_account = ChunkAccount(account, std::string(kChunkSuffix), k);
    // The last piece is shorter unless the size divides evenly.
    auto piece = token.substr(std::size_t(k) * kChunkSize, kChunkSize);
    if (auto st = Keychain()->Set(service, chunk_account, piece); !st) {
      return base::Fail(base::Errorf("unable to store chunk {} to key {}: {}", k, chunk_account, st.error()));
    }
  }
  // With the same naming, chunks 0 to n−1 were overwritten above and only those from n up are
  // stale: old 5 chunks and new 3 deletes chunks 3 and 4.
  if (old.suffix == kChunkSuffix) drop_leftovers(n);
  return base::Ok();
}

base::Result<std::string> DataFromKeyring(std::string_view client_name, std::string_view api_url,
                                          std::string_view account) {
  std::string service = ServiceName(client_name, api_url);
  auto value = ReadOne(service, account);
  if (!value) return value;
  auto header = DecodeHeader(*value);
  if (!header) {
    Log(LogLevel::kDebug, "Unable to unmarshal value saved to keyring",
        {{"clientName", std::string(client_name)}, {"issuer", std::string(api_url)}, {"user", std::string(account)},
         {"err", header.error().Message()}});
    return value;
  }
  // A header without chunks or suffix, such as JSON null, is returned as the stored text.
  if (header->chunks <= 0 || header->suffix.empty()) return value;
  std::string joined;
  for (int64_t k = 0; k < header->chunks; ++k) {
    std::string chunk_account = ChunkAccount(account, header->suffix, k);
    auto piece = Keychain()->Get(service, chunk_account);
    // One missing chunk fails the whole read; no partial token is returned.
    if (!piece) return base::Fail(base::Errorf("unable to get token chunk for {}: {}", chunk_account, piece.error()));
    joined += *piece;
  }
  return joined;
}

base::Result<KeyringToken> TokenFromKeyring(std::string_view client_name, std::string_view api_url,
                                            std::string_view account) {
  auto data = DataFromKeyring(client_name, api_url, account);
  if (!data) return base::Fail(data.error());
  auto t = token::ParseUnverified(*data);
  if (!t) return base::Fail(base::Errorf("unable to parse identity token: {}", t.error()));
  return KeyringToken{std::move(*t), std::move(*data)};
}

base::Status RemoveTokenFromKeyring(std::string_view client_name, std::string_view api_url, std::string_view account) {
  std::string service = ServiceName(client_name, api_url);
  auto value = ReadOne(service, account);
  if (!value) return base::Fail(value.error());
  // The main account is deleted first, and the first failed delete stops the rest.
  std::vector<std::string> accounts{std::string(account)};
  // Chunk accounts come only from a valid header; a plain token has none.
  if (auto header = DecodeHeader(*value); header && header->chunks > 0 && !header->suffix.empty()) {
    for (int64_t k = 0; k < header->chunks; ++k) accounts.push_back(ChunkAccount(account, header->suffix, k));
  }
  for (const auto& a : accounts) {
    if (auto st = Keychain()->Delete(service, a); !st) {
      return base::Fail(base::Errorf("unable to delete token ({}) from keyring: {}", a, st.error()));
    }
  }
  return base::Ok();
}

base::Status RemoveAllFromKeyring(std::string_view client_name, std::string_view api_url) {
  // Removes every account under the service name, chunks included.
  if (auto st = Keychain()->DeleteAll(ServiceName(client_name, api_url)); !st) {
    return base::Fail(base::Errorf("unable to delete all tokens from keyring: {}", st.error()));
  }
  return base::Ok();
}

}  // namespace corvane::login
