/*
 * Tests the controller against the library built as CORVANE_STUB_LIB. Each test opens that shared
 * object through Stub to set what its exported functions return and to read how often they were
 * called. It builds an AppDir whose lib folder links to the same file, then checks the result
 * words from Setup or the messages FakeEndpoint collects. The fake clock drives the disconnect
 * watch: a test waits until the watch has a pending timer, advances the two-second period, then
 * waits for the counter read before it looks at what was sent.
 */
#include "clients/internal/extension/extension.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/chan.h"
#include "daemon/internal/policy/macosdriver/config.h"
#include "daemon/internal/policy/macosdriver/controller.h"

namespace corvane::clients::extension {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The stub library's controls, reached through the same handle the controller gets.
struct Stub {
  explicit Stub(const char* path) {
    handle = ::dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    EXPECT_NE(handle, nullptr) << ::dlerror();
    reset = reinterpret_cast<void (*)()>(::dlsym(handle, "StubReset"));
    set = reinterpret_cast<void (*)(const char*, int64_t)>(::dlsym(handle, "StubSet"));
    set_last_error = reinterpret_cast<void (*)(const char*)>(::dlsym(handle, "StubSetLastError"));
    calls = reinterpret_cast<int (*)(const char*)>(::dlsym(handle, "StubCalls"));
    last_config = reinterpret_cast<const char* (*)()>(::dlsym(handle, "StubLastConfig"));
    // Settings and counters live in the library's process-wide state, so each Stub starts from the
    // defaults: every result 1, status 1 (not installed) and no calls counted.
    reset();
  }
  void* handle;
  void (*reset)();
  void (*set)(const char*, int64_t);
  void (*set_last_error)(const char*);
  int (*calls)(const char*);
  const char* (*last_config)();
};

// An application folder: bin/corvane (never run) and, when given, lib/libcorvanene.so.
class AppDir {
 public:
  explicit AppDir(const char* library = nullptr, bool beside = false) {
    // The pid and a per-process counter keep two AppDirs, in this process or a parallel one, from
    // sharing a root; a leftover folder of the same name is removed first.
    root_ = fs::temp_directory_path() /
            ("extension-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "lib");
    if (library != nullptr) {
      // A symlink rather than a copy, so the controller loads the very file Stub opened;
      // beside=true puts it in bin next to the executable, the second place DylibPath tries.
      fs::create_symlink(library, beside ? root_ / "bin" / kLibraryName : root_ / "lib" / kLibraryName);
    }
  }
  ~AppDir() { fs::remove_all(root_); }
  // The file itself is never created; only its folder is used to find the library.
  std::string Executable() const { return (root_ / "bin" / "corvane").string(); }
  fs::path Root() const { return root_; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// Records what the controller sends to the daemon.
class FakeEndpoint final : public ipc::Endpoint {
 public:
  bool Connected() const override { return connected.load(); }
  // Each write is recorded in the buffered channel sent, which the tests drain with Recv or
  // TryRecv.
  base::Status WriteWithCtx(const base::Context&, ipc::MessageType type, std::string payload) override {
    if (fail.load()) return base::Fail("broken pipe");
    sent.TrySend({type, std::move(payload)});
    return base::Ok();
  }
  // Tests clear connected to make the controller hold back its disconnect reports and drop its
  // answers.
  std::atomic<bool> connected{true};
  std::atomic<bool> fail{false};
  base::Chan<std::pair<ipc::MessageType, std::string>> sent{64};
};

// shimPort 8443 is a number in range and not 0, so this document asks for a setup; the tests also
// check that it reaches CorvaneNEConfigure unchanged.
constexpr const char* kSetupDoc = R"({"blockQUIC":false,"dnsProxy":true,"ports":[443],"shimPort":8443,"version":2})";

class ControllerTest : public ::testing::Test {
 protected:
  // stub_ is declared before app_ and clock_, so its reset runs before any controller exists; both
  // point at the same library file.
  ControllerTest() : stub_(CORVANE_STUB_LIB), app_(CORVANE_STUB_LIB) {}
  // Every controller uses the fake clock, so the watch period and the 300-second activation
  // throttle pass only when a test advances it.
  Controller Make() { return Controller(Options{.executable = app_.Executable(), .clock = &clock_}); }

  Stub stub_;
  AppDir app_;
  base::FakeClock clock_;
};

// The client's answers must equal the daemon's constants word for word; this guards against the
// two sets drifting apart.
TEST(ResultWords, AreTheOnesTheDaemonWaitsFor) {
  namespace md = daemon::policy::macosdriver;
  EXPECT_EQ(kSetupSuccess, md::kSetupSuccess);
  EXPECT_EQ(kSetupFailure, md::kSetupFailure);
  EXPECT_EQ(kSetupUnsupported, md::kSetupUnsupported);
  EXPECT_EQ(kSetupPendingApproval, md::kSetupPendingApproval);
  EXPECT_EQ(kStopSuccess, md::kStopSuccess);
  EXPECT_EQ(kStopFailure, md::kStopFailure);
}

TEST(IsStopRequest, TellsStopDocumentsFromSetupDocuments) {
  // Keys are matched without regard to case: "SHIMPORT":8443 makes a setup, and with both
  // "shimPort":0 and "shimport":1 present the document is a setup too. Out-of-range, fractional or
  // string ports, and text that is empty, an array or not JSON, are all setups.
  struct Case {
    std::string doc;
    bool stop;
  } cases[] = {
      {"{}", true},
      {R"({"shimPort":0})", true},
      {R"({"shimPort":null})", true},
      {"null", true},
      {R"({"blockQUIC":false,"dnsProxy":false,"ports":null,"shimPort":0,"version":2})", true},
      {kSetupDoc, false},
      {R"({"shimPort":8443})", false},
      {R"({"SHIMPORT":8443})", false},
      {R"({"shimPort":0,"shimport":1})", false},
      {R"({"shimPort":65536})", false},
      {R"({"shimPort":-1})", false},
      {R"({"shimPort":0.5})", false},
      {R"({"shimPort":"0"})", false},
      {"not json", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStopRequest(c.doc), c.stop) << c.doc;
  // The daemon's own stop document.
  std::string text = daemon::policy::macosdriver::TemplateConfig().ToJSON();
  EXPECT_TRUE(IsStopRequest(text)) << text;
}

TEST_F(ControllerTest, SetupFollowsTheExtensionStatus) {
  // Each row sets the results of CorvaneNEStatus, CorvaneNEActivate and CorvaneNEConfigure, then
  // the expected answer and call counts. Not installed activates and answers pending approval
  // without configuring, and pending approval calls neither. Any other non-negative status, even 0
  // or 7, sends one activation as the replacement request and then configures, and only the
  // configure result decides the answer. A negative status fails before either call.
  struct Case {
    const char* name;
    int64_t status;
    int64_t activate;
    int64_t configure;
    std::string_view want;
    int activations;
    int configures;
  } cases[] = {
      {"not installed", 1, 1, 1, kSetupPendingApproval, 1, 0},
      {"not installed, activation refused", 1, 0, 1, kSetupFailure, 1, 0},
      {"pending approval", 2, 1, 1, kSetupPendingApproval, 0, 0},
      {"activated", 3, 1, 1, kSetupSuccess, 1, 1},
      {"running", 4, 1, 1, kSetupSuccess, 1, 1},
      {"unknown", 7, 1, 1, kSetupSuccess, 1, 1},
      {"zero", 0, 1, 1, kSetupSuccess, 1, 1},
      {"running, configuration refused", 4, 1, 0, kSetupFailure, 1, 1},
      {"running, replacement refused", 4, 0, 1, kSetupSuccess, 1, 1},
      {"status unreadable", -1, 1, 1, kSetupFailure, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.reset();
    stub_.set("status", c.status);
    stub_.set("activate", c.activate);
    stub_.set("configure", c.configure);
    // A fresh controller per row, after the reset above, so no row inherits throttle or
    // replacement state from the one before.
    auto ctl = Make();
    EXPECT_EQ(ctl.Setup(kSetupDoc), c.want);
    EXPECT_EQ(stub_.calls("activate"), c.activations);
    EXPECT_EQ(stub_.calls("configure"), c.configures);
    if (c.configures > 0) {
      EXPECT_STREQ(stub_.last_config(), kSetupDoc) << "passed on unchanged";
    }
  }
}

TEST_F(ControllerTest, OneActivationPerThrottleWhileNotInstalled) {
  stub_.set("status", kNotInstalled);
  auto ctl = Make();
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupPendingApproval);
  // At 299 seconds the throttle still holds: the answer is pending approval, but no second
  // activation is sent; at exactly 300 seconds one goes out.
  clock_.Advance(std::chrono::seconds(299));
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupPendingApproval);
  EXPECT_EQ(stub_.calls("activate"), 1);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupPendingApproval);
  EXPECT_EQ(stub_.calls("activate"), 2);

  // A failed activation may be tried again at once.
  stub_.set("activate", 0);
  clock_.Advance(std::chrono::seconds(300));
  // A refused activation answers failure and does not start the throttle, so the retry right after
  // it activates again.
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupFailure);
  stub_.set("activate", 1);
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupPendingApproval);
  // Four activations: one in each of the two throttle windows, the refused try and the retry.
  EXPECT_EQ(stub_.calls("activate"), 4);

