// An open-addressing hash set of unsigned integer keys for tables of any size, laid out so that
// a lookup nearly always reads one cache line and takes no branch that depends on the data.
//
// Buckets are one cache line of keys each; a key lives in its home bucket or, when that was
// full, in the next bucket that had room (linear probing over buckets). The key 0 marks an
// empty slot, and the value 0 itself is kept in a flag. One bit per bucket records that some
// key went past it: at half load 2 buckets in 100 have it.
//
// Lookups run in one pass over the elements. Element j + ahead is read and hashed, its home
// bucket's bit looked up, and (for a large table) its line requested, while element j is
// looked up: each lookup then finds its line arrived and knows whether it may have to read
// the next one, which was requested with it. A lookup reads about one line: reading the next
// line for every element would halve the rate at which a table beyond the core's caches is
// read.
//
// The home bucket is the top 32 bits of a multiplicative hash scaled to the bucket count, which
// need not be a power of two; this scaling keeps the order of the buckets when the table is
// resized, so a rehash reads the old table and writes the new one front to back. The table
// grows at half load as set_growth.hpp describes (in steps of up to 16 times while it is small,
// 4 times past a mebibyte); finish() then shrinks it to half load of the keys it holds, so it
// ends at about 16 bytes per 8-byte key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/memory/prefetch.hpp"
#include "kernels/membership/set_growth.hpp"
#include "kernels/membership/set_key.hpp"
#include "kernels/status.hpp"
#include "kernels/memory/table_memory.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvale::kernels {

namespace avx2 {
template <typename Key>
struct FlatSetLoops;
}  // namespace avx2
namespace avx512 {
template <typename Key>
struct FlatInserts;
}  // namespace avx512

template <typename Key>
class FlatSet {
    static_assert(std::is_unsigned_v<Key> && (sizeof(Key) == 4 || sizeof(Key) == 8));

public:
    static constexpr std::size_t bucket_bytes = 64;
    static constexpr std::size_t lanes = bucket_bytes / sizeof(Key);
    // Tables from this size on are read ahead: their lines are mostly not in the core's caches.
    static constexpr std::size_t prefetch_from = std::size_t(512) << 10;
    // Elements hashed ahead of their lookup.
    static constexpr std::size_t ahead = 64;

    FlatSet() noexcept = default;

    // Makes room for `count` keys at once, for keys moved over from a smaller set.
    Status reserve(std::size_t count) noexcept {
        const std::size_t buckets = buckets_for(count);
        return buckets > bucket_count_ ? rebuild(buckets) : Status::ok;
    }

    // At most `keys` more keys will be offered: a growth makes no more room than they can fill.
    void expect_at_most(std::size_t keys) noexcept { growth_.expect_at_most(keys); }

    // The first block of keys, looked at before the first table is made (set_growth.hpp).
    void look_at_first(const Key *keys, std::size_t count) noexcept { growth_.look_at_first(keys, count); }

    // Makes room for `count` more keys, so that a block of them goes in without a growth on the
    // way.
    Status make_room(std::size_t count) noexcept {
        const std::size_t needed = count_ + count;
        return needed <= room() ? Status::ok : grow(needed);
    }

    Status insert(Key key) noexcept {
        if (key == 0) {
            has_zero_ = true;
            return Status::ok;
        }
        if (count_ + 1 > room()) {
            const Status grown = grow(count_ + 1);
            if (grown != Status::ok) return grown;
        }
        for (std::size_t b = home(key);; b = next(b)) {
            if (lanes_equal(buckets_[b], key)) return Status::ok;
            // Keys fill a chain front to back, so the key is not further on.
            if (const unsigned open = lanes_equal(buckets_[b], 0)) {
                buckets_[b].slot[__builtin_ctz(open)] = key;
                ++count_;
                return Status::ok;
            }
            mark_overflow(b);
        }
    }

