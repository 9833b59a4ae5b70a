// The span sort with AVX-512: every key read by one masked load, narrow alphabets packed in
// vectors.
#include "kernels/spans/span_keys_avx512.hpp"
#include "kernels/spans/span_sort.hpp"
#include "kernels/spans/spans.hpp"

#if defined(NORVALE_X86_TARGETS)
namespace norvale::kernels {

const SpanKernels spans_avx512 = {rank_spans_with<avx512::SpanKeys>};

}  // namespace norvale::kernels
#endif
