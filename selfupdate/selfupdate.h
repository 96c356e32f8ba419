// Release detection for the update engine: reads the release listing
// "manifest.yaml" of one repository on the release hub, picks a release by
// semantic version, draft and pre-release flags and asset-name patterns, finds
// the chain of assets that validate the chosen one and downloads single assets.
// The engine chooses the patterns, the validator and the version rules; this
// package knows nothing of manifests or installation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/timetext.h"
#include "semver/semver.h"

namespace re2 {
class RE2;
}

namespace corvane::selfupdate {

// Sentinels callers test for.
const base::Error& ErrValidationAssetNotFound();  // "validation file not found"
const base::Error& ErrAssetNotFound();            // "asset not found"
const base::Error& ErrSHA256Validation();         // "sha256 validation failed"
const base::Error& ErrIncorrectChecksumFile();    // "incorrect checksum file format"

// The package's logger: one process-wide setting, made before any detection
// runs. The texts arrive formatted; the default discards them.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view text) = 0;
  virtual void Printf(std::string_view text) = 0;
};
void SetLogger(std::shared_ptr<Logger> logger);

// --- release sources
// -------------------------------------------------------------------

class SourceAsset {
 public:
  virtual ~SourceAsset() = default;
  virtual int64_t GetID() const = 0;
  virtual std::string GetName() const = 0;
  virtual int64_t GetSize() const = 0;
  virtual std::string GetBrowserDownloadURL() const = 0;
};

class SourceRelease {
 public:
  virtual ~SourceRelease() = default;
  virtual int64_t GetID() const = 0;
  virtual std::string GetTagName() const = 0;
  virtual bool GetDraft() const = 0;
  virtual bool GetPrerelease() const = 0;
  virtual base::TimePoint GetPublishedAt() const = 0;
  virtual std::string GetReleaseNotes() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetURL() const = 0;
  virtual std::vector<const SourceAsset*> GetAssets() const = 0;
};

class Repository {
 public:
  virtual ~Repository() = default;
  // "owner/repo".
  virtual base::Result<std::string> Get() const = 0;
  virtual base::Result<std::pair<std::string, std::string>> GetSlug() const = 0;
};

class RepositorySlug final : public Repository {
 public:
  RepositorySlug(std::string owner, std::string repo) : owner_(std::move(owner)), repo_(std::move(repo)) {}
  base::Result<std::string> Get() const override;
  base::Result<std::pair<std::string, std::string>> GetSlug() const override;

 private:
  std::string owner_;
  std::string repo_;
};

// "owner/repo", or "owner%2Frepo", into its two parts; two empty texts
// otherwise.
std::pair<std::string, std::string> ParseSlug(std::string_view text);

struct HttpAsset final : SourceAsset {
  int64_t ID = 0;
  std::string Name;
  int64_t Size = 0;
  std::string URL;

  int64_t GetID() const override { return ID; }
  std::string GetName() const override { return Name; }
  int64_t GetSize() const override { return Size; }
  std::string GetBrowserDownloadURL() const override { return URL; }
};

struct HttpRelease final : SourceRelease {
  int64_t ID = 0;
  std::string Name;
  std::string TagName;
  std::string URL;
  bool Draft = false;
  bool Prerelease = false;
  base::TimePoint PublishedAt{};
  std::string ReleaseNotes;
  std::vector<HttpAsset> Assets;

  int64_t GetID() const override { return ID; }
  std::string GetTagName() const override { return TagName; }
  bool GetDraft() const override { return Draft; }
  bool GetPrerelease() const override { return Prerelease; }
  base::TimePoint GetPublishedAt() const override { return PublishedAt; }
  std::string GetReleaseNotes() const override { return ReleaseNotes; }
  std::string GetName() const override { return Name; }
  std::string GetURL() const override { return URL; }
  std::vector<const SourceAsset*> GetAssets() const override;
};

struct HttpManifest {
  int64_t LastReleaseID = 0;
  int64_t LastAssetID = 0;
  std::vector<HttpRelease> Releases;
};

// Decodes a listing: the first YAML document only; unknown keys are ignored, a
// repeated key or a value of the wrong type fails the whole listing, and so
// does an empty text. A null release or asset entry is left out.
base::Result<HttpManifest> DecodeManifest(std::string_view yaml);

struct ValidationStep {
  int64_t ValidationAssetID = 0;
  std::string ValidationAssetName;
  std::string ValidationAssetURL;
};

// The result of a detection.
struct Release {
  std::string AssetURL;
  int64_t AssetByteSize = 0;
  int64_t AssetID = 0;
  int64_t ReleaseID = 0;
  std::string AssetName;
  int64_t ValidationAssetID = -1;
  std::string ValidationAssetURL;
  std::vector<ValidationStep> ValidationChain;  // at most 20 steps
  std::string URL;
  std::string ReleaseNotes;
  std::string Name;
  base::TimePoint PublishedAt{};
  std::string OS;
  std::string Arch;
  uint8_t Arm = 0;
  bool Prerelease = false;
  semver::Version version;
  std::shared_ptr<const Repository> repository;