    // Inserts keys[0 .. count-1]; `next_keys` holds the keys of the next block, whose lines are
    // requested meanwhile when the table is large.
    Status insert_portable(const Key *keys, std::size_t count, const Key *next_keys, std::size_t next_count) noexcept {
        for (std::size_t i = 0; i < count; ++i) {
            if (i < next_count && read_ahead()) prefetch(home(next_keys[i]));
            const Status status = insert(keys[i]);
            if (status != Status::ok) return status;
        }
        return Status::ok;
    }

    // Shrinks the table to half load of the keys it holds, once all are in.
    Status finish() noexcept {
        const std::size_t buckets = buckets_for(count_);
        return bucket_count_ > buckets + buckets / 8 ? rebuild(buckets) : Status::ok;
    }

    std::uint32_t home(Key key) const noexcept { return lookup().home(key); }

    bool contains(Key key) const noexcept {
        if (key == 0) return has_zero_;
        if (count_ == 0) return false;
        return contains_from(key, home(key));
    }

    // Whether `key` (not 0) is in its chain from bucket b on.
    bool contains_from(Key key, std::size_t b) const noexcept { return lookup().contains_from(key, b); }

    // Every key held, for moving them into another set.
    template <typename F>
    void for_each(F &&f) const noexcept {
        if (has_zero_) f(Key(0));
        for (std::size_t b = 0; b < bucket_count_; ++b)
            for (Key key : buckets_[b].slot)
                if (key != 0) f(key);
    }

    // Asks the memory system for the line of bucket b (for inserts that follow).
    void prefetch(std::uint32_t b) const noexcept { prefetch_line(buckets_ + b); }

    std::size_t count() const noexcept { return count_ + std::size_t(has_zero_); }
    std::size_t bucket_count() const noexcept { return bucket_count_; }
    std::size_t bytes() const noexcept { return table_.bytes(); }
    bool on_mapped_memory() const noexcept { return table_.mapped(); }
    bool read_ahead() const noexcept { return bytes() >= prefetch_from; }

    // ---- Lookups of many keys: out[j * out_stride] = whether key_of(j) is held, j < n ----
    // The loops work on a copy of the table's pointers and sizes (and of `key_of`), held in
    // registers: the result stores could alias the set's own fields, which would otherwise be
    // read again from memory for every element.

    template <typename KeyOf>
    void probe_portable(const KeyOf &key_of, std::size_t n, std::uint8_t *out, std::ptrdiff_t out_stride) const noexcept {
        if (count_ == 0) return probe_empty(key_of, n, out, out_stride);
        const KeyOf read = key_of;
        const Lookup table = lookup();
        const bool prefetching = read_ahead(), has_zero = has_zero_;
        Ring ring;
        for (std::size_t j = 0; j < ahead && j < n; ++j) table.stage(read(j), ring, j, prefetching);
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t r = j % ahead;
            const Key key = ring.keys[r];
            const std::size_t b = table.bucket_of(ring.homes[r]);
            if (j + ahead < n) table.stage(read(j + ahead), ring, r, prefetching);
            out[std::ptrdiff_t(j) * out_stride] = std::uint8_t(key == 0 ? has_zero : table.contains_from(key, b));
        }
    }


    // ---- The table as its lookups read it (the AVX2 and AVX-512 loops too) ----

    struct alignas(bucket_bytes) Bucket {
        Key slot[lanes];
    };

    // The keys of the next `ahead` elements, with the addresses of their home buckets; bit 0 of
    // an address (a bucket starts a cache line) is set when the bucket overflowed.
    struct Ring {
        Key keys[ahead];
        std::uintptr_t homes[ahead];
    };

    // What a lookup reads, by value.
    struct Lookup {
        const Bucket *buckets;
        const std::uint64_t *overflow;
        std::size_t bucket_count;

        std::uint32_t home(Key key) const noexcept {
            const std::uint64_t h = std::uint64_t(key) * multiplier;
            return std::uint32_t(((h >> 32) * bucket_count) >> 32);
        }
        std::size_t next(std::size_t b) const noexcept { return b + 1 == bucket_count ? 0 : b + 1; }
        bool overflowed(std::size_t b) const noexcept { return (overflow[b >> 6] >> (b & 63)) & 1; }

        bool contains_from(Key key, std::size_t b) const noexcept {
            for (;; b = next(b)) {
                if (lanes_equal(buckets[b], key)) return true;
                if (!overflowed(b)) return false;
            }
        }

        // Puts `key` into ring slot r with its home bucket, marked when that overflowed, and
        // requests the lines its lookup reads. (The key 0 may be marked too: its answer is the
        // flag whatever its lookup finds.)
        void stage(Key key, Ring &ring, std::size_t r, bool prefetching) const noexcept {
            const std::uint32_t b = home(key);
            const std::uintptr_t over = overflowed(b);
            const Bucket *line = buckets + b;
            ring.keys[r] = key;
            ring.homes[r] = reinterpret_cast<std::uintptr_t>(line) | over;
            if (prefetching) {
                prefetch_line(line);
                // The next line when marked, else the same one again; past the last bucket
                // lies a spare one, so no wrap is needed here.
                prefetch_line(line + over);
            }
        }

        static const Bucket *line_of(std::uintptr_t staged) noexcept {
            return reinterpret_cast<const Bucket *>(staged & ~std::uintptr_t(bucket_bytes - 1));
        }
        std::size_t bucket_of(std::uintptr_t staged) const noexcept { return std::size_t(line_of(staged) - buckets); }
    };

    Lookup lookup() const noexcept { return {buckets_, overflow_, bucket_count_}; }

    bool has_zero() const noexcept { return has_zero_; }