  // Approved and running now: our own activation counts as the replacement request.
  stub_.set("status", kRunning);
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupSuccess);
  EXPECT_EQ(stub_.calls("activate"), 4);
  // A stop clears the throttle: not installed again means a new activation at once.
  EXPECT_EQ(ctl.Setup("{}"), kStopSuccess);
  stub_.set("status", kNotInstalled);
  // Five: the stop cleared the throttle, so the first setup after it activates at once.
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupPendingApproval);
  EXPECT_EQ(stub_.calls("activate"), 5);
}

TEST_F(ControllerTest, ReplacementIsAskedOnceUnlessItFailed) {
  stub_.set("status", kRunning);
  auto ctl = Make();
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupSuccess);
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupSuccess);
  EXPECT_EQ(stub_.calls("activate"), 1);
  EXPECT_EQ(stub_.calls("configure"), 2);

  stub_.reset();
  stub_.set("status", kRunning);
  stub_.set("activate", 0);
  // A new controller, whose replacement request is refused, so its next setup asks again; after
  // that success no further activation follows, two calls in all.
  auto again = Make();
  EXPECT_EQ(again.Setup(kSetupDoc), kSetupSuccess);
  stub_.set("activate", 1);
  EXPECT_EQ(again.Setup(kSetupDoc), kSetupSuccess);
  EXPECT_EQ(again.Setup(kSetupDoc), kSetupSuccess);
  EXPECT_EQ(stub_.calls("activate"), 2) << "repeated after the failure, then never";
}

