// Release detection: candidate architectures, matching releases and assets, and
// the chain of validation assets of the chosen one.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "internal/logging/log.h"
#include "pkgs/version/version.h"
#include "selfupdate/paths.h"
#include "selfupdate/selfupdate.h"

namespace corvane::selfupdate {
namespace {

// Upper bound on the entries in Release::ValidationChain. Finish fails once a chain would grow
// past it, which also stops a validator whose names cycle through distinct assets from looping
// forever.
constexpr std::size_t kMaxValidationChain = 20;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void Printf(const std::string& text) { CurrentLogger()->Printf(text); }

// The version part of a tag: from the first "digits.digits.digits" to the end.
std::optional<std::string> VersionText(const std::string& tag) {
  // Finds the leftmost run of three dot-separated digit groups. found points into tag, so its
  // offset from tag.data() gives where to cut: "release-v1.2.3-rc.1" yields "1.2.3-rc.1", and
  // semver::Parse does the full check later.
  static const re2::RE2 kRun(R"((\d+\.\d+\.\d+))");
  re2::StringPiece found;
  if (!re2::RE2::PartialMatch(tag, kRun, &found)) return std::nullopt;
  return tag.substr(static_cast<std::size_t>(found.data() - tag.data()));
}

bool Fits(const semver::Version& v, std::string_view target) {
  // An empty target accepts any version. A one-dot target such as "1.4" becomes "1.4.0" and then
  // matches any patch of that major and minor, so 1.4.9 fits and 1.5.0 does not. Any other target
  // must parse and have equal precedence. A target that does not parse fits nothing.
  if (target.empty()) return true;
  if (std::count(target.begin(), target.end(), '.') == 1) {
    auto t = semver::Parse(std::string(target) + ".0");
    return t && t->major == v.major && t->minor == v.minor;
  }
  auto t = semver::Parse(target);
  return t && semver::Compare(*t, v) == 0;
}

}  // namespace

std::string_view BuildOS() { return version::OS(); }
std::string_view BuildArch() { return version::Arch(); }

// An asset chosen by MatchRelease, together with the version parsed from its tag. asset points
// into the release's asset list, so it is used only while the list returned by ListReleases is
// still held.
struct Updater::Match {
  const SourceAsset* asset;
  semver::Version version;
};

Updater::~Updater() = default;
Updater::Updater(Updater&&) noexcept = default;

// The first filter that fails to compile ends construction with an error naming it. An empty os or
// arch falls back to the build's own. An arm level of zero on "arm" comes from __ARM_ARCH when the
// compiler defines it. universal_arch survives only for darwin.
base::Result<Updater> NewUpdater(std::shared_ptr<Source> source, std::shared_ptr<const Validator> validator,
                                 const std::vector<std::string>& filters, std::string os, std::string arch, uint8_t arm,
                                 std::string universal_arch, bool draft, bool prerelease) {
  Updater u;
  for (const auto& f : filters) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(f, opts);
    if (!re->ok()) {
      return base::Fail(base::Errorf("could not compile regular expression {} for filtering releases: {}",
                                     logging::Quote(f), base::MakeError(re->error())));
    }
    u.filters_.push_back(std::move(re));
  }
  if (os.empty()) os = std::string(BuildOS());
  if (arch.empty()) arch = std::string(BuildArch());
  if (arm == 0 && arch == "arm") {
#if defined(__ARM_ARCH)
    arm = static_cast<uint8_t>(__ARM_ARCH);
#endif
  }
  if (os != "darwin") universal_arch.clear();
  u.source_ = std::move(source);
  u.validator_ = std::move(validator);
  u.os_ = std::move(os);
  u.arch_ = std::move(arch);
  u.arm_ = arm;
  u.universal_arch_ = std::move(universal_arch);
  u.draft_ = draft;
  u.prerelease_ = prerelease;
  return u;
}

// Lists architecture names in order of preference for the detectors to try in turn. For arm at
// level 7 the list is armv7, armv6, armv5, arm, while a level outside 5 to 7 gives just "arm".
// amd64 adds x86_64, 386 adds i386, x86 and x86_32, and any universal name comes last.
std::vector<std::string> Updater::CandidateArchs() const {
  std::vector<std::string> out;
  if (arch_ == "arm" && arm_ >= 5 && arm_ <= 7) {
    for (int v = arm_; v >= 5; --v) out.push_back(fmt::format("armv{}", v));
    out.push_back("arm");
  } else {
    out.push_back(arch_);
    if (arch_ == "amd64") {
      out.push_back("x86_64");
    } else if (arch_ == "386") {
      out.insert(out.end(), {"i386", "x86", "x86_32"});
    }
  }
  if (!universal_arch_.empty()) out.push_back(universal_arch_);
  return out;
}

