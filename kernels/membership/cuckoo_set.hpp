// A small hash set of unsigned integer keys whose lookup never branches on the data: every key
// lives in one of its two buckets of 32 bytes (cuckoo hashing), and a lookup compares the key
// with both buckets whole, one vector compare each. For tables that stay in the nearer caches,
// where the work per lookup, not the memory, sets the pace.
//
// Empty slots hold a filler that no lookup can match: 0 in every bucket except the two buckets
// of the key 0 itself (0 and 1), which hold a small key whose own two buckets lie elsewhere. So
// any key, 0 included, is stored like any other, and a lookup is two compares and an or.
//
// The bucket count is a power of two, and the table is never more than half full: at that load
// nearly every key finds an empty slot in one of its buckets, so an insert is a lookup and a
// store, and a chain of evictions is rare and short. It grows as set_growth.hpp describes (and
// doubles when a chain of evictions finds no room), and finish() shrinks it to the least size
// at half load, so it ends at 16 to 32 bytes per 8-byte key. It never grows past max_bytes:
// then insert() reports too_large and the caller moves the keys into a FlatSet, which takes any
// number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/membership/set_growth.hpp"
#include "kernels/membership/set_key.hpp"
#include "kernels/memory/table_memory.hpp"

namespace norvale::kernels {

namespace avx2 {
template <typename Key>
struct CuckooInserts;
}  // namespace avx2
namespace avx512 {
template <typename Key>
struct CuckooInserts;
}  // namespace avx512

template <typename Key>
class CuckooSet {
    static_assert(std::is_unsigned_v<Key> && (sizeof(Key) == 4 || sizeof(Key) == 8));

public:
    static constexpr std::size_t bucket_bytes = 32;
    static constexpr std::size_t lanes = bucket_bytes / sizeof(Key);
    static constexpr std::size_t max_bytes = std::size_t(256) << 10;
    static constexpr std::size_t min_buckets = 4;
    static constexpr std::size_t max_buckets = max_bytes / bucket_bytes;
    // Keys a table of `buckets` buckets holds: half its slots.
    static constexpr std::size_t room_of(std::size_t buckets) noexcept { return buckets * lanes / 2; }
    // The most keys the table holds: its largest size, half full.
    static constexpr std::size_t max_keys = max_buckets * lanes / 2;
    // A growth of a set of new keys makes room for this many times the keys held.
    static constexpr std::size_t big_step = 16;

    enum class Insert { ok, out_of_memory, too_large };

    // How far a block of keys got: keys[0 .. count-1] are in; when `result` is not ok, it is
    // insert()'s answer for keys[count].
    struct Inserted {
        std::size_t count;
        Insert result;
    };

    // The two buckets a lookup reads for a key.
    struct Homes {
        std::uint32_t first, second;
    };

    // At most `keys` more keys will be offered: a growth makes no more room than they can fill.
    void expect_at_most(std::size_t keys) noexcept { growth_.expect_at_most(keys); }

    // The first block of keys, looked at before the first table is made (set_growth.hpp).
    void look_at_first(const Key *keys, std::size_t count) noexcept { growth_.look_at_first(keys, count); }

    Insert insert(Key key) noexcept {
        if (!buckets_ && !resize(buckets_for(growth_.next_room(0, 1, big_step)))) return Insert::out_of_memory;
        if (contains(key)) return Insert::ok;
        if (count_ + 1 > room_of(bucket_count())) {
            const Insert grown = grow(count_ + 1);
            if (grown != Insert::ok) return grown;
        }
        while (!place(key)) {
            // `key` is now whichever key the evictions left without a slot.
            const Insert grown = grow_to(2 * bucket_count());
            if (grown != Insert::ok) {
                homeless_ = key;
                has_homeless_ = true;
                return grown;
            }
        }
        ++count_;
        return Insert::ok;
    }

    // Inserts keys[0 .. count-1], one by one.
    Inserted insert_portable(const Key *keys, std::size_t count) noexcept {
        for (std::size_t i = 0; i < count; ++i) {
            const Insert result = insert(keys[i]);
            if (result != Insert::ok) return {i, result};
        }
        return {count, Insert::ok};
    }

