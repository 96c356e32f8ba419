/*
 * Checks the exact summary text that Stats produces, its counting rules, the host cap, the row
 * limits, and how Run consumes closed events from a Hub. A fake clock fixed at T0 drives the
 * counting start and the timestamps. TZ is forced to UTC so LogTime's local-time output is the
 * same on every machine. Most tests call Add directly and compare the full or partial output of
 * WriteSummary. The two Hub tests run Run on a thread, poll the summary until the events show up,
 * and then cancel the context to stop it.
 */
#include "internal/conntrack/stats.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace corvane::conntrack {
namespace {

using namespace std::chrono_literals;

TimePoint T0() { return TimePoint{} + std::chrono::seconds(1741183387); }  // Mar 5 14:03:07 UTC

// Each record lasts one second and ends at end. The byte counts default to nonzero, so the record
// is not treated as unused.
Record Conn(std::string host, int64_t port, std::string outcome, TimePoint end, int64_t sent = 100,
            int64_t received = 100) {
  Record r;
  r.host = std::move(host);
  r.port = port;
  r.outcome = std::move(outcome);
  r.start = end - 1s;
  r.end = end;
  r.bytes_sent = sent;
  r.bytes_received = received;
  return r;
}

Attempt Try(std::string route, std::string error = "", std::string cls = "") {
  // Successful attempts on any route except "vantry" get "h:443" as their second field. Failed
  // attempts leave it empty.
  return Attempt{std::move(route), error.empty() && route != "vantry" ? "h:443" : "", {}, 1000, error, cls};
}

std::string Summary(Stats& s, TimePoint now) {
  std::string out;
  // The callback appends every write, so the returned text is the whole summary.
  EXPECT_TRUE(s.WriteSummary([&](std::string_view t) -> base::Status { out += t; return base::Ok(); }, now));
  return out;
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // LogTime formats through localtime_r, so the expected times assume UTC.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  base::FakeClock clock_{T0()};
  Stats stats_{clock_};
};

TEST_F(StatsTest, EmptySummary) {
  // 90.4s rounds to 1m30s. The empty route table still prints its header, and the host sections
  // print only their titles.
  EXPECT_EQ(Summary(stats_, T0() + 90s + 400ms),
            "Connections since Mar  5 14:03:07 (1m30s)\n"
            "\n"
            "Outcome      Connections\n"
            "ok           0\n"
            "no-response  0\n"
            "dial-failed  0\n"
            "failed       0\n"
            "refused      0\n"
            "unused       0\n"
            "(unused: closed by the client without sending anything, such as a browser's speculative connections)\n"
            "\n"
            "Route  Attempts  OK  Failed  Failures\n"
            "\n"
            "Failing hosts (0, most failures first)\n"
            "\n"
            "Busiest hosts (0 hosts seen)\n");
}

TEST_F(StatsTest, CountsAndTables) {
  // Two identical adds give 2 ok outcomes, 2 vantry-tunnel attempts and one host entry with total
  // 2.
  Record ok = Conn("chat.example.com", 443, "ok", T0() + 10s);
  ok.attempts = std::vector<Attempt>{Try("vantry-tunnel")};
  stats_.Add(ok);
  stats_.Add(ok);

  Record unused = Conn("chat.example.com", 443, "no-response", T0() + 11s, 0, 0);
  unused.attempts = std::vector<Attempt>{Try("vantry-tunnel")};
  stats_.Add(unused);  // counted only as unused

  // The non-ASCII character appears as one '?' in the report, and the column still lines up.
  Record silent = Conn("api.b\xc3\xbc" "cher.de", 443, "no-response", T0() + 12s, 50, 0);
  silent.process = "/usr/bin/curl";
  silent.attempts = std::vector<Attempt>{Try("vantry", "paused", "unavailable"), Try("direct-ip")};
  stats_.Add(silent);

  // With no host, the key comes from original_ip plus the port.
  Record failed = Conn("", 443, "dial-failed", T0() + 13s);
  failed.original_ip = base::ParseIp("2001:db8::1").value();
  failed.process = "C:\\x\\app.exe";
  failed.cls = "timeout";
  failed.attempts = std::vector<Attempt>{Try("direct-ip", "i/o timeout", "timeout")};
  stats_.Add(failed);

  // The refused record shows up in the outcome and route tables, but blocked.io is absent from the
  // host tables.
  Record refused = Conn("blocked.io", 443, "refused", T0() + 14s);
  refused.attempts = std::vector<Attempt>{Try("vantry-connect", "forbidden", "forbidden")};
  stats_.Add(refused);

  // With no host, no IP and port 0, the key is empty. The record counts only as a "failed"
  // outcome.
  Record nohost = Conn("", 0, "failed", T0() + 15s);
  stats_.Add(nohost);

  // Both failing hosts have 1 failure, so the IPv6 host, which failed at +13s, comes before the
  // one that failed at +12s. The busiest table breaks its 1-connection tie by last seen in the
  // same way.
  EXPECT_EQ(Summary(stats_, T0() + 1h),
            "Connections since Mar  5 14:03:07 (1h0m0s)\n"
            "\n"
            "Outcome      Connections\n"
            "ok           2\n"
            "no-response  1\n"
            "dial-failed  1\n"
            "failed       1\n"
            "refused      1\n"
            "unused       1\n"
            "(unused: closed by the client without sending anything, such as a browser's speculative connections)\n"
            "\n"
            "Route           Attempts  OK  Failed  Failures\n"
            "vantry-tunnel   2         2   0       -\n"
            "vantry-connect  1         0   1       forbidden 1\n"
            "vantry          1         0   1       unavailable 1\n"
            "direct-ip       2         1   1       timeout 1\n"
            "\n"
            "Failing hosts (2, most failures first)\n"
            "Host               Failed/Total  Last failure     Route      Result               Process\n"
            "2001:db8::1:443    1/1           Mar  5 14:03:20  direct-ip  dial-failed timeout  app.exe\n"
            "api.b?cher.de:443  1/1           Mar  5 14:03:19  direct-ip  no-response          curl\n"
            "\n"
            "Busiest hosts (3 hosts seen)\n"
            "Host                  Connections  OK  Failed  Last seen\n"
            "chat.example.com:443  2            2   0       Mar  5 14:03:17\n"
            "2001:db8::1:443       1            0   1       Mar  5 14:03:20\n"
            "api.b?cher.de:443     1            0   1       Mar  5 14:03:19\n");
}

TEST(StatsTextTest, FormatFailures) {
  EXPECT_EQ(FormatFailures({}), "-");
  // Ties on count keep class order: dns before timeout.
  EXPECT_EQ(FormatFailures({{"timeout", 2}, {"dns", 2}, {"reset", 5}}), "reset 5, dns 2, timeout 2");
  EXPECT_EQ(FormatFailures({{"", 1}}), "unclassified 1");
}

TEST_F(StatsTest, EvictsLeastRecentlySeenHost) {
  for (int i = 0; i < 1000; ++i) {
    // h0 is pushed to the latest time, which makes h1, at +1s, the least recently seen.
    stats_.Add(Conn("h" + std::to_string(i) + ".io", 443, "ok", T0() + std::chrono::seconds(i == 0 ? 5000 : i)));
  }
  // h1 is now the oldest (h0 was seen last).
  stats_.Add(Conn("new.io", 443, "ok", T0() + 6000s));
  auto text = Summary(stats_, T0() + 7000s);
  EXPECT_NE(text.find("Busiest hosts (1000 hosts seen)"), std::string::npos);
  // Each re-add of h1 needs a slot, so h2 and then h3 are evicted.
  stats_.Add(Conn("h1.io", 443, "ok", T0() + 6001s));
  stats_.Add(Conn("h1.io", 443, "ok", T0() + 6002s));
  text = Summary(stats_, T0() + 7000s);
  // h1 came back as a new entry with 2 connections: had it not been evicted, it would have 3.
  EXPECT_NE(text.find("\nh1.io:443    2  "), std::string::npos) << text.substr(text.find("Busiest"));
  EXPECT_NE(text.find("h0.io:443"), std::string::npos);
}

TEST_F(StatsTest, RowLimits) {
  for (int i = 0; i < 51; ++i) {
    // Port 0 keeps the key as just the host, e.g. "f7.io". Every host has one failure, and its
    // failure time rises with i.
    Record r = Conn("f" + std::to_string(i) + ".io", 0, "failed", T0() + std::chrono::seconds(i));
    stats_.Add(r);
  }
  auto text = Summary(stats_, T0() + 1h);
  EXPECT_NE(text.find("Failing hosts (51, most failures first)"), std::string::npos);
  EXPECT_NE(text.find("Busiest hosts (51 hosts seen)"), std::string::npos);
  auto failing = text.substr(text.find("Failing hosts"), text.find("Busiest hosts") - text.find("Failing hosts"));
  auto busiest = text.substr(text.find("Busiest hosts"));
  // The failing section holds its title, its header, 50 rows, and the newline that starts the
  // Busiest title.
  EXPECT_EQ(std::count(failing.begin(), failing.end(), '\n'), 1 + 1 + 50 + 1);  // title, header, rows, blank
  EXPECT_EQ(std::count(busiest.begin(), busiest.end(), '\n'), 1 + 1 + 20);
  // Latest failure first among equal counts.
  EXPECT_NE(failing.find("Process\nf50.io"), std::string::npos);
}

TEST_F(StatsTest, RunCountsClosedEventsOfTheHub) {
  Hub hub(clock_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is captured by copy so the thread does not reference the structured binding.
  std::thread run([&, c = ctx] { stats_.Run(c, hub); });
  std::string text;
  // Polling is needed because events closed before Run subscribes reach no one. The loop retries
  // until an "ok" count appears or 500 rounds pass.
  for (int i = 0; i < 500; ++i) {
    auto c = hub.Start(kEntryShim, "");
    Target t;
    t.host = "a.io";
    t.port = 443;
    c.Classified(t);
    c.Finish(5, 5, kSideClient, std::nullopt);
    std::this_thread::sleep_for(5ms);
    text = Summary(stats_, clock_.Now());
    if (text.find("ok           0\n") == std::string::npos) break;
  }
  cancel();
  run.join();
  EXPECT_NE(text.find("a.io:443"), std::string::npos) << text;
  // One event at a time never fills the 1024-slot queue, so no drop line is expected.
  EXPECT_EQ(text.find("were not counted"), std::string::npos);
}

TEST_F(StatsTest, ReportsEventsItFellBehindOn) {
  Hub hub(clock_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, c = ctx] { stats_.Run(c, hub); });
  auto close_one = [&] {
    auto c = hub.Start(kEntryShim, "");
    c.Finish(5, 5, kSideClient, std::nullopt);
  };
  // Until Run has subscribed, closed connections reach nobody.
  for (int i = 0; i < 500 && Summary(stats_, clock_.Now()).find("ok           0\n") != std::string::npos; ++i) {
    close_one();
    std::this_thread::sleep_for(5ms);
  }
  // A summary writer that waits holds the statistics, so Run stops at its next event while
  // the queue of 1024 fills and 7 more are lost.
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, release = false;
  // WriteSummary holds the Stats lock while the callback blocks, so Run cannot finish its next
  // Add.
  std::thread summary([&] {
    (void)stats_.WriteSummary(
        [&](std::string_view) -> base::Status {
          std::unique_lock lock(mu);
          writing = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
          return base::Ok();
        },
        clock_.Now());
  });
  {
    std::unique_lock lock(mu);
    // Waiting for writing guarantees the lock is held before events are produced.
    cv.wait(lock, [&] { return writing; });
  }
  close_one();                        // taken by Run, which then waits for the lock
  std::this_thread::sleep_for(50ms);  // let Run take it off the queue
  // With one event held by Run and 1024 queued, the last 7 overflow.
  for (int i = 0; i < 1024 + 7; ++i) close_one();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  // Once released, Run drains the queue and records the drop count on its next event.
  cv.notify_all();
  summary.join();
  std::string text;
  // The drop count appears only after Run handles an event following the release, so this polls
  // for it.
  for (int i = 0; i < 500; ++i) {
    text = Summary(stats_, clock_.Now());
    if (text.find("were not counted") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  run.join();
  // 7 lost; 8 when Run had not yet taken the first event off the queue when the lock stopped it.
  const bool seven = text.find("\n7 connections were not counted because the counter fell behind\n") != std::string::npos;
  const bool eight = text.find("\n8 connections were not counted because the counter fell behind\n") != std::string::npos;
  EXPECT_TRUE(seven || eight) << text.substr(0, 200);
}

}  // namespace
}  // namespace corvane::conntrack