std::optional<Updater::Match> Updater::MatchRelease(const SourceRelease& rel, const std::string& arch,
                                                    std::string_view target) const {
  std::string tag = rel.GetTagName();
  // Drafts and pre-releases are skipped only when no target is given, so an explicit target can
  // select one even with the flags off.
  if (rel.GetDraft() && !draft_ && target.empty()) {
    Printf(fmt::format("Skip draft version {}", tag));
    return std::nullopt;
  }
  if (rel.GetPrerelease() && !prerelease_ && target.empty()) {
    Printf(fmt::format("Skip pre-release version {}", tag));
    return std::nullopt;
  }
  auto text = VersionText(tag);
  if (!text) {
    Printf(fmt::format("Skip version not adopting semver: {}", tag));
    return std::nullopt;
  }
  auto version = semver::Parse(*text);
  if (!version) {
    Printf(fmt::format("Failed to parse a semantic version: {}", *text));
    return std::nullopt;
  }
  if (!Fits(*version, target)) {
    Printf(fmt::format("Skip {} not matching to specified version {}", tag, target));
    return std::nullopt;
  }

  // Without filters, an asset matches by suffix: os, "_" or "-", the candidate arch, then an
  // extension or none. For example "linux_amd64.tar.gz" or "linux-amd64". Windows also gets the
  // same forms with ".exe" before the extension, such as "windows_amd64.exe.zip".
  std::vector<std::string> suffixes;
  if (filters_.empty()) {
    for (const char* sep : {"_", "-"}) {
      for (const char* ext : {".zip", ".tar.gz", ".tgz", ".gzip", ".gz", ".tar.xz", ".xz", ".bz2", ""}) {
        suffixes.push_back(fmt::format("{}{}{}{}", os_, sep, arch, ext));
      }
    }
    if (os_ == "windows") {
      for (const char* sep : {"_", "-"}) {
        for (const char* ext : {".zip", ".tar.gz", ".tgz", ".gzip", ".gz", ".tar.xz", ".xz", ".bz2", ""}) {
          suffixes.push_back(fmt::format("{}{}{}.exe{}", os_, sep, arch, ext));
        }
      }
    }
  }
  for (const SourceAsset* asset : rel.GetAssets()) {
    if (!asset) continue;
    // The lowercased name and the lowercased download URL are both tried. The first asset in list
    // order with a match wins.
    for (const std::string& candidate : {Lower(asset->GetName()), Lower(asset->GetBrowserDownloadURL())}) {
      // With filters set, the suffix list is empty and unused. Any single filter matching anywhere
      // in the text selects the asset, and each miss is logged.
      if (!filters_.empty()) {
        for (const auto& f : filters_) {
          if (re2::RE2::PartialMatch(candidate, *f)) {
            Printf(fmt::format("Selected filtered asset: {}", asset->GetName()));
            return Match{asset, *version};
          }
          Printf(fmt::format("Skipping asset {} not matching filter {}\n", logging::Quote(candidate), f->pattern()));
        }
        continue;
      }
      for (const auto& s : suffixes) {
        if (candidate.ends_with(s)) return Match{asset, *version};
      }
    }
  }
  Printf(fmt::format("No suitable asset was found in release {}", tag));
  return std::nullopt;
}

base::Result<std::pair<Release, bool>> Updater::DetectVersion(const base::Context& ctx,
                                                              std::shared_ptr<const Repository> repo,
                                                              std::string_view target) const {
  auto releases = source_->ListReleases(ctx, *repo);
  if (!releases) return base::Fail(releases.error());
  // The first architecture with any matching release decides, so an armv7 asset wins over a newer
  // release that only offers armv6.
  for (const std::string& arch : CandidateArchs()) {
    Printf(fmt::format("Searching for a possible candidate for os {} and arch {}", logging::Quote(os_),
                       logging::Quote(arch)));
    const SourceRelease* best = nullptr;
    std::optional<Match> best_match;
    for (const auto& rel : *releases) {
      if (!rel) {
        CurrentLogger()->Print("No source release information");
        continue;
      }
      auto m = MatchRelease(*rel, arch, target);
      if (!m) continue;
      // Only a strictly greater version replaces the best so far, so among equal precedence the
      // release listed first stays.
      if (!best_match || semver::Compare(m->version, best_match->version) > 0) {
        best = rel.get();
        best_match = std::move(m);
      }
    }
    if (!best) {
      Printf(
          fmt::format("Could not find any release for os {} and arch {}", logging::Quote(os_), logging::Quote(arch)));
      continue;
    }
    return Finish(*best, *best_match->asset, std::move(best_match->version), std::move(repo));
  }
  // When no architecture matched, the result is an empty Release with the flag false, not an
  // error.
  return std::pair{Release{}, false};
}