    // Inserts keys[0 .. count-1] with a target's loop: `with_room(set, keys, count)` inserts
    // keys from the first on into a table that has room for all of them, up to the first whose
    // buckets are both full, and returns how many it inserted. That key goes in by insert(),
    // which evicts and grows.
    template <typename WithRoom>
    Inserted insert_block(const Key *keys, std::size_t count, const WithRoom &with_room) noexcept {
        std::size_t done = 0;
        while (done < count) {
            const Insert room = make_room(count - done);
            if (room == Insert::out_of_memory) return {done, room};
            if (room == Insert::too_large) {
                const Inserted rest = insert_portable(keys + done, count - done);
                return {done + rest.count, rest.result};
            }
            done += with_room(*this, keys + done, count - done);
            if (done == count) break;
            const Insert evicting = insert(keys[done]);
            if (evicting != Insert::ok) return {done, evicting};
            ++done;
        }
        return {count, Insert::ok};
    }

    // Makes room for `count` more keys, so that a block of them goes in without a growth on the
    // way; too_large when the largest table would not take them all (the block then goes in key
    // by key, which finds out whether it really does not fit).
    Insert make_room(std::size_t count) noexcept {
        const std::size_t needed = count_ + count;
        if (buckets_ && needed <= room_of(bucket_count())) return Insert::ok;
        if (needed > max_keys) return Insert::too_large;
        if (!buckets_) return resize(buckets_for(growth_.next_room(0, needed, big_step))) ? Insert::ok : Insert::out_of_memory;
        return grow(needed);
    }

    // Shrinks the table to the least size that holds its keys at half load, once all are in (if
    // the memory for it is not there, the table stays as it is).
    void finish() noexcept {
        if (buckets_ && !has_homeless_ && buckets_for(count_) < bucket_count()) grow_to(buckets_for(count_));
    }

    Homes homes(Key key) const noexcept {
        // Multiplicative hashing: the top bits name the first bucket, the next bits the distance
        // to the second (odd, so the two always differ).
        const std::uint64_t h = std::uint64_t(key) * multiplier;
        const std::uint32_t first = std::uint32_t(h >> (64 - bits_));
        const std::uint32_t apart = (std::uint32_t(h >> (64 - 2 * bits_)) & std::uint32_t(bucket_count() - 1)) | 1;
        return {first, first ^ apart};
    }

    bool contains(Key key) const noexcept {
        if (!buckets_) return false;
        const Homes at = homes(key);
        bool found = false;
        for (std::size_t lane = 0; lane < lanes; ++lane)
            found |= (buckets_[at.first].slot[lane] == key) | (buckets_[at.second].slot[lane] == key);
        return found;
    }

    // Every key held (a key left without a slot by a failed insert included), for moving them
    // into another set.
    template <typename F>
    void for_each(F &&f) const noexcept {
        for (std::size_t b = 0; b < bucket_count(); ++b)
            for (Key key : buckets_[b].slot)
                if (key != filler(b)) f(key);
        if (has_homeless_) f(homeless_);
    }

    std::size_t count() const noexcept { return count_; }
    std::size_t bytes() const noexcept { return memory_.bytes(); }
    std::size_t bucket_count() const noexcept { return std::size_t(1) << bits_; }
    unsigned bucket_bits() const noexcept { return bits_; }
    // The buckets, bucket_count() of bucket_bytes each (null before the first insert).
    const void *buckets() const noexcept { return buckets_; }

    // ---- Lookups of many keys: out[j * out_stride] = whether key_of(j) is held ----
    // (The loops read `key_of` and the table through local copies, held in registers: the
    // result stores could alias anything else, which would be read again for every element.)
    template <typename KeyOf>
    void probe_portable(const KeyOf &key_of, std::size_t n, std::uint8_t *out, std::ptrdiff_t out_stride) const noexcept {
        const KeyOf read = key_of;
        for (std::size_t j = 0; j < n; ++j) out[std::ptrdiff_t(j) * out_stride] = std::uint8_t(contains(read(j)));
    }

private:
    // The vector inserts of a target (cuckoo_set_avx2.hpp, cuckoo_set_avx512.hpp) store into
    // the buckets themselves.
    friend struct avx2::CuckooInserts<Key>;
    friend struct avx512::CuckooInserts<Key>;

