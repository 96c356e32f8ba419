/*
 * Builds the list of client certificate filters from settings. An optional single filter comes
 * from the four flat client-cert keys, followed by one filter per YAML entry of "client-certs"
 * when that key appears in the file. Every auth key id in the result must be even-length hex. A
 * decode or hex error fails the whole call, and the filter count is logged when any filter exists.
 */
#include <yaml-cpp/yaml.h>

#include <cctype>

#include "internal/logging/log.h"
#include "internal/pellogin/pellogin.h"

namespace corvane::pellogin {
namespace {

// Lowercases byte by byte. Each char is cast to unsigned char first because tolower is undefined
// for negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes one entry of "client-certs", a map whose keys are the settings keys (matched
// without regard to case, as every settings key is).
base::Result<CertFilterCriteria> DecodeEntry(const std::string& text) {
  CertFilterCriteria out;
  try {
    YAML::Node n = YAML::Load(text);
    // A scalar or list entry is rejected, and the message quotes the whole entry text.
    if (!n.IsMap()) return base::Fail(fmt::format("expected a map, got '{}'", text));
    for (const auto& kv : n) {
      // Keys are lowercased, so "Auth-Key-Id" matches. Unknown keys are ignored.
      const std::string key = Lower(kv.first.as<std::string>());
      // A nested map or list as a value fails rather than being turned into text.
      if (!kv.second.IsScalar()) return base::Fail(fmt::format("'{}' expected a text value", key));
      const std::string value = kv.second.as<std::string>();
      if (key == "auth-key-id") {
        out.auth_key_id = value;
      } else if (key == "issuer-common-name") {
        out.issuer_common_name = value;
      } else if (key == "subject-common-name") {
        out.subject_common_name = value;
      } else if (key == "template-id") {
        out.template_id = value;
      }
    }
  } catch (const std::exception& e) {
    // yaml-cpp reports parse and conversion errors as exceptions; here they become a failed result
    // carrying the parser's message.
    return base::Fail(e.what());
  }
  return out;
}

// Every character is checked before the length. "zz1" fails on 'z', "abc" fails as odd length, and
// an empty string passes.
base::Status CheckHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return base::Fail(fmt::format("invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(c), c));
    }
  }
  if (s.size() % 2 != 0) return base::Fail("odd length hex string");
  return base::Ok();
}

}  // namespace

base::Result<std::vector<CertFilterCriteria>> GetClientCertsCriteria(const initializer::Binder& settings) {
  ClientCertsConfig cfg;
  cfg.client_cert_auth_key_id = settings.GetString("client-cert-auth-key-id");
  cfg.client_cert_common_name = settings.GetString("client-cert-common-name");
  cfg.client_cert_subject_common_name = settings.GetString("client-cert-subject-common-name");
  cfg.client_cert_template_id = settings.GetString("client-cert-template-id");
  // Entries are decoded only when the key appears in the file; the first bad entry fails the whole
  // call.
  if (settings.InFile("client-certs")) {
    for (const auto& entry : settings.GetStringSlice("client-certs")) {
      auto c = DecodeEntry(entry);
      if (!c) return base::Fail(base::Errorf("unable to unmarshal client cert config: {}", c.error()));
      cfg.client_certs.push_back(std::move(*c));
    }
  }

  std::vector<CertFilterCriteria> out;
  // Any one non-empty flat key creates the single filter, with the other fields left empty, and it
  // is placed before the file entries. The flat "client-cert-common-name" fills
  // issuer_common_name.
  if (!cfg.client_cert_auth_key_id.empty() || !cfg.client_cert_common_name.empty() ||
      !cfg.client_cert_subject_common_name.empty() || !cfg.client_cert_template_id.empty()) {
    CertFilterCriteria single;
    single.auth_key_id = cfg.client_cert_auth_key_id;
    single.issuer_common_name = cfg.client_cert_common_name;
    single.subject_common_name = cfg.client_cert_subject_common_name;
    single.template_id = cfg.client_cert_template_id;
    out.push_back(std::move(single));
  }
  out.insert(out.end(), cfg.client_certs.begin(), cfg.client_certs.end());

  for (const auto& c : out) {
    // Filters without an auth key id skip the hex check.
    if (c.auth_key_id.empty()) continue;
    if (auto st = CheckHex(c.auth_key_id); !st) {
      return base::Fail(base::Errorf("client-cert-auth-key-id '{}' is not a valid hexadecimal string: {}",
                                     c.auth_key_id, st.error()));
    }
  }
  // Nothing is logged when no filter is configured, and the empty list is still returned as
  // success.
  if (!out.empty()) logging::Info("Client certificates configured", {{"count", out.size()}});
  return out;
}

}  // namespace corvane::pellogin
