// The row kernels with AVX2 and BMI: the permutation check marks 32 values to a word with bextr
// and shlx; the run passes are the portable ones.
#include "kernels/rows/permutation_check.hpp"
#include "kernels/rows/permutation_marking_avx2.hpp"
#include "kernels/rows/rows.hpp"
#include "kernels/rows/runs.hpp"

#if defined(NORVALE_X86_TARGETS)
namespace norvale::kernels {

const RowKernels rows_avx2 = {
    .check_with_packed_marks = check_with_packed_marks_using<BmiMarking>,
    .sorted_runs = {sorted_runs_portable<1>, sorted_runs_portable<2>, sorted_runs_portable<4>, sorted_runs_portable<8>,
                    sorted_runs_portable<16>, sorted_runs_portable<32>, sorted_runs_portable<64>},
    .inverse_from_boundaries = inverse_from_boundaries_portable,
    .run_starts = run_starts_portable,
};

}  // namespace norvale::kernels
#endif
