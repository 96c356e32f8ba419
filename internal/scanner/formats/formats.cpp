/*
 * Reads JSON with comments, YAML and TOML into one nlohmann::json value, and rewrites invalid
 * UTF-8 so that any text can go into JSON. JSONC input has its comments and trailing commas
 * blanked, then goes through ParseJSON, which checks nesting depth before nlohmann's parser runs.
 * YAML is loaded by yaml-cpp and walked by YamlConverter, which counts every node it visits
 * against kMaxNodes and every level against kMaxDepth. TOML is parsed by toml++, measured by
 * TomlDepth, and only then converted by the recursive FromToml. Keys and text values pass through
 * ValidUTF8, and library exceptions come back as base::Fail results.
 */
#include "internal/scanner/formats/formats.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>

#include "base/jsondepth.h"

namespace corvane::scanner::formats {
namespace {

using nlohmann::json;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Use one converter per document: nodes_ is never reset, so it counts every node visited across
// the whole walk. An aliased node is visited again at each place it is referenced, which is how
// alias expansion runs into kMaxNodes.
class YamlConverter {
 public:
  explicit YamlConverter(bool as_text) : as_text_(as_text) {}

  base::Result<json> Convert(const YAML::Node& n, std::size_t depth) {
    // The count rises before any other check, so a failing node still counts; the root is the
    // first of at most 100,000 visits.
    if (++nodes_ > kMaxNodes) return base::Fail(fmt::format("document expands to more than {} values", kMaxNodes));
    // The root is depth 0, so depth 257 is the first depth refused.
    if (depth > kMaxDepth) return base::Fail(fmt::format("document nests deeper than {} levels", kMaxDepth));
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return json(nullptr);
      case YAML::NodeType::Scalar:
        return Scalar(n);
      case YAML::NodeType::Sequence: {
        json out = json::array();
        for (const auto& e : n) {
          auto v = Convert(e, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        json out = json::object();
        for (const auto& kv : n) {
          // Keys that are not scalars have no JSON form; js-yaml writes them as text too.
          std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
          auto v = Convert(kv.second, depth + 1);
          if (!v) return v;
          // operator[] assigns, so when a key repeats the later value replaces the earlier one.
          out[ValidUTF8(key)] = std::move(*v);
        }
        return out;
      }
    }
    // Any node type not handled above becomes null.
    return json(nullptr);
  }

 private:
  // YAML 1.2 core schema for plain scalars.
  json Scalar(const YAML::Node& n) const {
    const std::string& s = n.Scalar();
    // A Tag of "?" marks a plain, untagged scalar; only those are resolved as null, boolean or
    // number below.
    if (n.Tag() != "?") return ValidUTF8(s);  // quoted or explicitly tagged: text
    // Null is checked before as_text_, so null stays null even when every other scalar is read as
    // text.
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (as_text_) return ValidUTF8(s);
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    // Integers are tried first, so "10" becomes 10 and "1.5" falls through to Float; a decimal
    // integer too large for int64 makes Integer return nullopt and is then read by Float as a
    // double.
    if (auto v = Integer(s)) return *v;
    if (auto v = Float(s)) return *v;
    return ValidUTF8(s);
  }

  // Accepts an optional sign with decimal digits, or an unsigned 0x or 0o prefix with hex or octal
  // digits, and builds the value in uint64 against a limit of 2^63 for negatives or INT64_MAX
  // otherwise. For example, "-9223372036854775808" reaches exactly 2^63 and returns int64 min.
  static std::optional<int64_t> Integer(const std::string& s) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int base = 10;
    // Prefixes are taken only when there is no sign: "-0x10" stays base 10 and fails at 'x', and
    // the s[0] check rules out "+0x10" the same way.
    if (s.compare(i, 2, "0x") == 0 && !neg && s[0] != '+') base = 16, i += 2;
    else if (s.compare(i, 2, "0o") == 0 && !neg && s[0] != '+') base = 8, i += 2;
    // A bare sign or a bare prefix such as "0x" has no digits and is not an integer.
    if (i >= s.size()) return std::nullopt;
    const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
      int d;
      char c = s[i];
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      // This rejects 8 and 9 in octal.
      if (d >= base) return std::nullopt;
      uint64_t ud = static_cast<uint64_t>(d);
      // v*base+ud stays within limit exactly when v <= (limit-ud)/base. For example, with base 10
      // and v = 922337203685477580, ud 7 gives 922337203685477580 and is accepted (reaching
      // INT64_MAX), while ud 8 gives ...579 and is rejected.
      if (v > (limit - ud) / static_cast<uint64_t>(base)) return std::nullopt;  // too large: a float
      v = v * static_cast<uint64_t>(base) + ud;
    }
    if (!neg) return static_cast<int64_t>(v);
    // 2^63 cannot be negated as int64, so it maps straight to the minimum.
    return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  }

  // The named infinities and NaN are recognised first. Then the text must match the grammar below
  // as a whole: "1." and ".5" pass, "." has no digits and "1e" has no exponent digits.
  static std::optional<double> Float(const std::string& s) {
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
      return std::numeric_limits<double>::infinity();
    }
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      std::size_t exp = 0;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
      if (exp == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // The grammar has already matched the whole string, so strtod reads all of it; an exponent too
    // large for a double gives infinity (HUGE_VAL).
    return std::strtod(s.c_str(), nullptr);
  }

