/*
 * Shows a token to a person in up to three forms chosen by option closures: a decoded view of the
 * header fields, expiry and claims, a QR code drawn with half-block characters, and the raw text.
 * Fprint applies the options to a PrintConfig and then writes the forms in a fixed order with
 * blank lines between them. PrintDecoded parses with DecodeGeneric and pretty-prints with
 * PrintJSON. Only a decode failure stops the output; a QR failure is replaced by a note. Nothing
 * here checks a signature.
 */
#include "ostrel/pkgs/token/print.h"

#include <qrencode.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/timetext.h"
#include "ostrel/pkgs/token/jwt.h"

namespace corvane::token {
namespace {

using nlohmann::json;

// Splits the token at exactly two dots, base64url-decodes all three segments, and requires the
// header and payload to be JSON objects and the header's alg to be a known name. The signature
// bytes are only checked for a valid encoding and are then dropped.
base::Result<std::pair<json, json>> DecodeGeneric(std::string_view token) {
  auto fail = [](std::string_view why) {
    return base::Fail(base::Errorf("unable to parse unverified jwt: {}", why));
  };
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return fail("token contains an invalid number of segments");
  auto d2 = token.find('.', d1 + 1);
  // "a.b" and "a.b.c.d" both fail here; empty segments such as ".." pass on to decoding and fail
  // at the JSON step.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return fail("token contains an invalid number of segments");
  }
  auto h = Base64URLDecode(token.substr(0, d1));
  auto p = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  auto s = Base64URLDecode(token.substr(d2 + 1));
  if (!h || !p || !s) return fail("could not base64 decode token");
  // With exceptions off, parse returns a discarded value instead of throwing, and the next two
  // checks catch it.
  json header = json::parse(*h, nullptr, false);
  json payload = json::parse(*p, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return fail("could not JSON decode header");
  if (payload.is_discarded() || !payload.is_object()) return fail("could not JSON decode claim");
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || !KnownSigningAlgorithm(alg->get<std::string>())) {
    return fail("signing method (alg) is unavailable");
  }
  return std::pair{std::move(header), std::move(payload)};
}

// Writes v with two spaces per nesting level. Empty objects and arrays go to the last branch and
// print inline as {} and []. Colour wraps only keys (blue) and scalars (green strings, yellow
// other literals), so braces, brackets and commas stay plain.
void PrintJSON(std::ostream& out, const json& v, int indent, bool color) {
  constexpr const char* kKey = "\x1b[34m";
  constexpr const char* kStr = "\x1b[32m";
  constexpr const char* kLit = "\x1b[33m";
  constexpr const char* kReset = "\x1b[0m";
  std::string pad(std::size_t(indent) * 2, ' ');
  if (v.is_object() && !v.empty()) {
    out << "{\n";
    std::size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
      // Each key goes through dump() so its quotes and escapes match JSON.
      out << pad << "  " << (color ? kKey : "") << json(it.key()).dump() << (color ? kReset : "") << ": ";
      PrintJSON(out, *it, indent + 1, color);
      // i counts members alongside the iterator, so the last member gets no trailing comma.
      out << (i + 1 < v.size() ? ",\n" : "\n");
    }
    out << pad << "}";
  } else if (v.is_array() && !v.empty()) {
    out << "[\n";
    for (std::size_t i = 0; i < v.size(); ++i) {
      out << pad << "  ";
      PrintJSON(out, v[i], indent + 1, color);
      out << (i + 1 < v.size() ? ",\n" : "\n");
    }
    out << pad << "]";
  } else {
    const char* c = v.is_string() ? kStr : kLit;
    out << (color ? c : "") << v.dump() << (color ? kReset : "");
  }
}

