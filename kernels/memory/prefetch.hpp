// How far ahead the kernels that visit memory in a data-dependent order fetch it, and how.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvale::kernels {

// Entries ahead of the one in use: far enough to hide a cache miss behind the work in between,
// near enough that what was fetched is still there.
inline constexpr std::intptr_t prefetch_distance = 16;

// Asks for the cache line at p ahead of its use. An asm statement, because the compiler may drop
// a loop that does nothing but __builtin_prefetch.
inline void prefetch_line(const void *p) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p)));
#else
    __builtin_prefetch(p);
#endif
}

// Data from this size on lies mostly past the nearer caches.
inline constexpr std::size_t far_from = std::size_t(4) << 20;

// Asks for the line at p ahead of its use: into the nearest cache, or, for data past the nearer
// caches (`far`), into the second-level cache, whose miss buffers hold many more requests than
// the first level's, so that more reads from memory are in flight at once (a random gather over
// 256 MiB: about 40% less time). Nearer data goes to the first level, where its use looks for
// it. Asm statements: the compiler would merge the two kinds of request into one.
inline void prefetch_for(const void *p, bool far) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    if (far) asm volatile("prefetcht2 %0" : : "m"(*static_cast<const char *>(p)));
    else asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char *>(p)));
#else
    (void)far;
    __builtin_prefetch(p);
#endif
}

}  // namespace norvale::kernels
