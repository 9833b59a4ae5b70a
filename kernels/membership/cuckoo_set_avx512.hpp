// The cuckoo table's inserts and lookups with AVX-512: eight keys hashed in one vector, and each
// key compared with both its buckets at once, the two 32-byte buckets side by side in one
// register. Every key, 0 included, lives in one of its two buckets, so one compare answers each
// lookup: no branch, no second pass. The answers of eight keys come out as eight bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <type_traits>

#include "kernels/dispatch/target_region.hpp"
#include "kernels/memory/strided.hpp"
#include "kernels/membership/cuckoo_set.hpp"

#if defined(NORVALE_X86_TARGETS)
NORVALE_TARGET_AVX512_BEGIN
namespace norvale::kernels::avx512 {

// As CuckooSet::homes, for the `count` <= 8 keys at `keys` in a table of 2^bits buckets: the top
// bits of the key's product name the first bucket, the next bits the (odd) distance to the
// second. Both byte offsets in one word, the second on top.
template <typename Key>
inline void cuckoo_home_offsets(const char *keys, std::size_t count, unsigned bits, std::uint64_t *offsets) noexcept {
    static_assert(CuckooSet<Key>::bucket_bytes == 32);
    const __mmask8 present = __mmask8((1u << count) - 1);
    const __m512i wide = sizeof(Key) == 8 ? _mm512_maskz_loadu_epi64(present, keys)
                                          : _mm512_cvtepu32_epi64(_mm256_maskz_loadu_epi32(present, keys));
    const __m512i h = _mm512_mullo_epi64(wide, _mm512_set1_epi64(static_cast<long long>(key_hash_multiplier)));
    const __m512i first = _mm512_srl_epi64(h, _mm_cvtsi32_si128(int(64 - bits)));
    const __m512i apart = _mm512_or_si512(
        _mm512_and_si512(_mm512_srl_epi64(h, _mm_cvtsi32_si128(int(64 - 2 * bits))),
                         _mm512_set1_epi64(static_cast<long long>((std::uint64_t(1) << bits) - 1))),
        _mm512_set1_epi64(1));
    const __m512i second = _mm512_xor_si512(first, apart);
    _mm512_store_si512(offsets, _mm512_or_si512(_mm512_slli_epi64(first, 5), _mm512_slli_epi64(second, 37)));
}

// Inserts of a block of keys (CuckooSet::insert_block): a key's two buckets, in one register, are
// compared with the key (already held: nothing to do) and with their fillers (an empty slot:
// the key goes into the first).
template <typename Key>
struct CuckooInserts {
    using Set = CuckooSet<Key>;
    static constexpr std::size_t lanes = Set::lanes;
    static constexpr std::size_t group = 8;  // keys hashed at a time

