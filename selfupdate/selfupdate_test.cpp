/*
 * Exercises the release package: listing decoding, slug and path helpers, SHA-256 checks, and
 * detection against a local HTTP server serving files written by each test. HubTest starts one
 * python http.server per suite over a temporary folder and reads its port from the startup line.
 * Each test then gets its own repository folder and a fresh capturing logger, which it queries for
 * expected messages. Helpers build manifest.yaml text from release entries, so a test writes its
 * listing before calling a detector built on a source pointing at the server. Other tests check
 * that proxy variables are ignored and that build-platform defaults apply.
 */
#include "selfupdate/selfupdate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "selfupdate/paths.h"
#include "tests/fixtures/yamuxpeer/process.h"

namespace corvane::selfupdate {
namespace {

namespace fs = std::filesystem;
using base::Context;

// Logger that records every line under a mutex so a test can ask afterwards whether any recorded
// line contains a given text.
class Lines final : public Logger {
 public:
  void Print(std::string_view t) override { Add(t); }
  void Printf(std::string_view t) override { Add(t); }
  // Substring match, so a test need only name the distinctive part of a message.
  bool Has(std::string_view t) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(t) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void Add(std::string_view t) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(t);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One listing covers every field: a hex integer (0x10 is 16), a "yes" boolean, a date-only
// timestamp read as midnight UTC, an unknown key, null entries at both levels, and a second YAML
// document.
TEST(ListingTest, DecodesEveryFieldAndSkipsNullEntries) {
  auto m = DecodeManifest(R"(
last_release_id: 7
last_asset_id: 0x10
unknown: {a: [1, 2]}
releases:
  - id: 3
    name: Corvane 2.4.0
    tag_name: v2.4.0
    url: releases/v2.4.0
    draft: false
    prerelease: yes
    published_at: 2026-05-01T12:00:00Z
    release_notes: "fixes"
    assets:
      - {id: 31, name: manifest-app-linux.json, size: 120, url: manifest-app-linux.json}
      - ~
  - null
  - id: 2
    tag_name: v2.3.0
    published_at: 2026-04-01
---
releases: this second document is never read
)");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->LastReleaseID, 7);
  EXPECT_EQ(m->LastAssetID, 16);
  // Three release entries, one of them null, leave two.
  ASSERT_EQ(m->Releases.size(), 2u);
  const auto& r = m->Releases[0];
  EXPECT_EQ(r.ID, 3);
  EXPECT_EQ(r.Name, "Corvane 2.4.0");
  EXPECT_EQ(r.TagName, "v2.4.0");
  EXPECT_TRUE(r.Prerelease);
  EXPECT_FALSE(r.Draft);
  EXPECT_EQ(base::FormatRFC3339(r.PublishedAt), "2026-05-01T12:00:00Z");
  EXPECT_EQ(r.ReleaseNotes, "fixes");
  // The "~" asset entry is null and dropped, leaving only id 31.
  ASSERT_EQ(r.Assets.size(), 1u);
  EXPECT_EQ(r.Assets[0].ID, 31);
  EXPECT_EQ(r.Assets[0].Size, 120);
  EXPECT_EQ(base::FormatRFC3339(m->Releases[1].PublishedAt), "2026-04-01T00:00:00Z");
}

// Each malformed text must fail with a message containing the given part; the texts use the
// decoder's own type names.
TEST(ListingTest, RefusesMalformedListings) {
  struct Case {
    const char* yaml;
    const char* error_part;
  } cases[] = {
      {"", "EOF"},
      {"  # nothing but a comment\n", "EOF"},
      {"releases:\n  - id: 1\n    id: 2\n", "mapping key \"id\" already defined"},
      {"releases: []\nreleases: []\n", "mapping key \"releases\" already defined"},
      {"releases:\n  - id: abc\n", "cannot unmarshal `abc` into id of type int64"},
      {"releases:\n  - id: \"12\"\n", "into id of type int64"},
      {"releases:\n  - id: 9223372036854775808\n", "into id of type int64"},
      {"releases:\n  - draft: maybe\n", "into draft of type bool"},
      {"releases:\n  - published_at: yesterday\n", "into published_at of type time.Time"},
      {"releases:\n  - tag_name: [v1]\n", "into tag_name of type string"},
      {"releases: 12\n", "cannot decode `12` into []selfupdate.HttpRelease"},
      {"- 1\n- 2\n", "into selfupdate.HttpManifest"},
      {"releases: [\n", "yaml:"},
  };
  // The cases include a quoted number, refused as int64, and 2^63, one past the int64 maximum.
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.yaml);
    ASSERT_FALSE(m) << c.yaml;
    EXPECT_NE(m.error().Message().find(c.error_part), std::string::npos) << c.yaml << " -> " << m.error().Message();
  }
  // The extremes of the integer range still decode.
  auto edge = DecodeManifest(
      "releases:\n  - id: -9223372036854775808\n    "
      "assets: [{size: 9223372036854775807}]\n");
  // -2^63 and 2^63-1 sit exactly on the int64 bounds and must still decode.
  ASSERT_TRUE(edge) << edge.error().Message();
  EXPECT_EQ(edge->Releases[0].ID, INT64_MIN);
  EXPECT_EQ(edge->Releases[0].Assets[0].Size, INT64_MAX);
}

TEST(ListingTest, PublishedTimesBeyondTheClockRangeHoldAtItsEnds) {
  // Every timestamp form the listing takes: outside 1678-2262 the time is the clock's first or
  // last instant, as for RFC 3339, never a product that overflowed.
  using TP = base::TimePoint;
  struct Case {
    const char* text;
    TP want;
  } cases[] = {
      {"3000-01-01", TP::max()},          {"9999-12-31 23:59:59.5", TP::max()},
      {"3000-01-01T00:00:00Z", TP::max()}, {"1000-01-01", TP::min()},
      {"0001-01-01 00:00:00", TP::min()},
  };
  for (const auto& c : cases) {
    auto m = DecodeManifest(std::string("releases:\n  - published_at: ") + c.text + "\n");
    ASSERT_TRUE(m) << c.text << ": " << m.error().Message();
    // Compared as time points, so the clamped values must be exactly the clock's ends.
    EXPECT_EQ(m->Releases[0].PublishedAt, c.want) << c.text;
  }
}

TEST(ListingTest, AliasBombEndsWithAnError) {
  // A few kilobytes that name one release 2000 times, each naming 2000 assets.
  std::string y = "asset: &a {id: 1, name: x}\nassets: &as [";
  // Every "*a" refers to the one anchored asset, so a few kilobytes would expand to 2000 × 2000 =
  // 4,000,000 asset entries.
  for (int i = 0; i < 2000; ++i) y += i ? ", *a" : "*a";
  y += "]\nrelease: &r {tag_name: v1.0.0, assets: *as}\nreleases: [";
  for (int i = 0; i < 2000; ++i) y += i ? ", *r" : "*r";
  y += "]\n";
  // Decoding must stop with this fixed message instead of building all those entries.
  auto m = DecodeManifest(y);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "yaml: document too complex");
}

