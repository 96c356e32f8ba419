// The release listing on an HTTP release hub: decoding manifest.yaml, resolving
// the URLs it gives, and downloads.
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <set>

#include "base/url.h"
#include "internal/logging/log.h"
#include "selfupdate/paths.h"
#include "selfupdate/selfupdate.h"

namespace corvane::selfupdate {
namespace {

// Aliases let a small listing name one node many times; walking each use costs
// time, so a listing gets a bounded number of node visits.
constexpr std::size_t kNodeBudget = 200'000;

// Counts node visits for one manifest; a single Decoder is shared by every nested decode, so the
// budget covers the whole document rather than each mapping or sequence.
class Decoder {
 public:
  // Called once for each mapping entry and sequence element; visit 200,000 passes and visit
  // 200,001 fails, stopping the walk with that error.
  base::Status Visit() {
    if (++visits_ > kNodeBudget) return base::Fail("yaml: document too complex");
    return base::Ok();
  }

  // Calls f(key, value) for each entry of a mapping; a repeated key fails.
  template <class F>
  base::Status Mapping(const YAML::Node& n, std::string_view what, F&& f) {
    // Mark().line is zero-based, hence the +1 in every message; the message names the node's kind
    // via KindName and the target type.
    if (!n.IsMap())
      return base::Fail(fmt::format("yaml: line {}: cannot decode {} into {}", n.Mark().line + 1, KindName(n), what));
    // Keys are compared by their exact scalar text, per mapping, so the same key in two different
    // mappings is fine.
    std::set<std::string> seen;
    for (const auto& entry : n) {
      if (auto st = Visit(); !st) return st;
      // Copies: the entry is a proxy whose members do not outlive it.
      YAML::Node k = entry.first;
      YAML::Node v = entry.second;
      if (!k.IsScalar()) return base::Fail(fmt::format("yaml: line {}: invalid map key", k.Mark().line + 1));
      const std::string& key = k.Scalar();
      if (!seen.insert(key).second) {
        return base::Fail(
            fmt::format("yaml: line {}: mapping key {} already defined", k.Mark().line + 1, logging::Quote(key)));
      }
      // The first failing callback ends the walk; entries after it are not decoded.
      if (auto st = f(key, v); !st) return st;
    }
    return base::Ok();
  }

  // Calls f(element) for each non-null element; a null node counts as an empty sequence, leaving
  // whatever the caller prepared.
  template <class F>
  base::Status Sequence(const YAML::Node& n, std::string_view what, F&& f) {
    if (IsNull(n)) return base::Ok();
    if (!n.IsSequence())
      return base::Fail(fmt::format("yaml: line {}: cannot decode {} into {}", n.Mark().line + 1, KindName(n), what));
    for (const YAML::Node& e : n) {
      if (auto st = Visit(); !st) return st;
      // Null elements are skipped, so "- ~" in a list adds nothing; each one still costs a visit.
      if (IsNull(e)) continue;
      if (auto st = f(e); !st) return st;
    }
    return base::Ok();
  }

  // Only a plain scalar with the non-specific tag "?" can spell null; a scalar with any other tag
  // keeps its text even if it reads "null".
  static bool IsNull(const YAML::Node& n) {
    if (n.IsNull()) return true;
    if (!n.IsScalar() || n.Tag() != "?") return false;
    const std::string& s = n.Scalar();
    return s == "~" || s == "null" || s == "Null" || s == "NULL";
  }

