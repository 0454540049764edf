// Replaces the global operator new and delete to count the allocations a
// thread makes while its t_counting flag is set.  Include it in one source
// file of a program only: the replacements are definitions.
#ifndef ZELTO_TESTS_COUNTING_NEW_H
#define ZELTO_TESTS_COUNTING_NEW_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zelto::testing {
// Only threads that set it count: the library's receive threads and the
// fake controllers allocate as they please.
inline thread_local bool t_counting = false;
inline std::atomic<size_t> g_allocations{0};
}  // namespace zelto::testing

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (zelto::testing::t_counting) zelto::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The other forms too (the library allocates with nothrow new), so that no
// block of the sanitizers' operator new reaches the free() above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (zelto::testing::t_counting) zelto::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#endif