// Slug parsing needs exactly one separator; RepositorySlug reports an empty owner and repo
// together before either alone.
TEST(SlugTest, ParseAndCheck) {
  EXPECT_EQ(ParseSlug("releases/corvane"), (std::pair<std::string, std::string>{"releases", "corvane"}));
  EXPECT_EQ(ParseSlug("releases%2Fcorvane"), (std::pair<std::string, std::string>{"releases", "corvane"}));
  EXPECT_EQ(ParseSlug("a/b/c"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(ParseSlug("abc"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(RepositorySlug("", "").GetSlug().error().Message(), "invalid slug format, expected 'owner/name'");
  EXPECT_EQ(RepositorySlug("", "r").Get().error().Message(), "incorrect parameter \"owner\"");
  EXPECT_EQ(RepositorySlug("o", "").Get().error().Message(), "incorrect parameter \"repo\"");
  EXPECT_EQ(*RepositorySlug("o", "r").Get(), "o/r");
  // Trace: "//" and "." vanish, "c/.." cancels, and the trailing "/" goes.
  EXPECT_EQ(CleanSlashPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanSlashPath("/../x"), "/x");
  // An unmatched leading ".." in a relative path survives cleaning.
  EXPECT_EQ(CleanSlashPath("../a/.."), "..");
}

TEST(SHAValidatorTest, ComparesTheFirst64HexDigits) {
  SHAValidator v;
  std::string data = "payload";
  std::string sum = SHA256Hex(data);
  // The upper-cased copy shows that the check compares byte values, not text.
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(v.Validate("x", data, sum));
  EXPECT_TRUE(v.Validate("x", data, upper)) << "upper-case hex passes";
  EXPECT_TRUE(v.Validate("x", data, sum + "  payload.tar.gz\n")) << "text after the 64th character is ignored";

  // 63 characters fail the length check before any hex decoding.
  auto short_sum = v.Validate("x", data, sum.substr(0, 63));
  ASSERT_FALSE(short_sum);
  EXPECT_EQ(short_sum.error().Message(), "incorrect checksum file format");

  std::string other = SHA256Hex("other");
  auto differs = v.Validate("x", data, other);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().Message(),
            fmt::format("expected \"{}\", found \"{}\": sha256 validation failed", other, sum));
  EXPECT_TRUE(base::Is(differs.error(), ErrSHA256Validation()));

  // Replacing the first digit with 'g' (U+0067) triggers the invalid-byte message, which carries
  // the code point and the printable character.
  auto not_hex = v.Validate("x", data, "g" + sum.substr(1));
  ASSERT_FALSE(not_hex);
  EXPECT_EQ(not_hex.error().Message(), "encoding/hex: invalid byte: U+0067 'g': sha256 validation failed");
  EXPECT_TRUE(base::Is(not_hex.error(), ErrSHA256Validation()));
}

// A release hub: python's HTTP server over a folder of the test's.
class HubTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port; the server prints it, so the suite waits for that
  // startup line.
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("selfupdate-hub-" + std::to_string(::getpid())));
    fs::create_directories(*root_);
    auto p = fixtures::Subprocess::Start(
        {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root_->string()}, {},
        true);
    ASSERT_TRUE(p) << p.error().Message();
    // The static raw pointer takes ownership of the subprocess; TearDownTestSuite deletes it.
    server_ = p->release();
    auto line = server_->WaitLine("Serving HTTP on");
    ASSERT_TRUE(line) << line.error().Message();
    // Takes the five characters after " port " and trims trailing non-digits, so a shorter port
    // also loses whatever character follows it.
    base_ = new std::string("http://127.0.0.1:" + line->substr(line->find(" port ") + 6, 5));
    while (!base_->empty() && !std::isdigit(static_cast<unsigned char>(base_->back()))) base_->pop_back();
  }
  static void TearDownTestSuite() {
    // The server is stopped before its folder is removed.
    delete server_;
    fs::remove_all(*root_);
    delete root_;
    delete base_;
  }
  // Each test gets a new logger and a folder named from the static counter, so tests share one
  // server without seeing each other's listings.
  void SetUp() override {
    logs_ = std::make_shared<Lines>();
    SetLogger(logs_);
    static std::atomic<int> n{0};
    repo_ = "repo" + std::to_string(n++);
    fs::create_directories(*root_ / "releases" / repo_);
  }
  // Null restores the discarding default, so this test's logger is not kept past the test.
  void TearDown() override { SetLogger(nullptr); }

  // Paths are relative to the current test's repository folder; missing parent folders are
  // created.
  void Write(const std::string& rel, const std::string& content) {
    auto p = *root_ / "releases" / repo_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // One release entry; assets are names served from the repository folder.
  static std::string Rel(int id, const std::string& tag, std::vector<std::string> assets, bool pre = false,
                         bool draft = false) {
    // Asset ids are id*100+k, so release 3's first asset is 300; every size is 1 and each URL
    // equals the asset name.
    std::string s = fmt::format(
        "  - id: {}\n    tag_name: {}\n    name: n{}\n "
        "   url: r{}\n    prerelease: {}\n"
        "    draft: {}\n    assets:\n",
        id, tag, id, id, pre, draft);
    int k = 0;
    for (const auto& a : assets)
      s += fmt::format("      - {{id: {}, name: {}, size: 1, url: {}}}\n", id * 100 + k++, a, a);
    return s;
  }
  // The entries are concatenated under one releases key and written as the repository's
  // manifest.yaml.
  void Listing(const std::vector<std::string>& releases) {
    std::string y = "releases:\n";
    for (const auto& r : releases) y += r;
    Write("manifest.yaml", y);
  }
  std::shared_ptr<Source> Src() {
    // No transport or headers are given, so the source uses its default direct transport.
    auto s = NewHttpSource(*base_);
    EXPECT_TRUE(s);
    return std::shared_ptr<Source>(std::move(*s));
  }
  Updater Detector(std::vector<std::string> filters, bool prerelease = false,
                   std::shared_ptr<const Validator> validator = nullptr) {
    // Fixes the platform to linux/amd64 with no arm variant and no universal architecture, and
    // drafts off; only the pre-release flag varies.
    auto u = NewUpdater(Src(), std::move(validator), filters, "linux", "amd64", 0, "", false, prerelease);
    EXPECT_TRUE(u) << u.error().Message();
    return std::move(*u);
  }
  std::shared_ptr<const Repository> Repo() { return std::make_shared<RepositorySlug>("releases", repo_); }

  static inline fs::path* root_ = nullptr;
  static inline fixtures::Subprocess* server_ = nullptr;
  static inline std::string* base_ = nullptr;
  std::shared_ptr<Lines> logs_;
  std::string repo_;
};

TEST_F(HubTest, LatestMinusNCountsInListingOrder) {
  const std::string asset = "corvane_linux_amd64.tar.gz";
  // In listing order: v2.3.0, a pre-release, v2.2.0, a draft, v2.1.0. Skipping the pre-release and
  // the draft leaves 2.3.0, 2.2.0 and 2.1.0, so n=0 is 2.3.0 and n=2 is 2.1.0.
  Listing({Rel(3, "v2.3.0", {asset}), Rel(9, "v2.4.0-beta.1", {asset}, true), Rel(2, "v2.2.0", {asset}),
           Rel(8, "v2.5.0", {asset}, false, true), Rel(1, "v2.1.0", {asset})});
  auto u = Detector({});
  for (auto [n, want] : std::vector<std::pair<int, std::string>>{{0, "2.3.0"}, {2, "2.1.0"}}) {
    auto r = u.DetectLatestMinusN(Context::Background(), Repo(), n);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->second);
    EXPECT_EQ(r->first.Version(), want) << "n=" << n;
  }
  // Only three candidates exist, so n=3 fails and the message carries the count.
  auto three = u.DetectLatestMinusN(Context::Background(), Repo(), 3);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Message(), "unable to find latest - 3: only 3 matching latest releases found");
  auto neg = u.DetectLatestMinusN(Context::Background(), Repo(), -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Message(), "offset cannot be negative: -1");
  EXPECT_TRUE(
      logs_->Has("Searching for latest - 0 candidate for os \"linux\" "
                 "and arch \"amd64\""));

  // Rewriting the listing oldest first shows that counting ignores version order.
  Listing({Rel(1, "v2.1.0", {asset}), Rel(2, "v2.2.0", {asset}), Rel(3, "v2.3.0", {asset})});
  auto oldest_first = u.DetectLatestMinusN(Context::Background(), Repo(), 0);
  ASSERT_TRUE(oldest_first);
  EXPECT_EQ(oldest_first->first.Version(), "2.1.0") << "counting follows the listing, not the versions";
}

