// The loops of the AVX-512 target (variant_avx512.cpp), as mark_members.hpp's algorithm asks for
// them; the AVX-512 VBMI target (variant_avx512vbmi.cpp) takes them too, but for the bitmap
// lookups of narrow ranges. The loops themselves are target code in the headers included here;
// this struct only picks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/membership/cuckoo_set_avx512.hpp"
#include "kernels/membership/flat_set_avx2.hpp"
#include "kernels/membership/flat_set_avx512.hpp"
#include "kernels/membership/key_blocks.hpp"
#include "kernels/membership/mark_members.hpp"
#include "kernels/membership/range_bitmap_avx2.hpp"
#include "kernels/membership/range_bitmap_avx512.hpp"

#if defined(NORVALE_X86_TARGETS)
namespace norvale::kernels {

struct Avx512Probes {
    // The 16-bit lookups load words at three or four a cycle: faster than the byte table.
    static constexpr bool byte_table_for_16_bits = false;
    static constexpr bool bitmap_vectors = true;

    template <typename T>
    static void scan_range(const char *data, std::size_t n, T &low, T &high) noexcept {
        avx512::scan_range(data, n, low, high);
    }

    template <typename T>
    static std::size_t set_bits(const BitmapLayout<T> &map, std::uint32_t *words, const char *data, std::size_t n,
                                bool &outside) noexcept {
        return avx512::set_bits(map, words, data, n, outside);
    }

    template <typename T>
    static std::size_t bitmap_lookups(const BitmapLayout<T> &map, const char *data, std::size_t n,
                                      std::uint8_t *out) noexcept {
        if constexpr (sizeof(T) == 1) return avx2::shuffle_8(map, data, n, out);
        else return avx512::lookup_words(map, data, n, out);
    }

    template <typename Key>
    static typename CuckooSet<Key>::Inserted insert(CuckooSet<Key> &set, const Key *keys, std::size_t count) noexcept {
        return avx512::CuckooInserts<Key>::insert(set, keys, count);
    }

    template <typename Key>
    static Status insert(FlatSet<Key> &set, const Key *keys, std::size_t count, const Key *next_keys,
                         std::size_t next_count) noexcept {
        return avx512::FlatInserts<Key>::insert(set, keys, count, next_keys, next_count);
    }

    // The lookups read keys side by side: integers that are their own keys are read in place,
    // others staged a block at a time.
    template <typename T, typename Set>
    static void look_up(const Set &set, Strided<T> elements, std::uint8_t *out, std::ptrdiff_t out_stride) noexcept {
        using Key = typename SetKey<T>::type;
        const auto run = [&](const auto &prober) {
            if constexpr (SetKey<T>::identity)
                if (elements.contiguous() && out_stride == 1) return prober.run(elements.data, elements.size, out);
            with_items(elements, [&](auto items) {
                const auto key_of = [items](std::size_t j) noexcept { return SetKey<T>::probe(T(items[j])); };
                in_key_blocks<Key, 1024>(key_of, items.size, out, out_stride,
                                         [&](const char *keys, std::size_t count, std::uint8_t *answers) {
                                             prober.run(keys, count, answers);
                                         });
            });
        };
        if constexpr (std::is_same_v<Set, FlatSet<Key>>) run(avx512::FlatProber<Key>(set));
        else run(avx512::CuckooProber<Key>(set));
    }
};

}  // namespace norvale::kernels
#endif
