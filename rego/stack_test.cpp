#include "rego/stack.h"

#include <gtest/gtest.h>


// Every test of this binary runs with AddressSanitizer's fake stacks, as the fuzzers do: locals
// whose address is taken then live on the heap, and the stack check must not be fooled by them.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

namespace corvane::rego {
namespace {

TEST(Stack, TheCheckMeasuresTheRealStack) {
  // With fake stacks the locals lie elsewhere; the frame is on the thread's stack either way.
  EXPECT_FALSE(StackExhausted());
  ASSERT_NE(StackLimit(), 0u);
  EXPECT_GT(StackPosition(), StackLimit());
}

}  // namespace
}  // namespace corvane::rego
