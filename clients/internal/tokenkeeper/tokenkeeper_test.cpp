/*
 * Tests for the token Keeper and its free helpers, run against a fake session with no daemon. The
 * `KeeperTest` fixture supplies every dependency as a function value that records what the Keeper
 * does: messages sent, issuer calls with the fake clock's time, tray lines and reinitialisations.
 * Each test then drives the Keeper through the same entry points the tray session uses
 * (`GetToken`, `SendStart`, `LoginTask`, `StartUpkeep`, the configuration checks). Time-driven
 * behaviour is stepped with `FakeClock`: a test waits until the Keeper's tasks have armed their
 * timers (`AwaitPending`) before calling `Advance`, so no tick is lost. State that other threads
 * reach is polled with `Eventually`.
 */
#include "clients/internal/tokenkeeper/tokenkeeper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/timetext.h"
#include "internal/logging/logtest/logtest.h"
#include "internal/xdg/xdg.h"
#include "ostrel/pkgs/token/jwt.h"
#include "pellib/login/keyring.h"
#include "platform/keychain/keychain.h"
#include "tests/fixtures/gateway/gateway.h"
#include "tests/fixtures/platform/platform.h"

namespace corvane::clients::tokenkeeper {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testgateway::Gateway;
using testgateway::Response;

// Waits (in real time, bounded) until pred holds; for state another thread reaches.
template <class F>
bool Eventually(F pred) {
  // Polls every 1 ms for up to 20000 tries, about 20 s of real time, then checks once more, so a
  // late success is still seen.
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Signs the claims with the test platform's key, so the Keeper can parse the token and read its
// expiry and claims.
std::string Token(std::vector<std::string> claims, std::chrono::seconds valid_for) {
  return testplatform::SignedToken(std::move(claims), valid_for);
}

// A session without a daemon: messages are recorded, the configuration is the test's, and the
// issuer maker hands out fresh tokens and records when and how it was called.
class KeeperTest : public ::testing::Test {
 protected:
  // One issuer call: the fake clock's time of the call, the maker's two flags and the region it
  // was made for.
  struct Call {
    base::Clock::TimePoint at;
    bool retry, without_validity;
    std::string region;
  };
  struct Sent {
    ipc::MessageType type;
    std::string payload;
  };

  // Each test gets its own directory under the temp dir, keyed by process id and test name, and
  // removes any leftover from an earlier run. The XDG base and system paths are pointed there, so
  // token files and state never touch the real user's directories. A fake keychain replaces the
  // platform one for the whole test.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tokenkeeper-" + std::to_string(::getpid())) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    xdg::SetBaseDirsForTesting({dir_.string(), (dir_ / "data").string(), (dir_ / "config").string(), {}});
    xdg::SetSystemPathsForTesting({(dir_ / "shared").string(), (dir_ / "log").string(), (dir_ / "run").string()});
    xdg::ResetStateForTesting();
    keychain_ = std::make_shared<keychain::FakeKeychain>();
    ::corvane::login::SetKeychain(keychain_);
    cfg_.api = "https://api.test";
    cfg_.org = "acme";
    // A 48 h validity puts the renewal threshold at 48 h × 25/48 = 25 h, which the login cases
    // below rely on.
    cfg_.token_validity = 48h;
    cfg_.token_ttl_fetch_interval = 4h;
  }
  void TearDown() override {
    // The Keeper goes first, so its tasks are ended and joined before the keychain and the
    // directories they may use are removed.
    keeper_.reset();
    ::corvane::login::SetKeychain(nullptr);
    xdg::ResetStateForTesting();
    fs::remove_all(dir_);
  }

  Deps MakeDeps() {
    Deps d;
    d.clock = &clock_;
    // A fixed random offset keeps the manager's timing the same on every run.
    d.random_seconds = [] { return int64_t(7); };
    d.send = [this](const base::Context&, ipc::MessageType t, std::string p) -> base::Status {
      std::lock_guard lock(mu_);
      // While `daemon_away_` is set, every send fails as a reconnecting channel would, and nothing
      // is recorded.
      if (daemon_away_) return base::Fail("Reconnecting");
      sent_.push_back({t, std::move(p)});
      cv_.notify_all();
      return base::Ok();
    };
    d.get_config = [this]() -> std::optional<ipc::Configuration> {
      std::lock_guard lock(mu_);
      return cfg_;
    };
    d.gui_exists = [] { return true; };
    d.set_tray_status = [this](std::string_view title, int level) {
      std::lock_guard lock(mu_);
      tray_.push_back(std::string(title) + "/" + std::to_string(level));
    };
    d.reinitialize = [this](const base::Context&) {
      std::lock_guard lock(mu_);
      ++reinits_;
      cv_.notify_all();
    };
    // The fake issuer never logs anyone in: its maker returns an issuer that records the call
    // under the lock, wakes waiters, and either fails or signs a fresh token. That token carries
    // the requested validity and the maker's region, defaulting to "us".
    d.create_issuer = [this](const std::string&, bool, bool, bool, const std::string&, const std::string&,
                             const pellogin::LoginInputs&) -> base::Result<pellogin::TokenIssuerResult> {
      pellogin::TokenIssuerResult r;
      r.web_only = web_;
      r.maker = [this](bool retry, bool without_validity, std::string region) -> pellogin::TokenIssuer {
        return [=, this](const base::Context&, base::Duration validity) -> base::Result<std::string> {
          std::lock_guard lock(mu_);
          calls_.push_back({clock_.Now(), retry, without_validity, region});
          cv_.notify_all();
          if (fail_issuer_) return base::Fail("platform refused");
          return Token({"@org=acme", "@region=" + (region.empty() ? "us" : region), "@usertoken:name=alice"},
                       std::chrono::duration_cast<std::chrono::seconds>(validity));
        };
      };
      return r;
    };
    // A reissue yields a 10 h token for exactly the region asked for, so tests can read the new
    // region back from the token.
    d.reissue = [this](const base::Context&, const pellogin::ReissueInputs& in,
                       const std::string&) -> base::Result<pellogin::LoginResult> {
      std::lock_guard lock(mu_);
      ++reissues_;
      if (fail_reissue_) return base::Fail("no reissue");
      std::string t = Token({"@org=acme", "@region=" + in.region}, 10h);
      return pellogin::LoginResult{t, *token::ParseUnverified(t)};
    };
    return d;
  }
  void MakeKeeper() {
    User u;
    u.machine_id = "machine-1";
    u.uid = "1000";
    u.username = "alice";
    keeper_ = std::make_unique<Keeper>(MakeDeps(), u);
  }
  // Waits until a message of that type was sent and returns its payload.
  std::string WaitSent(ipc::MessageType type) {
    std::unique_lock lock(mu_);
    std::string out;
    // Gives up after 20 s and then returns an empty string, so callers check for emptiness. When
    // several messages of the type were sent, the first one's payload is returned.
    cv_.wait_for(lock, 20s, [&] {
      for (const auto& s : sent_) {
        if (s.type == type) {
          out = s.payload;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  std::size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Writes under the same service, API and uid "1000" that the Keeper reads for this user, so
  // `GetToken` finds it in the keychain.
  void Store(const std::string& token) { ASSERT_TRUE(::corvane::login::TokenToKeyring("corvane", cfg_.api, "1000", token)); }

  fs::path dir_;
  base::FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<keychain::FakeKeychain> keychain_;
  std::mutex mu_;
  std::condition_variable cv_;
  ipc::Configuration cfg_;
  std::vector<Sent> sent_;
  std::vector<Call> calls_;
  std::vector<std::string> tray_;
  std::atomic<int> reinits_{0}, reissues_{0};
  // Switches the tests flip to make the fakes fail or vary. The issuer and send fakes read them
  // under `mu_` when tests change them while tasks run.
  bool web_ = false, fail_issuer_ = false, fail_reissue_ = false, daemon_away_ = false;
  std::unique_ptr<Keeper> keeper_;
};

TEST(RenewalRule, Table) {
  const auto now = std::chrono::system_clock::now();
  auto tok = [&](std::chrono::seconds left) {
    token::IdentityToken t;
    t.exp = std::chrono::duration_cast<std::chrono::seconds>((now + left).time_since_epoch()).count();
    return t;
  };
  // With V = 48 h the threshold is now + 25 h: 24 h left is before it, so renew; 26 h left is
  // after it, so keep.
  EXPECT_TRUE(NeedsRenewal(tok(24h), now, 48h));   // 24 h < 25 h
  EXPECT_FALSE(NeedsRenewal(tok(26h), now, 48h));
  EXPECT_TRUE(NeedsRenewal(tok(49h), now, 48h));   // expires after now + V: V was lowered
  EXPECT_TRUE(NeedsRenewal(tok(-1h), now, 48h));
  // A token with no expiry is never renewed by the rule.
  EXPECT_FALSE(NeedsRenewal(token::IdentityToken{}, now, 48h));
  // Far-off and extreme expiries neither overflow nor wrap.
  token::IdentityToken far;
  far.exp = std::numeric_limits<int64_t>::max();
  // An expiry at the top of `int64_t` is beyond now + V, and one at the bottom is in the past;
  // both must renew without wrapping the time arithmetic.
  EXPECT_TRUE(NeedsRenewal(far, now, 48h));
  far.exp = std::numeric_limits<int64_t>::min();
  EXPECT_TRUE(NeedsRenewal(far, now, 48h));
  // The largest validity: V * 25/48 is computed without overflow, and is far beyond 26 h.
  EXPECT_TRUE(NeedsRenewal(tok(26h), now, base::Duration(std::numeric_limits<int64_t>::max())));
  // Just above 48 h, V × 25/48 is still about 25 h, below 26 h left, and now + V is not before the
  // expiry, so nothing triggers.
  EXPECT_FALSE(NeedsRenewal(tok(26h), now, base::Duration(48h) + 1ns));
}

TEST(RevocationSpread, SameMachineSamePointOthersSpread) {
  // The hash of the empty string must be the FNV-1a 64-bit offset basis; the second check pins one
  // step of the algorithm.
  EXPECT_EQ(FNV1a(""), 14695981039346656037ull);
  EXPECT_EQ(FNV1a("a"), 0xaf63dc4c8601ec8cull);
  const auto now = std::chrono::system_clock::now();
  const auto t = now + 1h;
  EXPECT_EQ(RenewAt(now, t, "machine-1"), RenewAt(now, t, "machine-1"));
  std::set<base::Clock::TimePoint> points;
  for (int i = 0; i < 20; ++i) {
    auto at = RenewAt(now, t, "machine-" + std::to_string(i));
    EXPECT_GE(at, now);
    // With T = now + 1 h, the window ends at the earlier of T − 10 min and now + 1 h, which is now
    // + 50 min.
    EXPECT_LT(at, now + 50min);  // the earlier of T - 10 min and now + 1 h
    points.insert(at);
  }
  // Twenty machine ids must land on more than 15 distinct points, showing that the hash spreads a
  // fleet over the window.
  EXPECT_GT(points.size(), 15u);
  // T − 10 min is already past here, so the window is empty and the renewal is due now.
  EXPECT_EQ(RenewAt(now, now + 5min, "machine-1"), now);  // window already closed
  // A far revocation still caps the window at one hour from now.
  EXPECT_LT(RenewAt(now, now + 10h, "machine-1"), now + 1h);
}

// A TTL one hour ahead: the manager says so and renews at this machine's point of the window,
// at its first 60 s check after that point, and the daemon gets the new token.
TEST_F(KeeperTest, RevocationRenewsAtTheMachinesOffset) {
  auto gw = Gateway::Start();
  ASSERT_TRUE(gw.has_value());
  const auto t0 = clock_.Now();
  std::atomic<int> queries{0};
  (*gw)->Handle("GET", "/_pellory/tokenttl", [&](const testgateway::Request&) {
    // Only the first query reports a TTL, one hour ahead. Every later one answers 204, so any
    // renewal can come only from that first report.
    if (queries++ > 0) return Response::Status(204);
    return Response::Json(R"({"TTL":")" + base::FormatRFC3339(t0 + 1h) + R"("})");
  });
  cfg_.proxy = (*gw)->URL();
  const std::string first = Token({"@org=acme", "@region=us"}, 40h);
  Store(first);
  logtest::CapturedLog log;
  Deps d = MakeDeps();
  d.ttl_http.ca_pem = (*gw)->CAPem();
  d.ttl_http.system_roots = false;
  keeper_ = std::make_unique<Keeper>(d, User{.machine_id = "machine-1", .uid = "1000", .username = "alice"});
  // Seeds the issuer and reads the stored token. The upkeep then runs against the gateway's URL
  // taken from `cfg_.proxy`.
  ASSERT_EQ(*keeper_->GetToken(base::Context::Background(), cfg_), first);
  keeper_->SetTokenString(first);
  keeper_->StartUpkeep(base::Context::Background());

  ASSERT_TRUE(Eventually([&] { return log.Has("Detected revocation. Will renew within an hour"); }));
  const auto renew_at = RenewAt(t0, t0 + 1h, "machine-1");
  const auto offset = renew_at - t0;
  // The renewal check ticks every 60 s, so the first check at or after the machine's point is the
  // offset rounded up to a whole minute. For an offset of 125 s: (125 s + 59.999999999 s) / 60 s =
  // 3, so the check is at t0 + 180 s. An offset of zero still waits for the first tick, at t0 + 60
  // s.
  const auto first_check = t0 + (offset + 59999999999ns) / 60s * 60s + (offset == 0ns ? 60s : 0s);
  // Each step waits until both timers are armed, moves one minute, then waits until the issuer was
  // called or the timers re-armed. Sixty steps cover the whole hour-long window.
  for (int i = 0; i < 60 && Calls() == 0; ++i) {
    ASSERT_TRUE(clock_.AwaitPending(2));
    clock_.Advance(60s);
    ASSERT_TRUE(Eventually([&] { return Calls() > 0 || clock_.Pending() >= 2; }));
  }
  ASSERT_EQ(Calls(), 1u);
  EXPECT_EQ(calls_[0].at, first_check);
  EXPECT_GE(calls_[0].at, renew_at);
  EXPECT_LT(calls_[0].at, renew_at + 60s);
  EXPECT_FALSE(calls_[0].retry);
  EXPECT_FALSE(calls_[0].without_validity);
  const std::string renewed = WaitSent(ipc::MsgRenewedToken);
  ASSERT_FALSE(renewed.empty());
  EXPECT_NE(renewed, first);
  EXPECT_EQ(keeper_->TokenString(), renewed);
  // The daemon hears first; the keychain follows.
  EXPECT_TRUE(Eventually([&] {
    auto k = ::corvane::login::TokenFromKeyring("corvane", cfg_.api, "1000");
    return k && k->raw == renewed;
  }));
}

// The query interval comes from the gateway's agent configuration; one at the end of the
// duration range must not wrap the clock into asking again at once, over and over.
TEST_F(KeeperTest, AQueryIntervalAtTheEndOfTheRangeDoesNotRepeatAtOnce) {
  auto gw = Gateway::Start();
  ASSERT_TRUE(gw.has_value());
  std::atomic<int> queries{0};
  (*gw)->Handle("GET", "/_pellory/tokenttl", [&](const testgateway::Request&) {
    ++queries;
    return Response::Status(204);
  });
  cfg_.proxy = (*gw)->URL();
  // The interval comes from the configuration. `Duration::max` would overflow if simply added to
  // the clock's time, and a wrapped deadline would lie in the past and fire again at once.
  cfg_.token_ttl_fetch_interval = base::Duration::max();
  const std::string token = Token({"@org=acme"}, 40h);
  Store(token);
  Deps d = MakeDeps();
  d.ttl_http.ca_pem = (*gw)->CAPem();
  d.ttl_http.system_roots = false;
  keeper_ = std::make_unique<Keeper>(d, User{.machine_id = "m", .uid = "1000", .username = "alice"});
  ASSERT_TRUE(keeper_->GetToken(base::Context::Background(), cfg_).has_value());
  keeper_->SetTokenString(token);
  keeper_->StartUpkeep(base::Context::Background());
  ASSERT_TRUE(Eventually([&] { return queries == 1; }));
  ASSERT_TRUE(clock_.AwaitPending(2));  // the query ticker and the renewal check
  clock_.Advance(1h);
  // After an hour of fake time and a join, a single query shows the ticker did not fire again.
  keeper_.reset();  // ends and joins the manager
  EXPECT_EQ(queries, 1);
}

TEST_F(KeeperTest, RefusedTokenRenewsAtOnceOrReinitialises) {
  auto gw = Gateway::Start();
  ASSERT_TRUE(gw.has_value());
  (*gw)->Handle("GET", "/_pellory/tokenttl", [](const testgateway::Request&) { return Response::Status(401, "revoked"); });
  cfg_.proxy = (*gw)->URL();
  Store(Token({"@org=acme"}, 40h));
  Deps d = MakeDeps();
  d.ttl_http.ca_pem = (*gw)->CAPem();
  d.ttl_http.system_roots = false;
  keeper_ = std::make_unique<Keeper>(d, User{.machine_id = "m", .uid = "1000", .username = "alice"});
  ASSERT_TRUE(keeper_->GetToken(base::Context::Background(), cfg_).has_value());
  keeper_->SetTokenString(Token({"@org=acme"}, 40h));
  keeper_->StartUpkeep(base::Context::Background());
  EXPECT_FALSE(WaitSent(ipc::MsgRenewedToken).empty());
  // The issuer was called once without any clock advance, so a refusal renews immediately rather
  // than at a scheduled point.
  EXPECT_EQ(Calls(), 1u);  // no clock moved: at once
  EXPECT_EQ(reinits_, 0);

  // When the renewal fails too, the client logs in afresh.
  {
    std::lock_guard lock(mu_);
    fail_issuer_ = true;
  }
  logtest::CapturedLog log;
  // A second upkeep ends the first scope. With the issuer now failing, the refused token cannot be
  // renewed, and the Keeper falls back to a fresh login through `reinitialize`.
  keeper_->StartUpkeep(base::Context::Background());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return reinits_ == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return log.Has("Token manager stopped"); }));
  EXPECT_TRUE(log.Has("Unable to renew token, will fallback to reinit"));
}

TEST_F(KeeperTest, ATokenRenewedWhileTheDaemonIsAwayReachesItAtTheNextStart) {
  const std::string old_token = Token({"@org=acme"}, 40h);
  Store(old_token);
  MakeKeeper();
  ASSERT_TRUE(keeper_->GetToken(base::Context::Background(), cfg_).has_value());
  keeper_->SetTokenString(old_token);
  {
    std::lock_guard lock(mu_);
    daemon_away_ = true;  // restarting: the channel reconnects
  }
  // `RenewToken` reports the failed send, yet the token held in memory has already changed. This
  // test pins that behaviour.
  EXPECT_FALSE(keeper_->RenewToken(base::Context::Background(), cfg_).has_value());
  const std::string renewed = keeper_->TokenString();
  ASSERT_NE(renewed, old_token);
  {
    std::lock_guard lock(mu_);
    daemon_away_ = false;
  }
  // The daemon is back and asks for a session start: it must get the token the client now
  // holds, not the one the renewal replaced.
  keeper_->SendStart(base::Context::Background());
  ipc::UserInfo info;
  // The start message is JSON `UserInfo`; its token must be the renewed one, not the one the
  // failed send carried.
  ASSERT_TRUE(ipc::DecodeJSON(WaitSent(ipc::MsgStartSession), info).has_value());
  EXPECT_EQ(info.token, renewed);
}

TEST_F(KeeperTest, LoginTaskDropsATokenTheRuleWouldRenew) {
  struct Case {
    std::chrono::seconds left;
    bool login;
  } cases[] = {{24h, true}, {26h, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    sent_.clear();
    calls_.clear();
    const std::string stored = Token({"@org=acme", "@usertoken:type=Default"}, c.left);
    Store(stored);
    MakeKeeper();
    keeper_->LoginTask(base::Context::Background(), base::Context::Background(), cfg_);
    const std::string info = WaitSent(ipc::MsgLoginToken);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(Calls(), c.login ? 1u : 0u);
    if (!c.login) {
      EXPECT_NE(info.find(stored), std::string::npos);
    }
    // A `@usertoken:type=Default` token puts the session in Proxy mode with the signing CA still
    // to check, and both are carried in the login message.
    EXPECT_NE(info.find(R"("mode":"Proxy")"), std::string::npos) << info;
    EXPECT_NE(info.find(R"("uid":"1000")"), std::string::npos);
    EXPECT_EQ(keeper_->UserMode(), "Proxy");
    EXPECT_FALSE(keeper_->ValidatedCert());
    keeper_.reset();
  }
  // A session opened with the registration token gets a start message instead.
  cfg_.qvt_authed = true;
  sent_.clear();
  MakeKeeper();
  keeper_->LoginTask(base::Context::Background(), base::Context::Background(), cfg_);
  EXPECT_FALSE(WaitSent(ipc::MsgStartSession).empty());
}

TEST_F(KeeperTest, FailedLoginShowsTheErrorAndAChangedValidityRestartsTheManager) {
  fail_issuer_ = true;
  MakeKeeper();
  keeper_->LoginTask(base::Context::Background(), base::Context::Background(), cfg_);
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(tray_.empty());
    // A failed login shows "Login Error" at level 1, `kLevelError`, and sends nothing to the
    // daemon.
    EXPECT_EQ(tray_.back(), "Login Error/1");
  }
  EXPECT_TRUE(sent_.empty());

  // The manager waits for a gateway URL; only a change of validity or query interval restarts it.
  fail_issuer_ = false;
  Store(Token({"@org=acme"}, 40h));
  keeper_->LoginTask(base::Context::Background(), base::Context::Background(), cfg_);
  ASSERT_FALSE(WaitSent(ipc::MsgLoginToken).empty());
  logtest::CapturedLog log;
  ipc::Configuration changed = cfg_;
  // Identical old and new configurations leave the running manager alone.
  keeper_->CheckForTokenManagerRestart(base::Context::Background(), cfg_, cfg_);
  EXPECT_FALSE(log.Has("Token manager stopped"));
  changed.token_validity = 24h;
  keeper_->CheckForTokenManagerRestart(base::Context::Background(), cfg_, changed);
  EXPECT_TRUE(Eventually([&] { return log.Count("Token manager stopped") == 1; }));
  // The final count of two comes from the validity change and from the reset. So a missing old
  // configuration caused no stop of its own before the reset.
  keeper_->CheckForTokenManagerRestart(base::Context::Background(), std::nullopt, changed);
  keeper_.reset();  // ends the new manager too
  EXPECT_EQ(log.Count("Token manager stopped"), 2);
}

TEST_F(KeeperTest, WebLoginReinitialisesAtExpiry) {
  web_ = true;
  // The web issuer's token expires in 2 h; the expiry timer, not the renewal manager, watches it.
  Store(Token({"@org=acme"}, 2h));
  MakeKeeper();
  keeper_->LoginTask(base::Context::Background(), base::Context::Background(), cfg_);
  ASSERT_FALSE(WaitSent(ipc::MsgLoginToken).empty());
  EXPECT_EQ(Calls(), 0u);  // a web token is used as it is
  ASSERT_TRUE(clock_.AwaitPending(1));
  // Halfway to expiry nothing happens; only at the 2 h expiry is a fresh login asked for.
  clock_.Advance(1h);
  EXPECT_EQ(reinits_, 0);
  clock_.Advance(1h);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return reinits_ == 1;
  }));
}

