/*
 * Checks the configuration document's exact JSON form, its round trip through ParseConfig, which
 * members the readers require, and how port ranges expand, including each error message.
 */
#include "daemon/internal/policy/macosdriver/config.h"

#include <gtest/gtest.h>

namespace corvane::daemon::policy::macosdriver {
namespace {

// Value-initialised, so any other fields of the range stay zero.
backend::DriverPortRange Range(int64_t start, int64_t end) {
  backend::DriverPortRange r{};
  r.Start = start;
  r.End = end;
  return r;
}

TEST(ExtensionConfig, DocumentForm) {
  // The template writes no lists, and ports as null.
  EXPECT_EQ(TemplateConfig().ToJSON(), R"({"blockQUIC":false,"dnsProxy":false,"ports":null,"shimPort":0,"version":2})");
  Config c;
  c.BlockQUIC = true;
  c.ExcludedCIDRs = {"10.0.0.0/8"};
  c.ExcludedProcessNames = {"/opt/x/*", "ssh"};
  c.Ports = std::vector<uint16_t>{80, 443};
  c.SelfExecutablePaths = {"/opt/corvane/bin/corvaned"};
  c.ShimPort = 8082;
  EXPECT_EQ(c.ToJSON(),
            R"({"blockQUIC":true,"dnsProxy":false,"excludedCIDRs":["10.0.0.0/8"],"excludedProcessNames":["/opt/x/*","ssh"],)"
            R"("ports":[80,443],"selfExecutablePaths":["/opt/corvane/bin/corvaned"],"shimPort":8082,"version":2})");
  // Parsing the written form gives back an equal Config, with the lists that were left out reading
  // as empty vectors.
  auto back = ParseConfig(c.ToJSON());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, c);
  Config paused = c;
  // An empty list, unlike absent ports, is written as [], and it still means teardown.
  paused.Ports = std::vector<uint16_t>{};
  EXPECT_NE(paused.ToJSON().find(R"("ports":[])"), std::string::npos);
  EXPECT_TRUE(paused.IsTeardown());
  EXPECT_TRUE(TemplateConfig().IsTeardown());
  EXPECT_FALSE(c.IsTeardown());
}

TEST(ExtensionConfig, ReadersRequireVersionAndShimPort) {
  EXPECT_TRUE(ParseConfig(R"({"version":1,"shimPort":9})").has_value());
  // Rejected in turn: no version, an unknown version, no shimPort, a shimPort beyond 16 bits, a
  // negative port, a list member of the wrong type, a JSON array and text that is not JSON.
  for (const char* bad : {R"({"shimPort":9})", R"({"version":3,"shimPort":9})", R"({"version":2})",
                          R"({"version":2,"shimPort":70000})", R"({"version":2,"shimPort":1,"ports":[1,-2]})",
                          R"({"version":2,"shimPort":1,"managedHosts":"x"})", "[]", "nope"}) {
    EXPECT_FALSE(ParseConfig(bad).has_value()) << bad;
  }
}

TEST(PortRanges, Expansion) {
  EXPECT_EQ(*PortRangesToPorts({}), (std::vector<uint16_t>{80, 443}));
  // Overlapping ranges merge into one sorted list, with 443 listed once.
  EXPECT_EQ(*PortRangesToPorts({Range(443, 443), Range(440, 445)}), (std::vector<uint16_t>{440, 441, 442, 443, 444, 445}));
  // 1-65 holds 65 ports; dropping 53 leaves exactly the cap of 64.
  auto sixty_four = PortRangesToPorts({Range(1, 65)});
  ASSERT_TRUE(sixty_four.has_value());
  EXPECT_EQ(sixty_four->size(), 64u);  // 53 is skipped
  EXPECT_EQ(std::count(sixty_four->begin(), sixty_four->end(), 53), 0);
  EXPECT_EQ(*PortRangesToPorts({Range(65535, 65535)}), std::vector<uint16_t>{65535});

  // For 1-64 plus 60-70: the first range gives 63 usable ports, 60-64 adds nothing new and 65
  // makes 64, so 66 is the one over the cap. The widest int64 range passes the order check and
  // fails the bounds check.
  struct Case {
    std::vector<backend::DriverPortRange> ranges;
    const char* want;
  } cases[] = {
      {{Range(53, 53)}, "port ranges enumerate to no usable ports"},
      {{Range(1, 64), Range(60, 70)}, "port ranges enumerate to more than 64 ports"},
      {{Range(443, 80)}, "invalid port range 443-80: start is above end"},
      {{Range(0, 10)}, "invalid port range 0-10: outside 1-65535"},
      {{Range(65535, 65536)}, "invalid port range 65535-65536: outside 1-65535"},
      {{Range(INT64_MIN, INT64_MAX)}, "invalid port range -9223372036854775808-9223372036854775807: outside 1-65535"},
      {{Range(1, 65535)}, "port ranges enumerate to more than 64 ports"},
  };
  for (const auto& c : cases) {
    auto r = PortRangesToPorts(c.ranges);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace corvane::daemon::policy::macosdriver