  // Used only for error messages: scalars appear with their text in backticks, anything that is
  // neither map, sequence nor scalar as !!null.
  static std::string KindName(const YAML::Node& n) {
    if (n.IsMap()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    if (n.IsScalar()) return "`" + n.Scalar() + "`";
    return "!!null";
  }

  // Any scalar is accepted as text, numbers included; a null leaves out untouched, so the field
  // keeps its default.
  base::Status Text(const YAML::Node& n, std::string& out, std::string_view key) {
    if (IsNull(n)) return base::Ok();
    if (!n.IsScalar()) return WrongType(n, key, "string");
    out = n.Scalar();
    return base::Ok();
  }

  // Accepts the YAML 1.1 boolean words for plain or !!bool scalars: "yes" and "On" give true, "n"
  // gives false, while "1" or a quoted "true" fail with a type error.
  base::Status Bool(const YAML::Node& n, bool& out, std::string_view key) {
    if (IsNull(n)) return base::Ok();
    if (n.IsScalar() && (n.Tag() == "?" || n.Tag() == "tag:yaml.org,2002:bool")) {
      static const std::set<std::string> kTrue{"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
      static const std::set<std::string> kFalse{"false", "False", "FALSE", "n",   "N",  "no",
                                                "No",    "NO",    "off",   "Off", "OFF"};
      if (kTrue.count(n.Scalar())) {
        out = true;
        return base::Ok();
      }
      if (kFalse.count(n.Scalar())) {
        out = false;
        return base::Ok();
      }
    }
    return WrongType(n, key, "bool");
  }

  // Plain or !!int scalars only; for example "0x1F" gives 31, "-0b101" gives -5 and "1_000" gives
  // 1000, while "1.5" fails.
  base::Status Int(const YAML::Node& n, int64_t& out, std::string_view key) {
    if (IsNull(n)) return base::Ok();
    if (n.IsScalar() && (n.Tag() == "?" || n.Tag() == "tag:yaml.org,2002:int")) {
      if (auto v = ParseInt(n.Scalar())) {
        out = *v;
        return base::Ok();
      }
    }
    return WrongType(n, key, "int64");
  }

  // The tag is not checked here, so any scalar whose text parses as a timestamp is accepted.
  base::Status Time(const YAML::Node& n, base::TimePoint& out, std::string_view key) {
    if (IsNull(n)) return base::Ok();
    if (n.IsScalar()) {
      if (auto t = ParseTimestamp(n.Scalar())) {
        out = *t;
        return base::Ok();
      }
    }
    return WrongType(n, key, "time.Time");
  }

 private:
  static base::Status WrongType(const YAML::Node& n, std::string_view key, std::string_view type) {
    return base::Fail(fmt::format("yaml: line {}: cannot unmarshal {} into {} of type {}", n.Mark().line + 1,
                                  KindName(n), key, type));
  }

  // Decimal, or 0x/0o/0b with an optional sign and "_" separators; nullopt
  // outside int64.
  static std::optional<int64_t> ParseInt(std::string s) {
    // Underscores go first, so "1_000" becomes "1000"; a lone "_" becomes empty and fails at the
    // size check.
    std::erase(s, '_');
    bool neg = false;
    std::size_t i = 0;
    // At most one sign is consumed; a second sign reaches from_chars, which rejects it for an
    // unsigned target.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int base = 10;
    // A prefix counts only when digits follow it, so "0x" alone is read as decimal, stops at "x"
    // and fails the end check.
    if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b')) {
      base = s[i + 1] == 'x' ? 16 : (s[i + 1] == 'o' ? 8 : 2);
      i += 2;
    }
    if (i >= s.size()) return std::nullopt;
    uint64_t mag = 0;
    // Parsing into uint64 lets the magnitude of INT64_MIN fit; a value past uint64 returns an
    // error code and so nullopt.
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), mag, base);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (!neg && mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    if (neg && mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // 2^63 cannot be negated as int64, so it maps to INT64_MIN directly; any smaller magnitude is
    // negated after the cast.
    if (neg) return mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
    return static_cast<int64_t>(mag);
  }

  // The timestamp forms of YAML: RFC 3339 (either case of "t"/"z"), "date time"
  // in UTC with an optional fraction, or a date alone at midnight UTC.
  static std::optional<base::TimePoint> ParseTimestamp(std::string s) {
    // ParseRFC3339 is handed the text with every lowercase "t" and "z" made uppercase, wherever
    // they appear, so lowercase forms match the same parse as the uppercase ones.
    for (char& c : s) {
      if (c == 't') c = 'T';
      if (c == 'z') c = 'Z';
    }
    if (auto t = base::ParseRFC3339(s)) return t->ToTimePoint();
    // Reads n digits starting at index at into v; false when the text is too short or any of those
    // characters is not a digit.
    auto digits = [&](std::size_t at, std::size_t n, int& v) {
      if (at + n > s.size()) return false;
      v = 0;
      for (std::size_t k = at; k < at + n; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
        v = v * 10 + (s[k] - '0');
      }
      return true;
    };
    int y, mo, d, h = 0, mi = 0, sec = 0;
    // A leading YYYY-MM-DD is required in every non-RFC 3339 form; the size check comes before
    // indexing s[4], s[7] and s[8].
    if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d)) {
      return std::nullopt;
    }
    // This only bounds day by 31; the per-month check is ymd.ok() below, so "2023-02-30" passes
    // here and fails there.
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    std::chrono::nanoseconds frac{0};
    // A time part needs the full "HH:MM:SS" after a space or "T"; seconds up to 60 allow a leap
    // second, which the arithmetic below folds into the next minute.
    if (s.size() > 10) {
      if (s.size() < 19 || (s[10] != ' ' && s[10] != 'T') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
          s[16] != ':' || !digits(17, 2, sec)) {
        return std::nullopt;
      }
      if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
      std::size_t k = 19;
      if (k < s.size() && s[k] == '.') {
        // Each of the first nine fraction digits lands on its nanosecond place, e.g. ".25" gives
        // 200,000,000 + 50,000,000 = 250,000,000 ns; later digits are consumed but dropped.
        int64_t ns = 0, scale = 100'000'000;
        std::size_t start = ++k;
        while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
          if (k - start < 9) ns += (s[k] - '0') * scale, scale /= 10;
          ++k;
        }
        // A dot with no digits after it fails.
        if (k == start) return std::nullopt;
        frac = std::chrono::nanoseconds(ns);
      }
      // Anything left over, such as a zone offset on the space-separated form, rejects the text.
      if (k != s.size()) return std::nullopt;
    }
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                    std::chrono::day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return std::nullopt;
    // In whole seconds first: nanoseconds since the epoch overflow for years past 2262 (or
    // before 1678), which the clock's time point then holds at its ends.
    int64_t secs = std::chrono::sys_days(ymd).time_since_epoch().count() * int64_t{86400} + h * 3600 + mi * 60 + sec;
    return base::Time::FromUnix(secs, frac.count()).ToTimePoint();
  }