TEST_F(HubTest, DetectVersionPicksTheHighestThatFits) {
  const std::string asset = "corvane-linux-x86_64.zip";  // the second candidate architecture
  // Release 4's tag is no version and is skipped with a log line; releases 3 and 6 share 2.3.7, 7
  // is a draft, and 8 has no asset for linux/amd64.
  Listing({Rel(1, "v2.3.0", {asset}), Rel(2, "v2.4.0-beta.1", {asset}, true), Rel(3, "v2.3.7", {asset}),
           Rel(4, "build-12", {asset}), Rel(5, "release-v1.4.0-rc.2", {asset}, true), Rel(6, "v2.3.7", {asset}),
           Rel(7, "v2.6.0", {asset}, false, true), Rel(8, "v2.9.0", {"notes.txt"})});
  struct Case {
    bool prerelease;
    std::string target;
    bool found;
    std::string version;
    int64_t release_id;
  } cases[] = {
      {true, "", true, "2.4.0-beta.1", 2},
      {false, "", true, "2.3.7", 3},  // the first of two equal versions wins
      {false, "v2.3", true, "2.3.7", 3},
      {false, "2.3.0", true, "2.3.0", 1},
      {false, "v2.3.0-rc.1", false, "", 0},
      {false, "vX", false, "", 0},
      {false, "1.4.0-rc.2", true, "1.4.0-rc.2", 5},  // a target admits pre-releases
      {false, "2.6.0", true, "2.6.0", 7},            // and drafts
      {false, "2.9.0", false, "", 0},                // no asset for this platform
  };
  // Without pre-releases the open search excludes the beta, so the highest is 2.3.7, and the
  // earlier entry, id 3, wins the tie.
  for (const auto& c : cases) {
    // A new detector for each case, since the pre-release flag is fixed when the detector is made.
    auto r = Detector({}, c.prerelease).DetectVersion(Context::Background(), Repo(), c.target);
    ASSERT_TRUE(r) << c.target << ": " << r.error().Message();
    EXPECT_EQ(r->second, c.found) << c.target;
    if (!c.found) continue;
    EXPECT_EQ(r->first.Version(), c.version) << c.target;
    EXPECT_EQ(r->first.ReleaseID, c.release_id) << c.target;
    // No validator was given, so no validation asset is chosen and the id keeps its -1 default.
    EXPECT_EQ(r->first.ValidationAssetID, -1);
    EXPECT_EQ(r->first.OS, "linux");
  }
  EXPECT_TRUE(logs_->Has("Skip version not adopting semver: build-12"));
  EXPECT_TRUE(logs_->Has("No suitable asset was found in release v2.9.0"));
  // Logged when a search finds nothing.
  EXPECT_TRUE(logs_->Has("Could not find any release for os \"linux\" and arch \"amd64\""));

  // The open search without pre-releases gives 2.3.7, which the comparison checks below use.
  auto r = Detector({}).DetectVersion(Context::Background(), Repo(), "");
  ASSERT_TRUE(r && r->second);
  auto le = r->first.LessOrEqual("2.3.7");
  ASSERT_TRUE(le);
  EXPECT_TRUE(*le);
  // The parser accepts a leading "v", so "v2.3.7" is equal and not greater.
  EXPECT_FALSE(*r->first.LessThan("v2.3.7"));
  // A pre-release of the same version orders lower, so 2.3.7 is greater.
  EXPECT_TRUE(*r->first.GreaterThan("2.3.7-rc.1"));
  EXPECT_FALSE(r->first.Equal("not-a-version")) << "a text that does not parse is an error, not an answer";
}

