// The membership kernel's algorithm: load the test values into a set once, then look up every
// element. No Python objects, no interpreter lock: data pointers, lengths and byte strides only.
//
// Integer test values of a narrow range go into a bitmap (range_bitmap.hpp). Other values go
// into a hash set: a cuckoo table while it is small enough for the nearer caches, where every
// lookup is the same few instructions (cuckoo_set.hpp), then a table of cache-line buckets that
// takes any size and reads ahead of its lookups (flat_set.hpp).
//
// The algorithm is written once over `Probes`, the loops of one processor target, which each
// target's source supplies (variant_portable.cpp, variant_avx2.cpp, probes_avx512.hpp for
// variant_avx512.cpp and variant_avx512vbmi.cpp):
//
//     struct Probes {
//         static constexpr bool byte_table_for_16_bits;  // many 16-bit elements: a byte table
//         static constexpr bool bitmap_vectors;          // bitmap_lookups answers contiguous runs
//         template <typename T>                          // the range of n >= 1 values of 4 or 8 bytes
//         static void scan_range(const char *data, std::size_t n, T &low, T &high);
//         // sets the bits of a leading part of n values of 4 or 8 bytes, returns its length;
//         // `outside` when one of them lies outside the bitmap's range
//         template <typename T>
//         static std::size_t set_bits(const BitmapLayout<T> &, std::uint32_t *words, const char *data, std::size_t n, bool &outside);
//         template <typename T>                          // answers a leading part; returns its length
//         static std::size_t bitmap_lookups(const BitmapLayout<T> &, const char *data, std::size_t n, std::uint8_t *out);
//         template <typename Key>                        // as CuckooSet::insert_portable
//         static CuckooSet<Key>::Inserted insert(CuckooSet<Key> &, const Key *keys, std::size_t count);
//         template <typename Key>                        // as FlatSet::insert_portable
//         static Status insert(FlatSet<Key> &, const Key *keys, std::size_t count, const Key *next_keys, std::size_t next_count);
//         template <typename T, typename Set>            // every element looked up in a CuckooSet or a FlatSet
//         static void look_up(const Set &, Strided<T> elements, std::uint8_t *out, std::ptrdiff_t out_stride);
//     };
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/membership/cuckoo_set.hpp"
#include "kernels/membership/flat_set.hpp"
#include "kernels/membership/membership.hpp"
#include "kernels/membership/range_bitmap.hpp"
#include "kernels/membership/set_key.hpp"
#include "kernels/status.hpp"
#include "kernels/memory/strided.hpp"

namespace norvale::kernels {

// The hash set of the test values: a CuckooSet until that would grow too large, then a FlatSet.
// With more test values than a CuckooSet takes, it is a FlatSet from the start; if few of them
// are distinct, they are moved into a CuckooSet at the end, whose lookups are cheaper.
template <typename Key>
class MemberSet {
public:
    // At most `values` more test values will be inserted.
    void expect_at_most(std::size_t values) noexcept {
        if (!flat_in_use_ && small_.count() == 0 && values > CuckooSet<Key>::max_keys) flat_in_use_ = true;
        small_.expect_at_most(values);
        flat_.expect_at_most(values);
    }

    // Inserts keys[0 .. count-1]; `next_keys` holds the next block's keys, for reading ahead.
    template <typename Probes>
    Status insert_block(const Key *keys, std::size_t count, const Key *next_keys, std::size_t next_count) noexcept {
        if (!looked_at_first_) {
            small_.look_at_first(keys, count);
            flat_.look_at_first(keys, count);
            looked_at_first_ = true;
        }
        std::size_t i = 0;
        if (!flat_in_use_) {
            const auto inserted = Probes::insert(small_, keys, count);
            switch (inserted.result) {
                case CuckooSet<Key>::Insert::ok: return Status::ok;
                case CuckooSet<Key>::Insert::out_of_memory: return Status::out_of_memory;
                case CuckooSet<Key>::Insert::too_large: break;
            }
            // keys[i] did not fit (or is among the keys moved): it goes into the FlatSet too.
            i = inserted.count;
            const Status moved = move_to_flat();
            if (moved != Status::ok) return moved;
        }
        return Probes::insert(flat_, keys + i, count - i, next_keys, next_count);
    }

