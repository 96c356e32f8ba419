/*
 * Stamps fixed build values and compares the multi-line text, the short form and the "Version" log
 * record against literal expectations. The log record is captured by swapping the default logger
 * for one that writes to a string sink. The expected os is "linux".
 */
#include "pkgs/version/version.h"

#include <gtest/gtest.h>

#include "internal/logging/log.h"

namespace corvane::version {
namespace {

struct StringSink : logging::Sink {
  void WriteLine(std::string_view l) override { text += l; }
  std::string text;
};

TEST(Version, Texts) {
  // The empty tag must come back as "dev" in both String and the log record.
  SetForTesting({"2.3.0", "", "2.3.0500", "abc1234", "HEAD", "Tue Nov 24 18:11:41 UTC 2026"});
  EXPECT_EQ(String("corvane"),
            "corvane\n\nversion:\t2.3.0\n\ntag:\tdev\nsha:\tabc1234\nbranch:\tHEAD\ndate:\tTue Nov 24 18:11:41 UTC 2026\n"
            "compiler:\t" + Toolchain() + "\nos:\tlinux\narch:\t" + std::string(Arch()));
  EXPECT_EQ(Short(), "2.3.0 abc1234 (linux/" + std::string(Arch()) + ")");
#if defined(__x86_64__)
  EXPECT_EQ(Short(), "2.3.0 abc1234 (linux/amd64)");
#endif

  auto sink = std::make_shared<StringSink>();
  auto saved = logging::Default();
  logging::SetDefault(logging::Logger(std::make_shared<logging::Handler>(sink, logging::Handler::Options{false, {}})));
  Log("corvane");
  // The saved logger is restored before the assertion, so a failure is not reported through the
  // string sink.
  logging::SetDefault(saved);
  EXPECT_NE(sink->text.find(" INF Version name=corvane version=2.3.0 numeric-version=2.3.0500 tag=dev branch=HEAD sha=abc1234\n"),
            std::string::npos)
      << sink->text;

  // A non-empty tag is kept as given.
  SetForTesting({"2.3.0", "v2.3.0", "", "", "", ""});
  EXPECT_NE(String("corvane-diag").find("\ntag:\tv2.3.0\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::version
