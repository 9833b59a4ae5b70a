#include "kernels/dispatch/target_region.hpp"
#include "kernels/spans/spans.hpp"

namespace norvale::kernels {

#if defined(NORVALE_X86_TARGETS)
const Variants<SpanKernels> span_variants = {{&spans_portable, &spans_avx2, &spans_avx512}};
#else
const Variants<SpanKernels> span_variants = {{&spans_portable, nullptr, nullptr}};
#endif

}  // namespace norvale::kernels
