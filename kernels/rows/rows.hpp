// The row family's table of bodies: the row kernels that have a body per processor target, and
// the calls that run the best target's.
#pragma once

#include <cstdint>

#include "kernels/dispatch/variants.hpp"
#include "kernels/memory/entries.hpp"

namespace norvale::kernels {

struct RowKernels {
    // Whether `indices` is a permutation of 0 .. n-1, with the marks packed into spare high bits
    // of its entries (permutation_check.hpp): permutation_ok or the first bad position.
    std::intptr_t (*check_with_packed_marks)(intp_entry *indices, std::intptr_t n) noexcept;
};

extern const Variants<RowKernels> row_variants;

// Each target's table, made in that target's source (variant_<target>.cpp).
extern const RowKernels rows_portable;
extern const RowKernels rows_avx2;

inline std::intptr_t check_with_packed_marks(intp_entry *indices, std::intptr_t n) noexcept {
    return chosen<row_variants>().check_with_packed_marks(indices, n);
}

}  // namespace norvale::kernels
