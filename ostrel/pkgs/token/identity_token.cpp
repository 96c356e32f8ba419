/*
 * Decodes and builds identity JWTs. ParseUnverified splits the three dot-separated segments and
 * base64url/JSON-decodes the header and payload into an IdentityToken. It then checks that "alg"
 * names a known algorithm and that the signature text decodes, and finally copies "@source:",
 * "@oauthapp:" and "@oauthclient:" identity claims onto the matching fields. JWT goes the other
 * way: it stamps jti, iat, iss, aud and optionally exp, filters claims by cloak prefixes, appends
 * the derived claims that restate the fields, sorts them and ES256-signs header.payload. Restrict
 * narrows the restrictions through the permissions helpers, and DeriveSubjectClaim and SubjectHash
 * turn one claim's values into a hashed subject.
 */
#include "ostrel/pkgs/token/identity_token.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "ostrel/pkgs/token/jwt.h"

namespace corvane::token {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Compares ASCII case-insensitively after checking that the lengths match, so "OIDC" equals
// "oidc". The casts to unsigned char keep std::tolower defined for bytes above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A member by name: the exact name first, else the first that matches regardless of case,
// as decoders of this wire format have always matched them.
const json* Member(const json& obj, std::string_view key) {
  // A non-object yields no member, so lookups inside a "source" given as a string read as empty
  // fields rather than failing.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // Falls back to a linear scan, so "Scope" satisfies a lookup of "scope". When several spellings
  // exist, the first in the object's key order wins.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

// An absent or null member reads as an empty string; any other non-string fails with the member's
// name in the message.
base::Result<std::string> Text(const json* v, std::string_view name) {
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail(base::Errorf("member {} is not a string", name));
  return v->get<std::string>();
}

// An absent or null member gives an empty list. single_ok lets a bare string stand for a
// one-element list, and only "aud" passes true. One non-string element fails the whole list.
base::Result<std::vector<std::string>> TextList(const json* v, std::string_view name, bool single_ok) {
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (single_ok && v->is_string()) {
    out.push_back(v->get<std::string>());
    return out;
  }
  if (!v->is_array()) return base::Fail(base::Errorf("member {} is not a list of strings", name));
  for (const auto& e : *v) {
    if (!e.is_string()) return base::Fail(base::Errorf("member {} is not a list of strings", name));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Conversion is left to NumericDate, and its failure is reported as "not a number". An absent or
// null member stays nullopt, so the getters return no time.
base::Result<std::optional<int64_t>> Seconds(const json* v, std::string_view name) {
  if (!v || v->is_null()) return std::optional<int64_t>();
  auto secs = NumericDate(*v);
  if (!secs) return base::Fail(base::Errorf("member {} is not a number", name));
  return std::optional<int64_t>(*secs);
}

// Evaluates expr once, returns its error from the enclosing function, and otherwise moves the
// value into dst. The do/while(0) wrapper lets it act as a single statement.
#define TRY_ASSIGN(dst, expr)             \
  do {                                    \
    auto _r = (expr);                     \
    if (!_r) return base::Fail(_r.error()); \
    dst = std::move(*_r);                 \
  } while (0)

// Fills t member by member and stops at the first bad one. ParseSegments then discards the partly
// filled token.
base::Status DecodePayload(const json& p, IdentityToken& t) {
  if (!p.is_object()) return base::Fail("payload is not a JSON object");
  TRY_ASSIGN(t.identity, TextList(Member(p, "identity"), "identity", false));
  // refresh keeps its default false unless the member is present, and it must then be a real
  // boolean, not 0 or "true".
  if (const json* v = Member(p, "refresh"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::Fail("member refresh is not a boolean");
    t.refresh = v->get<bool>();
  }
  TRY_ASSIGN(t.scope, Text(Member(p, "scope"), "scope"));
  // Every opaque value must be a string, and keys are copied as given.
  if (const json* v = Member(p, "opaque"); v && !v->is_null()) {
    if (!v->is_object()) return base::Fail("member opaque is not an object");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it->is_string()) return base::Fail("member opaque is not a map of strings");
      t.opaque[it.key()] = it->get<std::string>();
    }
  }
  // A present restrictions object engages the optional even when all three lists are empty, unlike
  // Restrict, which resets a Zero result.
  if (const json* v = Member(p, "restrictions"); v && !v->is_null()) {
    if (!v->is_object()) return base::Fail("member restrictions is not an object");
    Restrictions r;
    TRY_ASSIGN(r.namespace_, Text(Member(*v, "namespace"), "namespace"));
    TRY_ASSIGN(r.permissions, TextList(Member(*v, "perms"), "perms", false));
    TRY_ASSIGN(r.networks, TextList(Member(*v, "networks"), "networks", false));
    t.restrictions = std::move(r);
  }
  // source, oauthApplication and oauthClient are not checked to be objects; anything else just
  // leaves their fields empty.
  if (const json* v = Member(p, "source"); v && !v->is_null()) {
    TRY_ASSIGN(t.source.type, Text(Member(*v, "type"), "type"));
    TRY_ASSIGN(t.source.namespace_, Text(Member(*v, "namespace"), "namespace"));
    TRY_ASSIGN(t.source.name, Text(Member(*v, "name"), "name"));
  }
  if (const json* v = Member(p, "oauthApplication"); v && !v->is_null()) {
    // The exact key is "ID", but the case-folding lookup also accepts "id".
    TRY_ASSIGN(t.oauth_application.id, Text(Member(*v, "ID"), "ID"));
    TRY_ASSIGN(t.oauth_application.namespace_, Text(Member(*v, "namespace"), "namespace"));
    TRY_ASSIGN(t.oauth_application.name, Text(Member(*v, "name"), "name"));
  }
  if (const json* v = Member(p, "oauthClient"); v && !v->is_null()) {
    TRY_ASSIGN(t.oauth_client.client_id, Text(Member(*v, "clientID"), "clientID"));
    TRY_ASSIGN(t.oauth_client.namespace_, Text(Member(*v, "namespace"), "namespace"));
  }
  TRY_ASSIGN(t.iss, Text(Member(p, "iss"), "iss"));
  TRY_ASSIGN(t.sub, Text(Member(p, "sub"), "sub"));
  // aud may be a single string or a list of strings.
  TRY_ASSIGN(t.aud, TextList(Member(p, "aud"), "aud", true));
  TRY_ASSIGN(t.exp, Seconds(Member(p, "exp"), "exp"));
  TRY_ASSIGN(t.nbf, Seconds(Member(p, "nbf"), "nbf"));
  TRY_ASSIGN(t.iat, Seconds(Member(p, "iat"), "iat"));
  TRY_ASSIGN(t.jti, Text(Member(p, "jti"), "jti"));
  return base::Ok();
}

// Splits at every dot, so "" gives one segment, "a.b" two and "a.b.c.d" four; exactly three are
// required. Checks run in order: header, payload, claims, alg, signature text. A bad payload is
// therefore reported before an unknown alg. The signature is only decoded, never verified.
base::Result<IdentityToken> ParseSegments(std::string_view token) {
  std::vector<std::string_view> seg;
  std::size_t start = 0;
  for (;;) {
    auto dot = token.find('.', start);
    seg.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (seg.size() != 3) return base::Fail("token contains an invalid number of segments");
  auto header_bytes = Base64URLDecode(seg[0]);
  if (!header_bytes) return base::Fail(base::Errorf("could not base64 decode header: {}", header_bytes.error()));
  // With no callback and exceptions disabled, bad JSON yields a discarded value instead of
  // throwing. The header must also be an object for the "alg" lookup.
  json header = json::parse(*header_bytes, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return base::Fail("could not JSON decode header");
  auto payload_bytes = Base64URLDecode(seg[1]);
  if (!payload_bytes) return base::Fail(base::Errorf("could not base64 decode claim: {}", payload_bytes.error()));
  json payload = json::parse(*payload_bytes, nullptr, false);
  // Only parse failure is checked here; DecodePayload rejects a payload that is not an object.
  if (payload.is_discarded()) return base::Fail("could not JSON decode claim");
  IdentityToken t;
  if (auto st = DecodePayload(payload, t); !st) {
    return base::Fail(base::Errorf("could not JSON decode claim: {}", st.error()));
  }
  // The header key is matched exactly, unlike payload members.
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || !KnownSigningAlgorithm(alg->get<std::string>())) {
    return base::Fail("signing method (alg) is unavailable");
  }
  if (auto sig = Base64URLDecode(seg[2]); !sig) {
    return base::Fail(base::Errorf("could not base64 decode signature: {}", sig.error()));
  }
  return t;
}

// The first prefix that matches sets its field to the rest of the claim, and claims without a
// listed prefix are ignored. Called once per claim in identity order, so a later "@source:type="
// overwrites an earlier one and the JSON "source" object as well.
void ApplyClaim(IdentityToken& t, const std::string& c) {
  static const std::pair<std::string_view, std::string* (*)(IdentityToken&)> kPrefixes[] = {
      {"@source:name=", [](IdentityToken& x) { return &x.source.name; }},
      {"@source:namespace=", [](IdentityToken& x) { return &x.source.namespace_; }},
      {"@source:type=", [](IdentityToken& x) { return &x.source.type; }},
      {"@oauthapp:id=", [](IdentityToken& x) { return &x.oauth_application.id; }},
      {"@oauthapp:namespace=", [](IdentityToken& x) { return &x.oauth_application.namespace_; }},
      {"@oauthapp:name=", [](IdentityToken& x) { return &x.oauth_application.name; }},
      {"@oauthclient:clientid=", [](IdentityToken& x) { return &x.oauth_client.client_id; }},
      {"@oauthclient:namespace=", [](IdentityToken& x) { return &x.oauth_client.namespace_; }},
  };
  for (const auto& [prefix, field] : kPrefixes) {
    if (c.starts_with(prefix)) {
      *field(t) = c.substr(prefix.size());
      return;
    }
  }
}

// A random (version 4) UUID in its 36-character form.
base::Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) return base::Fail("unable to read random bytes");
  // Forces the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10, the marks of a
  // random UUID.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  // 16 bytes as 32 hex digits grouped 8-4-4-4-12, plus four hyphens, give 36 characters.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

// Appends v as four big-endian bytes, so 18 becomes 00 00 00 12.
void PutBE32(std::string& out, uint32_t v) {
  out += char(v >> 24);
  out += char(v >> 16);
  out += char(v >> 8);
  out += char(v);
}

}  // namespace

// Claims are applied after JSON decoding, so they override the JSON fields. A source type is
// required from either place, e.g. only "@org=acme" with no "source" fails.
base::Result<IdentityToken> ParseUnverified(std::string_view token) {
  auto t = ParseSegments(token);
  if (!t) return base::Fail(base::Errorf("unable to parse unverified jwt: {}", t.error()));
  for (const auto& c : t->identity) ApplyClaim(*t, c);
  if (t->source.type.empty()) return base::Fail("invalid token: missing @source:type in identity claims");
  return t;
}

// Splits at the first '=': "a=b=c" gives key "a" with value "b=c", and "a=" gives an empty value.
// Values for one key keep claim order.
claims::Map IdentityToken::Map() const {
  claims::Map out;
  for (const auto& c : identity) {
    auto eq = c.find('=');
    if (eq == std::string::npos) continue;
    out[c.substr(0, eq)].push_back(c.substr(eq + 1));
  }
  return out;
}

// "@source:type=" and "@issuer=" are always produced, even with empty values such as "@issuer=".
// The other claims appear only when their field is non-empty.
std::vector<std::string> IdentityToken::DerivedClaims() const {
  std::vector<std::string> out;
  out.push_back("@source:type=" + source.type);
  auto add = [&](std::string_view prefix, const std::string& v) {
    if (!v.empty()) out.push_back(std::string(prefix) + v);
  };
  add("@source:namespace=", source.namespace_);
  add("@source:name=", source.name);
  add("@oauthapp:id=", oauth_application.id);
  add("@oauthapp:namespace=", oauth_application.namespace_);
  add("@oauthapp:name=", oauth_application.name);
  add("@oauthclient:clientid=", oauth_client.client_id);
  add("@oauthclient:namespace=", oauth_client.namespace_);
  out.push_back("@issuer=" + iss);
  return out;
}

// Drops every claim equal to one derived from the current fields, duplicates included. Claims
// derived from values the fields held earlier are kept.
void IdentityToken::StripDerivedClaims() {
  auto derived = DerivedClaims();
  std::vector<std::string> kept;
  for (const auto& c : identity) {
    if (std::find(derived.begin(), derived.end(), c) == derived.end()) kept.push_back(c);
  }
  identity = std::move(kept);
}

// ordered_json keeps insertion order. identity, source and source.type are always written.
// restrictions is written, possibly as {}, whenever the optional is engaged. The oauth objects
// appear only when non-empty, and then always carry "ID" or "clientID".
std::string IdentityToken::ToJSON() const {
  ordered_json j;
  j["identity"] = identity;
  if (refresh) j["refresh"] = true;
  if (!scope.empty()) j["scope"] = scope;
  if (!opaque.empty()) j["opaque"] = opaque;
  if (restrictions) {
    ordered_json r = ordered_json::object();
    if (!restrictions->namespace_.empty()) r["namespace"] = restrictions->namespace_;
    if (!restrictions->permissions.empty()) r["perms"] = restrictions->permissions;
    if (!restrictions->networks.empty()) r["networks"] = restrictions->networks;
    j["restrictions"] = r;
  }
  ordered_json s;
  s["type"] = source.type;
  if (!source.namespace_.empty()) s["namespace"] = source.namespace_;
  if (!source.name.empty()) s["name"] = source.name;
  j["source"] = s;
  if (!oauth_application.Empty()) {
    ordered_json a;
    a["ID"] = oauth_application.id;
    if (!oauth_application.namespace_.empty()) a["namespace"] = oauth_application.namespace_;
    if (!oauth_application.name.empty()) a["name"] = oauth_application.name;
    j["oauthApplication"] = a;
  }
  if (!oauth_client.Empty()) {
    ordered_json c;
    c["clientID"] = oauth_client.client_id;
    if (!oauth_client.namespace_.empty()) c["namespace"] = oauth_client.namespace_;
    j["oauthClient"] = c;
  }
  if (!iss.empty()) j["iss"] = iss;
  if (!sub.empty()) j["sub"] = sub;
  if (!aud.empty()) j["aud"] = aud;
  if (exp) j["exp"] = *exp;
  if (nbf) j["nbf"] = *nbf;
  if (iat) j["iat"] = *iat;
  if (!jti.empty()) j["jti"] = jti;
  return j.dump();
}

// Stamps jti, iat, iss and aud before any check, so a later failure still leaves them changed. exp
// keeps its old value when no expiry is given. A claim is kept once per cloak prefix it starts
// with, so "@org=acme" under "@org" and "@o" appears twice. The sort is by bytes, so "@" claims
// come before lowercase ones.
base::Result<std::string> IdentityToken::JWT(evp_pkey_st* key, std::string_view kid, std::string_view issuer,
                                             const std::vector<std::string>& audience,
                                             std::optional<TimePoint> expiry,
                                             const std::vector<std::string>& cloak) {
  auto id = NewUUID();
  if (!id) return base::Fail(id.error());
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  jti = *id;
  iat = duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  iss = std::string(issuer);
  aud = audience;
  if (expiry) exp = expiry->Unix();

  if (!cloak.empty()) {
    std::vector<std::string> kept;
    for (const auto& c : identity) {
      for (const auto& prefix : cloak) {
        if (c.starts_with(prefix)) kept.push_back(c);
      }
    }
    identity = std::move(kept);
  }
  // Checked after cloaking and before the derived claims are added; the record is already changed
  // at this point.
  if (source.type.empty()) return base::Fail("invalid identity token: missing source type");
  for (auto& c : DerivedClaims()) identity.push_back(std::move(c));
  std::sort(identity.begin(), identity.end());

  // The header members appear in the order typ, alg, kid, and kid only when non-empty. SignES256
  // signs "header.payload"; the tests show it refusing P-384 and RSA keys.
  ordered_json header;
  header["typ"] = "JWT";
  header["alg"] = "ES256";
  if (!kid.empty()) header["kid"] = std::string(kid);
  std::string input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(ToJSON());
  return SignES256(input, key);
}

// Every check is made against the current restrictions, and nothing is assigned until all three
// pass, so a failure leaves them untouched. A Zero result resets the optional, e.g. Restrict({})
// on an unrestricted token keeps it absent.
base::Status IdentityToken::Restrict(const Restrictions& r) {
  Restrictions current = restrictions.value_or(Restrictions{});
  Restrictions next = current;
  auto ns = permissions::RestrictNamespace(current, r.namespace_);
  if (!ns) return base::Fail(ns.error());
  next.namespace_ = *ns;
  auto nets = permissions::RestrictNetworks(current, r.networks);
  if (!nets) return base::Fail(nets.error());
  next.networks = *nets;
  auto perms = permissions::RestrictPermissions(current, r.permissions);
  if (!perms) return base::Fail(perms.error());
  next.permissions = *perms;
  if (next.Zero()) {
    restrictions.reset();
  } else {
    restrictions = std::move(next);
  }
  return base::Ok();
}

// With no claim name, "OIDC" picks "sub" and "SAML" picks "nameid", ignoring case; other types do
// nothing. The source type, namespace and name must all be set. Empty values are dropped and the
// rest sorted, so claim order does not change the hash. With no values, sub keeps its old value.
void IdentityToken::DeriveSubjectClaim(std::string claim_name) {
  if (claim_name.empty()) {
    if (EqualFold(source.type, "OIDC")) {
      claim_name = "sub";
    } else if (EqualFold(source.type, "SAML")) {
      claim_name = "nameid";
    }
  }
  if (claim_name.empty() || source.type.empty() || source.namespace_.empty() || source.name.empty()) return;
  auto m = Map();
  std::vector<std::string> values;
  if (auto it = m.find(claim_name); it != m.end()) {
    for (const auto& v : it->second) {
      if (!v.empty()) values.push_back(v);
    }
  }
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  sub = SubjectHash(source.type, source.namespace_, source.name, values);
}

// Each text gets a 4-byte length prefix, so ("ab","c") and ("a","bc") hash differently. The type
// is lowercased, so "SAML" and "saml" agree. The 32-byte digest encodes to 43 base64url
// characters.
std::string SubjectHash(std::string_view type, std::string_view ns, std::string_view name,
                        const std::vector<std::string>& values) {
  std::string buf = "ostrel/oidc-sub/v1";
  auto add = [&](std::string_view s) {
    PutBE32(buf, static_cast<uint32_t>(s.size()));
    buf.append(s);
  };
  std::string lower(type);
  for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  add(lower);
  add(ns);
  add(name);
  for (const auto& v : values) add(v);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(buf.data()), buf.size(), digest);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

}  // namespace corvane::token
