// Rows of up to 8 bytes reordered through `indices` with AVX-512 (see short_rows.hpp): eight
// entries bounded by one vector minimum before their rows are gathered, and, for adjacent rows
// of 1, 2, 4 or 8 bytes, the give-back eight entries at a time, each narrowed to its row by one
// instruction, while the entries are refilled from a vector of positions. Arrays past the caches
// are read ahead in the gather, and given back past the caches. Compiled for the avx512 target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#include "kernels/dispatch/target_region.hpp"
#include "kernels/memory/entries.hpp"
#include "kernels/memory/prefetch.hpp"
#include "kernels/rows/row_classes.hpp"
#include "kernels/rows/short_rows.hpp"
#include "kernels/status.hpp"

#if defined(NORVALE_X86_TARGETS)
NORVALE_TARGET_AVX512_BEGIN
namespace norvale::kernels::avx512 {

// Rows gathered this far ahead of their turn are requested early, for arrays past the caches.
inline constexpr std::intptr_t gather_ahead = 64;

// Each entry of word[0 .. n) replaced by the row it names, eight at a time: the eight indices
// bounded by a vector minimum and stored back, then each row loaded by its bounded index.
// Returns whether any index had to be bounded (another thread changed it since the check).
template <std::size_t Bytes, std::size_t Stride, bool ReadAhead>
bool gather_rows(index_word *word, const char *first, std::size_t stride, std::intptr_t n) noexcept {
    const std::size_t row_stride = Stride ? Stride : stride, last = std::size_t(n) - 1;
    const __m512i bound = _mm512_set1_epi64(static_cast<long long>(last));
    __mmask8 bounded_any = 0;
    std::intptr_t j = 0;
    for (; j + 8 <= n; j += 8) {
        if constexpr (ReadAhead) {
            // An index not yet bounded: a prefetch of any address is harmless.
            if (j + gather_ahead + 8 <= n)
                for (int e = 0; e < 8; ++e) prefetch_for(first + word[j + gather_ahead + e] * row_stride, true);
        }
        const __m512i k = _mm512_loadu_si512(word + j);
        const __m512i bounded = _mm512_min_epu64(k, bound);
        bounded_any |= _mm512_cmpneq_epu64_mask(k, bounded);
        _mm512_storeu_si512(word + j, bounded);
#pragma GCC unroll 8
        for (int e = 0; e < 8; ++e) word[j + e] = load_short_row<Bytes>(first + word[j + e] * row_stride);
    }
    std::size_t changed = 0;
    for (; j < n; ++j) {
        const std::size_t k = word[j], bounded = k < last ? k : last;
        changed |= k ^ bounded;
        word[j] = load_short_row<Bytes>(first + bounded * row_stride);
    }
    return bounded_any != 0 || changed != 0;
}

// Arrays from this size on are given back with stores that bypass the caches (no read of each
// line before it is written over).
inline constexpr std::size_t give_back_streamed_from = std::size_t(32) << 20;

// The give-back of adjacent rows of 8 bytes past the caches: a block of entries at a time, its
// rows and then its refilled entries written by streaming stores from their first 64-byte
// boundary on (rows and entries need not be aligned alike), the rest of the block by ordinary ones.
inline void give_back_streamed(char *first, index_word *word, std::intptr_t n) noexcept {
    constexpr std::intptr_t block = 512;
    const auto head = [](const void *at) { return std::intptr_t((64 - reinterpret_cast<std::uintptr_t>(at) % 64) % 64 / 8); };
    for (std::intptr_t start = 0; start < n; start += block) {
        const std::intptr_t end = std::min(n, start + block);
        // Both arrays hold 8-byte items: an aligned row or entry stays aligned eight items on.
        std::intptr_t j = start;
        for (const std::intptr_t aligned = std::min(end, start + head(first + 8 * start)); j < aligned; ++j)
            store_short_row<8>(first + 8 * j, word[j]);
        for (; j + 8 <= end; j += 8) _mm512_stream_si512(reinterpret_cast<__m512i *>(first + 8 * j), _mm512_loadu_si512(word + j));
        for (; j < end; ++j) store_short_row<8>(first + 8 * j, word[j]);
        j = start;
        for (const std::intptr_t aligned = std::min(end, start + head(word + start)); j < aligned; ++j) word[j] = std::size_t(j);
        __m512i positions = _mm512_add_epi64(_mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7), _mm512_set1_epi64(j));
        for (; j + 8 <= end; j += 8) {
            _mm512_stream_si512(reinterpret_cast<__m512i *>(word + j), positions);
            positions = _mm512_add_epi64(positions, _mm512_set1_epi64(8));
        }
        for (; j < end; ++j) word[j] = std::size_t(j);
    }
    _mm_sfence();
}

