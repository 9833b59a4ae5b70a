// The sorted runs with AVX2: a vector of adjacent sorted rows compared byte by byte with the same
// rows shifted by one, the bytes' answers folded to one bit a row, and four inverse entries
// stored at once from four rows' boundary bits. Compiled for the avx2 target.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "kernels/dispatch/target_region.hpp"
#include "kernels/memory/entries.hpp"
#include "kernels/rows/row_classes.hpp"
#include "kernels/rows/runs.hpp"

#if defined(NORVALE_X86_TARGETS)
NORVALE_TARGET_AVX2_BEGIN
namespace norvale::kernels::avx2 {

// Bit r: row r of the 32 / Bytes rows (Bytes up to 32) of a vector differs from the row before
// it. A row differs when any of its bytes does: the bits of the differing bytes are folded
// onto the first byte of each row, then picked.
template <std::size_t Bytes>
[[gnu::always_inline]] inline std::uint64_t differing_rows(__m256i current, __m256i previous) noexcept {
    std::uint64_t bytes = ~std::uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(current, previous)));
    if constexpr (Bytes == 1) return bytes;
    for (std::size_t fold = 1; fold < Bytes; fold *= 2) bytes |= bytes >> fold;
    constexpr std::uint64_t first_bytes = [] {
        std::uint64_t mask = 0;
        for (std::size_t b = 0; b < 32; b += Bytes) mask |= std::uint64_t(1) << b;
        return mask;
    }();
    return _pext_u64(bytes, first_bytes);
}

// As avx512::sorted_words, 32 bytes of rows to a vector (rows of 64 bytes take two), four inverse
// entries to a store.
template <std::size_t Bytes, bool WithInverse>
std::intptr_t sorted_words(const char *first, std::uint8_t *bits, intp_entry *inverse, std::size_t from, std::size_t to,
                           std::intptr_t run) noexcept {
    std::intptr_t set = 0;
    for (std::size_t w = from; w < to; ++w) {
        const char *const base = first + 64 * w * Bytes;
        std::uint64_t word = 0;
        if constexpr (Bytes <= 32) {
            constexpr std::size_t per_vector = 32 / Bytes;
#pragma GCC unroll 16
            for (std::size_t v = 0; v < 64 / per_vector; ++v) {
                const char *const at = base + 32 * v;
                const __m256i current = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
                const __m256i previous = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at - Bytes));
                word |= differing_rows<Bytes>(current, previous) << (v * per_vector);
            }
        } else {
            for (std::size_t r = 0; r < 64; ++r) {
                const char *const at = base + Bytes * r;
                const auto half_differs = [&](std::size_t offset) {
                    const __m256i current = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + offset));
                    const __m256i previous = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + offset - Bytes));
                    return ~_mm256_movemask_epi8(_mm256_cmpeq_epi8(current, previous));
                };
                word |= std::uint64_t((half_differs(0) | half_differs(32)) != 0) << r;
            }
        }
        std::memcpy(bits + 8 * w, &word, 8);
        if constexpr (WithInverse) {
            intp_entry *const out = inverse + 64 * w;
#pragma GCC unroll 16
            for (int q = 0; q < 16; ++q) {
                const unsigned four = unsigned(word >> (4 * q)) & 0xF;
                const __m256i steps = _mm256_cvtepu8_epi64(
                    _mm_cvtsi32_si128(static_cast<int>(std::uint32_t(boundary_prefix_counts.entry[four]))));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * q),
                                    _mm256_add_epi64(_mm256_set1_epi64x(run), steps));
                run += std::popcount(four);
            }
        }
        set += std::popcount(word);
    }
    return set;
}

template <std::size_t Bytes>
std::intptr_t sorted_runs(const char *first, std::intptr_t n, std::uint8_t *bits, intp_entry *inverse) noexcept {
    return sorted_runs_with_words<Bytes>(first, n, bits, inverse, inverse ? sorted_words<Bytes, true> : sorted_words<Bytes, false>);
}

}  // namespace norvale::kernels::avx2
NORVALE_TARGET_END
#endif
