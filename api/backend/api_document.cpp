#include "api/backend/api_document.h"

#include <openssl/sha.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "re2/re2.h"

namespace corvane::backend {

namespace {

// The description of the API the agent talks to. Members are in sorted key order at every
// level, indented by two spaces, with a final newline; nothing is an extension member.
constexpr std::string_view kAPIDocument = R"({
  "components": {
    "schemas": {},
    "securitySchemes": {
      "BearerAuth": {
        "scheme": "bearer",
        "type": "http"
      },
      "NamespaceHeader": {
        "in": "header",
        "name": "X-Namespace",
        "type": "apiKey"
      }
    }
  },
  "info": {
    "contact": {
      "email": "support@corvane.invalid",
      "name": "Corvane support"
    },
    "title": "api",
    "version": "1.0"
  },
  "openapi": "3.1.0",
  "paths": {},
  "security": [
    {
      "BearerAuth": [],
      "NamespaceHeader": []
    }
  ],
  "servers": [
    {
      "url": "https://api.corvane.invalid"
    }
  ],
  "tags": []
}
)";

std::atomic<int> g_builds{0};

// Numbers are read as double precision: integers beyond 2^53 come out rounded, and integral
// values are written without a fraction.
void NormaliseNumbers(nlohmann::json& v) {
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) NormaliseNumbers(e);
    return;
  }
  if (!v.is_number()) return;
  double d = v.get<double>();
  if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
    v = static_cast<int64_t>(d);
  } else {
    v = d;
  }
}

base::Result<nlohmann::json> Decode(std::string_view document, bool filtered) {
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded()) return base::Fail("unable to decode the API document: invalid JSON");
  if (!doc.is_object()) return base::Fail("unable to decode the API document: not an object");
  NormaliseNumbers(doc);
  if (filtered) doc = FilterExtensions(doc);
  return doc;
}

// A text that a YAML reader would take for something else (a number, a boolean, null) is
// quoted, so that the YAML holds the same values as the JSON.
bool NeedsQuotes(const std::string& s) {
  static const RE2 kOther(
      R"((?i)|~|null|true|false|yes|no|on|off|y|n|[-+]?(\.inf|\.nan|[0-9][0-9_]*(\.[0-9_]*)?([eE][-+]?[0-9]+)?|\.[0-9]+([eE][-+]?[0-9]+)?|0x[0-9a-f]+|0o[0-7]+))");
  return RE2::FullMatch(s, kOther);
}

void EmitYAML(YAML::Emitter& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.items()) {
        out << YAML::Key;
        if (NeedsQuotes(k)) out << YAML::DoubleQuoted;
        out << k << YAML::Value;
        EmitYAML(out, e);
      }
      out << YAML::EndMap;
      return;
    case nlohmann::json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& e : v) EmitYAML(out, e);
      out << YAML::EndSeq;
      return;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (NeedsQuotes(s)) out << YAML::DoubleQuoted;
      out << s;
      return;
    }
    case nlohmann::json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::null:
      out << YAML::Null;
      return;
    default:
      out << v.dump();  // numbers in their JSON form
      return;
  }
}

// One lazily built view: built at most once, by whichever task asks first.
class LazyView {
 public:
  using Builder = base::Result<std::string> (*)();
  explicit LazyView(Builder b) : build_(b) {}
  const base::Result<std::string>& Get() {
    std::call_once(once_, [this] {
      g_builds.fetch_add(1);
      result_.emplace(build_());
    });
    return *result_;
  }

 private:
  Builder build_;
  std::once_flag once_;
  std::optional<base::Result<std::string>> result_;
};

LazyView& FilteredJSONView() {
  static LazyView v([] { return internal::BuildJSONView(kAPIDocument, true); });
  return v;
}
LazyView& YAMLView() {
  static LazyView v([] { return internal::BuildYAMLView(kAPIDocument, false); });
  return v;
}
LazyView& FilteredYAMLView() {
  static LazyView v([] { return internal::BuildYAMLView(kAPIDocument, true); });
  return v;
}

std::string EtagOf(const base::Result<std::string>& view) { return view ? EtagFromBytes(*view) : std::string(); }

}  // namespace

std::string_view APIDocument() { return kAPIDocument; }

std::string EtagFromBytes(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof(digest));
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

nlohmann::json FilterExtensions(nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto& [k, v] : value.items()) {
      if (k.size() >= 2 && k.starts_with("x-")) continue;
      out[k] = FilterExtensions(v);
    }
    return out;
  }
  if (value.is_array()) {
    for (auto& e : value) e = FilterExtensions(e);
  }
  return value;
}

namespace internal {

base::Result<std::string> BuildJSONView(std::string_view document, bool filtered) {
  auto doc = Decode(document, filtered);
  if (!doc) return std::unexpected(doc.error());
  return doc->dump();
}

base::Result<std::string> BuildYAMLView(std::string_view document, bool filtered) {
  auto doc = Decode(document, filtered);
  if (!doc) return std::unexpected(doc.error());
  YAML::Emitter out;
  EmitYAML(out, *doc);
  if (!out.good()) return base::Fail("unable to write the API document as YAML: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

int ViewBuilds() { return g_builds.load(); }

}  // namespace internal

std::string APIDocumentEtag() { return EtagFromBytes(kAPIDocument); }
const base::Result<std::string>& APIDocumentFilteredJSON() { return FilteredJSONView().Get(); }
std::string APIDocumentFilteredJSONEtag() { return EtagOf(APIDocumentFilteredJSON()); }
const base::Result<std::string>& APIDocumentYAML() { return YAMLView().Get(); }
std::string APIDocumentYAMLEtag() { return EtagOf(APIDocumentYAML()); }
const base::Result<std::string>& APIDocumentFilteredYAML() { return FilteredYAMLView().Get(); }
std::string APIDocumentFilteredYAMLEtag() { return EtagOf(APIDocumentFilteredYAML()); }

}  // namespace corvane::backend