    Status finish() noexcept {
        if (!flat_in_use_) {
            small_.finish();
            return Status::ok;
        }
        if (flat_.count() <= CuckooSet<Key>::max_keys / 2) return move_to_small();
        return flat_.finish();
    }

    bool flat_in_use() const noexcept { return flat_in_use_; }
    const CuckooSet<Key> &small() const noexcept { return small_; }
    const FlatSet<Key> &flat() const noexcept { return flat_; }

    MemberLayout layout() const noexcept {
        if (flat_in_use_)
            return flat_.on_mapped_memory() ? MemberLayout::flat_mapped
                   : flat_.read_ahead()     ? MemberLayout::flat_read_ahead
                                            : MemberLayout::flat;
        return small_.count() ? MemberLayout::cuckoo : MemberLayout::empty;
    }

    std::size_t bytes() const noexcept { return flat_in_use_ ? flat_.bytes() : small_.bytes(); }

private:
    CuckooSet<Key> small_;
    FlatSet<Key> flat_;
    bool flat_in_use_ = false;
    bool looked_at_first_ = false;

    Status move_to_flat() noexcept {
        Status status = flat_.reserve(small_.count() + 1);
        small_.for_each([&](Key key) {
            if (status == Status::ok) status = flat_.insert(key);
        });
        small_ = CuckooSet<Key>();
        flat_in_use_ = true;
        return status;
    }

    // Few distinct keys in a FlatSet: into a CuckooSet, if it takes them all.
    Status move_to_small() noexcept {
        CuckooSet<Key> small;
        small.expect_at_most(flat_.count());
        bool fits = true;
        flat_.for_each([&](Key key) {
            if (fits) {
                const auto inserted = small.insert(key);
                if (inserted == CuckooSet<Key>::Insert::out_of_memory) fits = false;
                if (inserted == CuckooSet<Key>::Insert::too_large) fits = false;
            }
        });
        if (!fits) return flat_.finish();  // stays a FlatSet (out of memory here is not fatal)
        small.finish();
        small_ = static_cast<CuckooSet<Key> &&>(small);
        flat_ = FlatSet<Key>();
        flat_in_use_ = false;
        return Status::ok;
    }
};

namespace membership_detail {

constexpr std::size_t block = 64;  // test values read at a time while the set is built

// Fills the set from the test values. Once the set is a large FlatSet, the next block's home
// buckets are requested while this block goes in.
template <typename Probes, typename T, typename Key, typename Items>
Status build_set_from(MemberSet<Key> &set, Items test) noexcept {
    Key keys[2][block];
    const auto load = [&](Key *into, std::size_t start) {
        const std::size_t count = std::min(block, test.size - start);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) kept += SetKey<T>::of(T(test[start + i]), into[kept]);
        return kept;
    };
    int current = 0;
    std::size_t kept = load(keys[0], 0);
    for (std::size_t start = 0; start < test.size; start += block) {
        set.expect_at_most(test.size - start);
        const std::size_t next_kept = start + block < test.size ? load(keys[current ^ 1], start + block) : 0;
        const Status status = set.template insert_block<Probes>(keys[current], kept, keys[current ^ 1], next_kept);
        if (status != Status::ok) return status;
        current ^= 1;
        kept = next_kept;
    }
    return set.finish();
}

template <typename Probes, typename T, typename Test, typename Key>
Status build_set(MemberSet<Key> &set, Strided<Test> test) noexcept {
    if (test.size == 0) return Status::ok;
    // Contiguous test values are read without a multiply per value.
    return with_items(test, [&](auto items) { return build_set_from<Probes, T>(set, items); });
}

}  // namespace membership_detail