// Asks for one validation asset named after the selected one, and for a second
// level after that when told to, like a checksum file that is itself signed.
class ChainValidator final : public Validator {
 public:
  explicit ChainValidator(bool endless) : endless_(endless) {}
  std::string GetValidationAssetName(std::string_view name) const override {
    // In endless mode the names alternate a, b, a, so no name ever ends the chain.
    if (endless_) return std::string(name) == "a" ? "b" : "a";
    return std::string(name) + ".sig";
  }
  base::Status Validate(std::string_view, std::string_view, std::string_view) const override { return base::Ok(); }
  bool IsRecursive() const override { return true; }
  bool MustContinueValidation(std::string_view name) const override {
    // Otherwise only a name ending in ".json.sig" asks for another level, so the chain is
    // name.sig, then name.sig.sig, and stops there.
    return endless_ || std::string_view(name).ends_with(".json.sig");
  }

 private:
  bool endless_;
};

TEST_F(HubTest, FiltersValidationChainAndDownloads) {
  // The files on disk are lower-case, while the listing below names the selected asset in mixed
  // case.
  Write("manifest-app-linux.json", "{\"v\":1}");
  Write("manifest-app-linux.json.sig", "sig");
  Write("manifest-app-linux.json.sig.sig", "sigsig");
  Listing(
      {"  - id: 1\n    tag_name: v2.4.0\n    url: release/2.4.0\n    assets:\n"
       "      - {id: 10, name: Manifest-App-Linux.json.sigstore, url: x}\n"
       "      - {id: 11, name: Manifest-App-Linux.json, url: "
       "manifest-app-linux.json}\n"
       "      - {id: 12, name: manifest-app-linux.json.sig, url: /releases/" +
       repo_ +
       "/manifest-app-linux.json.sig}\n"
       "      - {id: 13, name: manifest-app-linux.json.sig.sig, url: " +
       *base_ + "/releases/" + repo_ + "/manifest-app-linux.json.sig.sig}\n"});
  // The pattern is matched against lower-cased names, so "Manifest-App-Linux.json" is selected and
  // the anchored pattern rejects the .sigstore asset.
  auto r = Detector({"^manifest-app-linux.json$"}).DetectVersion(Context::Background(), Repo(), "");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->second);
  const Release& rel = r->first;
  EXPECT_EQ(rel.AssetID, 11) << "names are lower-cased; the .sigstore asset does not match";
  EXPECT_EQ(rel.AssetURL, *base_ + "/releases/" + repo_ + "/manifest-app-linux.json");
  // A relative release URL is joined to the repository's folder on the hub.
  EXPECT_EQ(rel.URL, *base_ + "/releases/" + repo_ + "/release/2.4.0");
  EXPECT_EQ(rel.ValidationAssetID, -1);

  // The validator's asset names are exact.
  auto u = Detector({"^manifest-app-linux.json$"}, false, std::make_shared<ChainValidator>(false));
  Listing(
      {"  - id: 1\n    tag_name: v2.4.0\n    assets:\n"
       "      - {id: 11, name: manifest-app-linux.json, url: "
       "manifest-app-linux.json}\n"
       "      - {id: 12, name: manifest-app-linux.json.sig, url: /releases/" +
       repo_ +
       "/manifest-app-linux.json.sig}\n"
       "      - {id: 13, name: manifest-app-linux.json.sig.sig, url: " +
       *base_ + "/releases/" + repo_ + "/manifest-app-linux.json.sig.sig}\n"});
  r = u.DetectVersion(Context::Background(), Repo(), "");
  ASSERT_TRUE(r) << r.error().Message();
  const Release& chained = r->first;
  // The first step is the .sig asset; its listing URL is an absolute path and is kept as written.
  EXPECT_EQ(chained.ValidationAssetID, 12);
  EXPECT_EQ(chained.ValidationAssetURL, "/releases/" + repo_ + "/manifest-app-linux.json.sig")
      << "an absolute path stays as it is";
  // The .sig name ends in ".json.sig", so a second step for .sig.sig follows, and that name ends
  // the chain.
  ASSERT_EQ(chained.ValidationChain.size(), 2u);
  EXPECT_EQ(chained.ValidationChain[1].ValidationAssetID, 13);
  EXPECT_TRUE(logs_->Has("Selected filtered asset: manifest-app-linux.json"));

  auto src = Src();
  auto body = src->DownloadReleaseAsset(Context::Background(), &chained, 11);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "{\"v\":1}");
  // Only the release's asset id and its validation asset id can be downloaded; 13, the second
  // chain step, is neither.
  auto unknown = src->DownloadReleaseAsset(Context::Background(), &chained, 13);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "asset ID 13: asset not found");
  EXPECT_TRUE(base::Is(unknown.error(), ErrAssetNotFound()));
  EXPECT_EQ(src->DownloadReleaseAsset(Context::Background(), nullptr, 11).error().Message(),
            "invalid release (nil argument)");
  // A copy pointing at an unserved URL shows that the hub's 404 becomes the error.
  Release gone = chained;
  gone.AssetURL = *base_ + "/releases/" + repo_ + "/missing.json";
  EXPECT_EQ(src->DownloadReleaseAsset(Context::Background(), &gone, 11).error().Message(),
            "HTTP request failed with status code 404");

  // A validation asset that is not in the release, and a chain that never ends.
  Listing(
      {"  - id: 1\n    tag_name: v2.4.0\n    assets:\n      - {id: 11, "
       "name: manifest-app-linux.json}\n"});
  // The listing lacks the .sig asset the validator names, so detection fails instead of reporting
  // nothing found.
  auto missing = u.DetectVersion(Context::Background(), Repo(), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "validation file not found: \"manifest-app-linux.json.sig\"");
  EXPECT_TRUE(base::Is(missing.error(), ErrValidationAssetNotFound()));

  Listing(
      {"  - id: 1\n    tag_name: v2.4.0\n    assets:\n      - {id: 11, "
       "name: manifest-app-linux.json}\n"
       "      - {id: 12, name: a}\n      - {id: 13, name: b}\n"});
  // Names a and b point at each other forever; the chain is cut off at its nesting limit with an
  // error naming the step.
  auto endless = Detector({"^manifest-app-linux.json$"}, false, std::make_shared<ChainValidator>(true))
                     .DetectVersion(Context::Background(), Repo(), "");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Message(),
            "failed adding validation step \"a\": recursive validation nesting "
            "depth exceeded");
}

