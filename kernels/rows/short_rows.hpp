// Rows of up to 8 bytes, reordered through `indices` itself: each entry takes the row it names (a
// gather of independent loads, no chains of dependent ones), and the rows then go back to the
// array while `indices` is refilled with 0 .. n-1. No extra memory, two row copies per row.
// The permutation check runs first, by itself: the gather expects a checked permutation.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/memory/entries.hpp"
#include "kernels/rows/row_classes.hpp"
#include "kernels/status.hpp"

namespace norvale::kernels {

// A row of up to 8 bytes as an unsigned word, zero-extended, read and written in pieces of 4,
// 2 and 1 bytes at their own widths. Building the word in memory from narrower stores and
// reading it back whole would stall every row on the failed store forwarding.
template <std::size_t Bytes>
inline std::size_t load_short_row(const char *p) noexcept {
    static_assert(Bytes <= sizeof(std::size_t));
    if constexpr (Bytes == sizeof(std::size_t)) {
        return FixedRow<8>::load(p);
    } else {
        std::size_t v = 0, at = 0;
        if constexpr ((Bytes & 4) != 0) v = FixedRow<4>::load(p), at = 4;
        if constexpr ((Bytes & 2) != 0) v |= std::size_t(FixedRow<2>::load(p + at)) << (8 * at), at += 2;
        if constexpr ((Bytes & 1) != 0) v |= std::size_t(FixedRow<1>::load(p + at)) << (8 * at);
        return v;
    }
}

template <std::size_t Bytes>
inline void store_short_row(char *p, std::size_t v) noexcept {
    static_assert(Bytes <= sizeof(std::size_t));
    if constexpr (Bytes == sizeof(std::size_t)) {
        __builtin_memcpy(p, &v, Bytes);
    } else {
        std::size_t at = 0;
        if constexpr ((Bytes & 4) != 0) {
            const std::uint32_t piece = std::uint32_t(v);
            __builtin_memcpy(p, &piece, 4);
            at = 4;
        }
        if constexpr ((Bytes & 2) != 0) {
            const std::uint16_t piece = std::uint16_t(v >> (8 * at));
            __builtin_memcpy(p + at, &piece, 2);
            at += 2;
        }
        if constexpr ((Bytes & 1) != 0) {
            const std::uint8_t piece = std::uint8_t(v >> (8 * at));
            __builtin_memcpy(p + at, &piece, 1);
        }
    }
}

// The give-back of reorder_through_indices: row j from entry j to `array`, and entry j refilled
// with j, from the back. Rows of 8 bytes and their entries move in one loop (which vectorises for
// adjacent rows). Narrower rows are not stored one by one between the stores of the entries,
// which measured three to four times slower: adjacent rows of 1, 2 or 4 bytes are packed into
// one 8-byte store, and other rows are stored in a loop of their own.
template <std::size_t Bytes>
void give_back(char *first, std::size_t stride, index_word *word, std::intptr_t n) noexcept {
    if constexpr (Bytes == sizeof(std::size_t)) {
        for (std::intptr_t j = n - 1; j >= 0; --j) {
            store_short_row<Bytes>(first + std::size_t(j) * stride, word[j]);
            word[j] = std::size_t(j);
        }
    } else {
        std::intptr_t j = n;
        if constexpr ((Bytes == 1 || Bytes == 2 || Bytes == 4) && std::endian::native == std::endian::little) {
            constexpr std::intptr_t per_store = sizeof(std::size_t) / Bytes;
            if (stride == Bytes) {
                for (; j >= per_store; j -= per_store) {
                    const std::intptr_t low = j - per_store;
                    std::size_t packed = 0;  // row `low` in the lowest bytes, as in memory
                    for (std::intptr_t e = per_store - 1; e >= 0; --e) packed = packed << (8 * Bytes) | word[low + e];
                    __builtin_memcpy(first + std::size_t(low) * Bytes, &packed, sizeof packed);
                    for (std::intptr_t e = 0; e < per_store; ++e) word[low + e] = std::size_t(low + e);
                }
            }
        }
        for (std::intptr_t k = j - 1; k >= 0; --k) store_short_row<Bytes>(first + std::size_t(k) * stride, word[k]);
        for (std::intptr_t k = j - 1; k >= 0; --k) word[k] = std::size_t(k);
    }
}

// Every walk ends with `indices` holding 0 .. n-1, also when it stops early.
inline void refill_positions(intp_entry *indices, std::intptr_t n) noexcept {
    index_word *word = words_of(indices);
    for (std::intptr_t j = 0; j < n; ++j) word[j] = std::size_t(j);
}

// Rows of up to 8 bytes fit in an entry of `indices`, whose targets are read once each: so
// `indices` itself can take the reordered rows, a gather of independent loads (no chains of
// dependent ones), and then give them back to `array` while it is refilled with 0 .. n-1.
// No extra memory, two row copies per row. Expects a checked permutation; the rows must not
// share memory with `indices`. An entry that another thread has moved out of range since the
// check is read as 0 and ends the reorder with input_changed before any row moves.
template <std::size_t Bytes>
Status reorder_through_indices(Rows rows, intp_entry *indices, std::intptr_t n) noexcept {
    static_assert(Bytes <= sizeof(std::size_t));
    index_word *word = words_of(indices);
    if constexpr (Bytes > 0) {
        const std::size_t last = std::size_t(n) - 1;
        auto reorder = [&](char *first, std::size_t stride) {
            // Clamped without a branch (a compare and a conditional move), which keeps the loop
            // unrolled; any clamp shows in the or of the differences.
            std::size_t changed = 0;
#pragma GCC unroll 4
            for (std::intptr_t j = 0; j < n; ++j) {
                const std::size_t k = word[j], bounded = k < last ? k : last;
                changed |= k ^ bounded;
                word[j] = load_short_row<Bytes>(first + bounded * stride);
            }
            if (changed != 0) [[unlikely]] {
                refill_positions(indices, n);
                return Status::input_changed;
            }
            // From the back, where the gather has just been.
            give_back<Bytes>(first, stride, word, n);
            return Status::ok;
        };
        // A constant stride for adjacent rows: scaled addressing, and a give-back that vectorises.
        if (rows.stride == Bytes) return reorder(rows.first, Bytes);
        return reorder(rows.first, rows.stride);
    } else {
        refill_positions(indices, n);
        return Status::ok;
    }
}

// reorder_through_indices for a row size known only at run time (up to 8 bytes).
inline Status reorder_through_indices(std::size_t bytes, Rows rows, intp_entry *indices, std::intptr_t n) noexcept {
    switch (bytes) {
        case 0: return reorder_through_indices<0>(rows, indices, n);
        case 1: return reorder_through_indices<1>(rows, indices, n);
        case 2: return reorder_through_indices<2>(rows, indices, n);
        case 3: return reorder_through_indices<3>(rows, indices, n);
        case 4: return reorder_through_indices<4>(rows, indices, n);
        case 5: return reorder_through_indices<5>(rows, indices, n);
        case 6: return reorder_through_indices<6>(rows, indices, n);
        case 7: return reorder_through_indices<7>(rows, indices, n);
        default: return reorder_through_indices<8>(rows, indices, n);
    }
}

}  // namespace norvale::kernels