    static typename Set::Inserted insert(Set &set, const Key *keys, std::size_t count) noexcept {
        return set.insert_block(keys, count, insert_with_room);
    }

private:
    // Inserts keys up to the first whose buckets are both full; returns how many went in. The
    // keys' buckets are hashed a chunk at a time before the chunk goes in.
    static std::size_t insert_with_room(Set &set, const Key *keys, std::size_t count) noexcept {
        using Lanes = std::conditional_t<lanes == 4, __mmask8, __mmask16>;
        constexpr Lanes first_half = Lanes((1u << lanes) - 1), second_half = Lanes(first_half << lanes);
        constexpr std::size_t chunk = 64;
        char *const buckets = reinterpret_cast<char *>(set.buckets_);
        const Key low_filler = set.low_filler_;
        const unsigned bits = set.bucket_bits();
        std::size_t held = set.count_;
        alignas(64) std::uint64_t offsets[chunk];
        for (std::size_t start = 0; start < count; start += chunk) {
            const std::size_t in_chunk = std::min(chunk, count - start);
            for (std::size_t g = 0; g < in_chunk; g += group)
                cuckoo_home_offsets<Key>(reinterpret_cast<const char *>(keys + start + g), std::min(group, in_chunk - g),
                                         bits, offsets + g);
            for (std::size_t i = 0; i < in_chunk; ++i) {
                const Key key = keys[start + i];
                const std::uint64_t both = offsets[i];
                char *const first = buckets + std::uint32_t(both);
                char *const second = buckets + (both >> 32);
                const __m512i line = _mm512_inserti64x4(
                    _mm512_castsi256_si512(_mm256_load_si256(reinterpret_cast<const __m256i *>(first))),
                    _mm256_load_si256(reinterpret_cast<const __m256i *>(second)), 1);
                Lanes open;
                if constexpr (sizeof(Key) == 8) {
                    if (_mm512_cmpeq_epi64_mask(line, _mm512_set1_epi64(static_cast<long long>(key)))) continue;
                    open = _mm512_testn_epi64_mask(line, line);
                } else {
                    if (_mm512_cmpeq_epi32_mask(line, _mm512_set1_epi32(static_cast<int>(key)))) continue;
                    open = _mm512_testn_epi32_mask(line, line);
                }
                // Buckets 0 and 1 (the first 64 bytes) are filled with low_filler, all others with 0.
                if (__builtin_expect(std::uint32_t(both) < 2 * Set::bucket_bytes || (both >> 32) < 2 * Set::bucket_bytes, 0)) {
                    const Lanes low = Lanes((std::uint32_t(both) < 2 * Set::bucket_bytes ? first_half : 0) |
                                            ((both >> 32) < 2 * Set::bucket_bytes ? second_half : 0));
                    if constexpr (sizeof(Key) == 8)
                        open = _mm512_cmpeq_epi64_mask(line, _mm512_maskz_set1_epi64(low, static_cast<long long>(low_filler)));
                    else
                        open = _mm512_cmpeq_epi32_mask(line, _mm512_maskz_set1_epi32(low, static_cast<int>(low_filler)));
                }
                if (!open) {
                    set.count_ = held;
                    return start + i;
                }
                // Lane k of the second bucket is lane lanes + k of the pair.
                const unsigned lane = unsigned(__builtin_ctz(open));
                char *const base = lane < lanes ? first : second - Set::bucket_bytes;
                std::memcpy(base + sizeof(Key) * lane, &key, sizeof key);
                ++held;
            }
        }
        set.count_ = held;
        return count;
    }
};

template <typename Key>
class CuckooProber {
    static_assert(sizeof(Key) == 4 || sizeof(Key) == 8);
    using Set = CuckooSet<Key>;
    static_assert(Set::bucket_bytes == 32);
    static constexpr std::size_t group = 8;  // keys hashed at a time

public:
    explicit CuckooProber(const Set &set) noexcept
        : set_(set), buckets_(static_cast<const char *>(set.buckets())), bits_(set.bucket_bits()) {}

    // out[j] = whether keys[j] is held, j < n; the keys lie next to each other at any address.
    void run(const char *keys, std::size_t n, std::uint8_t *out) const noexcept {
        if (!buckets_) {  // nothing inserted
            for (std::size_t j = 0; j < n; ++j) out[j] = 0;
            return;
        }
        // A copy that the result stores cannot change, so that its fields stay in registers.
        const CuckooProber self = *this;
        self.run_groups(keys, n, out);
    }

private:
    const Set &set_;
    const char *buckets_;
    unsigned bits_;