TEST_F(KeeperTest, AWebTokenExpiringBeyondTheClocksRangeIsNotTakenAsExpired) {
  web_ = true;
  // Expiries the clock cannot reach: 2300 (past the last time point it holds) and 9999.
  for (int64_t exp : {int64_t{10413792000}, int64_t{253402300799}}) {
    SCOPED_TRACE(exp);
    // The token is assembled by hand because the signing helper takes a validity, not an absolute
    // expiry. Its signature part is never checked here.
    const std::string header = token::Base64URLEncode(R"({"alg":"ES256","typ":"JWT"})");
    const std::string claims = token::Base64URLEncode(R"({"identity":["@org=acme","@source:type=MTLS"],"exp":)" + std::to_string(exp) + "}");
    MakeKeeper();
    keeper_->SetTokenString(header + "." + claims + ".c2ln");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The timer blocks, so it runs on its own thread with a context the test cancels.
    std::thread timer([&, ctx = ctx] { keeper_->StartTokenExpirationTimer(ctx); });
    const bool waiting = clock_.AwaitPending(1);
    if (waiting) clock_.Advance(24h);
    // Cancel and join come before the assertions, so a failed `ASSERT` never leaves the thread
    // running against a destroyed Keeper.
    cancel();
    timer.join();
    ASSERT_TRUE(waiting) << "the expiry timer never started";
    EXPECT_EQ(reinits_, 0) << "a login that lasts for centuries was renewed after a day";
  }
}