  bool as_text_;
  std::size_t nodes_ = 0;
};

// Recurses without a depth limit, so callers run TomlDepth first. Integers and floats keep their
// toml++ value types, and dates and times are written in their TOML text form by toml++'s stream
// operators. A node of none of these kinds yields an empty string.
json FromToml(const toml::node& n) {
  if (auto* t = n.as_table()) {
    json out = json::object();
    for (const auto& [k, v] : *t) out[ValidUTF8(k.str())] = FromToml(v);
    return out;
  }
  if (auto* a = n.as_array()) {
    json out = json::array();
    for (const auto& v : *a) out.push_back(FromToml(v));
    return out;
  }
  if (auto* s = n.as_string()) return ValidUTF8(s->get());
  if (auto* i = n.as_integer()) return i->get();
  if (auto* f = n.as_floating_point()) return f->get();
  if (auto* b = n.as_boolean()) return b->get();
  std::ostringstream text;
  if (auto* d = n.as_date()) text << *d;
  else if (auto* t = n.as_time()) text << *t;
  else if (auto* dt = n.as_date_time()) text << *dt;
  return text.str();
}

// Deepest table or array nesting of a TOML document; toml++ bounds its own parser, this bounds
// the conversion that follows.
std::size_t TomlDepth(const toml::node& n, std::size_t depth) {
  // Past the limit it returns without descending, so recursion never goes more than one level
  // beyond kMaxDepth; any result above kMaxDepth means refuse.
  if (depth > kMaxDepth) return depth;
  std::size_t most = depth;
  if (auto* t = n.as_table()) {
    for (const auto& [k, v] : *t) most = std::max(most, TomlDepth(v, depth + 1));
  } else if (auto* a = n.as_array()) {
    for (const auto& v : *a) most = std::max(most, TomlDepth(v, depth + 1));
  }
  return most;
}

}  // namespace

std::string BlankComments(std::string_view text) {
  std::string out(text);
  enum { kCode, kString, kLine, kBlock } state = kCode;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    switch (state) {
      case kCode:
        if (c == '"') state = kString;
        else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') state = kLine, out[i] = out[i + 1] = ' ', ++i;
        else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') state = kBlock, out[i] = out[i + 1] = ' ', ++i;
        break;
      case kString:
        // The backslash skips the escaped character, so \" does not end the string.
        if (c == '\\') ++i;
        else if (c == '"' || c == '\n') state = kCode;
        break;
      case kLine:
        if (c == '\n' || c == '\r') state = kCode;
        else out[i] = ' ';
        break;
      case kBlock:
        if (c == '*' && i + 1 < out.size() && out[i + 1] == '/') state = kCode, out[i] = out[i + 1] = ' ', ++i;
        else if (c != '\n' && c != '\r') out[i] = ' ';
        break;
    }
  }
  // Trailing commas, now that no comment stands between a comma and its bracket.
  bool in_string = false;
  // In the second pass a comma whose next non-blank character is } or ] is blanked, and the index
  // then jumps to that character. In "[1,,]" only the second comma is blanked, leaving "[1, ]",
  // which the parser still refuses.
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"' || c == '\n') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      std::size_t j = i + 1;
      while (j < out.size() && IsBlank(out[j])) ++j;
      if (j < out.size() && (out[j] == '}' || out[j] == ']')) out[i] = ' ';
      i = j - 1;
    }
  }
  return out;
}

base::Result<json> ParseJSON(std::string_view text) {
  // Depth is checked before nlohmann's parser sees the text; empty or malformed text fails inside
  // parse, and the exception message becomes the error.
  if (base::JsonNestingDepth(text) > kMaxDepth) return base::Fail(fmt::format("document nests deeper than {} levels", kMaxDepth));
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// Blanking keeps every offset, so parse error positions refer to the caller's text.
base::Result<json> ParseJSONC(std::string_view text) { return ParseJSON(BlankComments(text)); }

base::Result<json> ParseYAML(std::string_view text, bool scalars_as_text) {
  try {
    // Load reads only the first document, and a fresh converter per call starts the node count at
    // zero.
    YAML::Node root = YAML::Load(std::string(text));
    YamlConverter conv(scalars_as_text);
    return conv.Convert(root, 0);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<json> ParseTOML(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    // The depth check runs before FromToml, whose recursion has no limit of its own.
    if (TomlDepth(t, 0) > kMaxDepth) return base::Fail(fmt::format("document nests deeper than {} levels", kMaxDepth));
    return FromToml(t);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// Each sequence is decoded from its lead byte: the length, the continuation bytes, then overlong,
// above-U+10FFFF and surrogate values are checked. A bad sequence emits U+FFFD and moves on by one
// byte only, so "\xC0\xAF" becomes two replacements: the lead byte decodes to 0x2F, below the
// minimum of 0x80, and the lone \xAF is then bad on its own.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    uint32_t min = 0;
    // Bytes 0x80–0xBF and 0xF8–0xFF match no branch, leaving len at 0 and therefore invalid.
    if (c < 0x80) len = 1;
    else if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
    // A sequence cut off by the end of the text, such as a lone "\xC3", fails here.
    bool ok = len > 0 && i + len <= s.size();
    // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07
    // for four.
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace corvane::scanner::formats
