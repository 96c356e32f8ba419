/*
 * Encodes and decodes the update manifest through the tessary codec, builds the asset names an
 * update run looks up, and turns a release version into its numeric form. Each Encodable writes
 * its members into an object value. Each one decodes by handing DecodeMembers a key table and a
 * callback that receives an index into that table. Each key array here must therefore stay in the
 * same order as the pointer lists and switches that use it. DecodeManifest is the entry point from
 * raw JSON; the name and version helpers are pure string functions.
 */
#include "internal/update/manifest.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>

#include "tessary/codec_support.h"

namespace corvane::update {
namespace {

using tessary::Format;
using tessary::codec::Value;

// Index order matters: texts[5] in UpdaterArtifact::DecodeValue relies on "size" being last.
constexpr std::string_view kArtifactKeys[] = {"id", "platform", "arch", "url", "sha256", "size"};
constexpr std::string_view kOperationKeys[] = {"type", "artifactID", "pathFrom", "pathTo"};
constexpr std::string_view kManifestKeys[] = {"artifacts", "operations", "version"};

// With always false, an empty string is left out of the object; with true, "" is still written, so
// the key is always present.
void PutText(Value& out, std::string_view key, const std::string& v, Format f, bool always = false) {
  if (always || !v.empty()) tessary::codec::Put(tessary::codec::Slot(out, key), v, f);
}

}  // namespace

std::string ManifestName(int kind) {
  if (kind == kUpdateKindHelper) return fmt::format("manifest-helper-{}.json", kManifestOS);
  return fmt::format("manifest-app-{}.json", kManifestOS);
}

std::string BundleName(std::string_view manifest_name) { return fmt::format("{}.sigstore", manifest_name); }

std::string ArtifactStem(std::string_view url) {
  auto slash = url.rfind('/');
  // Without a slash the whole url counts as the last element.
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // find gives npos when there is no dot, and substr(0, npos) keeps the whole element, so "noext"
  // stays "noext" while "app-2.4.0.tar.gz" becomes "app-2".
  return std::string(last.substr(0, last.find('.')));
}

void UpdaterArtifact::EncodeValue(Value& out, Format f) const {
  tessary::codec::SetObject(out);
  PutText(out, "id", id, f, true);
  PutText(out, "platform", platform, f, true);
  PutText(out, "arch", arch, f, true);
  PutText(out, "url", url, f, true);
  PutText(out, "sha256", sha256, f, true);
  // size is written even when it is 0.
  tessary::codec::Put(tessary::codec::Slot(out, "size"), size, f);
}

base::Status UpdaterArtifact::DecodeValue(const Value& in, Format) {
  // Parallel to kArtifactKeys: index 5 ("size") has no string member, so its null entry routes it
  // to the int64 Get below.
  std::string* texts[] = {&id, &platform, &arch, &url, &sha256, nullptr};
  return tessary::codec::DecodeMembers(in, "UpdaterArtifact", kArtifactKeys, [&](int i, const Value& v) {
    if (texts[i]) return tessary::codec::Get(v, *texts[i], kArtifactKeys[i]);
    return tessary::codec::Get(v, size, kArtifactKeys[i]);
  });
}

void UpdaterOperation::EncodeValue(Value& out, Format f) const {
  tessary::codec::SetObject(out);
  PutText(out, "type", type, f, true);
  // Only type is forced; the other three are left out when empty, so {"type":"STOP_WATCHDOG"}
  // encodes with no extra keys.
  PutText(out, "artifactID", artifactID, f);
  PutText(out, "pathFrom", pathFrom, f);
  PutText(out, "pathTo", pathTo, f);
}

base::Status UpdaterOperation::DecodeValue(const Value& in, Format) {
  std::string* texts[] = {&type, &artifactID, &pathFrom, &pathTo};
  return tessary::codec::DecodeMembers(in, "UpdaterOperation", kOperationKeys, [&](int i, const Value& v) {
    return tessary::codec::Get(v, *texts[i], kOperationKeys[i]);
  });
}

void UpdaterManifest::EncodeValue(Value& out, Format f) const {
  tessary::codec::SetObject(out);
  // The artifact list is left out when empty, while operations are written even as [] and version
  // even as "".
  if (!artifacts.empty()) tessary::codec::Put(tessary::codec::Slot(out, "artifacts"), artifacts, f);
  tessary::codec::Put(tessary::codec::Slot(out, "operations"), operations, f);
  PutText(out, "version", version, f, true);
}

base::Status UpdaterManifest::DecodeValue(const Value& in, Format f) {
  return tessary::codec::DecodeMembers(in, "UpdaterManifest", kManifestKeys,
                                       [&](int i, const Value& v) -> base::Status {
                                         switch (i) {
                                           // The nested lists get the format so that each
                                           // element's own DecodeValue receives it.
                                           case 0: return tessary::codec::Get(v, artifacts, kManifestKeys[i], f);
                                           case 1: return tessary::codec::Get(v, operations, kManifestKeys[i], f);
                                           // default covers index 2, "version".
                                           default: return tessary::codec::Get(v, version, kManifestKeys[i]);
                                         }
                                       });
}

base::Result<UpdaterManifest> DecodeManifest(std::string_view json) {
  UpdaterManifest m;
  // Fails on "", on a top-level array, on a member of the wrong type and on truncated JSON, as the
  // tests show.
  if (auto st = tessary::Decode(tessary::kEncodingJSON, json, m); !st) return base::Fail(st.error());
  return m;
}

base::Result<std::string> SemanticVersionToNumeric(std::string_view version) {
  // Compiled once. It accepts only MAJOR.MINOR.PATCH, optionally followed by -word.number with a
  // lowercase word, so "v2.3.0", "2.3.0+build.1", "2.3.0-rc1" and "2.3.0-RC.1" all fail.
  static const re2::RE2 kPattern(R"(^([0-9]+\.[0-9]+\.[0-9]+)(?:-([a-z]+)\.([0-9]+))?$)");
  std::string core, word, number;
  if (!re2::RE2::FullMatch(re2::StringPiece(version.data(), version.size()), kPattern, &core, &word, &number)) {
    return base::Fail(fmt::format("invalid format: {}", version));
  }
  // Without a pre-release part, N stays 0, giving 500 in total.
  uint64_t n = 0;
  if (!number.empty()) {
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // A number beyond 64 bits cannot be a release's; refuse it rather than wrap.
    if (ec != std::errc() || n > UINT64_MAX - 500) return base::Fail(fmt::format("invalid format: {}", version));
  }
  // Any word other than the three below keeps 500: "1.0.0-dev.3" gives 503.
  uint64_t base = 500;
  if (word == "alpha") {
    base = 100;
  } else if (word == "beta") {
    base = 200;
  } else if (word == "rc") {
    base = 300;
  }
  // "2.3.1-rc.2": the core "2.3.1" is followed by 2+300, giving "2.3.1302". N is added, not
  // appended, so alpha.150 and beta.50 both give "2.3.0250". The cap above keeps n+base within 64
  // bits.
  return fmt::format("{}{}", core, n + base);
}

}  // namespace corvane::update
