/*
 * Tests the connection log. Lines are checked with a fixed clock and the UTC zone. Other tests
 * cover quoting and escape removal in values, rounding and printing durations up to the ends of
 * the 64-bit range, and the attempt and TLS summaries. A sink that can be held shut drives the
 * drop-reporting loop, and LogToFile is checked against a real rotating file.
 */
#include "internal/conntrack/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane::conntrack {
namespace {

using namespace std::chrono_literals;

class LogLineTest : public ::testing::Test {
 protected:
  // The time prefix and the certificate expiry use the local zone; UTC keeps the expected text
  // fixed.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// 5 March 2025, 14:03:07 UTC.
TimePoint March5() { return TimePoint{} + std::chrono::seconds(1741183387); }

// End minus start is 1.5004s, which prints as duration=1.5s after rounding to milliseconds.
Record Closed(std::string outcome, int64_t sent = 10, int64_t received = 20) {
  Record r;
  r.id = 3;
  r.entry = kEntryShim;
  r.start = March5();
  r.end = March5() + 1500ms + 400us;
  r.outcome = std::move(outcome);
  r.bytes_sent = sent;
  r.bytes_received = received;
  return r;
}

std::string LineOf(const Record& r, base::Clock& clock) {
  std::string out;
  // The logger allows debug and appends every written line to out.
  LineLogger logger([&](std::string_view s) -> base::Status { out += s; return base::Ok(); }, Level::kDebug, clock);
  logger.Log(OutcomeLevel(r.outcome), "Connection closed", LogAttrs(r));
  return out;
}

TEST_F(LogLineTest, LineForm) {
  base::FakeClock clock(March5());
  Record r = Closed("ok");
  r.client = "127.0.0.1:50000";
  r.host = "chat.example.com";
  r.port = 443;
  r.original_ip = base::ParseIp("10.1.2.3").value();
  r.original_port = 443;
  r.process = "/Applications/My App.app/Contents/MacOS/My App";
  r.pid = 77;
  r.decision = "Proxy";
  r.closed_by = kSideClient;
  r.attempts = std::vector<Attempt>{{"vantry-tunnel", "chat.example.com:443", March5(), 35'400'000, "", ""},
                                    {"vantry", "", March5(), 0, "paused", "unavailable"}};
  auto tls = std::make_shared<TLSInfo>();
  tls->version = "TLS1.3";
  tls->cipher_suite = "TLS_AES_128_GCM_SHA256";
  r.tls = tls;
  r.error = "read: connection reset by peer";
  r.cls = "reset";
  // Values holding blanks (process, attempts, tls, err) are quoted. Class and err appear despite
  // the ok outcome, since LogAttrs prints whatever the record holds.
  EXPECT_EQ(LineOf(r, clock),
            "Mar  5 14:03:07 DBG Connection closed id=3 entry=shim client=127.0.0.1:50000 host=chat.example.com "
            "port=443 ip=10.1.2.3 process=\"/Applications/My App.app/Contents/MacOS/My App\" pid=77 decision=Proxy "
            "outcome=ok class=reset attempts=\"vantry-tunnel chat.example.com:443 ok 35ms; vantry paused\" "
            "tls=\"TLS1.3 TLS_AES_128_GCM_SHA256\" sent=10 received=20 closed-by=client duration=1.5s "
            "err=\"read: connection reset by peer\"\n");
}

TEST_F(LogLineTest, LevelsAndSparseRecords) {
  // Ten days later than the records, so the time prefix shows the day from the clock, not from the
  // record.
  base::FakeClock clock(March5() + 24h * 10);
  EXPECT_TRUE(LineOf(Closed("ok"), clock).starts_with("Mar 15 14:03:07 DBG "));
  EXPECT_TRUE(LineOf(Closed("refused"), clock).starts_with("Mar 15 14:03:07 INF "));
  for (const char* o : {"no-response", "failed", "dial-failed"}) {
    EXPECT_NE(LineOf(Closed(o), clock).find(" WRN Connection closed "), std::string::npos) << o;
  }
  // Never classified: no host, port or process, but the counts and the duration.
  EXPECT_EQ(LineOf(Closed("failed", 0, 0), clock),
            "Mar 15 14:03:07 WRN Connection closed id=3 entry=shim outcome=failed sent=0 received=0 duration=1.5s\n");
}

TEST(LogTextTest, AttrValues) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain.host", "plain.host"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"red\x1b[31mtext", "redtext"},
      {"b\xc3\xbc" "cher.de", "b\xc3\xbc" "cher.de"},  // bare; the ASCII filter makes it b?cher.de
      {"bad\xff", "\"bad\\xff\""},
      {"nbsp\xc2\xa0x", "\"nbsp\xc2\xa0x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(AttrText(c.in), c.out) << c.in;
  // Each multi-byte sequence and each invalid byte becomes a single "?".
  EXPECT_EQ(ToAscii("b\xc3\xbc" "cher \xe2\x82\xac \xf0\x9f\x98\x80 \xff"), "b?cher ? ? ?");
}

TEST(LogTextTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},       {35ms, "35ms"},          {999ms, "999ms"},      {1s, "1s"},
      {61250ms, "1m1.25s"}, {3605s, "1h0m5s"},   {90s, "1m30s"},        {1500ms, "1.5s"},
      {2h, "2h0m0s"},
  };
  // Larger units always print their smaller parts, so 2h prints as "2h0m0s". Fractions of a second
  // are trimmed of trailing zeros, as in "1.5s".
  for (const auto& c : cases) EXPECT_EQ(LogDuration(c.d), c.text) << c.d.count();
  EXPECT_EQ(Round(35400us, 1ms), 35ms);
  // Halves round away from zero: 35.5ms becomes 36ms, and -1.5ms becomes -2ms in the range test.
  EXPECT_EQ(Round(35500us, 1ms), 36ms);
  EXPECT_EQ(Round(1499ms, 1s), 1s);
}

// Durations come from the watch stream as any 64-bit count: the ends of the range round and
// print without overflowing.
TEST(LogTextTest, DurationsAtTheEndsOfTheRange) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  constexpr auto kMin = std::chrono::nanoseconds::min();
  struct Case {
    std::chrono::nanoseconds d, unit, want;
  } rounds[] = {
      {kMax, 1ms, std::chrono::nanoseconds(9'223'372'036'854'000'000)},
      {kMin, 1ms, std::chrono::nanoseconds(-9'223'372'036'854'000'000)},
      {kMax, 1s, std::chrono::nanoseconds(9'223'372'036'000'000'000)},
      {kMin + 1ns, 1s, std::chrono::nanoseconds(-9'223'372'036'000'000'000)},
      {kMax, kMax, kMax},
      {kMax - 1ns, kMax, kMax},
      {kMax / 2, kMax, 0ns},
      {-1500us, 1ms, -2ms},
  };
  // Where rounding away from zero would pass the int64 limit, the result stays at the nearest
  // multiple inside the range. For example, the maximum rounded by 1ms ends in 854000000.
  for (const auto& c : rounds) EXPECT_EQ(Round(c.d, c.unit), c.want) << c.d.count() << " by " << c.unit.count();
  EXPECT_EQ(LogDuration(kMax), "2562047h47m16.854s");
  EXPECT_EQ(LogDuration(kMin), "-2562047h47m16.854s");
  std::vector<Attempt> a{{"direct-ip", "1.2.3.4:443", {}, kMax.count(), "", ""}};
  // A duration read from the stream at the maximum still prints, after millisecond rounding,
  // without overflow.
  EXPECT_EQ(FormatAttempts(a), "direct-ip 1.2.3.4:443 ok 2562047h47m16.854s");
}