    void run_groups(const char *keys, std::size_t n, std::uint8_t *out) const noexcept {
        const std::size_t whole = n / group * group;
        // A group's bucket offsets are hashed two groups ahead, so that they are read back long
        // after their vector store (a scalar load of part of a store still in flight waits for it).
        constexpr std::size_t ahead = 2;
        alignas(64) std::uint64_t offsets[ahead + 1][group];
        for (std::size_t j = 0; j < whole && j < ahead * group; j += group) home_offsets(keys + j * sizeof(Key), offsets[j / group]);
        for (std::size_t j = 0; j < whole; j += group) {
            const std::size_t g = j / group;
            if (j + ahead * group < whole)
                home_offsets(keys + (j + ahead * group) * sizeof(Key), offsets[(g + ahead) % (ahead + 1)]);
            const std::uint64_t answers = compare(keys + j * sizeof(Key), offsets[g % (ahead + 1)]);
            std::memcpy(out + j, &answers, 8);
        }
        const Contiguous<Key> items{keys, n};
        for (std::size_t j = whole; j < n; ++j) out[j] = std::uint8_t(set_.contains(items[j]));
    }

    void home_offsets(const char *keys, std::uint64_t *offsets) const noexcept {
        cuckoo_home_offsets<Key>(keys, group, bits_, offsets);
    }

    // Eight answers, one byte each: per key a mask of the slots of its two buckets that hold it.
    std::uint64_t compare(const char *keys, const std::uint64_t *offsets) const noexcept {
        constexpr std::size_t per_word = sizeof(Key) == 8 ? 8 : 4;  // masks of 8 or 16 bits
        std::uint64_t answers = 0;
#pragma GCC unroll 2
        for (std::size_t w = 0; w < group / per_word; ++w) {
            std::uint64_t word;
            if constexpr (sizeof(Key) == 8) {
                __mmask8 mask[8];
#pragma GCC unroll 8
                for (std::size_t q = 0; q < 8; ++q) mask[q] = slots_holding(keys, offsets, q);
                const __mmask32 low = _mm512_kunpackw(_mm512_kunpackb(mask[3], mask[2]), _mm512_kunpackb(mask[1], mask[0]));
                const __mmask32 high = _mm512_kunpackw(_mm512_kunpackb(mask[7], mask[6]), _mm512_kunpackb(mask[5], mask[4]));
                word = _cvtmask64_u64(_mm512_kunpackd(high, low));
                // A byte per key: its top bit set by any of its bits (the low seven add up to
                // less than the top one, so no carry leaves a byte).
                constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full, top = 0x8080808080808080ull;
                answers = ((((word & low7) + low7) | word) & top) >> 7;
            } else {
                __mmask16 mask[4];
#pragma GCC unroll 4
                for (std::size_t q = 0; q < 4; ++q) mask[q] = slots_holding(keys, offsets, w * 4 + q);
                word = _cvtmask64_u64(_mm512_kunpackd(_mm512_kunpackw(mask[3], mask[2]), _mm512_kunpackw(mask[1], mask[0])));
                constexpr std::uint64_t low15 = 0x7FFF7FFF7FFF7FFFull, top = 0x8000800080008000ull;
                const std::uint64_t any = (((word & low15) + low15) | word) & top;
                answers |= _pdep_u64(_pext_u64(any, top), 0x01010101ull) << (32 * w);
            }
        }
        return answers;
    }

    [[gnu::always_inline]] auto slots_holding(const char *keys, const std::uint64_t *offsets,
                                                                    std::size_t q) const noexcept {
        const std::uint64_t both = offsets[q];
        const Key key = Contiguous<Key>{keys, group}[q];
        const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i *>(buckets_ + std::uint32_t(both)));
        const __m512i line = _mm512_inserti64x4(_mm512_castsi256_si512(first),
                                                _mm256_load_si256(reinterpret_cast<const __m256i *>(buckets_ + (both >> 32))), 1);
        if constexpr (sizeof(Key) == 8)
            return _mm512_cmpeq_epi64_mask(line, _mm512_set1_epi64(static_cast<long long>(key)));
        else
            return _mm512_cmpeq_epi32_mask(line, _mm512_set1_epi32(static_cast<int>(key)));
    }
};

}  // namespace norvale::kernels::avx512
NORVALE_TARGET_END
#endif
