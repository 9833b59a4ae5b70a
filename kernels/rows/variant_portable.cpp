// The row kernels on any processor.
#include "kernels/rows/permutation_check.hpp"
#include "kernels/rows/rows.hpp"
#include "kernels/rows/runs.hpp"

namespace norvale::kernels {

const RowKernels rows_portable = {
    .check_with_packed_marks = check_with_packed_marks_using<PortableMarking>,
    .sorted_runs = {sorted_runs_portable<1>, sorted_runs_portable<2>, sorted_runs_portable<4>, sorted_runs_portable<8>,
                    sorted_runs_portable<16>, sorted_runs_portable<32>, sorted_runs_portable<64>},
    .inverse_from_boundaries = inverse_from_boundaries_portable,
    .run_starts = run_starts_portable,
};

}  // namespace norvale::kernels
