// The row kernels with AVX-512: the run passes a vector of rows at a time, and the reorder of
// short rows through `indices` eight entries at a time; the permutation check is the avx2
// target's (with BMI).
#include "kernels/rows/permutation_check.hpp"
#include "kernels/rows/permutation_marking_avx2.hpp"
#include "kernels/rows/rows.hpp"
#include "kernels/rows/runs.hpp"
#include "kernels/rows/runs_avx512.hpp"
#include "kernels/rows/short_rows_avx512.hpp"

#if defined(NORVALE_X86_TARGETS)
namespace norvale::kernels {

const RowKernels rows_avx512 = {
    .check_with_packed_marks = check_with_packed_marks_using<BmiMarking>,
    .reorder_short_rows = {avx512::reorder_through_indices<0>, avx512::reorder_through_indices<1>,
                           avx512::reorder_through_indices<2>, avx512::reorder_through_indices<3>,
                           avx512::reorder_through_indices<4>, avx512::reorder_through_indices<5>,
                           avx512::reorder_through_indices<6>, avx512::reorder_through_indices<7>,
                           avx512::reorder_through_indices<8>},
    .sorted_runs = {avx512::sorted_runs<1>, avx512::sorted_runs<2>, avx512::sorted_runs<4>, avx512::sorted_runs<8>,
                    avx512::sorted_runs<16>, avx512::sorted_runs<32>, avx512::sorted_runs<64>},
    .inverse_from_boundaries = avx512::inverse_from_boundaries,
    .run_starts = avx512::run_starts,
};

}  // namespace norvale::kernels
#endif