TEST_F(ControllerTest, StopAndItsFailure) {
  auto ctl = Make();
  EXPECT_EQ(ctl.Setup(R"({"shimPort":0})"), kStopSuccess);
  EXPECT_EQ(stub_.calls("stop"), 1);
  EXPECT_EQ(stub_.calls("status"), 0) << "a stop never asks for the status";
  // A result of 0 from CorvaneNEStop is a failure, and the error joins a fixed prefix to
  // CorvaneNELastError's text.
  stub_.set("stop", 0);
  stub_.set_last_error("CorvaneNEStop: the tunnel did not stop");
  EXPECT_EQ(ctl.Setup("{}"), kStopFailure);
  auto err = ctl.Stop();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "unable to stop the network extension: CorvaneNEStop: the tunnel did not stop");
}

TEST_F(ControllerTest, LastErrorWithoutDetails) {
  // A null or empty last-error text both become "no details available". A negative status such as
  // -3 is an error, not a status word, while the counter read passes its value through as it is.
  auto ctl = Make();
  stub_.set("deactivate", 0);
  stub_.set("last_error_null", 1);
  auto r = ctl.Deactivate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unable to deactivate the network extension: no details available");
  stub_.set("last_error_null", 0);
  stub_.set_last_error("");
  EXPECT_EQ(ctl.Deactivate().error().Message(), "unable to deactivate the network extension: no details available");
  stub_.set("status", -3);
  stub_.set_last_error("CorvaneNEStatus: timed out");
  EXPECT_EQ(ctl.Status().error().Message(), "unable to read extension status: CorvaneNEStatus: timed out");
  stub_.set("disconnects", 7);
  EXPECT_EQ(ctl.Disconnects().value(), 7);
}