TEST_F(HubTest, SourceErrors) {
  auto src = Src();
  // A repository folder without manifest.yaml gets the server's 404.
  auto none = src->ListReleases(Context::Background(), RepositorySlug("releases", "no-such-repo"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "HTTP request failed with status code 404");
  // An empty listing fails with the decoder's EOF error.
  Write("manifest.yaml", "");
  auto empty = src->ListReleases(Context::Background(), *Repo());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "EOF");
  // An empty slug fails with the slug's own error.
  EXPECT_EQ(src->ListReleases(Context::Background(), RepositorySlug("", "")).error().Message(),
            "invalid slug format, expected 'owner/name'");

  EXPECT_EQ(NewHttpSource("").error().Message(), "http base url must be set");
  // Relative base URLs are refused, while an absolute path without a host is accepted.
  EXPECT_FALSE(NewHttpSource("relative/path"));
  EXPECT_TRUE(NewHttpSource("/srv/hub"));
  // An unbalanced "(" does not compile as RE2; rfind at position 0 checks the message prefix.
  auto bad_filter = NewUpdater(src, nullptr, {"("});
  ASSERT_FALSE(bad_filter);
  EXPECT_EQ(
      bad_filter.error().Message().rfind("could not compile regular expression \"(\" for filtering releases: ", 0), 0u)
      << bad_filter.error().Message();

  // A base URL with a path of its own and dot segments.
  auto nested = NewHttpSource(*base_ + "/x/..//./");
  // The "/x/..//./" part cleans away completely, so listing URLs are built from the server root.
  ASSERT_TRUE(nested);
  Listing({Rel(1, "v1.0.0", {"a_linux_amd64"})});
  auto listed = (*nested)->ListReleases(Context::Background(), *Repo());
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ((*listed)[0]->GetURL(), *base_ + "/releases/" + repo_ + "/r1");
}