private:
    // The AVX2 bulk insert and lookups (flat_set_avx2.hpp) keep the table's fields in registers.
    friend struct avx2::FlatSetLoops<Key>;
    friend struct avx512::FlatInserts<Key>;

    static constexpr std::uint64_t multiplier = key_hash_multiplier;

    TableMemory table_;
    TableMemory overflow_bits_;
    Bucket *buckets_ = nullptr;
    std::uint64_t *overflow_ = nullptr;
    std::size_t bucket_count_ = 0;
    std::size_t count_ = 0;  // keys in the table (0 is not among them)
    bool has_zero_ = false;
    SetGrowth growth_;

    // Keys the table holds: half its slots.
    std::size_t room() const noexcept { return lanes * bucket_count_ / 2; }

    // A growth for a set that must take `needed` keys. Steps past a mebibyte are smaller, so
    // that a large table overshoots by less memory when its keys stop being new.
    Status grow(std::size_t needed) noexcept {
        const std::size_t big_step = bytes() < (std::size_t(1) << 20) ? 16 : 4;
        return rebuild(buckets_for(growth_.next_room(count_, needed, big_step)));
    }

    // Half load: twice as many slots as keys.
    static std::size_t buckets_for(std::size_t count) noexcept {
        const std::size_t buckets = (2 * count + lanes - 1) / lanes;
        return buckets < 2 ? 2 : buckets;
    }

    std::size_t next(std::size_t b) const noexcept { return lookup().next(b); }
    bool overflowed(std::size_t b) const noexcept { return lookup().overflowed(b); }
    void mark_overflow(std::size_t b) noexcept { overflow_[b >> 6] |= std::uint64_t(1) << (b & 63); }

    // Nothing but perhaps the key 0 is held.
    template <typename KeyOf>
    void probe_empty(const KeyOf &key_of, std::size_t n, std::uint8_t *out, std::ptrdiff_t out_stride) const noexcept {
        for (std::size_t j = 0; j < n; ++j)
            out[std::ptrdiff_t(j) * out_stride] = std::uint8_t(has_zero_ && key_of(j) == 0);
    }

    // Whether `key` (not 0) is in its chain past bucket b. Out of line, so that the lookup
    // loop keeps its registers.
    [[gnu::noinline, gnu::cold]] bool continues_past(Key key, std::size_t b) const noexcept {
        return overflowed(b) && contains_from(key, next(b));
    }


    // The lanes of a bucket that hold `key`, one bit each.
    static unsigned lanes_equal(const Bucket &bucket, Key key) noexcept {
#if defined(__SSE2__)
        const __m128i *part = reinterpret_cast<const __m128i *>(bucket.slot);
        unsigned mask = 0;
        if constexpr (sizeof(Key) == 8) {
            // Baseline x86-64 has no 64-bit compare: both 32-bit halves must match.
            const __m128i wanted = _mm_set1_epi64x(static_cast<long long>(key));
            for (int i = 0; i < 4; ++i) {
                const __m128i halves = _mm_cmpeq_epi32(_mm_load_si128(part + i), wanted);
                const __m128i both = _mm_and_si128(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
                mask |= unsigned(_mm_movemask_pd(_mm_castsi128_pd(both))) << (2 * i);
            }
        } else {
            const __m128i wanted = _mm_set1_epi32(static_cast<int>(key));
            for (int i = 0; i < 4; ++i)
                mask |= unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(part + i), wanted))))
                        << (4 * i);
        }
        return mask;
