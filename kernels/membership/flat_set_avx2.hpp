// The flat table's bulk insert and lookups with AVX2: each bucket compared whole, a cache line of
// keys in two vector compares. Every function here is compiled for the avx2 target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#include "kernels/dispatch/target_region.hpp"
#include "kernels/membership/flat_set.hpp"
#include "kernels/memory/prefetch.hpp"
#include "kernels/status.hpp"

#if defined(NORVALE_X86_TARGETS)
NORVALE_TARGET_AVX2_BEGIN
namespace norvale::kernels::avx2 {

template <typename Key>
struct FlatSetLoops {
    using Set = FlatSet<Key>;
    using Bucket = typename Set::Bucket;
    using Lookup = typename Set::Lookup;
    using Ring = typename Set::Ring;
    static constexpr std::size_t lanes = Set::lanes;

    // The lanes of a bucket that hold `key`, and those that are empty, one bit each.
    static void match(const Bucket *bucket, Key key, unsigned &same, unsigned &open) noexcept {
        const __m256i *half = reinterpret_cast<const __m256i *>(bucket);
        const __m256i x = _mm256_load_si256(half), y = _mm256_load_si256(half + 1);
        const __m256i zero = _mm256_setzero_si256();
        if constexpr (sizeof(Key) == 8) {
            const __m256i wanted = _mm256_set1_epi64x(static_cast<long long>(key));
            const auto bits = [](__m256i lanes_hit) {
                return unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(lanes_hit)));
            };
            same = bits(_mm256_cmpeq_epi64(x, wanted)) | bits(_mm256_cmpeq_epi64(y, wanted)) << 4;
            open = bits(_mm256_cmpeq_epi64(x, zero)) | bits(_mm256_cmpeq_epi64(y, zero)) << 4;
        } else {
            const __m256i wanted = _mm256_set1_epi32(static_cast<int>(key));
            const auto bits = [](__m256i lanes_hit) {
                return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(lanes_hit)));
            };
            same = bits(_mm256_cmpeq_epi32(x, wanted)) | bits(_mm256_cmpeq_epi32(y, wanted)) << 8;
            open = bits(_mm256_cmpeq_epi32(x, zero)) | bits(_mm256_cmpeq_epi32(y, zero)) << 8;
        }
    }

    // Inserts keys[0 .. count-1] as FlatSet::insert_portable does. Room for all of them is made
    // first, so the loop never grows the table; the table's fields are kept in locals (stores of
    // keys could alias them).
    static Status insert(Set &set, const Key *keys, std::size_t count, const Key *next_keys,
                         std::size_t next_count) noexcept {
        const Status room = set.make_room(count);
        if (room != Status::ok) return room;
        const std::size_t read_ahead_count = set.read_ahead() ? next_count : 0;
        const Lookup table = set.lookup();
        std::size_t held = set.count_;
        bool has_zero = set.has_zero_;
        for (std::size_t i = 0; i < count; ++i) {
            if (i < read_ahead_count) prefetch_line(table.buckets + table.home(next_keys[i]));
            const Key key = keys[i];
            if (key == 0) {
                has_zero = true;
                continue;
            }
            for (std::size_t b = table.home(key);; b = table.next(b)) {
                Bucket *const bucket = const_cast<Bucket *>(table.buckets) + b;
                unsigned same, open;
                match(bucket, key, same, open);
                if (same) break;
                if (open) {
                    bucket->slot[__builtin_ctz(open)] = key;
                    ++held;
                    break;
                }
                set.mark_overflow(b);
            }
        }
        set.count_ = held;
        set.has_zero_ = has_zero;
        return Status::ok;
    }

    // out[j * out_stride] = whether key_of(j) is held, j < n.
    template <typename KeyOf>
    static void look_up(const Set &set, const KeyOf &key_of, std::size_t n, std::uint8_t *out,
                        std::ptrdiff_t out_stride) noexcept {
        if (set.count_ == 0) return set.probe_empty(key_of, n, out, out_stride);
        // One loop for each combination of reading ahead and unit result stride, so that
        // neither is tested per element.
        if (set.read_ahead()) {
            if (out_stride == 1) run<true, true>(set, key_of, n, out, 1);
            else run<true, false>(set, key_of, n, out, out_stride);
        } else {
            if (out_stride == 1) run<false, true>(set, key_of, n, out, 1);
            else run<false, false>(set, key_of, n, out, out_stride);
        }
    }

    // Whether the bucket at `line` holds `key`: the whole line in two compares.
    [[gnu::always_inline]] static bool line_holds(const Bucket *line, Key key) noexcept {
        const __m256i *half = reinterpret_cast<const __m256i *>(line);
        __m256i hits;
        if constexpr (sizeof(Key) == 8) {
            const __m256i wanted = _mm256_set1_epi64x(static_cast<long long>(key));
            hits = _mm256_or_si256(_mm256_cmpeq_epi64(_mm256_load_si256(half), wanted),
                                   _mm256_cmpeq_epi64(_mm256_load_si256(half + 1), wanted));
        } else {
            const __m256i wanted = _mm256_set1_epi32(static_cast<int>(key));
            hits = _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_load_si256(half), wanted),
                                   _mm256_cmpeq_epi32(_mm256_load_si256(half + 1), wanted));
        }
        return !_mm256_testz_si256(hits, hits);
    }

    // The home line, compared whole. A marked key (its home overflowed) also reads the next
    // bucket, and goes on from there if that one overflowed too: a branch on the mark, which
    // is rare and known long before the line arrives, so the branch costs little even when
    // mispredicted (a branch on the answer itself would be a coin toss).
    template <bool Prefetching, bool Unit, typename KeyOf>
    static void run(const Set &set, const KeyOf &key_of, std::size_t n, std::uint8_t *out,
                    std::ptrdiff_t out_stride) noexcept {
        constexpr std::size_t ahead = Set::ahead;
        const KeyOf read = key_of;
        const Lookup table = set.lookup();
        const bool has_zero = set.has_zero_;
        Ring ring;
        const std::size_t first = std::min(n, ahead);
        for (std::size_t j = 0; j < first; ++j) table.stage(read(j), ring, j, Prefetching);
        std::uint8_t *const out_end = out + (Unit ? std::ptrdiff_t(n) : std::ptrdiff_t(n) * out_stride);
        std::size_t j = 0;
        for (; j + ahead < n; ++j) {
            const std::size_t r = j % ahead;
            const Key key = ring.keys[r];
            const std::uintptr_t staged = ring.homes[r];
            table.stage(read(j + ahead), ring, r, Prefetching);
            *out = answer(set, table, key, staged, has_zero);
            out += Unit ? 1 : out_stride;
        }
        for (; out != out_end; ++j, out += Unit ? 1 : out_stride)
            *out = answer(set, table, ring.keys[j % ahead], ring.homes[j % ahead], has_zero);
    }

    [[gnu::always_inline]] static std::uint8_t answer(const Set &set, const Lookup &table, Key key,
                                                      std::uintptr_t staged, bool has_zero) noexcept {
        bool hit = line_holds(Lookup::line_of(staged), key);
        if (__builtin_expect(staged & 1, 0) && !hit) {
            const std::size_t second = table.next(table.bucket_of(staged));
            hit = line_holds(table.buckets + second, key) || set.continues_past(key, second);
        }
        // The key 0 matches the empty slots: its answer is the flag.
        return std::uint8_t(key == 0 ? has_zero : hit);
    }
};

}  // namespace norvale::kernels::avx2
NORVALE_TARGET_END
#endif
