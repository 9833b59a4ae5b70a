// Membership with AVX2: the bitmap's range scan and vector lookups, both tables' inserts, and
// both tables' lookups compare whole buckets.
#include "kernels/membership/cuckoo_set_avx2.hpp"
#include "kernels/membership/flat_set_avx2.hpp"
#include "kernels/membership/mark_members.hpp"
#include "kernels/membership/range_bitmap_avx2.hpp"

#if defined(NORVALE_X86_TARGETS)
namespace norvale::kernels {

namespace {

struct Avx2Probes {
    static constexpr bool byte_table_for_16_bits = true;
    static constexpr bool bitmap_vectors = true;

    // Bitmaps of up to 2^18 bits (32 KiB, the first-level data cache of many processors) are
    // read by scalar loads rather than gathers, which are slow on some (20 cycles for 8 lanes
    // on AMD Zen 3).
    static constexpr int scalar_lookups_up_to = 18;

    template <typename T>
    static void scan_range(const char *data, std::size_t n, T &low, T &high) noexcept {
        avx2::scan_range(data, n, low, high);
    }

    template <typename T>
    static std::size_t set_bits(const BitmapLayout<T> &, std::uint32_t *, const char *, std::size_t, bool &) noexcept {
        return 0;  // the portable loop
    }

    template <typename T>
    static std::size_t bitmap_lookups(const BitmapLayout<T> &map, const char *data, std::size_t n,
                                      std::uint8_t *out) noexcept {
        if constexpr (sizeof(T) == 1) return avx2::shuffle_8(map, data, n, out);
        else if constexpr (sizeof(T) == 2) return avx2::gather_16(map, data, n, out);
        else if (map.held_shift <= scalar_lookups_up_to) return avx2::scalar_blocks(map, data, n, out);
        else if constexpr (sizeof(T) == 4) return avx2::gather_32(map, data, n, out);
        else return avx2::gather_64(map, data, n, out);
    }

    template <typename Key>
    static typename CuckooSet<Key>::Inserted insert(CuckooSet<Key> &set, const Key *keys, std::size_t count) noexcept {
        return avx2::CuckooInserts<Key>::insert(set, keys, count);
    }

    template <typename Key>
    static Status insert(FlatSet<Key> &set, const Key *keys, std::size_t count, const Key *next_keys,
                         std::size_t next_count) noexcept {
        return avx2::FlatSetLoops<Key>::insert(set, keys, count, next_keys, next_count);
    }

    template <typename T, typename Set>
    static void look_up(const Set &set, Strided<T> elements, std::uint8_t *out, std::ptrdiff_t out_stride) noexcept {
        using Key = typename SetKey<T>::type;
        with_items(elements, [&](auto items) {
            const auto key_of = [items](std::size_t j) noexcept { return SetKey<T>::probe(T(items[j])); };
            if constexpr (std::is_same_v<Set, FlatSet<Key>>)
                avx2::FlatSetLoops<Key>::look_up(set, key_of, items.size, out, out_stride);
            else
                avx2::look_up(set, key_of, items.size, out, out_stride);
        });
    }
};

}  // namespace

const MembershipKernels membership_avx2 = membership_table<Avx2Probes>;

}  // namespace norvale::kernels
#endif
