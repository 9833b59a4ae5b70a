#include "kernels/dispatch/target_region.hpp"
#include "kernels/rows/rows.hpp"

namespace norvale::kernels {

#if defined(NORVALE_X86_TARGETS)
const Variants<RowKernels> row_variants = {{&rows_portable, &rows_avx2, &rows_avx512}};
#else
const Variants<RowKernels> row_variants = {{&rows_portable, nullptr, nullptr}};
#endif

}  // namespace norvale::kernels