  // The version's canonical text.
  std::string Version() const { return version.String(); }
  // Compare the release's version with a version text; a text that does not
  // parse fails.
  base::Result<bool> Equal(std::string_view other) const;
  base::Result<bool> LessThan(std::string_view other) const;
  base::Result<bool> GreaterThan(std::string_view other) const;
  base::Result<bool> LessOrEqual(std::string_view other) const;
  base::Result<bool> GreaterOrEqual(std::string_view other) const;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<std::vector<std::shared_ptr<const SourceRelease>>> ListReleases(const base::Context& ctx,
                                                                                       const Repository& repo) = 0;
  // The whole content of the release's asset or validation asset of that id.
  // (The HTTP client reads bodies whole, so the "stream" arrives read.)
  virtual base::Result<std::string> DownloadReleaseAsset(const base::Context& ctx, const Release* release,
                                                         int64_t asset_id) = 0;
};

// Releases from a listing served over HTTP.
class HttpSource final : public Source {
 public:
  base::Result<std::vector<std::shared_ptr<const SourceRelease>>> ListReleases(const base::Context& ctx,
                                                                               const Repository& repo) override;
  base::Result<std::string> DownloadReleaseAsset(const base::Context& ctx, const Release* release,
                                                 int64_t asset_id) override;

 private:
  friend base::Result<std::unique_ptr<HttpSource>> NewHttpSource(std::string, std::shared_ptr<const base::HttpClient>,
                                                                 std::optional<base::HttpHeaders>);
  HttpSource() = default;
  base::Result<base::HttpResponse> Get(const base::Context& ctx, const std::string& url) const;

  std::string base_url_;
  std::shared_ptr<const base::HttpClient> transport_;
  std::optional<base::HttpHeaders> headers_;
};

// The base URL must be an absolute URL or an absolute path. Without a transport
// a direct one without limits of its own is made (the caller's context bounds
// each request). Headers, when given, are the complete header set of every
// request.
base::Result<std::unique_ptr<HttpSource>> NewHttpSource(std::string base_url,
                                                        std::shared_ptr<const base::HttpClient> transport = nullptr,
                                                        std::optional<base::HttpHeaders> headers = std::nullopt);

// --- validators
// --------------------------------------------------------------------------

class Validator {
 public:
  virtual ~Validator() = default;
  // The name of the asset that validates the named one.
  virtual std::string GetValidationAssetName(std::string_view asset_name) const = 0;
  virtual base::Status Validate(std::string_view filename, std::string_view release,
                                std::string_view validation) const = 0;
  // A validator whose validation assets are themselves validated by further
  // assets says so here; most are not.
  virtual bool IsRecursive() const { return false; }
  virtual bool MustContinueValidation(std::string_view /*asset_name*/) const { return false; }
};

// Compares data with the first 64 hexadecimal characters of a checksum text.
class SHAValidator final : public Validator {
 public:
  std::string GetValidationAssetName(std::string_view asset_name) const override {
    return std::string(asset_name) + ".sha256";
  }
  base::Status Validate(std::string_view filename, std::string_view data, std::string_view checksum) const override;
};

// SHA-256 of data as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

// --- detection
// ---------------------------------------------------------------------------

class Updater {
 public:
  ~Updater();
  Updater(Updater&&) noexcept;

  // The n-th release (0 the first) among the releases that are neither drafts
  // nor pre-releases and have a matching asset, counted in listing order.
  base::Result<std::pair<Release, bool>> DetectLatestMinusN(const base::Context& ctx,
                                                            std::shared_ptr<const Repository> repo, int64_t n) const;
  // The highest release with a matching asset that fits the target ("" fits
  // every version; "2.3" fits every 2.3.x; any other text must equal). Nothing
  // found is no error.
  base::Result<std::pair<Release, bool>> DetectVersion(const base::Context& ctx, std::shared_ptr<const Repository> repo,
                                                       std::string_view version) const;

  const std::string& OS() const { return os_; }
  const std::string& Arch() const { return arch_; }
  uint8_t Arm() const { return arm_; }
  const std::string& UniversalArch() const { return universal_arch_; }

 private:
  friend base::Result<Updater> NewUpdater(std::shared_ptr<Source>, std::shared_ptr<const Validator>,
                                          const std::vector<std::string>&, std::string, std::string, uint8_t,
                                          std::string, bool, bool);
  Updater() = default;

  struct Match;
  std::optional<Match> MatchRelease(const SourceRelease& rel, const std::string& arch, std::string_view target) const;
  std::vector<std::string> CandidateArchs() const;
  base::Result<std::pair<Release, bool>> Finish(const SourceRelease& rel, const SourceAsset& asset,
                                                semver::Version version, std::shared_ptr<const Repository> repo) const;

  std::shared_ptr<Source> source_;
  std::shared_ptr<const Validator> validator_;
  std::vector<std::unique_ptr<re2::RE2>> filters_;
  std::string os_;
  std::string arch_;
  uint8_t arm_ = 0;
  std::string universal_arch_;
  bool prerelease_ = false;
  bool draft_ = false;
};

// The names of the platform this program was built for, as release assets name
// them.
std::string_view BuildOS();
std::string_view BuildArch();

// Filters are RE2 patterns. An empty os or arch is the build platform's; the
// universal architecture only counts for "darwin".
base::Result<Updater> NewUpdater(std::shared_ptr<Source> source, std::shared_ptr<const Validator> validator,
                                 const std::vector<std::string>& filters, std::string os = "", std::string arch = "",
                                 uint8_t arm = 0, std::string universal_arch = "", bool draft = false,
                                 bool prerelease = false);

// The running program's absolute path with symbolic links resolved.
base::Result<std::string> GetExecutablePath();

}  // namespace corvane::selfupdate
