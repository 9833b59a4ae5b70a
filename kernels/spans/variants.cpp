#include "kernels/dispatch/target_region.hpp"
#include "kernels/spans/spans.hpp"

namespace norvale::kernels {

#if defined(NORVALE_X86_TARGETS)
// No body of its own for VBMI: the avx512 one serves there.
const Variants<SpanKernels> span_variants = {{&spans_portable, &spans_avx2, &spans_avx512, nullptr}};
#else
const Variants<SpanKernels> span_variants = {{&spans_portable, nullptr, nullptr, nullptr}};
#endif

}  // namespace norvale::kernels
