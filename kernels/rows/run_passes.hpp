// The two passes of run_distinct over rows in sorted order, with the best target's loops: the
// neighbour pass sets the boundary bits (and the inverse), the run pass places every run's
// first position and count. The bits and the passes are described in runs.hpp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernels/memory/entries.hpp"
#include "kernels/rows/row_classes.hpp"
#include "kernels/rows/rows.hpp"
#include "kernels/rows/runs.hpp"
#include "kernels/status.hpp"

namespace norvale::kernels {

// The boundary bits of the n rows in sorted order (through `order` when it is not null), into
// `bits` (boundary_bytes(n) bytes); inverse, if not null, gets the run of every row; `runs` the
// number of runs. input_changed when an order entry was out of range where the pass read it.
inline Status mark_runs(Rows rows, std::size_t row_bytes, std::intptr_t n, const intp_entry *order, std::uint8_t *bits,
                        intp_entry *inverse, std::intptr_t &runs) noexcept {
    runs = 0;
    if (n == 0) return Status::ok;
    if (order)
        return with_row_class(row_bytes, [&](auto row) {
            return inverse ? mark_ordered_boundaries<true>(row, rows, n, order, bits, inverse, runs)
                           : mark_ordered_boundaries<false>(row, rows, n, order, bits, inverse, runs);
        });
    const RowKernels &table = chosen<row_variants>();
    const int size_class = std::countr_zero(row_bytes);
    if (std::has_single_bit(row_bytes) && size_class < vector_row_sizes && rows.stride == row_bytes) {
        runs = table.sorted_runs[size_class](rows.first, n, bits, inverse);
        return Status::ok;
    }
    runs = with_row_class(row_bytes, [&](auto row) { return mark_sorted_boundaries(row, rows, n, bits); });
    if (inverse) table.inverse_from_boundaries(bits, n, inverse);
    return Status::ok;
}

// index[u] = the first input position of run u (through `order` when given) and counts (if not
// null) the length of every run, for the `runs` runs that index and counts hold, from the
// boundary bits of n rows. The bits and `order` are read again here, and could have changed
// since the neighbour pass: another number of runs, or a position out of range, end the pass
// with input_changed.
inline Status place_runs(const std::uint8_t *bits, std::intptr_t n, const intp_entry *order, intp_entry *index,
                         intp_entry *counts, std::intptr_t runs) noexcept {
    if (n == 0) return Status::ok;
    const Status listed = chosen<row_variants>().run_starts(bits, n, index, runs);
    if (listed != Status::ok) return listed;
    return runs_from_starts(n, order, index, counts, runs);
}

}  // namespace norvale::kernels
