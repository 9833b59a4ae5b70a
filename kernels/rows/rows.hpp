// The row family's table of bodies: the row kernels that have a body per processor target
// (permute.hpp and run_passes.hpp run the best target's).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch/variants.hpp"
#include "kernels/memory/entries.hpp"
#include "kernels/rows/row_classes.hpp"
#include "kernels/status.hpp"

namespace norvale::kernels {

// Adjacent sorted rows of 2^k bytes for k = 0 .. 6 have a vector loop of their own.
inline constexpr int vector_row_sizes = 7;

struct RowKernels {
    // Whether `indices` is a permutation of 0 .. n-1, with the marks packed into spare high bits
    // of its entries (permutation_check.hpp): permutation_ok or the first bad position.
    std::intptr_t (*check_with_packed_marks)(intp_entry *indices, std::intptr_t n) noexcept;

    // Rows of 0 to 8 bytes (entry k: rows of k bytes) reordered through `indices`, which must be
    // a checked permutation (short_rows.hpp).
    Status (*reorder_short_rows[9])(Rows rows, intp_entry *indices, std::intptr_t n) noexcept;

    // The boundary bits of n >= 1 adjacent sorted rows of 2^k bytes (runs.hpp), entry k, and,
    // when `inverse` is not null, the run of every row; returns the number of runs.
    std::intptr_t (*sorted_runs[vector_row_sizes])(const char *first, std::intptr_t n, std::uint8_t *bits,
                                                   intp_entry *inverse) noexcept;

    // inverse[k] = the run of sorted row k, from the boundary bits of n rows (of other rows).
    void (*inverse_from_boundaries)(const std::uint8_t *bits, std::intptr_t n, intp_entry *inverse) noexcept;

    // starts[u] = the position of the u-th set bit, for `runs` entries; input_changed when the
    // bits hold another number of runs.
    Status (*run_starts)(const std::uint8_t *bits, std::intptr_t n, intp_entry *starts, std::intptr_t runs) noexcept;
};

extern const Variants<RowKernels> row_variants;

// Each target's table, made in that target's source (variant_<target>.cpp).
extern const RowKernels rows_portable;
extern const RowKernels rows_avx2;
extern const RowKernels rows_avx512;

}  // namespace norvale::kernels