TEST(Library, FoundInLibOrBesideTheExecutable) {
  // lib is tried before bin; with neither present the error wraps ErrLibrary and names the
  // executable's folder.
  AppDir in_lib(CORVANE_STUB_LIB);
  EXPECT_EQ(DylibPath(in_lib.Executable()).value(), (in_lib.Root() / "lib" / kLibraryName).string());
  AppDir beside(CORVANE_STUB_LIB, true);
  EXPECT_EQ(DylibPath(beside.Executable()).value(), (beside.Root() / "bin" / kLibraryName).string());
  AppDir none;
  auto r = DylibPath(none.Executable());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrLibrary()));
  EXPECT_EQ(r.error().Message(), "network extension control library not loaded: unable to locate 'libcorvanene.so' near '" +
                                     (none.Root() / "bin").string() + "'");
}

TEST(Library, MissingLibraryMeansUnsupportedAndNothingToStop) {
  AppDir none;
  Controller ctl(Options{.executable = none.Executable()});
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupUnsupported);
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupUnsupported);
  // With no library there is no extension to stop, so a stop answers success.
  EXPECT_EQ(ctl.Setup("{}"), kStopSuccess);
  EXPECT_TRUE(base::Is(ctl.Deactivate().error(), ErrLibrary()));
}

TEST(Library, LibraryWithoutAFunctionIsUnsupportedAndLoadedAgainNextTime) {
  // This build of the library has no CorvaneNEStop. Since binding needs every function, the one
  // gap makes the whole library unusable: Status fails with ErrLibrary naming the missing symbol,
  // and not even CorvaneNEStatus is called.
  Stub stub(CORVANE_STUB_NOSTOP_LIB);
  stub.set("status", kRunning);
  AppDir app(CORVANE_STUB_NOSTOP_LIB);
  Controller ctl(Options{.executable = app.Executable()});
  auto r = ctl.Status();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrLibrary()));
  EXPECT_THAT(r.error().Message(), HasSubstr("unable to find 'CorvaneNEStop' in '"));
  EXPECT_EQ(ctl.Setup(kSetupDoc), kSetupUnsupported);
  EXPECT_EQ(ctl.Setup("{}"), kStopSuccess);
  EXPECT_EQ(stub.calls("status"), 0) << "nothing is called from a library that failed to load";
}

// ---- answers and the disconnect watch ----

// Waits (bounded) until the watch has read the counter `n` times in all.
void AwaitReads(Stub& stub, int n) {
  // Spins with yield rather than sleeping, at most two million times, so a watch that never reads
  // fails the assertion instead of hanging the test.
  for (int i = 0; i < 2000000 && stub.calls("disconnects") < n; ++i) std::this_thread::yield();
  ASSERT_GE(stub.calls("disconnects"), n);
}

