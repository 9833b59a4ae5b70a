// The span sort with AVX2: keys of narrow alphabets packed in vectors.
#include "kernels/spans/span_keys_avx2.hpp"
#include "kernels/spans/span_sort.hpp"
#include "kernels/spans/spans.hpp"

#if defined(NORVALE_X86_TARGETS)
namespace norvale::kernels {

const SpanKernels spans_avx2 = {rank_spans_with<avx2::SpanKeys>};

}  // namespace norvale::kernels
#endif
