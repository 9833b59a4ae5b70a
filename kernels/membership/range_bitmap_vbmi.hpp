// The range bitmap's lookups with AVX-512 VBMI, for a range of up to 2048 values: the bits of
// the whole range sit in one to four vector registers, indexed by an element's offset from the
// least test value, and byte permutes fetch the byte that holds each element's bit, 64
// elements a step, with no memory access but the elements' own. A range of up to 512 values
// takes one register and one VPERMB; up to 1024, two registers and one VPERMI2B; up to 2048, two
// VPERMI2B and a blend on the index's top bit.
//
// Each lane of the element's width holds its offset; the permute answers every byte of the lane,
// and the lane's lowest byte (its index is the low byte of offset / 8) is the one that counts.
// Lanes whose offset lies past the range answer 0 by their mask. The lookups return how many
// leading elements they answered (whole steps of 64); the caller answers the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <type_traits>

#include "kernels/dispatch/target_region.hpp"
#include "kernels/membership/bitmap_layout.hpp"

#if defined(NORVALE_X86_TARGETS)
NORVALE_TARGET_AVX512VBMI_BEGIN
namespace norvale::kernels::avx512vbmi {

// The widest range whose bits the registers hold.
inline constexpr std::uint64_t register_bits = 2048;

// The bits of offsets 0 .. map.bits-1 from map.lo, in order (bit k is the bitmap's bit at
// position (lo + k) mod 2^held_shift, bitmap_layout.hpp), in the first Registers * 512 bits, and
// zeros past the last whole word that holds them. (The bits past the range in that word are
// those of values outside the range: 0, and the lookups mask them out anyway.)
template <int Registers, typename T>
void range_in_order(const BitmapLayout<T> &map, std::uint64_t (&bits)[register_bits / 64]) noexcept {
    const char *const words = reinterpret_cast<const char *>(map.words);
    const std::uint64_t word_mask = (map.held_mask() >> 6);  // 64-bit words held, less one
    const auto word = [&](std::uint64_t w) noexcept {
        std::uint64_t value;
        std::memcpy(&value, words + 8 * (w & word_mask), sizeof value);
        return value;
    };
    const std::uint64_t first = map.position(map.lo), shift = first & 63;
    const std::size_t count = std::size_t((map.bits + 63) / 64);
    for (std::size_t k = 0; k < std::size_t(Registers) * 8; ++k) {
        if (k >= count) {
            bits[k] = 0;
            continue;
        }
        const std::uint64_t w = (first >> 6) + k;
        bits[k] = shift ? word(w) >> shift | word(w + 1) << (64 - shift) : word(w);
    }
}

// The byte of the range's bits that `index` names in each byte (its low 6, 7 or 8 bits as the
// registers number 1, 2 or 4).
template <int Registers>
[[gnu::always_inline]] inline __m512i range_bytes(const __m512i (&table)[4], __m512i index) noexcept {
    if constexpr (Registers == 1) return _mm512_permutexvar_epi8(index, table[0]);
    const __m512i low = _mm512_permutex2var_epi8(table[0], index, table[1]);
    if constexpr (Registers == 2) return low;
    const __m512i high = _mm512_permutex2var_epi8(table[2], index, table[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high);
}

// One vector of elements of T: offsets, the lanes inside the range, and their answers.
template <typename T, int Registers>
[[gnu::always_inline]] inline std::uint64_t answer_vector(const __m512i (&table)[4], __m512i values, T lo,
                                                          std::uint64_t last) noexcept {
    if constexpr (sizeof(T) == 1) {
        const __m512i offsets = _mm512_sub_epi8(values, _mm512_set1_epi8(static_cast<char>(lo)));
        const __mmask64 inside = _mm512_cmple_epu8_mask(offsets, _mm512_set1_epi8(static_cast<char>(last)));
        const __m512i index = _mm512_and_si512(_mm512_srli_epi16(offsets, 3), _mm512_set1_epi8(0x1F));
        // Byte shifts by lane do not exist: the bit is tested against a byte with only it set.
        const __m512i bit = _mm512_shuffle_epi8(_mm512_set1_epi64(0x8040201008040201ll),
                                                _mm512_and_si512(offsets, _mm512_set1_epi8(7)));
        return _cvtmask64_u64(_mm512_mask_test_epi8_mask(inside, range_bytes<Registers>(table, index), bit));
    } else {
        const __m512i seven = sizeof(T) == 2 ? _mm512_set1_epi16(7) : sizeof(T) == 4 ? _mm512_set1_epi32(7)
                                                                                     : _mm512_set1_epi64(7);
        __m512i offsets, index, bits;
        std::uint64_t inside;
        if constexpr (sizeof(T) == 2) {
            offsets = _mm512_sub_epi16(values, _mm512_set1_epi16(static_cast<short>(lo)));
            inside = _mm512_cmple_epu16_mask(offsets, _mm512_set1_epi16(static_cast<short>(last)));
            index = _mm512_srli_epi16(offsets, 3);
            bits = _mm512_srlv_epi16(range_bytes<Registers>(table, index), _mm512_and_si512(offsets, seven));
            return _mm512_mask_test_epi16_mask(__mmask32(inside), bits, _mm512_set1_epi16(1));
        } else if constexpr (sizeof(T) == 4) {
            offsets = _mm512_sub_epi32(values, _mm512_set1_epi32(static_cast<int>(lo)));
            inside = _mm512_cmple_epu32_mask(offsets, _mm512_set1_epi32(static_cast<int>(last)));
            index = _mm512_srli_epi32(offsets, 3);
            bits = _mm512_srlv_epi32(range_bytes<Registers>(table, index), _mm512_and_si512(offsets, seven));
            return _mm512_mask_test_epi32_mask(__mmask16(inside), bits, _mm512_set1_epi32(1));
        } else {
            offsets = _mm512_sub_epi64(values, _mm512_set1_epi64(static_cast<long long>(lo)));
            inside = _mm512_cmple_epu64_mask(offsets, _mm512_set1_epi64(static_cast<long long>(last)));
            index = _mm512_srli_epi64(offsets, 3);
            bits = _mm512_srlv_epi64(range_bytes<Registers>(table, index), _mm512_and_si512(offsets, seven));
            return _mm512_mask_test_epi64_mask(__mmask8(inside), bits, _mm512_set1_epi64(1));
        }
    }
}

template <typename T, int Registers>
std::size_t lookup_in_registers(const BitmapLayout<T> &map, const char *data, std::size_t n,
                                std::uint8_t *out) noexcept {
    constexpr std::size_t lanes = 64 / sizeof(T);
    std::uint64_t bits[register_bits / 64];
    range_in_order<Registers>(map, bits);
    __m512i table[4];
    for (int r = 0; r < 4; ++r) table[r] = r < Registers ? _mm512_loadu_si512(bits + 8 * r) : _mm512_setzero_si512();
    const T lo = map.lo;
    const std::uint64_t last = map.bits - 1;
    std::size_t j = 0;
    for (; j + 64 <= n; j += 64) {
        std::uint64_t found = 0;  // bit i: element j + i
#pragma GCC unroll 8
        for (std::size_t v = 0; v < sizeof(T); ++v) {
            const __m512i values = _mm512_loadu_si512(data + (j + v * lanes) * sizeof(T));
            found |= answer_vector<T, Registers>(table, values, lo, last) << (v * lanes);
        }
        _mm512_storeu_si512(out + j, _mm512_maskz_mov_epi8(_cvtu64_mask64(found), _mm512_set1_epi8(1)));
    }
    return j;
}

// The lookups for a range of up to register_bits values; 0 (nothing answered) for a wider one.
template <typename T>
std::size_t lookup_range(const BitmapLayout<T> &map, const char *data, std::size_t n, std::uint8_t *out) noexcept {
    if (map.bits <= 512) return lookup_in_registers<T, 1>(map, data, n, out);
    if (map.bits <= 1024) return lookup_in_registers<T, 2>(map, data, n, out);
    if (map.bits <= register_bits) return lookup_in_registers<T, 4>(map, data, n, out);
    return 0;
}

}  // namespace norvale::kernels::avx512vbmi
NORVALE_TARGET_END
#endif
