// The span sort on any processor.
#include "kernels/spans/span_keys.hpp"
#include "kernels/spans/span_sort.hpp"
#include "kernels/spans/spans.hpp"

namespace norvale::kernels {

const SpanKernels spans_portable = {rank_spans_with<PortableKeys>};

}  // namespace norvale::kernels