TEST_F(ControllerTest, SetupIsAnsweredAndDisconnectIncreasesAreReported) {
  stub_.set("status", kRunning);
  auto ctl = Make();
  auto ipc = std::make_shared<FakeEndpoint>();
  auto ctx = base::Context::Background();
  ctl.HandleSetup(ctx, ipc, kSetupDoc);
  auto answer = ipc->sent.Recv(ctx);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, ipc::MsgExtensionSetup);
  EXPECT_EQ(answer->second, kSetupSuccess);
  // The watch has already read its baseline, 0 after the reset, by the time the answer arrives;
  // later reports are differences from the last count reported.
  ASSERT_EQ(stub_.calls("disconnects"), 1) << "the baseline";

  // Counts 0, 2, 2, 3: reports "2", then "1".
  int reads = 1;
  // Each round sets the count, waits for the watch's timer, advances the period and waits for the
  // read; a count equal to the last one sends nothing.
  for (int64_t n : {0, 2, 2, 3}) {
    stub_.set("disconnects", n);
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(std::chrono::seconds(2));
    AwaitReads(stub_, ++reads);
  }
  auto first = ipc->sent.Recv(ctx);
  auto second = ipc->sent.Recv(ctx);
  EXPECT_EQ(first->first, ipc::MsgExtensionDisconnects);
  EXPECT_EQ(first->second, "2");
  EXPECT_EQ(second->second, "1");

  // Not connected while it rises to 4 and 5: reported in one go once connected again.
  ipc->connected = false;
  for (int64_t n : {4, 5}) {
    stub_.set("disconnects", n);
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(std::chrono::seconds(2));
    AwaitReads(stub_, ++reads);
  }
  EXPECT_FALSE(ipc->sent.TryRecv());
  ipc->connected = true;
  // The first read after reconnecting still sees 5, so the whole rise since the last reported 3
  // goes out as one report of 2.
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(std::chrono::seconds(2));
  auto carried = ipc->sent.Recv(ctx);
  EXPECT_EQ(carried->second, "2");

  // A stop ends the watch and is answered before HandleSetup returns.
  ctl.HandleSetup(ctx, ipc, "{}");
  auto stopped = ipc->sent.TryRecv();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->second, kStopSuccess);
  EXPECT_EQ(clock_.Pending(), 0u) << "no watch left";
}

TEST_F(ControllerTest, FailedStopKeepsWatchingFromANewBaseline) {
  stub_.set("status", kRunning);
  stub_.set("disconnects", 3);
  auto ctl = Make();
  auto ipc = std::make_shared<FakeEndpoint>();
  auto ctx = base::Context::Background();
  ctl.HandleSetup(ctx, ipc, kSetupDoc);
  EXPECT_EQ(ipc->sent.Recv(ctx)->second, kSetupSuccess);
  // The stop fails at a count of 5, so the watch starts again from a baseline of 5, and the rise
  // from 3 to 5 is never reported.
  stub_.set("stop", 0);
  stub_.set("disconnects", 5);
  ctl.HandleSetup(ctx, ipc, "{}");
  EXPECT_EQ(ipc->sent.TryRecv()->second, kStopFailure);
  // The new watch starts at 5: only what comes after is reported.
  stub_.set("disconnects", 6);
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(ipc->sent.Recv(ctx)->second, "1");
}

TEST_F(ControllerTest, CountsBelowZeroAreNotCounts) {
  stub_.set("status", kRunning);
  stub_.set("disconnects", INT64_MIN);
  auto ctl = Make();
  auto ipc = std::make_shared<FakeEndpoint>();
  auto ctx = base::Context::Background();
  ctl.HandleSetup(ctx, ipc, kSetupDoc);
  EXPECT_EQ(ipc->sent.Recv(ctx)->second, kSetupSuccess);
  int reads = 1;
  // The baseline INT64_MIN is treated as zero, and the read of -1 reports nothing. The rise to
  // INT64_MAX is then counted from zero, so the difference neither overflows nor includes the
  // negative values.
  for (int64_t n : {int64_t{-1}, INT64_MAX}) {
    stub_.set("disconnects", n);
    ASSERT_TRUE(clock_.AwaitPending(1));
    clock_.Advance(std::chrono::seconds(2));
    AwaitReads(stub_, ++reads);
  }
  auto m = ipc->sent.Recv(ctx);
  EXPECT_EQ(m->second, std::to_string(INT64_MAX)) << "counted from zero, without overflow";
}

TEST_F(ControllerTest, AnswersAreDroppedWhileNotConnected) {
  stub_.set("status", kPendingApproval);
  auto ctl = Make();
  auto ipc = std::make_shared<FakeEndpoint>();
  ipc->connected = false;
  // Unlike disconnect counts, which are carried over, an answer written while disconnected is
  // simply dropped; the stop itself still runs.
  ctl.HandleSetup(base::Context::Background(), ipc, "{}");
  EXPECT_FALSE(ipc->sent.TryRecv());
  EXPECT_EQ(stub_.calls("stop"), 1) << "the stop itself still happens";
}

}  // namespace
}  // namespace corvane::clients::extension