// The give-back of adjacent rows of 1, 2, 4 or 8 bytes: eight rows narrowed from their entries
// and stored at once, the entries refilled with their positions.
template <std::size_t Bytes>
void give_back_adjacent(char *first, index_word *word, std::intptr_t n) noexcept {
    static_assert(Bytes == 1 || Bytes == 2 || Bytes == 4 || Bytes == 8);
    __m512i positions = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i eight = _mm512_set1_epi64(8);
    std::intptr_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m512i rows = _mm512_loadu_si512(word + j);
        char *const to = first + std::size_t(j) * Bytes;
        if constexpr (Bytes == 1) _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm512_cvtepi64_epi8(rows));
        else if constexpr (Bytes == 2) _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm512_cvtepi64_epi16(rows));
        else if constexpr (Bytes == 4) _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), _mm512_cvtepi64_epi32(rows));
        else _mm512_storeu_si512(to, rows);
        _mm512_storeu_si512(word + j, positions);
        positions = _mm512_add_epi64(positions, eight);
    }
    for (; j < n; ++j) {
        store_short_row<Bytes>(first + std::size_t(j) * Bytes, word[j]);
        word[j] = std::size_t(j);
    }
}

// As kernels::reorder_through_indices.
template <std::size_t Bytes>
Status reorder_through_indices(Rows rows, intp_entry *indices, std::intptr_t n) noexcept {
    constexpr bool vector_give_back = Bytes == 1 || Bytes == 2 || Bytes == 4 || Bytes == 8;
    if constexpr (Bytes == 0) {
        return kernels::reorder_through_indices<0>(rows, indices, n);
    } else {
        index_word *const word = words_of(indices);
        const bool read_ahead = std::size_t(n) * Bytes >= far_from;
        bool changed;
        if (rows.stride == Bytes)
            changed = read_ahead ? gather_rows<Bytes, Bytes, true>(word, rows.first, Bytes, n)
                                 : gather_rows<Bytes, Bytes, false>(word, rows.first, Bytes, n);
        else
            changed = read_ahead ? gather_rows<Bytes, 0, true>(word, rows.first, rows.stride, n)
                                 : gather_rows<Bytes, 0, false>(word, rows.first, rows.stride, n);
        if (changed) [[unlikely]] {
            refill_positions(indices, n);
            return Status::input_changed;
        }
        if constexpr (vector_give_back)
            if (rows.stride == Bytes) {
                // Entries aligned to their size keep a row and an entry aligned alike, 8 bytes each.
                if (Bytes == 8 && std::size_t(n) * 8 >= give_back_streamed_from &&
                    reinterpret_cast<std::uintptr_t>(word) % 8 == 0 && reinterpret_cast<std::uintptr_t>(rows.first) % 8 == 0)
                    give_back_streamed(rows.first, word, n);
                else
                    give_back_adjacent<Bytes>(rows.first, word, n);
                return Status::ok;
            }
        give_back<Bytes>(rows.first, rows.stride, word, n);
        return Status::ok;
    }
}

}  // namespace norvale::kernels::avx512
NORVALE_TARGET_END
#endif
