// The cuckoo table's lookups with AVX2: a key's two 32-byte buckets, one vector compare each.
// Compiled for the avx2 target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#include "kernels/dispatch/target_region.hpp"
#include "kernels/membership/cuckoo_set.hpp"
#include "kernels/membership/set_key.hpp"

#if defined(NORVALE_X86_TARGETS)
NORVALE_TARGET_AVX2_BEGIN
namespace norvale::kernels::avx2 {

// out[j * out_stride] = whether key_of(j) is held, j < n. The loop reads `key_of` and the table
// through local copies, held in registers: the result stores could alias anything else.
template <typename Key, typename KeyOf>
void look_up(const CuckooSet<Key> &set, const KeyOf &key_of, std::size_t n, std::uint8_t *out,
             std::ptrdiff_t out_stride) noexcept {
    using Set = CuckooSet<Key>;
    const char *const table = static_cast<const char *>(set.buckets());
    if (!table) {
        for (std::size_t j = 0; j < n; ++j) out[std::ptrdiff_t(j) * out_stride] = 0;
        return;
    }
    const KeyOf read = key_of;
    const unsigned first_shift = 64 - set.bucket_bits(), apart_shift = 64 - 2 * set.bucket_bits();
    const std::uint32_t apart_mask = std::uint32_t(set.bucket_count() - 1);
    for (std::size_t j = 0; j < n; ++j) {
        const Key key = read(j);
        // As CuckooSet::homes.
        const std::uint64_t h = std::uint64_t(key) * key_hash_multiplier;
        const std::uint32_t first = std::uint32_t(h >> first_shift);
        const std::uint32_t second = first ^ ((std::uint32_t(h >> apart_shift) & apart_mask) | 1);
        const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i *>(table + first * Set::bucket_bytes));
        const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i *>(table + second * Set::bucket_bytes));
        __m256i hits;
        if constexpr (sizeof(Key) == 8) {
            const __m256i wanted = _mm256_set1_epi64x(static_cast<long long>(key));
            hits = _mm256_or_si256(_mm256_cmpeq_epi64(a, wanted), _mm256_cmpeq_epi64(b, wanted));
        } else {
            const __m256i wanted = _mm256_set1_epi32(static_cast<int>(key));
            hits = _mm256_or_si256(_mm256_cmpeq_epi32(a, wanted), _mm256_cmpeq_epi32(b, wanted));
        }
        out[std::ptrdiff_t(j) * out_stride] = std::uint8_t(!_mm256_testz_si256(hits, hits));
    }
}

}  // namespace norvale::kernels::avx2
NORVALE_TARGET_END
#endif