TEST_F(KeeperTest, TokenFileIsCopiedSentAndMustBeTheUsersOwn) {
  const fs::path file = dir_ / "tokens/corvane.token";
  fs::create_directories(file.parent_path());
  // The token file must be the user's own and not writable by others: directory 0700, file 0600.
  fs::permissions(file.parent_path(), fs::perms(0700));
  const std::string tok = Token({"@org=acme", "@usertoken:type=Discovery"}, 10h);
  std::ofstream(file) << tok << "\n";
  ::chmod(file.c_str(), 0600);
  // Points the token path at the test's file, so `GetToken` finds it.
  xdg::OverrideTokenPath(file.string());
  MakeKeeper();
  ASSERT_EQ(*keeper_->GetToken(base::Context::Background(), cfg_), tok);
  // A token read from the file is also copied into the keychain under the user's uid.
  EXPECT_EQ(::corvane::login::TokenFromKeyring("corvane", cfg_.api, "1000")->raw, tok);
  keeper_->SendStart(base::Context::Background());
  const std::string info = WaitSent(ipc::MsgStartSession);
  EXPECT_NE(info.find(tok), std::string::npos);
  EXPECT_NE(info.find(R"("mode":"Discovery")"), std::string::npos);
  // After the start message, the Keeper asks the daemon for its full status and marks the session
  // established.
  EXPECT_EQ(WaitSent(ipc::MsgStatus), "ProvideFullStatus");
  EXPECT_TRUE(keeper_->EstablishedSession());

  // A file others may write is refused, and the tray says so.
  ASSERT_TRUE(::corvane::login::RemoveAllFromKeyring("corvane", cfg_.api));
  ::chmod(file.c_str(), 0666);
  auto got = keeper_->GetToken(base::Context::Background(), cfg_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("invalid token file at " + file.string())) << got.error().Message();
  // A world-writable file is an error naming the path, and the tray shows "Invalid Token" at level
  // 2, `kLevelWarning`.
  EXPECT_EQ(tray_.back(), "Invalid Token/2");
  ::chmod(file.c_str(), 0600);
  fs::permissions(file.parent_path(), fs::perms(0777));
  // A world-writable directory is refused the same way, even with the file at 0600.
  EXPECT_FALSE(keeper_->GetToken(base::Context::Background(), cfg_).has_value());
  // A missing file is no token.
  fs::remove(file);
  // A missing file is not an error: it yields an empty token, which leads to a login.
  EXPECT_EQ(*keeper_->GetToken(base::Context::Background(), cfg_), "");
}