  std::size_t visits_ = 0;
};

// Keys other than the four listed are ignored, and fields never mentioned keep their defaults.
base::Status DecodeAsset(Decoder& d, const YAML::Node& n, HttpAsset& a) {
  return d.Mapping(n, "selfupdate.HttpAsset", [&](const std::string& k, const YAML::Node& v) -> base::Status {
    if (k == "id") return d.Int(v, a.ID, "id");
    if (k == "name") return d.Text(v, a.Name, "name");
    if (k == "size") return d.Int(v, a.Size, "size");
    if (k == "url") return d.Text(v, a.URL, "url");
    return base::Ok();
  });
}

// Unknown keys are ignored; a null value for any listed key leaves that field at its default.
base::Status DecodeRelease(Decoder& d, const YAML::Node& n, HttpRelease& r) {
  return d.Mapping(n, "selfupdate.HttpRelease", [&](const std::string& k, const YAML::Node& v) -> base::Status {
    if (k == "id") return d.Int(v, r.ID, "id");
    if (k == "name") return d.Text(v, r.Name, "name");
    if (k == "tag_name") return d.Text(v, r.TagName, "tag_name");
    if (k == "url") return d.Text(v, r.URL, "url");
    if (k == "draft") return d.Bool(v, r.Draft, "draft");
    if (k == "prerelease") return d.Bool(v, r.Prerelease, "prerelease");
    if (k == "published_at") return d.Time(v, r.PublishedAt, "published_at");
    if (k == "release_notes") return d.Text(v, r.ReleaseNotes, "release_notes");
    if (k == "assets") {
      // The list ends up holding exactly the elements of this node; "assets: ~" leaves it empty.
      r.Assets.clear();
      return d.Sequence(v, "[]selfupdate.HttpAsset", [&](const YAML::Node& e) -> base::Status {
        HttpAsset a;
        if (auto st = DecodeAsset(d, e, a); !st) return st;
        r.Assets.push_back(std::move(a));
        return base::Ok();
      });
    }
    return base::Ok();
  });
}