// out[j * out_stride] = 1 when elements[j] equals some test[i] as T; else 0. Every result
// element is written.
template <typename Probes, typename T, typename Test>
Status mark_members_with(Strided<T> elements, Strided<Test> test, std::uint8_t *out, std::ptrdiff_t out_stride,
                         MemberLayout *layout) noexcept {
    namespace detail = membership_detail;
    if (layout) *layout = MemberLayout::empty;
    if constexpr (std::is_integral_v<T>) {
        RangeBitmap<T> bitmap;
        if (bitmap.template fits<Probes>(test)) {
            const Status filled = bitmap.template fill<Probes>(test);
            if (filled != Status::ok) return filled;
            if (layout) *layout = MemberLayout::bitmap;
            bitmap.template probe<Probes>(elements, out, out_stride);
            return Status::ok;
        }
    }
    if constexpr (sizeof(T) <= 2) {
        // The bitmap takes every set of 8- and 16-bit values but the empty one.
        for (std::size_t j = 0; j < elements.size; ++j) out[std::ptrdiff_t(j) * out_stride] = 0;
        return Status::ok;
    } else {
        using Key = typename SetKey<T>::type;
        MemberSet<Key> set;
        const Status built = detail::build_set<Probes, T>(set, test);
        if (built != Status::ok) return built;
        if (layout) *layout = set.layout();
        if (set.flat_in_use()) Probes::template look_up<T>(set.flat(), elements, out, out_stride);
        else Probes::template look_up<T>(set.small(), elements, out, out_stride);
        return Status::ok;
    }
}

// The table of one target's bodies, in the order MembershipKernels lists them.
template <typename Probes>
inline constexpr MembershipKernels membership_table = {
    mark_members_with<Probes, std::int8_t, std::int8_t>,     mark_members_with<Probes, std::uint8_t, std::uint8_t>,
    mark_members_with<Probes, std::int16_t, std::int16_t>,   mark_members_with<Probes, std::uint16_t, std::uint16_t>,
    mark_members_with<Probes, std::int32_t, std::int32_t>,   mark_members_with<Probes, std::uint32_t, std::uint32_t>,
    mark_members_with<Probes, std::int64_t, std::int64_t>,   mark_members_with<Probes, std::uint64_t, std::uint64_t>,
    mark_members_with<Probes, float, float>,                 mark_members_with<Probes, double, double>,
    mark_members_with<Probes, std::int64_t, std::uint16_t>,
};

// The loops of the portable target: the sets' own, one element at a time.
struct PortableProbes {
    static constexpr bool byte_table_for_16_bits = true;
    static constexpr bool bitmap_vectors = false;

    template <typename T>
    static void scan_range(const char *data, std::size_t n, T &low, T &high) noexcept {
        RangeBitmap<T>::scan_range(Contiguous<T>{data, n}, low, high);
    }

    template <typename T>
    static std::size_t set_bits(const BitmapLayout<T> &, std::uint32_t *, const char *, std::size_t, bool &) noexcept {
        return 0;
    }

    template <typename T>
    static std::size_t bitmap_lookups(const BitmapLayout<T> &, const char *, std::size_t, std::uint8_t *) noexcept {
        return 0;
    }

    template <typename Key>
    static typename CuckooSet<Key>::Inserted insert(CuckooSet<Key> &set, const Key *keys, std::size_t count) noexcept {
        return set.insert_portable(keys, count);
    }

    template <typename Key>
    static Status insert(FlatSet<Key> &set, const Key *keys, std::size_t count, const Key *next_keys,
                         std::size_t next_count) noexcept {
        return set.insert_portable(keys, count, next_keys, next_count);
    }

    // Contiguous elements are read without a multiply per element.
    template <typename T, typename Set>
    static void look_up(const Set &set, Strided<T> elements, std::uint8_t *out, std::ptrdiff_t out_stride) noexcept {
        with_items(elements, [&](auto items) {
            const auto key_of = [items](std::size_t j) noexcept { return SetKey<T>::probe(T(items[j])); };
            set.probe_portable(key_of, items.size, out, out_stride);
        });
    }
};

}  // namespace norvale::kernels