// Picks the n-th matching stable release in the order ListReleases returns them: n = 0 is the
// first, and n = 2 takes the third match. Drafts and pre-releases are always excluded here,
// whatever the updater's flags.
base::Result<std::pair<Release, bool>> Updater::DetectLatestMinusN(const base::Context& ctx,
                                                                   std::shared_ptr<const Repository> repo,
                                                                   int64_t n) const {
  auto releases = source_->ListReleases(ctx, *repo);
  if (!releases) return base::Fail(releases.error());
  if (n < 0) return base::Fail(fmt::format("offset cannot be negative: {}", n));
  int64_t most = 0;
  for (const std::string& arch : CandidateArchs()) {
    Printf(fmt::format("Searching for latest - {} candidate for os {} and arch {}", n, logging::Quote(os_),
                       logging::Quote(arch)));
    // The count restarts for each architecture. most keeps the largest count so the failure
    // message can report it.
    int64_t count = 0;
    for (const auto& rel : *releases) {
      if (!rel || rel->GetDraft() || rel->GetPrerelease()) continue;
      auto m = MatchRelease(*rel, arch, "");
      if (!m) continue;
      if (count == n) return Finish(*rel, *m->asset, std::move(m->version), std::move(repo));
      ++count;
    }
    most = std::max(most, count);
  }
  return base::Fail(fmt::format("unable to find latest - {}: only {} matching latest releases found", n, most));
}

// Fills the Release and stops there when there is no validator. Otherwise it resolves the
// validation asset for the chosen asset and, while the validator is recursive and
// MustContinueValidation agrees, follows each validation asset to its own, recording every step. A
// name absent from the release gives ErrValidationAssetNotFound.
base::Result<std::pair<Release, bool>> Updater::Finish(const SourceRelease& rel, const SourceAsset& asset,
                                                       semver::Version version,
                                                       std::shared_ptr<const Repository> repo) const {
  Printf(fmt::format("Successfully fetched release {}, name: {}, URL: {}, asset: {}", rel.GetTagName(), rel.GetName(),
                     rel.GetURL(), asset.GetBrowserDownloadURL()));
  Release r;
  r.AssetURL = asset.GetBrowserDownloadURL();
  r.AssetByteSize = asset.GetSize();
  r.AssetID = asset.GetID();
  r.ReleaseID = rel.GetID();
  r.AssetName = asset.GetName();
  r.URL = rel.GetURL();
  r.ReleaseNotes = rel.GetReleaseNotes();
  r.Name = rel.GetName();
  r.PublishedAt = rel.GetPublishedAt();
  r.OS = os_;
  r.Arch = arch_;
  r.Arm = arm_;
  r.Prerelease = rel.GetPrerelease();
  r.version = std::move(version);
  r.repository = std::move(repo);
  if (!validator_) return std::pair{std::move(r), true};

  // Looks up an asset of this release by exact, case-sensitive name, passing over null entries.
  auto find = [&](const std::string& name) -> const SourceAsset* {
    for (const SourceAsset* a : rel.GetAssets()) {
      if (a && a->GetName() == name) return a;
    }
    return nullptr;
  };
  std::string name = validator_->GetValidationAssetName(asset.GetName());
  const SourceAsset* current = find(name);
  if (!current) return base::Fail(base::Errorf("{}: {}", ErrValidationAssetNotFound(), logging::Quote(name)));
  r.ValidationAssetID = current->GetID();
  r.ValidationAssetURL = current->GetBrowserDownloadURL();
  for (;;) {
    r.ValidationChain.push_back({current->GetID(), current->GetName(), current->GetBrowserDownloadURL()});
    // The check runs after appending, so a chain of exactly 20 entries succeeds and adding a 21st
    // fails.
    if (r.ValidationChain.size() > kMaxValidationChain) {
      return base::Fail(
          fmt::format("failed adding validation step {}: recursive validation "
                      "nesting depth exceeded",
                      logging::Quote(current->GetName())));
    }
    if (!validator_->IsRecursive() || !validator_->MustContinueValidation(current->GetName())) break;
    std::string next = validator_->GetValidationAssetName(current->GetName());
    // A validator that names an asset as its own validation asset ends the chain instead of
    // repeating it.
    if (next == current->GetName()) break;
    current = find(next);
    if (!current) return base::Fail(base::Errorf("{}: {}", ErrValidationAssetNotFound(), logging::Quote(next)));
  }
  return std::pair{std::move(r), true};
}

}  // namespace corvane::selfupdate