TEST(LogTextTest, FormatAttempts) {
  EXPECT_EQ(FormatAttempts(std::nullopt), "");
  EXPECT_EQ(FormatAttempts(std::vector<Attempt>{}), "");
  std::vector<Attempt> a{{"direct-ip", "1.2.3.4:443", {}, 10'000'000'000, "dial tcp 1.2.3.4:443: i/o timeout", "timeout"},
                         {"direct-host", "a.io:443", {}, 2'000'000, "", ""}};
  // The failed attempt prints its class, "timeout", in place of "ok", and 10s stays whole.
  EXPECT_EQ(FormatAttempts(a), "direct-ip 1.2.3.4:443 timeout 10s; direct-host a.io:443 ok 2ms");
}

TEST_F(LogLineTest, TlsInfoText) {
  TLSInfo t;
  // With every field empty, String returns an empty text.
  EXPECT_EQ(t.String(), "");
  t.version = "TLS1.3";
  t.cipher_suite = "TLS_AES_256_GCM_SHA384";
  EXPECT_EQ(t.String(), "TLS1.3 TLS_AES_256_GCM_SHA384");
  t.protocol = "h2";
  t.server_name = "a.io";
  t.subject = "a \"quoted\" name";
  t.not_after = March5();
  t.implementation = "openssl";
  EXPECT_EQ(t.String(),
            "TLS1.3 TLS_AES_256_GCM_SHA384 alpn=h2 sni=a.io cert=\"a \\\"quoted\\\" name\" issuer=\"\" "
            "expires=2025-03-05 impl=openssl");
}

// A sink that can be held shut, so the log's queue fills while its loop waits.
struct GateSink {
  // Every field below is guarded by mu; the condition variable signals both held and waiting
  // changes.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool waiting = false;
  std::vector<std::string> lines;

  // Marks waiting before blocking while held, so the test knows the log loop is parked inside this
  // write with one event in hand.
  base::Status Write(std::string_view s) {
    std::unique_lock lock(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    waiting = false;
    lines.emplace_back(s);
    cv.notify_all();
    return base::Ok();
  }
  void AwaitWaiting() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting; });
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
};

