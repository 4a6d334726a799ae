// Counting replacements of the global allocation functions, for tests and
// benchmarks that check how often code allocates. Include this header in
// exactly one file of a program: it defines the program's operator new.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tq::testing {

// Every allocation of the program, and those of the calling thread.
inline std::atomic<int64_t> g_allocations{0};
inline thread_local int64_t t_allocations = 0;

inline int64_t Allocations() { return g_allocations.load(std::memory_order_relaxed); }
inline int64_t ThreadAllocations() { return t_allocations; }

}  // namespace tq::testing

// The pairing of malloc and free here is deliberate.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  tq::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++tq::testing::t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