// The session keeps its own view of what the Keeper decides. It hears of the mode before the
// daemon does (its signing-CA rules follow the mode), of each token, of the certificate inputs
// found with the criteria it has now, and of the start; a reinitialisation forgets the issuer.
// The upkeep a login starts lives in the scope it is given, not in the login's own context.
TEST_F(KeeperTest, TheSessionHearsOfEachDecisionBeforeTheDaemon) {
  std::mutex events_mu;
  std::vector<std::string> events;
  auto event = [&](std::string e) {
    std::lock_guard lock(events_mu);
    events.push_back(std::move(e));
  };
  // Both happened, a first.
  auto before = [&](const std::string& a, const std::string& b) {
    std::lock_guard lock(events_mu);
    auto ia = std::find(events.begin(), events.end(), a), ib = std::find(events.begin(), events.end(), b);
    return ia != events.end() && ib != events.end() && ia < ib;
  };
  auto sent = [](ipc::MessageType t) { return "send " + std::to_string(t); };
  Deps d = MakeDeps();
  // Wraps the fixture's send, captured by value, so each message is logged as an event before it
  // is recorded.
  d.send = [&, send = d.send](const base::Context& ctx, ipc::MessageType t, std::string p) {
    event("send " + std::to_string(t));
    return send(ctx, t, std::move(p));
  };
  d.mode_changed = [&](std::string_view mode, bool validated) {
    event("mode " + std::string(mode) + (validated ? " validated" : " to check"));
  };
  d.token_changed = [&](const std::string& t) { event(t.empty() ? "no token" : "token"); };
  d.session_started = [&] { event("started"); };
  d.cert_inputs_found = [&](const std::string& cert, const std::string& key, bool loaded) {
    event("cert " + cert + " " + key + (loaded ? " loaded" : ""));
  };
  // The criteria come from the session, not from the User, so the certificate lookup must see
  // "Issuing CA now".
  d.criteria = [] {
    ipc::CertFilterCriteria c;
    c.issuer_common_name = "Issuing CA now";
    return std::vector<ipc::CertFilterCriteria>{c};
  };
  d.fetch_auth_method = [&](const std::string&, const std::string&, const std::vector<ipc::CertFilterCriteria>& c) {
    event("fetch " + (c.empty() ? std::string() : c[0].issuer_common_name));
    return login::AuthMethod{"/id/cert.pem", "/id/key.pem", std::nullopt};
  };
  User u;
  u.machine_id = "machine-1";
  u.uid = "1000";
  keeper_ = std::make_unique<Keeper>(std::move(d), u);

  Store(Token({"@org=acme", "@usertoken:type=Default"}, 40h));
  keeper_->SendStart(base::Context::Background());
  // The session hears of the mode, with its CA still to check, before the daemon gets the start
  // message. The start message in turn comes before `session_started` and before the status
  // request.
  EXPECT_TRUE(before("mode Proxy to check", sent(ipc::MsgStartSession)));
  EXPECT_TRUE(before(sent(ipc::MsgStartSession), "started"));
  EXPECT_TRUE(before("started", sent(ipc::MsgStatus)));

  EXPECT_FALSE(keeper_->HasIssuer());
  ASSERT_TRUE(keeper_->GetToken(base::Context::Background(), cfg_).has_value());
  EXPECT_TRUE(keeper_->HasIssuer());
  // The auth-method lookup, made with the session's current criteria, happens before the session
  // hears of the certificate paths it found.
  EXPECT_TRUE(before("fetch Issuing CA now", "cert /id/cert.pem /id/key.pem"));

  logtest::CapturedLog log;
  auto [login_ctx, end_login] = base::WithCancel(base::Context::Background());
  auto [scope, end_scope] = base::WithCancel(base::Context::Background());
  keeper_->LoginTask(login_ctx, scope, cfg_);
  // Ending the login's own context at once must not end the upkeep, which lives under `scope`.
  end_login();
  EXPECT_TRUE(before("token", sent(ipc::MsgLoginToken)));
  // The manager waits for a gateway URL; it is still there to wait again after the login's end.
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.AwaitPending(1)) << "the login's end is not the upkeep's";
  EXPECT_FALSE(log.Has("Token manager stopped"));
  // Only ending the token scope stops the manager.
  end_scope();
  EXPECT_TRUE(Eventually([&] { return log.Has("Token manager stopped"); }));

  keeper_->ForgetIssuer();
  EXPECT_FALSE(keeper_->HasIssuer());
  // Forgetting the issuer also clears the token and resets the mode to Discovery.
  EXPECT_EQ(keeper_->TokenString(), "");
  EXPECT_EQ(keeper_->UserMode(), "Discovery");
}

