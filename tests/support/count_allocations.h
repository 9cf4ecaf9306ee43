#pragma once

// Counts the allocations of the threads that ask for it, by replacing the global operator new.
// Include it in exactly one file of a program (it defines the replacement).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// The replacement pair below uses malloc and free throughout; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::test {
// Set on a thread to count its allocations into `allocations`.
inline thread_local bool counting_allocations = false;
inline std::atomic<uint64_t> allocations{0};
}  // namespace qv::test

void* operator new(size_t size) {
  if (qv::test::counting_allocations) qv::test::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