base::Status PrintDecoded(std::ostream& out, std::string_view token, bool color) {
  auto parsed = DecodeGeneric(token);
  if (!parsed) return base::Fail(parsed.error());
  const auto& [header, payload] = *parsed;
  // DecodeGeneric has already checked that alg exists and is a string, so this lookup cannot fail.
  out << "alg: " << header["alg"].get<std::string>() << "\n";
  auto kid = header.find("kid");
  // A missing kid prints as <nil>; a kid that is not a string prints as its JSON text, such as 7
  // or null.
  out << "kid: " << (kid == header.end() ? std::string("<nil>")
                                         : kid->is_string() ? kid->get<std::string>() : kid->dump())
      << "\n";
  if (auto exp = payload.find("exp"); exp != payload.end() && exp->is_number()) {
    using namespace std::chrono;
    // exp is known to be a number, so NumericDate returns a value and the 0 fallback is not used;
    // a fractional exp is cut toward zero.
    base::Time t = base::Time::FromUnix(NumericDate(*exp).value_or(0));
    // Saturates at about 292 years either way, as the duration's range does.
    auto d = duration_cast<seconds>(t.Sub(system_clock::now()));
    // An exp one hour ahead prints the time left and the local RFC 3339 time. An exp at now or
    // earlier prints how long ago it passed, using -d to keep the duration positive.
    if (d > seconds(0)) {
      out << "exp: " << base::FormatDuration(d) << " (" << base::FormatRFC3339Local(t) << ")\n";
    } else {
      out << "exp: the token has expired " << base::FormatDuration(-d) << " ago\n";
    }
  }
  PrintJSON(out, payload, 0, color);
  // PrintJSON ends without a newline, so one is added here.
  out << "\n";
  return base::Ok();
}

}  // namespace

PrintOption PrintOptionRaw() {
  // Each option sets one flag and only ever turns a form on, so repeating an option changes
  // nothing.
  return [](PrintConfig& c) { c.raw = true; };
}
PrintOption PrintOptionDecoded() {
  return [](PrintConfig& c) { c.decoded = true; };
}
PrintOption PrintOptionQRCode() {
  return [](PrintConfig& c) { c.qrcode = true; };
}

base::Result<std::string> RenderQRCode(std::string_view text) {
  std::string s(text);
  // Version 0 lets the library choose the smallest version that fits at level M; a null result
  // means the text fits no version.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M),
                                                     QRcode_free);
  if (!qr) return base::Fail("unable to encode QR code: the text is too long");
  const int w = qr->width;
  const int size = w + 2;  // one quiet module on each side
  // Takes coordinates in the padded grid: the border ring is light, and inner modules read bit 0
  // of the library's cell byte.
  auto dark = [&](int x, int y) {
    if (y >= size) return true;  // below the code: the terminal's own (dark) background
    if (x == 0 || y == 0 || x == size - 1 || y == size - 1) return false;
    return (qr->data[(y - 1) * w + (x - 1)] & 1) != 0;
  };
  std::string out;
  // Each output line covers two module rows. Dark modules are drawn blank against the dark
  // terminal background: a full block means both are light, an upper half block means only the top
  // is light, and a lower half block means only the bottom is light.
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      bool top = dark(x, y), bottom = dark(x, y + 1);
      if (top && bottom) {
        out += " ";
      } else if (!top && !bottom) {
        out += "\u2588";
      } else if (!top) {
        out += "\u2580";
      } else {
        out += "\u2584";
      }
    }
    out += "\n";
  }
  return out;
}

base::Status Fprint(std::ostream& out, std::string_view token, const std::vector<PrintOption>& opts) {
  PrintConfig cfg;
  // The colour follows the process's stdout even when out is another stream; none of the three
  // options changes it.
  cfg.color = isatty(STDOUT_FILENO) == 1;
  for (const auto& o : opts) o(cfg);
  bool printed = false;
  if (cfg.decoded) {
    // A decode failure returns before anything has been written, so the QR code and raw forms are
    // skipped too.
    if (auto st = PrintDecoded(out, token, cfg.color); !st) return st;
    printed = true;
  }
  if (cfg.qrcode) {
    // printed records whether an earlier form was written, so the blank line appears only between
    // forms.
    if (printed) out << "\n";
    auto qr = RenderQRCode(token);
    // A token too long for a QR code must not cost the other forms.
    out << (qr ? *qr : "(the token is too long for a QR code)\n");
    printed = true;
  }
  if (cfg.raw) {
    if (printed) out << "\n";
    out << token << "\n";
  }
  return base::Ok();
}

}  // namespace corvane::token