TEST_F(KeeperTest, RegionChangeReissuesAndHoldsAFailedRegion) {
  MakeKeeper();
  ASSERT_TRUE(keeper_->GetToken(base::Context::Background(), cfg_).has_value());
  keeper_->SetTokenString(Token({"@org=acme", "@region=us"}, 10h));
  cfg_.region = "eu";
  // The token is for "us" and the configuration says "eu", so a reissue for "eu" runs and its
  // token reaches the daemon as a renewed token.
  keeper_->CheckForRegionChange(base::Context::Background(), cfg_);
  const std::string renewed = WaitSent(ipc::MsgRenewedToken);
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(TokenRegion(*token::ParseUnverified(renewed)), "eu");
  EXPECT_EQ(reissues_, 1);
  ASSERT_TRUE(Eventually([&] { return !keeper_->Reissuing(); }));

  // Reissue and renewal both fail: the region is held for 300 s.
  keeper_->SetTokenString(Token({"@org=acme", "@region=us"}, 10h));
  {
    std::lock_guard lock(mu_);
    fail_reissue_ = true;
    fail_issuer_ = true;
  }
  logtest::CapturedLog log;
  // When the reissue fails, a renewal for the region is tried next; both failing are logged. The
  // region is then held for 300 s from that failure.
  keeper_->CheckForRegionChange(base::Context::Background(), cfg_);
  ASSERT_TRUE(Eventually([&] { return reissues_ == 2 && !keeper_->Reissuing(); }));
  EXPECT_TRUE(log.Has("Unable to reissue token for region"));
  EXPECT_TRUE(log.Has("Unable to renew token for region"));
  // Within the hold nothing is tried; after it, the next configuration tries again.
  keeper_->CheckForRegionChange(base::Context::Background(), cfg_);
  // At 299 s the hold is still on, so neither call starts a reissue.
  clock_.Advance(299s);
  keeper_->CheckForRegionChange(base::Context::Background(), cfg_);
  EXPECT_FALSE(keeper_->Reissuing());
  EXPECT_EQ(reissues_, 2);
  // At 301 s the hold has passed, and the next configuration check tries the region again.
  clock_.Advance(2s);
  keeper_->CheckForRegionChange(base::Context::Background(), cfg_);
  EXPECT_TRUE(Eventually([&] { return reissues_ == 3; }));
  // A token already for the configured region needs nothing.
  ASSERT_TRUE(Eventually([&] { return !keeper_->Reissuing(); }));
  keeper_->SetTokenString(Token({"@org=acme", "@region=eu"}, 10h));
  // Past any hold, a token already for "eu" starts no reissue.
  clock_.Advance(301s);
  keeper_->CheckForRegionChange(base::Context::Background(), cfg_);
  EXPECT_FALSE(keeper_->Reissuing());
  EXPECT_EQ(reissues_, 3);
}

}  // namespace
}  // namespace corvane::clients::tokenkeeper