#else
        unsigned mask = 0;
        for (std::size_t lane = 0; lane < lanes; ++lane) mask |= unsigned(bucket.slot[lane] == key) << lane;
        return mask;
#endif
    }

    // Moves every key into a new table of `buckets` buckets. Reading the old table in order
    // writes the new one in order. The keys are known distinct, so each only needs a free slot,
    // found from a count per new bucket: reading a bucket just written to would wait for the
    // store, since the load is wider.
    Status rebuild(std::size_t buckets) noexcept {
        // Bucket numbers leave bit 31 free for the mark of a staged home.
        if (buckets >= (std::size_t(1) << 31) || buckets >= SIZE_MAX / bucket_bytes) return Status::out_of_memory;
        FlatSet fresh;
        TableMemory fill_counts;
        // One spare bucket past the last, never holding a key, for read-ahead (see Lookup::stage).
        if (!fresh.table_.allocate((buckets + 1) * bucket_bytes, bucket_bytes) ||
            !fresh.overflow_bits_.allocate((buckets + 63) / 64 * 8, 8) || !fill_counts.allocate(buckets, 64))
            return Status::out_of_memory;
        fresh.buckets_ = static_cast<Bucket *>(fresh.table_.data());
        fresh.overflow_ = static_cast<std::uint64_t *>(fresh.overflow_bits_.data());
        fresh.bucket_count_ = buckets;
        std::uint8_t *const fill = static_cast<std::uint8_t *>(fill_counts.data());
        // A run of old buckets at a time: their keys are gathered without branches, then placed.
        constexpr std::size_t run = 16;
        Key gathered[run * lanes];
        for (std::size_t first = 0; first < bucket_count_; first += run) {
            const std::size_t last = std::min(bucket_count_, first + run);
            // The new lines this run fills lie about where the old ones do, scaled; ask for
            // those of the run after next.
            const std::size_t soon = std::min(bucket_count_, last + run);
            for (std::size_t b = soon * buckets / bucket_count_, end = std::min(buckets, (soon + run) * buckets / bucket_count_);
                 b < end; ++b)
                prefetch_line(fresh.buckets_ + b);
            std::size_t count = 0;
            for (std::size_t b = first; b < last; ++b)
                for (Key key : buckets_[b].slot) {
                    gathered[count] = key;
                    count += key != 0;
                }
            for (std::size_t i = 0; i < count; ++i) {
                std::size_t b = fresh.home(gathered[i]);
                while (fill[b] == lanes) {
                    fresh.mark_overflow(b);
                    b = fresh.next(b);
                }
                fresh.buckets_[b].slot[fill[b]++] = gathered[i];
            }
        }
        fresh.count_ = count_;
        fresh.growth_ = growth_;
        fresh.has_zero_ = has_zero_;
        *this = static_cast<FlatSet &&>(fresh);
        return Status::ok;
    }
};

}  // namespace norvale::kernels
