// The run passes with AVX-512: a vector of adjacent sorted rows compared with the same rows
// shifted by one, eight inverse entries stored at once from a byte of boundary bits, and the
// run starts of eight rows compressed in a register. Compiled for the avx512 target.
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
#include "kernels/status.hpp"

#if defined(NORVALE_X86_TARGETS)
NORVALE_TARGET_AVX512_BEGIN
namespace norvale::kernels::avx512 {

// Bit r: row r of a vector of rows of Bytes bytes differs from the row before it.
template <std::size_t Bytes>
[[gnu::always_inline]] inline std::uint64_t differing_rows(__m512i current, __m512i previous) noexcept {
    if constexpr (Bytes == 1) return _mm512_cmpneq_epi8_mask(current, previous);
    else if constexpr (Bytes == 2) return _mm512_cmpneq_epi16_mask(current, previous);
    else if constexpr (Bytes == 4) return _mm512_cmpneq_epi32_mask(current, previous);
    else {
        const std::uint64_t lanes = _mm512_cmpneq_epi64_mask(current, previous);  // 8-byte lanes
        if constexpr (Bytes == 8) return lanes;
        else if constexpr (Bytes == 16) return _pext_u64(lanes | lanes >> 1, 0x55);
        else if constexpr (Bytes == 32) return _pext_u64(lanes | lanes >> 1 | lanes >> 2 | lanes >> 3, 0x11);
        else return lanes != 0;
    }
}

// The runs of the eight rows from `at` on, whose boundary bits are `eight`, `run` being the run
// of the row before them: the run before them plus the prefix counts of their bits.
[[gnu::always_inline]] inline __m512i eight_runs(std::intptr_t run, unsigned eight) noexcept {
    const __m512i steps = _mm512_cvtepu8_epi64(_mm_cvtsi64_si128(std::int64_t(boundary_prefix_counts.entry[eight])));
    return _mm512_add_epi64(_mm512_set1_epi64(run), steps);
}

// Words from .. to-1 of the boundary bits of adjacent sorted rows of Bytes bytes (a power of two
// up to 64): a vector holds 64 / Bytes rows, so whole vectors fill whole words. The 64 inverse
// entries of a word are written as soon as its bits are known, eight to a store. See
// sorted_runs_with_words.
template <std::size_t Bytes, bool WithInverse>
std::intptr_t sorted_words(const char *first, std::uint8_t *bits, intp_entry *inverse, std::size_t from, std::size_t to,
                           std::intptr_t run) noexcept {
    constexpr std::size_t per_vector = 64 / Bytes;
    std::intptr_t set = 0;
    for (std::size_t w = from; w < to; ++w) {
        const char *const base = first + 64 * w * Bytes;
        std::uint64_t word = 0;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < 64 / per_vector; ++v) {
            const char *const at = base + 64 * v;
            word |= differing_rows<Bytes>(_mm512_loadu_si512(at), _mm512_loadu_si512(at - Bytes)) << (v * per_vector);
        }
        std::memcpy(bits + 8 * w, &word, 8);
        if constexpr (WithInverse) {
            intp_entry *const out = inverse + 64 * w;
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) {
                const unsigned eight = unsigned(word >> (8 * j)) & 0xFF;
                _mm512_storeu_si512(out + 8 * j, eight_runs(run, eight));
                run += std::popcount(eight);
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

// inverse[k] = the run of sorted row k, from the boundary bits of n rows: eight entries at a
// time.
inline void inverse_from_boundaries(const std::uint8_t *bits, std::intptr_t n, intp_entry *inverse) noexcept {
    std::intptr_t run = -1, k = 0;
    for (; k + 8 <= n; k += 8) {
        const unsigned eight = bits[k / 8];
        _mm512_storeu_si512(inverse + k, eight_runs(run, eight));
        run += std::popcount(eight);
    }
    for (; k < n; ++k) {
        run += (bits[k / 8] >> (k % 8)) & 1;
        inverse[k] = run;
    }
}

// As run_starts_portable: the positions of the set bits. A word with few of them (long runs)
// gives them one by one; a fuller word eight rows at a time, compressed in a register and stored
// under a mask (so that nothing past `runs` entries is written).
inline Status run_starts(const std::uint8_t *bits, std::intptr_t n, intp_entry *starts, std::intptr_t runs) noexcept {
    const __m512i lanes = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    std::intptr_t u = 0;
    for (std::size_t w = 0; std::intptr_t(64 * w) < n; ++w) {
        std::uint64_t word = boundary_word(bits, n, w);
        const int count = std::popcount(word);
        if (count > runs - u) return Status::input_changed;
        const std::intptr_t first = std::intptr_t(64 * w);
        if (count <= 8) {
            for (; word; word &= word - 1) starts[u++] = first + std::countr_zero(word);
            continue;
        }
        for (std::intptr_t at = first; word; word >>= 8, at += 8) {
            const unsigned eight = unsigned(word & 0xFF);
            const __m512i positions =
                _mm512_maskz_compress_epi64(__mmask8(eight), _mm512_add_epi64(lanes, _mm512_set1_epi64(at)));
            _mm512_mask_storeu_epi64(starts + u, __mmask8((1u << std::popcount(eight)) - 1), positions);
            u += std::popcount(eight);
        }
    }
    return u == runs ? Status::ok : Status::input_changed;
}

}  // namespace norvale::kernels::avx512
NORVALE_TARGET_END
#endif