// The release hub is reached directly: a proxy named in the environment is never asked.
TEST(ProxyTest, TheHubIsReachedWithoutAProxy) {
  // A local listening socket is named as the proxy; it is nonblocking, so the accept below returns
  // at once when nothing has connected.
  int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(proxy, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the system choose; getsockname then reads the chosen port back.
  ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(proxy, 8), 0);
  ASSERT_EQ(::getsockname(proxy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Existing proxy settings are saved and cleared, so only the local address is configured while
  // the source is created.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  ::setenv("HTTP_PROXY", url.c_str(), 1);
  ::setenv("HTTPS_PROXY", url.c_str(), 1);
  // The environment holds the proxy only while the source is created; the loop below restores it
  // right after.
  auto src = NewHttpSource("http://corvane-hub.invalid/hub");
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ASSERT_TRUE(src) << src.error().Message();
  // A two-second deadline bounds the request to the .invalid host, a name that is reserved and
  // never resolves.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(2));
  base::CancelOnExit guard(cancel);
  EXPECT_FALSE((*src)->ListReleases(ctx, RepositorySlug("releases", "corvane"))) << "no such host";
  // A connection waiting on the socket would mean the source went through the proxy.
  int conn = ::accept(proxy, nullptr, nullptr);
  EXPECT_LT(conn, 0) << "the proxy was asked";
  if (conn >= 0) ::close(conn);
  ::close(proxy);
}

TEST(DetectorTest, DefaultsAndCandidates) {
  // Empty os and arch take the build platform; "all" as the universal name is dropped because the
  // OS is not darwin.
  auto u = NewUpdater(nullptr, nullptr, {}, "", "", 0, "all", false, false);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->OS(), BuildOS());
  EXPECT_EQ(u->Arch(), BuildArch());
  EXPECT_EQ(u->UniversalArch(), "") << "a universal name counts only for darwin";
  auto d = NewUpdater(nullptr, nullptr, {}, "darwin", "arm64", 0, "universal");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->UniversalArch(), "universal");
  // The returned path must be absolute and name the same file as /proc/self/exe.
  auto exe = GetExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace corvane::selfupdate