TEST(LogLoopTest, ReportsDroppedLinesOncePerGap) {
  Hub hub;
  GateSink sink;
  LineLogger logger([&](std::string_view s) { return sink.Write(s); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, c = ctx] { Log(c, hub, logger); });
  auto close_many = [&](int n) {
    for (int i = 0; i < n; ++i) hub.Start(kEntryShim, "").Finish(1, 1, kSideClient, std::nullopt);
  };
  // Wait until the loop has subscribed: a closed connection then reaches it.
  while (sink.Count() == 0) {
    close_many(1);
    std::this_thread::sleep_for(5ms);
  }
  // Lines written before the gate, counted so the assertions look only at what follows.
  const std::size_t before = sink.Count();
  {
    std::lock_guard lock(sink.mu);
    sink.held = true;
  }
  // The loop receives this event and then blocks in the held sink.
  close_many(1);
  sink.AwaitWaiting();  // the loop holds one event and waits in the sink
  // Sent while the loop is blocked: 1024 fill the queue and the last 5 are dropped.
  close_many(1024 + 5);
  sink.Release();
  // The held line, the warning, then the 1024 queued lines.
  for (int i = 0; i < 500 && sink.Count() < before + 1 + 1 + 1024; ++i) std::this_thread::sleep_for(10ms);
  cancel();
  loop.join();
  ASSERT_GE(sink.lines.size(), before + 2);
  EXPECT_NE(sink.lines[before].find(" DBG Connection closed "), std::string::npos);
  EXPECT_NE(sink.lines[before + 1].find(" WRN Connection log fell behind, lines were dropped dropped=5\n"),
            std::string::npos)
      << sink.lines[before + 1];
  int warnings = 0;
  for (const auto& l : sink.lines) warnings += l.find("fell behind") != std::string::npos;
  // The 1024 queued events arrive after the warning with no new drops, so the warning appears only
  // once.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(sink.lines.size(), before + 2 + 1024);
}

TEST(LogToFileTest, WritesLinesUntilCancelled) {
  // The process id keeps concurrent test runs from sharing a folder.
  auto dir = std::filesystem::temp_directory_path() / ("corvane-connlog-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The "sub" folder does not exist yet, so this also checks that LogToFile creates it.
  auto path = (dir / "sub" / "corvane.connections.log").string();
  Hub hub;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result = base::Ok();
  std::thread run([&, c = ctx] { result = LogToFile(c, hub, path); });
  for (int i = 0; i < 500; ++i) {
    // A refused connection logs at info level. The loop repeats until the file has content,
    // because the logger subscribes asynchronously.
    hub.Start(kEntryProxy, "").Refuse(base::MakeError("blocked \xe2\x9c\x8b"));
    std::this_thread::sleep_for(10ms);
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) break;
  }
  cancel();
  run.join();
  EXPECT_TRUE(result);
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find(" INF Connection closed id="), std::string::npos) << line;
  // The non-ASCII part of the error reaches the file as "?" through the ASCII filter.
  EXPECT_NE(line.find("err=\"blocked ?\""), std::string::npos) << line;
  // The file must be readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

TEST(LogToFileTest, FolderThatCannotBeMadeIsAnError) {
  Hub hub;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // /dev/null is not a folder, so the path cannot be created and LogToFile fails before logging.
  // The context was cancelled first, so the call cannot hang.
  EXPECT_FALSE(LogToFile(ctx, hub, "/dev/null/connections/corvane.connections.log"));
}

}  // namespace
}  // namespace corvane::conntrack
