/*
 * Turns an error into retry settings and a delay. ErrToBackoffSettings tries the rules in
 * ascending priority, each matching the HTTP error's URL path, query, status and body fields, and
 * otherwise takes the default settings; BackoffConnection::Delay then grows the interval
 * exponentially with the attempt and applies optional random jitter. DecodeErrorHandling builds
 * the rules from JSON, and tests can swap the jitter source.
 */
#include "internal/qvt/backoff.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include <re2/re2.h>

#include "base/url.h"
#include "internal/qvt/jsonread.h"

namespace corvane::qvt {

namespace {

// The engine and lock are function statics shared by every call; the mutex serializes use of the
// one engine.
double DefaultUniform() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  // 53 random bits scaled into [0, 1).
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// Atomic so SetJitterSourceForTesting can swap the source while Delay reads it.
std::atomic<double (*)()> g_uniform{&DefaultUniform};

// An overflowing sum went the way of b's sign, so it sticks at that int64 limit.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    // Overflow saturates to the max when the signs agree and to the min when they differ, matching
    // the true product's sign.
    return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A value against a list of patterns: exact equality, or "Nxx" for any three-character value
// that starts with N and has digits in its other two places. An empty list passes.
bool MatchesPatterns(const std::vector<std::string>& patterns, const std::string& value) {
  if (patterns.empty()) return true;
  for (const auto& p : patterns) {
    if (p == value) return true;
    // For example "5xx" accepts "503" but not "403" or "5031".
    if (p.size() == 3 && p[1] == 'x' && p[2] == 'x' && value.size() == 3 && value[0] == p[0] && IsDigit(value[1]) &&
        IsDigit(value[2])) {
      return true;
    }
  }
  return false;
}

// Used on both pattern and path, so "/v1/items/" and "v1/items" compare equal.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A path pattern as an anchored regular expression: literal characters, and "{name}" groups
// standing for one or more characters other than "/". RE2 keeps the match linear.
std::string PathPatternRegex(std::string_view pattern) {
  std::string re;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      auto close = pattern.find('}', i + 1);
      // Empty braces "{}" or an unclosed "{" are not groups and get quoted literally;
      // "v1/{id}/renew" becomes one [^/]+ between the quoted literal parts.
      if (close != std::string_view::npos && close > i + 1) {
        re += "[^/]+";
        i = close + 1;
        continue;
      }
    }
    re += RE2::QuoteMeta(std::string(1, pattern[i]));
    ++i;
  }
  return re;
}

bool MatchesPaths(const std::vector<std::string>& patterns, std::string_view path) {
  if (patterns.empty()) return true;
  std::string trimmed(TrimSlashes(path));
  for (const auto& p : patterns) {
    // The regex is built anew for each pattern on each call; a pattern RE2 cannot compile is
    // skipped, not reported.
    RE2 re(PathPatternRegex(TrimSlashes(p)), RE2::Quiet);
    if (re.ok() && RE2::FullMatch(trimmed, re)) return true;
  }
  return false;
}

