/*
 * Tests the web login end to end. A fake platform answers "/_platform", curl and raw sockets play
 * the browser against the callback server, and the keychain and log are checked afterwards.
 * WebLoginTest gives each test a fresh loopback callback address and a browser hook that records
 * every URL it is asked to open. Most tests run WithWeb or HandleCallback on a task of their own,
 * wait until the server listens, send callbacks, then join the task and cancel its context.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/accept.h"
#include "base/net.h"
#include "base/syserror.h"
#include "base/task.h"
#include "base/testing/descriptors.h"
#include "base/urltext.h"
#include "pellib/login/fakeplatform_test.h"
#include "pellib/login/login.h"
#include "pellib/login/methods.h"
#include "pellib/login/testutil_test.h"

namespace corvane::login {
namespace {

using testing::FakePlatform;
using testing::LoginTest;
using testing::Reply;
using testing::Request;
using testing::SignedToken;
using namespace std::chrono_literals;

// exit_code is curl's exit status, or -1 when curl did not exit normally; body is the output
// before the last newline; status is the number after it, left 0 when there is no newline.
struct CurlResult {
  int exit_code;
  std::string body;
  int status;
};

// curl plays the browser that the token page redirects to the callback.
CurlResult Curl(const std::string& url) {
  // -w adds a newline and the HTTP code, so the code is always the last line of output. Quoting
  // the URL keeps '?' and '&' away from the shell, and --max-time 5 bounds a hung server.
  std::string cmd = "curl -sS --max-time 5 -w '\\n%{http_code}' '" + url + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // Output "page\n200" splits into body "page" and status 200; with no newline, substr(0, npos)
  // keeps the whole output and status stays 0.
  auto nl = out.rfind('\n');
  CurlResult r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out.substr(0, nl), 0};
  if (nl != std::string::npos) r.status = std::atoi(out.c_str() + nl + 1);
  return r;
}

std::string FreeLoopbackAddress() {
  // Port 0 lets the kernel pick a free port; its address is kept for the callback server to bind
  // after this listener closes.
  auto l = base::ListenTcp("127.0.0.1:0");
  std::string addr = (*l)->Addr();
  (*l)->Close();
  return addr;
}

bool WaitListening(const std::string& addr) {
  // At most 500 tries, each dial bounded by 100ms plus a 10ms pause; true at the first connection
  // that succeeds.
  for (int i = 0; i < 500; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    if (base::DialTcp(ctx, addr)) {
      cancel();
      return true;
    }
    cancel();
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The callback address the token page was given.
std::string CallbackOf(const std::string& page) {
  // TokenPageURL escapes the callback value, so it never contains a raw '&'. The nine bytes
  // skipped are "callback=" itself, and the value ends at the next '&'.
  auto at = page.find("callback=");
  if (at == std::string::npos) return "";
  auto value = std::string_view(page).substr(at + 9);
  value = value.substr(0, value.find('&'));
  return base::QueryUnescape(value).value_or("");
}

// One request on a connection of its own; the status code, or 0 when there was no answer.
int Status(const std::string& listen, const std::string& target) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  base::CancelOnExit guard(cancel);
  auto c = base::DialTcp(ctx, listen);
  if (!c) return 0;
  // A minimal HTTP/1.1 request. Exactly the first 12 answer bytes are read, "HTTP/1.1 200" for
  // example; atoi reads the code at offset 9 and stops at the zeroed rest of buf.
  if (!(*c)->Write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return 0;
  (*c)->SetReadDeadline(std::chrono::system_clock::now() + 5s);
  char buf[16] = {0};
  auto n = (*c)->ReadFull(std::span<char>(buf, 12));
  if (!n) return 0;
  return std::atoi(buf + 9);
}

class WebLoginTest : public LoginTest {
 protected:
  // The stored value, "" when there is none (never dereference a failed read).
  std::string Stored(const std::string& service, const std::string& account) {
    auto v = keychain_->Get(service, account);
    return v ? *v : "";
  }
  // Runs the web login until the user's token is in the keychain (bounded), then cancels it.
  base::Result<KeyringToken> RunUntilStored() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Result<KeyringToken> result = base::Fail("not run");
    // ctx is copied into the task; result is captured by reference and read only after Join.
    base::Task login = base::Task::Start([&, ctx = ctx] { result = WithWeb(ctx, cfg_, API(), ""); });
    // Polls at most 2000 times 5ms for the entry under service "corvane@" plus the API address and
    // account "501", the client name and user that SetUp configures.
    for (int i = 0; i < 2000 && Stored("corvane@" + API(), "501").empty(); ++i) std::this_thread::sleep_for(5ms);
    // Cancelling ends HandleCallback's wait on the context, so WithWeb fails with the context's
    // error unless a callback arrived first.
    cancel();
    login.Join();
    return result;
  }

  void SetUp() override {
    LoginTest::SetUp();
    platform_ = std::make_unique<FakePlatform>(
        [](const Request& r) -> Reply {
          if (r.path == "/_platform") return {200, R"({"API":"x","UI":"https://ui.example//","discover":"d"})"};
          return {404, ""};
        },
        false);
    cfg_.client_name = "corvane";
    cfg_.user = "501";
    cfg_.machine_id = "m-1";
    // With no standard input, WithWeb starts no background paste reader once the browser opens;
    // single tests turn this off.
    cfg_.no_standard_input = true;
    cfg_.callback_server_listen = FreeLoopbackAddress();
    // The HTTP client is given the fake platform's CA and no system roots, so platform::Get
    // reaches the fake server.
    cfg_.http.ca_pem = platform_->CAPem();
    cfg_.http.system_roots = false;
  }
  void UseBrowser(bool works) {
    SetEnvironmentForTesting({.open_browser =
                                  [this, works](std::string_view url) {
                                    std::lock_guard lock(mu_);
                                    opened_.emplace_back(url);
                                    // A failure makes WithWeb print the page URL and read one word
                                    // from in_ instead of relying on the callback.
                                    return works ? base::Ok() : base::Fail("exit status 3");
                                  },
                              .in = &in_,
                              .out = &out_});
  }
  std::string API() { return platform_->URL(); }

  std::unique_ptr<FakePlatform> platform_;
  Config cfg_;
  std::vector<std::string> opened_;
  std::stringstream in_, out_;
};

TEST(TokenPageURL, QueryInNameOrderAndOnlyWhatIsSet) {
  Config cfg;
  cfg.client_name = "corvane";
  // Only client and callback are set. With no callback path the callback value is the listen
  // address alone, and the slashes before "/getusertoken" are collapsed.
  auto bare = TokenPageURL("https://ui.example//", cfg, "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, "https://ui.example/getusertoken?callback=http%3A%2F%2F127.0.0.1%3A6754&client=corvane");

  // "m 1" is escaped as "m+1" and 720h is formatted as "720h0m0s"; the map writes the keys in name
  // order, from callback to tokenvalidity.
  cfg.machine_id = "m 1";
  cfg.token_name = "laptop";
  cfg.region = "eu";
  cfg.validity = 720h;
  cfg.transient = true;
  auto full = TokenPageURL("https://ui.example/app/", cfg, "/orgs/acme/employees");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            "https://ui.example/app/getusertoken?callback=http%3A%2F%2F127.0.0.1%3A6754&client=corvane&machineid=m+1"
            "&namespace=%2Forgs%2Facme%2Femployees&region=eu&tokenname=laptop&tokentransient=1&tokenvalidity=720h0m0s");
  // A query of the UI address is replaced, appended path and all.
  cfg = Config();
  // "/getusertoken" is appended after "?old=1", and cutting at '?' drops both, leaving the path
  // "/app".
  EXPECT_EQ(TokenPageURL("https://ui.example/app?old=1", cfg, "").value_or(""),
            "https://ui.example/app?callback=http%3A%2F%2F127.0.0.1%3A6754");
  // ":port" is not a number, so the URI parse fails; the message names the address with
  // "/getusertoken" already appended.
  auto bad = TokenPageURL("https://ui.example:port", cfg, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("unable to parse api url 'https://ui.example:port/getusertoken':  "));
}

TEST_F(WebLoginTest, CallbackTakesOnlyTheFirstTokenOfThisAPI) {
  UseBrowser(true);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::Result<KeyringToken> result = base::Fail("not run");
  base::Task login = base::Task::Start([&] { result = WithWeb(ctx, cfg_, API(), "/orgs/acme/employees"); });
  ASSERT_TRUE(WaitListening(cfg_.callback_server_listen));
  std::string base = "http://" + cfg_.callback_server_listen;

  // A request without a token still gets the success page; "corvane" is title-cased to "Corvane".
  auto icon = Curl(base + "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_NE(icon.body.find("<title>Authentication Successful</title>"), std::string::npos);
  EXPECT_NE(icon.body.find("You have successfully authenticated Corvane."), std::string::npos);

  // A token that does not parse is refused with 400 before the path is even compared.
  EXPECT_EQ(Curl(base + "/?token=not-a-token").status, 400);
  {
    auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto raw = base::DialTcp(dctx, cfg_.callback_server_listen);
    dcancel();
    ASSERT_TRUE(raw);
    // The request head does not parse, so Serve answers 400 instead of just closing.
    ASSERT_TRUE((*raw)->Write("NOT AN HTTP REQUEST\r\n\r\n"));
    (*raw)->SetReadDeadline(std::chrono::system_clock::now() + 5s);
    char buf[64] = {0};
    auto n = (*raw)->Read(std::span<char>(buf, sizeof(buf) - 1));
    ASSERT_TRUE(n);
    EXPECT_TRUE(std::string_view(buf, *n).starts_with("HTTP/1.1 400 Bad Request\r\n")) << buf;
  }
  ASSERT_EQ(opened_.size(), 1u);
  std::string callback = CallbackOf(opened_[0]);
  ASSERT_TRUE(callback.starts_with(base + "/")) << callback;
  // NewCallbackPath hex-encodes 16 random bytes: 32 digits after the "/".
  EXPECT_EQ(callback.size(), base.size() + 33);  // "/" and 32 hexadecimal digits
  std::string foreign = SignedToken({"@org=evil"}, "https://attacker.example");
  // The path is right but the issuer is not the API this login was started for, so Verdict answers
  // 403.
  EXPECT_EQ(Curl(callback + "?token=" + foreign).status, 403);
  std::string good = SignedToken({"@org=acme"}, API());
  // A page elsewhere can make the browser send a token to the port, but not to this address.
  EXPECT_EQ(Curl(base + "/?token=" + good).status, 403);
  EXPECT_EQ(Curl(base + "/callback?token=" + good).status, 403);
  // QueryValue skips other parameters, so "state=x" before the token does not matter.
  auto ok = Curl(callback + "?state=x&token=" + good);
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("You can now close this window."), std::string::npos);
  // The accepted token ends HandleCallback, so the login returns without being cancelled.
  login.Join();
  cancel();

  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->raw, good);
  EXPECT_EQ(Stored("corvane@" + API(), "501"), good);
  EXPECT_FALSE(keychain_->Get("corvane@https://attacker.example", "501"));
  EXPECT_EQ(keychain_->Items().size(), 1u);
  // The server is gone: nothing more is taken.
  EXPECT_NE(Curl(base + "/?token=" + good).exit_code, 0);
  EXPECT_TRUE(Logged("Ignoring missing or empty token query parameter"));
  EXPECT_TRUE(Logged("Ignoring token issued for another API"));
  EXPECT_TRUE(Logged("Ignoring token sent to another callback address"));
  EXPECT_TRUE(opened_[0].starts_with("https://ui.example/getusertoken?callback=http%3A%2F%2F127.0.0.1%3A"));
  EXPECT_EQ(out_.str(), "");  // no standard input: nothing printed
}

// Two good callbacks at once: the one whose token is taken is told so, the other is not.
TEST_F(WebLoginTest, OnlyTheCallbackWhoseTokenIsTakenIsToldSuccess) {
  std::string path = NewCallbackPath();
  // Twenty rounds with two concurrent callbacks give both orders of arrival a chance to occur.
  for (int round = 0; round < 20; ++round) {
    cfg_.callback_server_listen = FreeLoopbackAddress();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    base::Status st = base::Fail("not run");
    base::Task login = base::Task::Start(
        [&, ctx = ctx] { st = HandleCallback(ctx, "corvane", API(), "501", cfg_.callback_server_listen, path); });
    ASSERT_TRUE(WaitListening(cfg_.callback_server_listen));
    std::string tokens[2] = {SignedToken({"@org=a"}, API()), SignedToken({"@org=b"}, API())};
    int status[2] = {0, 0};
    std::thread other([&] { status[1] = Status(cfg_.callback_server_listen, path + "?token=" + tokens[1]); });
    status[0] = Status(cfg_.callback_server_listen, path + "?token=" + tokens[0]);
    other.join();
    login.Join();
    cancel();
    ASSERT_TRUE(st) << st.error().Message();
    std::string stored = Stored("corvane@" + API(), "501");
    // claimed_.exchange lets only one callback pass Verdict; the other gets 409, so exactly one
    // 200 is expected and it must belong to the stored token.
    int told = (status[0] == 200) + (status[1] == 200);
    EXPECT_EQ(told, 1) << "round " << round << ": " << status[0] << " " << status[1];
    for (int i = 0; i < 2; ++i) {
      if (status[i] == 200) {
        EXPECT_EQ(stored, tokens[i]) << "round " << round;
      }
    }
  }
}

// Idle connections (a browser's spares, or a flood) and connections that dribble a request
// they never finish do not keep the real callback out.
TEST_F(WebLoginTest, IdleAndUnfinishedConnectionsYieldTheirSlots) {
  struct Case {
    const char* name;
    std::string sent;
  };
  // "GET /" without CRLF never completes a request head: the peer has spoken but is not answering,
  // so its slot can still be taken.
  for (const auto& k : {Case{"silent", ""}, Case{"unfinished request", "GET /"}}) {
    SCOPED_TRACE(k.name);
    cfg_.callback_server_listen = FreeLoopbackAddress();
    std::string path = NewCallbackPath();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    base::Status st = base::Fail("not run");
    base::Task login = base::Task::Start(
        [&, ctx = ctx] { st = HandleCallback(ctx, "corvane", API(), "501", cfg_.callback_server_listen, path); });
    ASSERT_TRUE(WaitListening(cfg_.callback_server_listen));
    std::vector<std::unique_ptr<base::SocketConn>> flood;
    // Forty connections exceed the 32 slots. Silent ones are evicted first; unfinished ones go in
    // MakeRoom's second pass, so curl's connection still gets served.
    for (int i = 0; i < 40; ++i) {
      auto c = base::DialTcp(ctx, cfg_.callback_server_listen);
      ASSERT_TRUE(c);
      if (!k.sent.empty()) {
        ASSERT_TRUE((*c)->Write(k.sent));
      }
      flood.push_back(std::move(*c));
    }
    std::string good = SignedToken({"@org=acme"}, API());
    auto r = Curl("http://" + cfg_.callback_server_listen + path + "?token=" + good);
    login.Join();
    cancel();
    EXPECT_EQ(r.status, 200) << "curl exit " << r.exit_code;
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Stored("corvane@" + API(), "501"), good);
  }
}

TEST_F(WebLoginTest, AcceptOutOfDescriptorsIsRetried) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::Status st = base::Fail("not run");
  base::Task login = base::Task::Start(
      [&, ctx = ctx] { st = HandleCallback(ctx, "corvane", API(), "501", cfg_.callback_server_listen); });
  ASSERT_TRUE(WaitListening(cfg_.callback_server_listen));
  std::string good = SignedToken({"@org=acme"}, API());
  {
    (void)ctx.Fd();  // made now: there will be none to spare below
    // The sanitizers need a pipe the first time they check an object of a new type; let them
    // meet the types of the failing accept's path while descriptors are still there.
    Log(LogLevel::kWarn, "warm", {{"err", base::Wrap(base::SysError("accept", EMFILE), "warm").Message()}});
    // The backoff's wait path also runs once now, before descriptors are scarce.
    base::AcceptBackoff warm;
    (void)warm.Wait(ctx);
    base::testing::DescriptorShortage shortage(1);  // one left, for our own socket
    ASSERT_TRUE(shortage.Active());
    // This dial takes the last spare descriptor. The server's accept then fails with a temporary
    // error, which AcceptLoop logs and backs off from instead of returning.
    auto c = base::DialTcp(ctx, cfg_.callback_server_listen);
    ASSERT_TRUE(c);
    // The server's accept fails for want of a descriptor; then they come back.
    for (int i = 0; i < 1000 && !Logged("unable to accept callback connection"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(Logged("unable to accept callback connection"));
    // With descriptors back, the backoff retries and accepts the connection still pending.
    shortage.Release();
    ASSERT_TRUE((*c)->Write("GET /?token=" + good + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    (*c)->SetReadDeadline(std::chrono::system_clock::now() + 10s);
    // 13 bytes so the 12 read are followed by a terminator for EXPECT_STREQ.
    char buf[13] = {0};
    ASSERT_TRUE((*c)->ReadFull(std::span<char>(buf, 12))) << "the callback server ended on a failed accept";
    EXPECT_STREQ(buf, "HTTP/1.1 200");
  }
  login.Join();
  cancel();
  EXPECT_TRUE(st) << st.error().Message();
}

TEST_F(WebLoginTest, NoBrowserAndNoInputFailsBeforeAnyServer) {
  UseBrowser(false);
  // The browser fails and in_ is empty: ReadWord reports EOF and WithWeb returns before
  // HandleCallback starts a server.
  auto got = WithWeb(base::Context::Background(), cfg_, API(), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unable to read token from stdin: EOF");
  EXPECT_NE(out_.str().find("Please open the following URL:\n\n  https://ui.example/getusertoken?"), std::string::npos);
  EXPECT_TRUE(out_.str().ends_with("Then enter the delivered token: "));
}

TEST_F(WebLoginTest, PastedTokenIsStoredWhileTheCallbackWaits) {
  UseBrowser(false);
  std::string pasted = SignedToken({"@org=acme"}, API());
  in_ << pasted << "\n";
  // The paste is stored at once; HandleCallback then waits until RunUntilStored cancels, hence the
  // "context canceled" error.
  auto got = RunUntilStored();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unable to handle callback server: context canceled");
  EXPECT_EQ(Stored("corvane@" + API(), "501"), pasted);

  // Two words on one line fail ReadWord with "expected newline".
  std::stringstream two_words("a b\n");
  SetEnvironmentForTesting({.open_browser = [](std::string_view) { return base::Fail("x"); }, .in = &two_words, .out = &out_});
  auto words = WithWeb(base::Context::Background(), cfg_, API(), "");
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().Message(), "unable to read token from stdin: expected newline");
}

TEST_F(WebLoginTest, BackgroundReaderTakesAPasteWhenTheBrowserOpened) {
  // With the browser opened and standard input allowed, the detached reader takes the paste while
  // the callback server waits.
  cfg_.no_standard_input = false;
  UseBrowser(true);
  std::string pasted = SignedToken({"@org=acme"}, API());
  in_ << pasted << "\n";
  // No callback comes: the login ends when it is cancelled; the reader stored the paste.
  auto result = RunUntilStored();
  EXPECT_FALSE(result);
  EXPECT_EQ(Stored("corvane@" + API(), "501"), pasted);
  EXPECT_NE(out_.str().find("Please follow the instructions from your browser.\n"), std::string::npos);
}

TEST_F(WebLoginTest, PortInUseIsLoggedAndTheLoginEndsWithItsContext) {
  // The port is held here, so Start fails; HandleCallback logs it and waits on the context until
  // its 300ms deadline.
  auto taken = base::ListenTcp(cfg_.callback_server_listen);
  ASSERT_TRUE(taken);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto st = HandleCallback(ctx, "corvane", API(), "501", cfg_.callback_server_listen);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
  EXPECT_TRUE(Logged("unable to start callback server"));
}

TEST_F(WebLoginTest, PlatformInfoFailures) {
  FakePlatform down([](const Request&) { return Reply{503, "maintenance\x01"}; }, false);
  cfg_.http.ca_pem = down.CAPem();
  UseBrowser(true);
  auto got = WithWeb(base::Context::Background(), cfg_, down.URL() + "/", "");
  ASSERT_FALSE(got);
  // The control byte in the body shows up as '?' in the error message.
  EXPECT_EQ(got.error().Message(), "unable to get platform info: invalid status code. must be 200, got 503: maintenance?");
  EXPECT_EQ(down.Paths(), std::vector<std::string>{"GET /_platform"});
  // Getting the platform info fails before any page URL is built, so the browser is never asked to
  // open one.
  EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace corvane::login
