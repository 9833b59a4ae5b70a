#include "kernels/dispatch/target_region.hpp"
#include "kernels/rows/rows.hpp"

namespace norvale::kernels {

#if defined(NORVALE_X86_TARGETS)
// No body of its own for VBMI: the avx512 one serves there.
const Variants<RowKernels> row_variants = {{&rows_portable, &rows_avx2, &rows_avx512, nullptr}};
#else
const Variants<RowKernels> row_variants = {{&rows_portable, nullptr, nullptr, nullptr}};
#endif

}  // namespace norvale::kernels
