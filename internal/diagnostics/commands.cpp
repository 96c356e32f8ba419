/*
 * Runs diagnostic commands locally under a time limit and stores their outcome in the Command. It
 * turns output that looks like UTF-16LE into UTF-8 and masks passwords in proxy URLs.
 */
#include <chrono>

#include "base/process.h"
#include "internal/diagnostics/diagnostics.h"
#include "internal/logging/log.h"

namespace corvane::diagnostics {
namespace {

// Standard UTF-8 with 1 to 4 bytes chosen by range. Example: U+00E9 gives 0xC0|3 = 0xC3 and
// 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// If more than a quarter of the bytes are NUL, the text is taken as UTF-16LE. Example: "hi" as
// UTF-16LE is 4 bytes with 2 NULs, and 2 > 1, so it is decoded. Text without NULs is returned
// unchanged.
std::string DecodeOutput(const std::string& bytes) {
  std::size_t nul = 0;
  for (char c : bytes) nul += c == '\0' ? 1 : 0;
  if (nul <= bytes.size() / 4) return bytes;
  // Little-endian code units; a byte-order mark is kept as a character, an unpaired
  // surrogate becomes U+FFFD and an odd last byte is dropped.
  std::string out;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      char16_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    AppendUtf8(out, u >= 0xD800 && u <= 0xDFFF ? char32_t{0xFFFD} : char32_t{u});
  }
  return out;
}

// Runs under a 10-second limit. Exit code 1 counts as success and keeps the output. A signal or
// any other nonzero code clears both outputs and records the reason in err.
void RunLocal(const base::Context& ctx, Command& c) {
  const auto start = std::chrono::steady_clock::now();
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  base::CancelOnExit end(cancel);
  std::vector<std::string> argv = {c.cmd};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto r = base::RunProcess(limited, {.argv = argv});
  std::string why;
  if (!r) {
    why = r.error().Message();
  } else if (r->signal != 0 || (r->exit_code != 0 && r->exit_code != 1)) {
    why = r->ExitText();
  }
  if (!why.empty()) {
    logging::Debug("Unable to run command", {{"cmd", c.cmd},
                                             {"args", c.args},
                                             {"stdout", r ? r->out : ""},
                                             {"stderr", r ? r->err : ""},
                                             {"err", why}});
    c.out.clear();
    c.err_out.clear();
    c.err = why;
    return;
  }
  c.out = DecodeOutput(r->out);
  c.err_out = DecodeOutput(r->err);
  c.err.clear();
  logging::Debug("Command executed successfully",
                 {{"cmd", c.cmd},
                  {"args", c.args},
                  {"stdout", c.out},
                  {"stderr", c.err_out},
                  {"elapsed", std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)}});
}

std::string MaskPassword(const std::string& value) {
  static constexpr std::string_view kMask = "xxxxx";
  std::size_t auth = value.find("://");
  auth = auth == std::string::npos ? 0 : auth + 3;
  std::size_t auth_end = value.find_first_of("/?#", auth);
  if (auth_end == std::string::npos) auth_end = value.size();
  std::size_t at = value.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
  if (at == std::string::npos || at < auth) return value;
  std::size_t colon = value.find(':', auth);
  if (colon == std::string::npos || colon > at) return value;
  return value.substr(0, colon + 1) + std::string(kMask) + value.substr(at);
}

}  // namespace corvane::diagnostics
