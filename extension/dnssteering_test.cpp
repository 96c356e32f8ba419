#include "extension/dnssteering.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::extension {
namespace {

using namespace std::chrono_literals;

std::string V4(const char* text) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}
std::string V6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1);
  return std::string(reinterpret_cast<const char*>(&a), 16);
}

TEST(HostPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* host;  // as passed to ManagedHosts::Matches
    bool want;
  } cases[] = {
      {"*.b.c", "a.b.c", true},       {"*.b.c", "x.a.b.c", true},   {"*.b.c", "b.c", false},
      {"*b.c", "b.c", true},          {"*b.c", "ab.c", true},       {"*", "anything.example", true},
      {"api?.b.c", "api1.b.c", true}, {"api?.b.c", "api.b.c", false}, {"a.b.c", "A.B.C.", true},
      {"*.B.C", "X.b.c", true},       {"a.b.c.", "a.b.c.", false},  {"a.b.c.", "a.b.c", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"a*", "a", true},              {"**", "", false},            {"?", "", false},
  };
  for (const auto& c : cases) {
    ManagedHosts hosts;
    hosts.Update({c.pattern}, {});
    EXPECT_EQ(hosts.Matches(c.host), c.want) << c.pattern << " ~ " << c.host;
  }
}

TEST(ManagedHosts, ExcludedWinsAndVersionsCountRealChanges) {
  ManagedHosts hosts;
  EXPECT_EQ(hosts.CurrentVersion(), 1u);
  EXPECT_FALSE(hosts.HasManagedHosts());
  EXPECT_FALSE(hosts.Matches("a.example"));
  hosts.Update({"*.Example"}, {});
  EXPECT_EQ(hosts.CurrentVersion(), 2u);
  EXPECT_TRUE(hosts.HasManagedHosts());
  EXPECT_TRUE(hosts.Matches("API.example."));
  hosts.Update({"*.Example"}, {"api.example"});
  EXPECT_FALSE(hosts.Matches("API.example."));
  EXPECT_TRUE(hosts.Matches("www.example"));
  const uint64_t v = hosts.CurrentVersion();
  hosts.Update({"*.EXAMPLE"}, {"API.example"});  // the same in other letter case
  EXPECT_EQ(hosts.CurrentVersion(), v);
  hosts.Update({"*.a", "*.b"}, {});
  hosts.Update({"*.b", "*.a"}, {});  // reordered: a change
  EXPECT_EQ(hosts.CurrentVersion(), v + 2);
  // Excluded patterns alone match nothing.
  hosts.Update({}, {"*"});
  EXPECT_FALSE(hosts.Matches("x.a"));
}

class DirectAddressesTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  DNSSteering state_ = DNSSteering::New(&clock_);
  ManagedHosts& hosts_ = *state_.managedHosts;
  DirectAddresses& direct_ = *state_.directAddresses;
};

TEST_F(DirectAddressesTest, NothingWithoutManagedPatterns) {
  hosts_.Update({}, {"*.corp"});
  direct_.Record("plain.example", {V4("192.0.2.7")}, 60);
  EXPECT_EQ(direct_.EntryCountForTesting(), 0u);
  EXPECT_FALSE(direct_.Contains("192.0.2.7"));
}

TEST_F(DirectAddressesTest, VerdictsExpiryAndKeys) {
  hosts_.Update({"*.ai.example"}, {});
  direct_.Record("Plain.Example.", {V4("192.0.2.7"), V6("2001:db8::7")}, 86400);
  EXPECT_TRUE(direct_.Contains("192.0.2.7"));
  EXPECT_TRUE(direct_.Contains("::ffff:192.0.2.7"));
  EXPECT_TRUE(direct_.Contains("2001:db8::7%eth0"));
  EXPECT_FALSE(direct_.Contains("plain.example"));
  EXPECT_FALSE(direct_.Contains(""));
  EXPECT_FALSE(direct_.Contains("%"));
  // The mapped form of an answer is the same key as the IPv4 text.
  direct_.Record("other.example", {V6("::ffff:198.51.100.1")}, 60);
  EXPECT_TRUE(direct_.Contains("198.51.100.1"));
  // A TTL of a day is cut to an hour.
  clock_.Advance(3600s - 1ms);
  EXPECT_TRUE(direct_.Contains("192.0.2.7"));
  clock_.Advance(1ms);
  EXPECT_FALSE(direct_.Contains("192.0.2.7"));
  // A TTL of 0 expires at once.
  direct_.Record("zero.example", {V4("192.0.2.8")}, 0);
  EXPECT_FALSE(direct_.Contains("192.0.2.8"));
  // A name that becomes managed turns the verdict at the next look.
  direct_.Record("soon.example", {V4("192.0.2.9")}, 600);
  EXPECT_TRUE(direct_.Contains("192.0.2.9"));
  hosts_.Update({"*.ai.example", "soon.example"}, {});
  EXPECT_FALSE(direct_.Contains("192.0.2.9"));
  direct_.RemoveAll();
  EXPECT_FALSE(direct_.Contains("198.51.100.1"));
}

