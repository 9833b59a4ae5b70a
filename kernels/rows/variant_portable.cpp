// The row kernels on any processor.
#include "kernels/rows/permutation_check.hpp"
#include "kernels/rows/rows.hpp"

namespace norvale::kernels {

const RowKernels rows_portable = {check_with_packed_marks_using<PortableMarking>};

}  // namespace norvale::kernels
