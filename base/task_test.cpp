#include "base/task.h"

#include <atomic>

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

// A stack no system can give: the thread cannot be made, and the caller hears why instead of
// the process ending.
TEST(TaskTest, FailureToMakeAThreadIsAnError) {
  constexpr std::size_t kImpossibleStack = std::size_t{1} << 52;
  std::atomic<bool> ran{false};
  auto t = Task::TryStart([&] { ran = true; }, kImpossibleStack, "too-big");
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().Message().find("unable to start thread"), std::string::npos) << t.error().Message();
  EXPECT_FALSE(Task::TryDetached([&] { ran = true; }, kImpossibleStack).has_value());
  EXPECT_FALSE(ran.load());

  auto ok = Task::TryStart([&] { ran = true; }, kSmallStack, "fine");
  ASSERT_TRUE(ok.has_value());
  ok->Join();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace corvane::base
