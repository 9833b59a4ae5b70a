// The row kernels with AVX2 and BMI: the permutation check marks 32 values to a word with bextr
// and shlx, and the sorted runs compare a vector of rows at a time.
#include "kernels/rows/permutation_check.hpp"
#include "kernels/rows/permutation_marking_avx2.hpp"
#include "kernels/rows/rows.hpp"
#include "kernels/rows/runs.hpp"
#include "kernels/rows/runs_avx2.hpp"
#include "kernels/rows/short_rows.hpp"

#if defined(NORVALE_X86_TARGETS)
namespace norvale::kernels {

const RowKernels rows_avx2 = {
    .check_with_packed_marks = check_with_packed_marks_using<BmiMarking>,
    .reorder_short_rows = {reorder_through_indices<0>, reorder_through_indices<1>, reorder_through_indices<2>,
                           reorder_through_indices<3>, reorder_through_indices<4>, reorder_through_indices<5>,
                           reorder_through_indices<6>, reorder_through_indices<7>, reorder_through_indices<8>},
    .sorted_runs = {avx2::sorted_runs<1>, avx2::sorted_runs<2>, avx2::sorted_runs<4>, avx2::sorted_runs<8>,
                    avx2::sorted_runs<16>, avx2::sorted_runs<32>, avx2::sorted_runs<64>},
    .inverse_from_boundaries = inverse_from_boundaries_portable,
    .run_starts = run_starts_portable,
};

}  // namespace norvale::kernels
#endif
