#include "kernels/dispatch/target_region.hpp"
#include "kernels/rows/rows.hpp"

namespace norvale::kernels {

#if defined(NORVALE_X86_TARGETS)
// No AVX-512 body: the avx2 one serves there.
const Variants<RowKernels> row_variants = {{&rows_portable, &rows_avx2, nullptr, nullptr}};
#else
const Variants<RowKernels> row_variants = {{&rows_portable, nullptr, nullptr, nullptr}};
#endif

}  // namespace norvale::kernels
