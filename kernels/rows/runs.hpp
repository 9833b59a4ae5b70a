// Runs of equal rows in sorted order, found in two passes over boundary bits.
//
// The boundary bits of n rows take ceil(n / 8) bytes: bit k (bit k % 8 of byte k / 8) is set
// when the row at sorted position k differs from the one before it, and bit 0 always. So
// run u covers the sorted positions from the u-th set bit up to the next.
//
// 1. The neighbour pass sets the bits: over adjacent sorted rows of 2^k bytes a target's vector
//    loop compares a vector of rows with the same vector shifted by one row (the row family's
//    table), any other rows one pair at a time (mark_sorted_boundaries); with an order, the rows
//    are visited through it and the inverse is written on the way (mark_ordered_boundaries).
//    The inverse of sorted rows is written from the bits afterwards, in a pass of its own.
// 2. The run pass lists the run starts from the bits, then turns them into first positions and
//    counts (runs_from_starts).
// run_passes.hpp runs both with the best target's loops.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/memory/entries.hpp"
#include "kernels/memory/prefetch.hpp"
#include "kernels/rows/row_classes.hpp"
#include "kernels/status.hpp"

namespace norvale::kernels {

static_assert(std::endian::native == std::endian::little, "the boundary bits are read as little-endian words");

// Bytes of boundary bits for n rows.
inline std::size_t boundary_bytes(std::intptr_t n) noexcept { return (std::size_t(n) + 7) / 8; }

// Word w of the bits (bits 64w .. 64w + 63), of which only those below n count: the bytes past
// the bits are not read, and bits past n (another thread may have set them) are dropped.
inline std::uint64_t boundary_word(const std::uint8_t *bits, std::intptr_t n, std::size_t w) noexcept {
    const std::size_t first = 64 * w;
    std::uint64_t word = 0;
    if (first + 64 <= std::size_t(n)) {
        std::memcpy(&word, bits + first / 8, 8);
        return word;
    }
    std::memcpy(&word, bits + first / 8, boundary_bytes(n) - first / 8);
    return word & ((std::uint64_t(1) << (std::size_t(n) - first)) - 1);
}

// Stores the word of bits 64w .. on, as far as the bits of n rows reach.
inline void store_boundary_word(std::uint8_t *bits, std::intptr_t n, std::size_t w, std::uint64_t word) noexcept {
    const std::size_t first = 64 * w;
    std::memcpy(bits + first / 8, &word, std::min<std::size_t>(8, boundary_bytes(n) - first / 8));
}

// Sets the boundary bits of n >= 1 sorted rows (rows[k] for sorted position k), one pair at a
// time, in the words of bits from `from_word` on (up to `to_word`, or to the end); returns the
// number of bits set there.
template <typename Row>
std::intptr_t mark_sorted_boundaries(Row row, Rows rows, std::intptr_t n, std::uint8_t *bits, std::size_t from_word = 0,
                                     std::size_t to_word = SIZE_MAX) noexcept {
    std::intptr_t runs = 0;
    for (std::size_t w = from_word; w < to_word && std::intptr_t(64 * w) < n; ++w) {
        const std::intptr_t first = std::intptr_t(64 * w), end = std::min<std::intptr_t>(n, first + 64);
        std::uint64_t word = first == 0;
        for (std::intptr_t k = std::max<std::intptr_t>(first, 1); k < end; ++k)
            word |= std::uint64_t(!row.equal(rows[k - 1], rows[k])) << (k - first);
        store_boundary_word(bits, n, w, word);
        runs += std::popcount(word);
    }
    return runs;
}

// The same for n >= 1 rows visited through `order` (sorted position k is row order[k]); `inverse`,
// if not null, receives the run of every row. Each order entry is read once and bounded where it
// is used: another thread may change it under the pass, which then ends with input_changed.
template <bool WithInverse, typename Row>
Status mark_ordered_boundaries(Row row, Rows rows, std::intptr_t n, const intp_entry *order, std::uint8_t *bits,
                               intp_entry *inverse, std::intptr_t &runs) noexcept {
    runs = 0;
    const std::intptr_t p0 = order[0];
    if (std::size_t(p0) >= std::size_t(n)) return Status::input_changed;
    if constexpr (WithInverse) inverse[p0] = 0;
    // A local count, kept in a register: `runs` could alias the bits written through a byte pointer.
    std::intptr_t run = 0;
    const char *previous = rows[p0];
    std::uint64_t word = 1;
    const bool far = std::size_t(n) * row.bytes() >= far_from;
    for (std::intptr_t k = 1; k < n; ++k) {
        // The rows and inverse entries are scattered: fetch them ahead of use.
        if (k + prefetch_distance < n) {
            const std::intptr_t ahead = order[k + prefetch_distance];
            prefetch_for(rows[ahead], far);
            if constexpr (Row::max_bytes > 64) prefetch_for(rows[ahead] + row.bytes() - 1, far);
            if constexpr (WithInverse) prefetch_for(inverse + ahead, far);
        }
        const std::intptr_t p = order[k];
        if (std::size_t(p) >= std::size_t(n)) [[unlikely]] return Status::input_changed;
        const char *current = rows[p];
        const bool boundary = !row.equal(previous, current);
        word |= std::uint64_t(boundary) << (k & 63);
        run += boundary;
        if constexpr (WithInverse) inverse[p] = run;
        previous = current;
        if ((k & 63) == 63) {
            store_boundary_word(bits, n, std::size_t(k) / 64, word);
            word = 0;
        }
    }
    if ((n & 63) != 0) store_boundary_word(bits, n, std::size_t(n) / 64, word);
    runs = run + 1;
    return Status::ok;
}

// The portable loops of the row family's run passes (rows.hpp has the table).

// Byte i of entry b: how many bits of b lie at or below bit i (the run steps of 8 rows whose
// boundary bits are b).
inline constexpr auto boundary_prefix_counts = [] {
    struct Table {
        std::uint64_t entry[256];
    } table{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i)
            table.entry[b] |= std::uint64_t(std::popcount(b & ((2u << i) - 1))) << (8 * i);
    return table;
}();

// inverse[k] = the run of sorted row k for the rows of words from_word .. to_word - 1 of the
// boundary bits of n rows, `run` being the run of the row before them; returns the run of the
// last row written.
inline std::intptr_t write_inverse(const std::uint8_t *bits, std::intptr_t n, std::size_t from_word, std::size_t to_word,
                                   std::intptr_t run, intp_entry *inverse) noexcept {
    for (std::size_t w = from_word; w < to_word && std::intptr_t(64 * w) < n; ++w) {
        const std::uint64_t word = boundary_word(bits, n, w);
        const std::intptr_t first = std::intptr_t(64 * w), end = std::min<std::intptr_t>(n, first + 64);
        for (std::intptr_t k = first; k < end; ++k) {
            run += std::intptr_t((word >> (k - first)) & 1);
            inverse[k] = run;
        }
    }
    return run;
}

// inverse[k] = the run of sorted row k, from the boundary bits of n rows.
inline void inverse_from_boundaries_portable(const std::uint8_t *bits, std::intptr_t n, intp_entry *inverse) noexcept {
    write_inverse(bits, n, 0, SIZE_MAX, -1, inverse);
}

// The row family's sorted runs (rows.hpp): the boundary bits of n >= 1 adjacent rows of Bytes
// bytes and, when `inverse` is not null, the run of every row; the number of runs.
template <std::size_t Bytes>
std::intptr_t sorted_runs_portable(const char *first, std::intptr_t n, std::uint8_t *bits, intp_entry *inverse) noexcept {
    const std::intptr_t runs = mark_sorted_boundaries(FixedRow<Bytes>{}, Rows{const_cast<char *>(first), Bytes}, n, bits);
    if (inverse) inverse_from_boundaries_portable(bits, n, inverse);
    return runs;
}

// The sorted runs with a target's vector loop over the whole words of bits in between: the
// first word (whose first row has no row before it) and the rows past the last whole word are
// compared one pair at a time. `words(first, bits, inverse, from, to, run)` sets the words
// from .. to-1 (rows 64 * from on, each with a row before it), writes their inverse when
// `inverse` is not null, `run` being the run of the row before them, and returns the number of
// bits it set.
template <std::size_t Bytes, typename Words>
std::intptr_t sorted_runs_with_words(const char *first, std::intptr_t n, std::uint8_t *bits, intp_entry *inverse,
                                     Words words) noexcept {
    const Rows rows{const_cast<char *>(first), Bytes};
    const std::size_t whole_words = std::size_t(n) / 64, rest = whole_words > 1 ? whole_words : 1;
    std::intptr_t runs = mark_sorted_boundaries(FixedRow<Bytes>{}, rows, n, bits, 0, 1);
    if (inverse) write_inverse(bits, n, 0, 1, -1, inverse);
    if (whole_words > 1) runs += words(first, bits, inverse, 1, whole_words, runs - 1);
    const std::intptr_t last_run = runs - 1;
    runs += mark_sorted_boundaries(FixedRow<Bytes>{}, rows, n, bits, rest);
    if (inverse) write_inverse(bits, n, rest, SIZE_MAX, last_run, inverse);
    return runs;
}

// starts[u] = the position of the u-th set bit among the boundary bits of n rows, for the `runs`
// entries of `starts`; input_changed when the bits hold another number of runs (another thread
// wrote them since they were counted), and then no entry past `runs` is written.
inline Status run_starts_portable(const std::uint8_t *bits, std::intptr_t n, intp_entry *starts,
                                  std::intptr_t runs) noexcept {
    std::intptr_t u = 0;
    for (std::size_t w = 0; std::intptr_t(64 * w) < n; ++w) {
        for (std::uint64_t word = boundary_word(bits, n, w); word; word &= word - 1) {
            if (u == runs) return Status::input_changed;
            starts[u++] = std::intptr_t(64 * w) + std::countr_zero(word);
        }
    }
    return u == runs ? Status::ok : Status::input_changed;
}

// From the run starts in `index` (sorted positions, increasing): index[u] becomes the first input
// position of run u (through `order` when given), and counts (if not null) the length of every
// run. The starts are read once each; with an order, a start or an order entry out of range (the
// arrays changed under the pass) ends it with input_changed.
inline Status runs_from_starts(std::intptr_t n, const intp_entry *order, intp_entry *index, intp_entry *counts,
                               std::intptr_t runs) noexcept {
    if (runs == 0) return Status::ok;
    if (counts) {
        // The next run's start is read before this run's is replaced by its count.
        std::intptr_t start = index[0];
        for (std::intptr_t u = 0; u + 1 < runs; ++u) {
            const std::intptr_t next = index[u + 1];
            counts[u] = next - start;
            start = next;
        }
        counts[runs - 1] = n - start;
    }
    if (order) {
        for (std::intptr_t u = 0; u < runs; ++u) {
            const std::size_t start = std::size_t(index[u]);
            if (start >= std::size_t(n)) return Status::input_changed;
            const std::intptr_t position = order[start];
            if (std::size_t(position) >= std::size_t(n)) return Status::input_changed;
            index[u] = position;
        }
    }
    return Status::ok;
}

}  // namespace norvale::kernels