    static constexpr std::uint64_t multiplier = key_hash_multiplier;
    static constexpr int max_evictions = 256;

    struct alignas(bucket_bytes) Bucket {
        Key slot[lanes];
    };

    // The least bucket count that holds `keys` keys at half load (at most max_buckets).
    static std::size_t buckets_for(std::size_t keys) noexcept {
        std::size_t buckets = min_buckets;
        while (buckets < max_buckets && room_of(buckets) < keys) buckets *= 2;
        return buckets;
    }

    TableMemory memory_;
    Bucket *buckets_ = nullptr;
    unsigned bits_ = 2;
    std::size_t count_ = 0;
    Key low_filler_ = 0;  // the filler of buckets 0 and 1
    Key homeless_ = 0;
    bool has_homeless_ = false;
    SetGrowth growth_;

    Key filler(std::size_t b) const noexcept { return b < 2 ? low_filler_ : Key(0); }

    // Puts a key known to be absent into one of its buckets, evicting others along a random
    // walk if both are full. False when the walk ends without room; `key` then holds the key
    // left over, and the table holds all the others.
    bool place(Key &key) noexcept {
        std::uint32_t walk = std::uint32_t(key) | 1;
        Homes at = homes(key);
        std::uint32_t b = at.first;
        for (int step = 0; step < max_evictions; ++step) {
            if (put(at.first, key) || put(at.second, key)) return true;
            // Evict from the bucket the key did not just come from.
            walk = walk * 1103515245u + 12345u;
            b = (b == at.first) ? at.second : at.first;
            Key &slot = buckets_[b].slot[(walk >> 16) % lanes];
            const Key evicted = slot;
            slot = key;
            key = evicted;
            at = homes(key);
        }
        return false;
    }

    bool put(std::uint32_t b, Key key) noexcept {
        const Key empty = filler(b);
        for (Key &slot : buckets_[b].slot) {
            if (slot == empty) {
                slot = key;
                return true;
            }
        }
        return false;
    }

    // A growth for a set that must take `needed` keys: as far as SetGrowth says, within the
    // largest table.
    Insert grow(std::size_t needed) noexcept {
        if (needed > max_keys) return Insert::too_large;
        return grow_to(buckets_for(growth_.next_room(count_, needed, big_step)));
    }

    // Moves every key into a table of `buckets` buckets, or of the next sizes up to max_bytes
    // if an unlucky chain of evictions finds no room in it.
    Insert grow_to(std::size_t buckets) noexcept {
        for (; buckets <= max_buckets; buckets *= 2) {
            CuckooSet other;
            if (!other.resize(buckets)) return Insert::out_of_memory;
            bool all_placed = true;
            for_each([&](Key key) {
                if (all_placed && !other.place(key)) all_placed = false;
            });
            if (all_placed) {
                other.count_ = count_ + std::size_t(has_homeless_);
                other.growth_ = growth_;
                *this = static_cast<CuckooSet &&>(other);
                return Insert::ok;
            }
        }
        return Insert::too_large;
    }

    // An empty table of `buckets` buckets (a power of two, at least 4).
    bool resize(std::size_t buckets) noexcept {
        if (!memory_.allocate(buckets * bucket_bytes, bucket_bytes)) return false;
        buckets_ = static_cast<Bucket *>(memory_.data());
        bits_ = unsigned(__builtin_ctzll(buckets));
        count_ = 0;
        has_homeless_ = false;
        // The key 0 lives in buckets 0 and 1 (its hash is 0); their filler is the first key
        // whose own buckets are neither. Such a key comes within a few tries at any size.
        for (Key candidate = 1;; ++candidate) {
            const Homes at = homes(candidate);
            if (at.first >= 2 && at.second >= 2) {
                low_filler_ = candidate;
                break;
            }
        }
        for (std::size_t b = 0; b < 2; ++b)
            for (Key &slot : buckets_[b].slot) slot = low_filler_;
        return true;
    }
};

}  // namespace norvale::kernels