// Sets are alternatives and all names within a set must hold; a name with an empty wanted value
// only needs to be present, otherwise any of its repeated values may equal it.
bool MatchesQuery(const std::vector<std::map<std::string, std::string>>& sets, const base::QueryValues& query) {
  if (sets.empty()) return true;
  for (const auto& set : sets) {
    bool all = true;
    for (const auto& [name, want] : set) {
      bool present = false, equal = false;
      for (const auto& [k, v] : query) {
        if (k != name) continue;
        present = true;
        if (v == want) equal = true;
      }
      if (!present || (!want.empty() && !equal)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace

void SetJitterSourceForTesting(double (*u)()) { g_uniform.store(u ? u : &DefaultUniform); }

std::chrono::nanoseconds BackoffConnection::Delay(int64_t attempt) const {
  // The negated test also catches a NaN interval, since every comparison with NaN is false.
  if (!(Interval > 0)) return std::chrono::nanoseconds(0);
  if (attempt < 1) attempt = 1;
  // With the default settings, attempt 3 gives exponent min(0 + 2·1, 5) = 2, so 32·2² = 128
  // seconds before jitter; attempt 10 is capped at exponent 5, 1024 seconds.
  int64_t e = std::min(SaturatingAdd(Exponent.Start, SaturatingMul(attempt - 1, Exponent.Increment)), Exponent.End);
  double base = Exponent.Base > 0 ? Exponent.Base : 1;
  double v = Interval * std::pow(base, static_cast<double>(e));
  double j = std::clamp(Jitter, 0.0, 1.0);
  // std::clamp passes NaN through, so NaN jitter is zeroed after clamping.
  if (std::isnan(Jitter)) j = 0;
  // The factor lies in [1 - j, 1 + j); with jitter 0.2 the 128 seconds above become 102.4 up to
  // 153.6.
  if (j > 0) v *= 1 + j * (2 * g_uniform.load()() - 1);
  if (std::isnan(v) || v < 0) return std::chrono::nanoseconds(0);
  // From this many seconds on, v·1e9 no longer fits int64 nanoseconds, so the delay saturates at
  // the largest duration.
  if (v >= 9223372036.854776) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  return std::chrono::nanoseconds(static_cast<int64_t>(v * 1e9));
}

bool BackoffSettings::HasAction(const std::string& kind) const {
  return std::any_of(Actions.begin(), Actions.end(), [&](const BackoffAction& a) { return a.Kind == kind; });
}

bool BackoffMatch::Matches(const errors::HTTPError* err) const {
  if (err == nullptr) return false;
  // Resource matching runs only when resources are listed; then a missing or unparsable URL fails
  // the match, and an unparsable query counts as no parameters.
  if (!HTTP.Resources.empty()) {
    if (err->URL.empty()) return false;
    auto url = base::ParseUrl(err->URL);
    if (!url) return false;
    auto query = base::ParseQuery(url->raw_query);
    base::QueryValues q = query ? *query : base::QueryValues{};
    // Paths are matched percent-decoded, or raw when decoding fails.
    std::string path = base::PathUnescape(url->path).value_or(url->path);
    bool any = std::any_of(HTTP.Resources.begin(), HTTP.Resources.end(), [&](const HTTPResource& r) {
      return MatchesPaths(r.Path, path) && MatchesQuery(r.QueryParams, q);
    });
    if (!any) return false;
  }
  // The status code is compared as decimal text so that "5xx" patterns apply.
  if (!MatchesPatterns(HTTP.Statuses, std::to_string(err->StatusCode))) return false;
  if (!MatchesPatterns(HTTP.Body.Code, err->Code)) return false;
  if (!HTTP.Body.Status.empty()) {
    // A zero body status fails any listed body status pattern.
    if (err->BodyStatus == 0) return false;
    if (!MatchesPatterns(HTTP.Body.Status, std::to_string(err->BodyStatus))) return false;
  }
  return true;
}

BackoffSettings ErrorHandling::ErrToBackoffSettings(const base::Error& err) const {
  const errors::HTTPError* http = errors::AsHTTPError(err);
  if (http == nullptr) return Default.Settings;
  std::vector<const BackoffRule*> sorted;
  sorted.reserve(Rules.size());
  for (const auto& r : Rules) sorted.push_back(&r);
  // Sorting pointers leaves Rules untouched; stable_sort keeps declaration order among equal
  // priorities, and the lowest number is tried first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const BackoffRule* a, const BackoffRule* b) { return a->Priority < b->Priority; });
  for (const BackoffRule* r : sorted) {
    if (r->Match.Matches(http)) return r->Settings;
  }
  return Default.Settings;
}

ErrorHandling DefaultQvtErrorHandling() {
  ErrorHandling h;
  h.Default.Settings.Connection = {.Interval = 32, .Jitter = 0.2, .Exponent = {.Base = 2, .Start = 0, .Increment = 1, .End = 5}};
  return h;
}

namespace {

// A non-object action records an error on the parent reader and stops, keeping the actions read
// before it.
void DecodeSettings(const nlohmann::json& j, json::Reader& parent, BackoffSettings& out) {
  json::Reader r(j, parent);
  if (const auto* c = r.Object("connection")) {
    json::Reader cr(*c, parent);
    cr.Double("interval", out.Connection.Interval);
    cr.Double("jitter", out.Connection.Jitter);
    if (const auto* e = cr.Object("exponent")) {
      json::Reader er(*e, parent);
      er.Double("base", out.Connection.Exponent.Base);
      er.Int("start", out.Connection.Exponent.Start);
      er.Int("increment", out.Connection.Exponent.Increment);
      er.Int("end", out.Connection.Exponent.End);
    }
  }
  if (const auto* actions = r.Array("actions")) {
    for (const auto& a : *actions) {
      if (!a.is_object()) {
        parent.SetError("cannot unmarshal action that is not an object");
        return;
      }
      BackoffAction act;
      json::Reader ar(a, parent);
      ar.String("kind", act.Kind);
      out.Actions.push_back(std::move(act));
    }
  }
}

void DecodeMatch(const nlohmann::json& j, json::Reader& parent, HTTPMatch& out) {
  json::Reader r(j, parent);
  if (const auto* resources = r.Array("resources")) {
    for (const auto& res : *resources) {
      // A malformed element records an error on the parent reader and abandons the rest of this
      // match.
      if (!res.is_object()) return parent.SetError("cannot unmarshal resource that is not an object");
      HTTPResource hr;
      json::Reader rr(res, parent);
      rr.StringList("path", hr.Path);
      if (const auto* qps = rr.Array("queryParams")) {
        for (const auto& set : *qps) {
          if (!set.is_object()) return parent.SetError("cannot unmarshal query set that is not an object");
          std::map<std::string, std::string> m;
          for (const auto& [k, v] : set.items()) {
            if (!v.is_string()) return parent.SetError("cannot unmarshal query value that is not a string");
            m[k] = v.get<std::string>();
          }
          hr.QueryParams.push_back(std::move(m));
        }
      }
      out.Resources.push_back(std::move(hr));
    }
  }
  r.StringList("statuses", out.Statuses);
  if (const auto* body = r.Object("body")) {
    json::Reader br(*body, parent);
    if (const auto* st = br.Object("_status")) {
      json::Reader sr(*st, parent);
      sr.StringList("status", out.Body.Status);
      sr.StringList("code", out.Body.Code);
    }
  }
}

}  // namespace

base::Result<ErrorHandling> DecodeErrorHandling(const nlohmann::json& j) {
  ErrorHandling h;
  // A JSON null means no configuration and gives an empty ErrorHandling, not an error.
  if (j.is_null()) return h;
  if (!j.is_object()) return base::Fail("error handling is not a JSON object");
  json::Reader r(j);
  if (const auto* rules = r.Array("rules")) {
    for (const auto& rule : *rules) {
      if (!rule.is_object()) {
        r.SetError("cannot unmarshal rule that is not an object");
        // Later rules are skipped; the recorded error makes the call fail below.
        break;
      }
      BackoffRule br;
      json::Reader rr(rule, r);
      rr.Int("priority", br.Priority);
      if (const auto* m = rr.Object("match")) {
        json::Reader mr(*m, r);
        if (const auto* http = mr.Object("http")) DecodeMatch(*http, r, br.Match.HTTP);
      }
      if (const auto* s = rr.Object("settings")) DecodeSettings(*s, r, br.Settings);
      h.Rules.push_back(std::move(br));
    }
  }
  if (const auto* d = r.Object("default")) {
    json::Reader dr(*d, r);
    if (const auto* s = dr.Object("settings")) DecodeSettings(*s, r, h.Default.Settings);
  }
  // Errors recorded on r, including those set inside DecodeMatch and DecodeSettings, are checked
  // once here, so a partly decoded result is not returned.
  if (auto err = r.Error()) return base::Fail(*err);
  return h;
}

}  // namespace corvane::qvt