TEST_F(DirectAddressesTest, ManagedNamesHoldAndTooManyNamesOverflow) {
  hosts_.Update({"*.ai.example"}, {});
  direct_.Record("chat.ai.example", {V4("192.0.2.1")}, 60);
  EXPECT_FALSE(direct_.Contains("192.0.2.1"));
  // The hold outlives the entry: recorded afresh for unmanaged names only, still held.
  clock_.Advance(120s);
  direct_.RemoveAll();
  hosts_.Update({"*.ai.example"}, {});
  direct_.Record("chat.ai.example", {V4("192.0.2.1")}, 60);
  clock_.Advance(120s);
  for (int i = 0; i < 3; ++i) direct_.Record("cdn.example", {V4("192.0.2.1")}, 3600);
  EXPECT_FALSE(direct_.Contains("192.0.2.1"));  // the entry still holds the managed name
  clock_.Advance(kManagedHold);
  EXPECT_FALSE(direct_.Contains("192.0.2.1"));  // hold over, but the name stays in the entry

  // Eight distinct unmanaged names are fine; a ninth overflows for good.
  for (int i = 0; i < 8; ++i) direct_.Record("n" + std::to_string(i) + ".example", {V4("192.0.2.2")}, 600);
  EXPECT_TRUE(direct_.Contains("192.0.2.2"));
  direct_.Record("n0.example", {V4("192.0.2.2")}, 600);
  EXPECT_TRUE(direct_.Contains("192.0.2.2"));
  direct_.Record("n8.example", {V4("192.0.2.2")}, 600);
  EXPECT_FALSE(direct_.Contains("192.0.2.2"));
}

// The copy that follows the verdicts (the kernel's) hears what each answer settled.
TEST_F(DirectAddressesTest, TheMirrorFollowsTheVerdicts) {
  struct Recorder : DirectMirror {
    std::vector<std::string> seen;
    void Direct(const base::IpAddr& ip, std::chrono::seconds s) override {
      seen.push_back(fmt::format("direct {} {}", ip.String(), s.count()));
    }
    void NotDirect(const base::IpAddr& ip) override { seen.push_back("not " + ip.String()); }
    void Forget() override { seen.push_back("forget"); }
  };
  auto mirror = std::make_shared<Recorder>();
  direct_.SetMirror(mirror);
  hosts_.Update({"*.ai.example"}, {});
  direct_.Record("plain.example", {V4("192.0.2.7"), V6("::ffff:192.0.2.8"), V6("2001:db8::7")}, 90);
  // A managed name's address is never direct; an address shared with it stops being so.
  direct_.Record("chat.ai.example", {V4("192.0.2.9"), V4("192.0.2.7")}, 90);
  // A shorter answer later keeps the longer lifetime; a TTL of 0 makes nothing direct.
  clock_.Advance(30s);
  direct_.Record("plain.example", {V6("2001:db8::7")}, 10);
  direct_.Record("zero.example", {V4("192.0.2.10")}, 0);
  direct_.PatternsChanged();  // since the first update
  direct_.PatternsChanged();  // the same patterns: nothing to forget
  hosts_.Update({"*.ai.example", "other.example"}, {});
  direct_.PatternsChanged();
  direct_.RemoveAll();
  EXPECT_EQ(mirror->seen, (std::vector<std::string>{"direct 192.0.2.7 90", "direct 192.0.2.8 90",
                                                     "direct 2001:db8::7 90", "not 192.0.2.9", "not 192.0.2.7",
                                                     "direct 2001:db8::7 60", "not 192.0.2.10", "forget", "forget", "forget"}));
  direct_.SetMirror(nullptr);
  direct_.Record("plain.example", {V4("192.0.2.7")}, 90);
  EXPECT_EQ(mirror->seen.size(), 10u);
}

TEST_F(DirectAddressesTest, FullTableEvictsExpiredFirstThenOldest) {
  hosts_.Update({"*.ai.example"}, {});
  auto addr = [](uint32_t i) {
    uint32_t be = htonl(0x0a000000u + i);
    return std::string(reinterpret_cast<const char*>(&be), 4);
  };
  direct_.Record("short.example", {addr(0), addr(1)}, 1);
  for (uint32_t i = 2; i < kMaxDirectEntries; ++i) {
    clock_.Advance(1ms);
    direct_.Record("long.example", {addr(i)}, 3600);
  }
  EXPECT_EQ(direct_.EntryCountForTesting(), kMaxDirectEntries);
  clock_.Advance(2s);
  direct_.Record("new.example", {addr(5000)}, 3600);  // the two expired entries go
  EXPECT_EQ(direct_.EntryCountForTesting(), kMaxDirectEntries - 1);
  direct_.Record("new.example", {addr(5001)}, 3600);  // fits
  direct_.Record("new.example", {addr(5002)}, 3600);  // none expired: the oldest goes
  EXPECT_EQ(direct_.EntryCountForTesting(), kMaxDirectEntries);
  EXPECT_FALSE(direct_.Contains("10.0.0.2"));
  EXPECT_TRUE(direct_.Contains("10.0.0.3"));
}

}  // namespace
}  // namespace corvane::extension
