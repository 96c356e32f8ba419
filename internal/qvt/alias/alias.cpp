/*
 * Chooses the endpoint alias in a fixed order: the environment override, then the firmware serial
 * number, then the firmware UUID, each skipped when IsPlaceholder rejects it, and last a random
 * UUID from OpenSSL's generator. IsPlaceholder trims and lower-cases before comparing with a fixed
 * list, and Get returns the trimmed candidate.
 */
#include "internal/qvt/alias/alias.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace corvane::qvt::alias {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Entries are lower case because IsPlaceholder lower-cases the value before comparing.
constexpr std::array<std::string_view, 10> kPlaceholders = {
    "none", "empty", "invalid", "n-a", "default string", "0", "not applicable", "00000000",
    "type2 - board serial number", "ffffffff-ffff-ffff-ffff-ffffffffffff",
};

}  // namespace

bool IsPlaceholder(std::string_view value) {
  std::string v(TrimSpace(value));
  if (v.empty()) return true;
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto p : kPlaceholders) {
    if (v == p) return true;
  }
  return false;
}

base::Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return base::Fail("unable to read random bytes for a UUID");
  }
  // These two bytes set the version nibble to 4 and the top two variant bits to 10, as a version-4
  // UUID requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

base::Result<std::string> Get(const base::Context& ctx, const Sources& sources) {
  std::string env;
  if (sources.getenv) {
    env = sources.getenv(kEnvEndpointUniqueID);
  } else if (const char* v = std::getenv(kEnvEndpointUniqueID)) {
    env = v;
  }
  // A value of only whitespace trims to empty and so counts as a placeholder.
  if (!IsPlaceholder(env)) return std::string(TrimSpace(env));
  // A lookup that cannot run (the context already ended) is skipped like one that fails.
  if (!ctx.Err()) {
    if (auto serial = machineinfo::SerialNumber(sources.machine); serial && !IsPlaceholder(*serial)) {
      return std::string(TrimSpace(*serial));
    }
    if (auto uuid = machineinfo::PlatformUUID(sources.machine); uuid && !IsPlaceholder(*uuid)) {
      return std::string(TrimSpace(*uuid));
    }
  }
  return NewUUID();
}

}  // namespace corvane::qvt::alias
