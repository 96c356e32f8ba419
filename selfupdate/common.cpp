// The package logger, quoting, slugs, versions of a found release, SHA-256
// checks and the running executable's path.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/syserror.h"
#include "internal/logging/log.h"
#include "selfupdate/paths.h"
#include "selfupdate/selfupdate.h"

namespace corvane::selfupdate {
namespace {

// Default logger: both entry points drop the text, so code can log unconditionally without
// checking whether a logger was set.
class Discard final : public Logger {
 public:
  void Print(std::string_view) override {}
  void Printf(std::string_view) override {}
};

// Function-local statics create the mutex and the slot on first use, so SetLogger and
// CurrentLogger work even when called during another file's static initialization.
std::mutex& LoggerMu() {
  static std::mutex mu;
  return mu;
}
// The slot starts with a Discard logger and SetLogger never stores null, so it always holds a
// usable logger.
std::shared_ptr<Logger>& LoggerSlot() {
  static std::shared_ptr<Logger> l = std::make_shared<Discard>();
  return l;
}

// Value of one hexadecimal digit in either case, or -1 for any other character; for example 'b'
// and 'B' both give 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const base::Error& ErrValidationAssetNotFound() {
  static const base::Error e = base::Error::New("validation file not found");
  return e;
}
const base::Error& ErrAssetNotFound() {
  static const base::Error e = base::Error::New("asset not found");
  return e;
}
const base::Error& ErrSHA256Validation() {
  static const base::Error e = base::Error::New("sha256 validation failed");
  return e;
}
const base::Error& ErrIncorrectChecksumFile() {
  static const base::Error e = base::Error::New("incorrect checksum file format");
  return e;
}

// A null argument installs a fresh Discard instead of null, which restores the silent default.
void SetLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(LoggerMu());
  LoggerSlot() = logger ? std::move(logger) : std::make_shared<Discard>();
}

// Hands back a copy of the shared pointer taken under the lock, so a logger replaced meanwhile
// stays alive while the caller uses it.
std::shared_ptr<Logger> CurrentLogger() {
  std::lock_guard lock(LoggerMu());
  return LoggerSlot();
}

std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." of a relative path that cannot be removed
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    // Empty elements, which come from "//" or a leading or trailing "/", and "." elements add
    // nothing.
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Only elements that are not kept leading ".." can be popped; "../a/.." pushes "..", then
      // "a", then pops "a", giving "..".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        // A relative path keeps an unmatched ".."; a rooted path drops it, so "/../x" becomes
        // "/x".
        parts.push_back(el);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out += parts[k];
  }
  // A relative path whose elements all cancel, such as "a/..", becomes ".".
  if (out.empty()) return ".";
  return out;
}

base::Result<std::string> RepositorySlug::Get() const {
  auto s = GetSlug();
  if (!s) return base::Fail(s.error());
  return s->first + "/" + s->second;
}

base::Result<std::pair<std::string, std::string>> RepositorySlug::GetSlug() const {
  // Both empty is reported as a format error before either part is blamed alone.
  if (owner_.empty() && repo_.empty()) return base::Fail("invalid slug format, expected 'owner/name'");
  if (owner_.empty()) return base::Fail("incorrect parameter \"owner\"");
  if (repo_.empty()) return base::Fail("incorrect parameter \"repo\"");
  return std::pair{owner_, repo_};
}

std::pair<std::string, std::string> ParseSlug(std::string_view text) {
  // The separator is accepted only when it occurs exactly once, so "a/b/c" fails this split and
  // falls through.
  auto split = [&](std::string_view sep) -> std::optional<std::pair<std::string, std::string>> {
    auto first = text.find(sep);
    if (first == std::string_view::npos || text.find(sep, first + 1) != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(text.substr(0, first)), std::string(text.substr(first + sep.size()))};
  };
  if (auto p = split("/")) return *p;
  // The percent-encoded slash is tried only when no single "/" split works.
  if (auto p = split("%2F")) return *p;
  return {"", ""};
}

namespace {
// Parses the other text on every call; a parse failure becomes the error instead of a comparison
// result.
template <class Pred>
base::Result<bool> CompareWith(const semver::Version& mine, std::string_view other, Pred pred) {
  auto v = semver::Parse(other);
  if (!v) return base::Fail(v.error());
  return pred(semver::Compare(mine, *v));
}
}  // namespace

base::Result<bool> Release::Equal(std::string_view other) const {
  return CompareWith(version, other, [](int c) { return c == 0; });
}
base::Result<bool> Release::LessThan(std::string_view other) const {
  return CompareWith(version, other, [](int c) { return c < 0; });
}
base::Result<bool> Release::GreaterThan(std::string_view other) const {
  return CompareWith(version, other, [](int c) { return c > 0; });
}
base::Result<bool> Release::LessOrEqual(std::string_view other) const {
  return CompareWith(version, other, [](int c) { return c <= 0; });
}
base::Result<bool> Release::GreaterOrEqual(std::string_view other) const {
  return CompareWith(version, other, [](int c) { return c >= 0; });
}

std::string SHA256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each digest byte becomes two digits, high nibble first: 0x3c gives "3c".
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

base::Status SHAValidator::Validate(std::string_view, std::string_view data, std::string_view checksum) const {
  // Fewer than 64 characters cannot hold a digest; anything after the 64th, such as a file name,
  // is ignored.
  if (checksum.size() < 64) return base::Fail(ErrIncorrectChecksumFile());
  std::string_view expected = checksum.substr(0, 64);
  std::string computed = SHA256Hex(data);
  // All 64 characters are checked before any comparison, so a non-hex character is reported as
  // such even when an earlier byte already differs.
  for (std::size_t i = 0; i < 64; i += 2) {
    int hi = HexValue(expected[i]), lo = HexValue(expected[i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports whichever character of the pair is bad, the high one first.
      unsigned char bad = static_cast<unsigned char>(expected[hi < 0 ? i : i + 1]);
      // The decoder's own wording: the code point, and the character when it
      // prints.
      std::string what = fmt::format("U+{:04X}", static_cast<unsigned>(bad));
      if (bad >= 0x20 && bad < 0x7f) what += fmt::format(" '{}'", static_cast<char>(bad));
      return base::Fail(base::Errorf("encoding/hex: invalid byte: {}: {}", what, ErrSHA256Validation()));
    }
  }
  for (std::size_t i = 0; i < 64; i += 2) {
    // Comparing decoded byte values makes an upper-case digest equal to the lower-case one
    // SHA256Hex produces.
    int e = HexValue(expected[i]) * 16 + HexValue(expected[i + 1]);
    int c = HexValue(computed[i]) * 16 + HexValue(computed[i + 1]);
    if (e != c) {
      return base::Fail(base::Errorf("expected {}, found {}: {}", logging::Quote(expected), logging::Quote(computed),
                                     ErrSHA256Validation()));
    }
  }
  return base::Ok();
}

base::Result<std::string> GetExecutablePath() {
  std::string buf(4096, '\0');
  for (;;) {
    // readlink adds no terminator and truncates silently, so a result that fills the whole buffer
    // may be cut short.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(base::SysError("readlink /proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // The buffer doubles from 4096 bytes and gives up once it has reached 1 MiB.
    if (buf.size() >= (1u << 20)) return base::Fail("executable path too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace corvane::selfupdate