// True when nothing but white space and comments is in the text: no document at
// all.
bool NoDocument(std::string_view text) {
  bool in_comment = false;
  for (char c : text) {
    if (in_comment) {
      if (c == '\n') in_comment = false;
    } else if (c == '#') {
      in_comment = true;
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool IsAbsoluteURL(std::string_view s) {
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  // Scans until the first ":"; any other character outside the scheme set ends the scan, so
  // "v1/a:b" is relative because "/" comes before ":".
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Escapes each element of a relative path for a URL path, keeping its slashes.
std::string EscapePath(std::string_view p) {
  // Splits on each "/", so "v1/app.zip" escapes "v1" and "app.zip" separately; empty segments from
  // "a//b" are kept.
  std::string out;
  std::size_t i = 0;
  for (;;) {
    auto j = p.find('/', i);
    out += base::PathSegmentEscape(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    out.push_back('/');
    i = j + 1;
  }
  return out;
}

// base URL + "/" + elements, with the path cleaned; nullopt when the base does
// not parse.
std::optional<std::string> JoinURL(const std::string& base_url, std::initializer_list<std::string_view> elements) {
  // Each element gets its own leading "/" and is escaped before joining, so slashes inside an
  // element still separate path levels.
  std::string tail;
  for (auto e : elements) tail += "/" + EscapePath(e);
  // A base that starts with "/" is a folder path, joined and cleaned as a plain path without URL
  // parsing.
  if (!base_url.empty() && base_url[0] == '/') return CleanSlashPath(base_url + tail);
  auto u = base::ParseUrl(base_url);
  if (!u) return std::nullopt;
  // Only the parsed URL's path changes; the rest of the parsed URL comes back through String().
  u->path = CleanSlashPath(u->path + tail);
  return u->String();
}

std::string Resolve(const std::string& text, const std::string& base_url, const std::string& owner,
                    const std::string& repo) {
  // Empty text, a rooted path or text with a scheme is returned as is; anything else is taken as
  // relative to base/owner/repo.
  if (text.empty() || text[0] == '/' || IsAbsoluteURL(text)) return text;
  auto joined = JoinURL(base_url, {owner, repo, text});
  // If the base does not parse, the text is returned unresolved rather than failing.
  return joined ? *joined : text;
}

}  // namespace

// The pointers point into Assets, so they stay valid only while this release lives and its Assets
// vector is not resized.
std::vector<const SourceAsset*> HttpRelease::GetAssets() const {
  std::vector<const SourceAsset*> out;
  out.reserve(Assets.size());
  for (const auto& a : Assets) out.push_back(&a);
  return out;
}

base::Result<HttpManifest> DecodeManifest(std::string_view yaml) {
  // Text with only blanks and comments fails with "EOF", while a document that is just a null
  // gives a default manifest.
  if (NoDocument(yaml)) return base::Fail("EOF");
  HttpManifest m;
  // One Decoder for the whole manifest, so releases and assets share the node budget.
  Decoder d;
  try {
    // YAML::Load throws on malformed text; the catch below turns that into a "yaml:" error.
    YAML::Node root = YAML::Load(std::string(yaml));
    if (Decoder::IsNull(root)) return m;
    auto st =
        d.Mapping(root, "selfupdate.HttpManifest", [&](const std::string& k, const YAML::Node& v) -> base::Status {
          if (k == "last_release_id") return d.Int(v, m.LastReleaseID, "last_release_id");
          if (k == "last_asset_id") return d.Int(v, m.LastAssetID, "last_asset_id");
          if (k == "releases") {
            m.Releases.clear();
            return d.Sequence(v, "[]selfupdate.HttpRelease", [&](const YAML::Node& e) -> base::Status {
              HttpRelease r;
              if (auto s = DecodeRelease(d, e, r); !s) return s;
              m.Releases.push_back(std::move(r));
              return base::Ok();
            });
          }
          return base::Ok();
        });
    // The decode error is passed on unchanged; m is discarded even if some keys were already
    // decoded.
    if (!st) return base::Fail(st.error());
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("yaml: {}", e.what()));
  }
  return m;
}

base::Result<std::unique_ptr<HttpSource>> NewHttpSource(std::string base_url,
                                                        std::shared_ptr<const base::HttpClient> transport,
                                                        std::optional<base::HttpHeaders> headers) {
  // An empty base is rejected before indexing base_url[0].
  if (base_url.empty()) return base::Fail("http base url must be set");
  // A base starting with "/" is a folder and is not parsed; anything else must parse and carry a
  // scheme.
  if (base_url[0] != '/') {
    auto u = base::ParseUrl(base_url);
    if (!u) return base::Fail(u.error());
    // A hub is a folder or an absolute URL; a relative reference names neither.
    if (u->scheme.empty()) return base::Fail(fmt::format("parse \"{}\": missing protocol scheme", base_url));
  }
  if (!transport) {
    base::HttpClientOptions o;
    o.connect_timeout = std::chrono::milliseconds(0);
    o.max_body = std::size_t{1} << 30;  // artifacts are whole application trees
    // Hubs often answer downloads with a redirect to their storage; what arrives is checked
    // against the signed manifest whatever served it.
    o.follow_redirects = true;
    // The hub is reached directly, never through a proxy named in the environment.
    o.proxy_from_environment = false;
    // Only built when no transport is passed; a supplied client is used with its own settings.
    transport = std::make_shared<base::HttpClient>(o);
  }
  std::unique_ptr<HttpSource> s(new HttpSource());
  s->base_url_ = std::move(base_url);
  s->transport_ = std::move(transport);
  s->headers_ = std::move(headers);
  return s;
}

base::Result<base::HttpResponse> HttpSource::Get(const base::Context& ctx, const std::string& url) const {
  base::HttpRequest req;
  req.url = url;
  // The optional headers are copied into every request, both for the manifest and for downloads.
  if (headers_) req.headers = *headers_;
  return transport_->Do(ctx, req);
}

base::Result<std::vector<std::shared_ptr<const SourceRelease>>> HttpSource::ListReleases(const base::Context& ctx,
                                                                                         const Repository& repo) {
  auto slug = repo.GetSlug();
  if (!slug) return base::Fail(slug.error());
  const auto& [owner, name] = *slug;
  auto url = JoinURL(base_url_, {owner, name, "manifest.yaml"});
  // JoinURL fails only when the base does not parse, so parsing it again recovers that error for
  // the caller.
  if (!url) return base::Fail(base::ParseUrl(base_url_).error());
  auto resp = Get(ctx, *url);
  if (!resp) return base::Fail(resp.error());
  // Only status 200 is accepted; any other code, even another 2xx, fails.
  if (resp->status != 200) return base::Fail(fmt::format("HTTP request failed with status code {}", resp->status));
  auto manifest = DecodeManifest(resp->body);
  if (!manifest) return base::Fail(manifest.error());
  std::vector<std::shared_ptr<const SourceRelease>> out;
  out.reserve(manifest->Releases.size());
  for (auto& r : manifest->Releases) {
    // URLs are resolved in place before each release is moved into its shared_ptr.
    r.URL = Resolve(r.URL, base_url_, owner, name);
    for (auto& a : r.Assets) a.URL = Resolve(a.URL, base_url_, owner, name);
    out.push_back(std::make_shared<HttpRelease>(std::move(r)));
  }
  return out;
}

base::Result<std::string> HttpSource::DownloadReleaseAsset(const base::Context& ctx, const Release* release,
                                                           int64_t asset_id) {
  if (!release) return base::Fail("invalid release (nil argument)");
  std::string url;
  // The main asset is checked before the validation asset, so if both IDs are equal the main
  // asset's URL is used.
  if (asset_id == release->AssetID) {
    url = release->AssetURL;
  } else if (asset_id == release->ValidationAssetID) {
    url = release->ValidationAssetURL;
  }
  // An ID that matches neither asset, or matches one with an empty URL, reports not found without
  // any request.
  if (url.empty()) return base::Fail(base::Errorf("asset ID {}: {}", asset_id, ErrAssetNotFound()));
  auto resp = Get(ctx, url);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(fmt::format("HTTP request failed with status code {}", resp->status));
  // The body is moved out of the response.
  return std::move(resp->body);
}

}  // namespace corvane::selfupdate
