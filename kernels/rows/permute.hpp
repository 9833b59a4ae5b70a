// permute_rows' reorder: rows into the order that `indices` gives, in place, once `indices` is
// known to be a permutation, with extra memory of one row (`tmp`).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/memory/entries.hpp"
#include "kernels/rows/permutation_check.hpp"
#include "kernels/rows/reorder.hpp"
#include "kernels/rows/row_classes.hpp"
#include "kernels/rows/rows.hpp"
#include "kernels/rows/short_rows.hpp"
#include "kernels/status.hpp"

namespace norvale::kernels {

// Returns permutation_ok with the rows reordered and `indices` refilled with 0 .. n-1, or the
// first position whose entry is out of range or repeats an earlier one, with both arrays as they
// were. `status` is input_changed when another thread changed `indices` under the reorder: no row
// is lost, and `indices` holds 0 .. n-1.
//
// The best target's check comes first; then rows of up to 8 bytes are reordered through
// `indices`, wider ones along the cycles, several chains at once for rows of up to 128 bytes and
// one chain through `tmp` for wider ones.
inline std::intptr_t permute(Rows rows, std::size_t row_bytes, intp_entry *indices, std::intptr_t n, char *tmp,
                             Status &status) noexcept {
    status = Status::ok;
    const RowKernels &table = chosen<row_variants>();
    const std::intptr_t bad = table.check_with_packed_marks(indices, n);
    if (bad != permutation_ok) return bad;
    if (row_bytes <= sizeof(std::size_t)) {
        status = table.reorder_short_rows[row_bytes](rows, indices, n);
        return permutation_ok;
    }
    status = with_row_class(row_bytes, [&](auto row) {
        if constexpr (decltype(row)::max_bytes <= 128) return follow_cycles_parallel(row, rows, indices, n);
        else return follow_cycles_one_chain(row, rows, indices, n, tmp);
    });
    return permutation_ok;
}

}  // namespace norvale::kernels
