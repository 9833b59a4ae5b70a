// The cuckoo table's inserts and lookups with AVX2: a key's two 32-byte buckets, one vector
// compare each. Compiled for the avx2 target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "kernels/dispatch/target_region.hpp"
#include "kernels/membership/cuckoo_set.hpp"
#include "kernels/membership/set_key.hpp"

#if defined(NORVALE_X86_TARGETS)
NORVALE_TARGET_AVX2_BEGIN
namespace norvale::kernels::avx2 {

// Inserts of a block of keys (CuckooSet::insert_block): a key's two buckets are compared whole,
// against the key (already held: nothing to do) and against their filler (an empty slot: the
// key goes into the first).
template <typename Key>
struct CuckooInserts {
    using Set = CuckooSet<Key>;

    static typename Set::Inserted insert(Set &set, const Key *keys, std::size_t count) noexcept {
        return set.insert_block(keys, count, insert_with_room);
    }

private:
    // The lanes of a bucket that hold `value`, one bit each.
    static unsigned lanes_equal(__m256i bucket, Key value) noexcept {
        if constexpr (sizeof(Key) == 8)
            return unsigned(_mm256_movemask_pd(
                _mm256_castsi256_pd(_mm256_cmpeq_epi64(bucket, _mm256_set1_epi64x(static_cast<long long>(value))))));
        else
            return unsigned(_mm256_movemask_ps(
                _mm256_castsi256_ps(_mm256_cmpeq_epi32(bucket, _mm256_set1_epi32(static_cast<int>(value))))));
    }

    // Inserts keys up to the first whose buckets are both full; returns how many went in.
    static std::size_t insert_with_room(Set &set, const Key *keys, std::size_t count) noexcept {
        char *const buckets = reinterpret_cast<char *>(set.buckets_);
        const Key low_filler = set.low_filler_;
        const unsigned first_shift = 64 - set.bucket_bits(), apart_shift = 64 - 2 * set.bucket_bits();
        const std::uint32_t apart_mask = std::uint32_t(set.bucket_count() - 1);
        std::size_t held = set.count_;
        std::size_t i = 0;
        for (; i < count; ++i) {
            const Key key = keys[i];
            // As CuckooSet::homes.
            const std::uint64_t h = std::uint64_t(key) * key_hash_multiplier;
            const typename Set::Homes at{std::uint32_t(h >> first_shift),
                                         std::uint32_t(h >> first_shift) ^ ((std::uint32_t(h >> apart_shift) & apart_mask) | 1)};
            char *const first = buckets + std::size_t(at.first) * Set::bucket_bytes;
            char *const second = buckets + std::size_t(at.second) * Set::bucket_bytes;
            const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i *>(first));
            const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i *>(second));
            if (lanes_equal(a, key) | lanes_equal(b, key)) continue;
            // Buckets 0 and 1 are filled with low_filler, all others with 0.
            const unsigned open_a = lanes_equal(a, at.first < 2 ? low_filler : Key(0));
            const unsigned open_b = lanes_equal(b, at.second < 2 ? low_filler : Key(0));
            if (open_a | open_b) {
                char *const slot = open_a ? first + sizeof(Key) * unsigned(__builtin_ctz(open_a))
                                          : second + sizeof(Key) * unsigned(__builtin_ctz(open_b));
                std::memcpy(slot, &key, sizeof key);
                ++held;
                continue;
            }
            break;
        }
        set.count_ = held;
        return i;
    }
};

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
