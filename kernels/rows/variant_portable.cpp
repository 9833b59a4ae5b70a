// The row kernels on any processor.
#include "kernels/rows/permutation_check.hpp"
#include "kernels/rows/rows.hpp"
#include "kernels/rows/runs.hpp"
#include "kernels/rows/short_rows.hpp"

namespace norvale::kernels {

// The kernels that row_variants lists first, and the only ones it lists off x86 targets. Entry b
// of reorder_short_rows reorders rows of exactly b bytes, from 0 to 8, while sorted_runs holds one
// kernel per power-of-two width from 1 to 64.
const RowKernels rows_portable = {
    .check_with_packed_marks = check_with_packed_marks_using<PortableMarking>,
    .reorder_short_rows = {reorder_through_indices<0>, reorder_through_indices<1>, reorder_through_indices<2>,
                           reorder_through_indices<3>, reorder_through_indices<4>, reorder_through_indices<5>,
                           reorder_through_indices<6>, reorder_through_indices<7>, reorder_through_indices<8>},
    .sorted_runs = {sorted_runs_portable<1>, sorted_runs_portable<2>, sorted_runs_portable<4>, sorted_runs_portable<8>,
                    sorted_runs_portable<16>, sorted_runs_portable<32>, sorted_runs_portable<64>},
    .inverse_from_boundaries = inverse_from_boundaries_portable,
    .run_starts = run_starts_portable,
};

}  // namespace norvale::kernels
