// How deep the calling thread may still recurse: evaluation and the readers of nested text stop
// with an error while this much of the thread's stack is left, so a task with a small stack
// reports a nesting it cannot afford instead of overflowing.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace corvane::rego {

inline constexpr uintptr_t kStackReserve = 64 * 1024;

// The lowest stack address recursion may reach on this thread (0 when unknown).
inline uintptr_t StackLimit() {
  thread_local uintptr_t limit = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || size <= kStackReserve) return uintptr_t{0};
    return reinterpret_cast<uintptr_t>(addr) + kStackReserve;
  }();
  return limit;
}

// Where the caller's frame lies on the thread's stack. The frame address, not a local's: under
// AddressSanitizer's fake stacks a local may live on the heap.
inline uintptr_t StackPosition() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// Whether the stack below the caller has reached the reserve.
inline bool StackExhausted() { return StackPosition() < StackLimit(); }

}  // namespace corvane::rego
