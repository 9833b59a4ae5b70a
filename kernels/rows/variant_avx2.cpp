// The row kernels with AVX2 and BMI: the permutation check marks 32 values to a word with bextr
// and shlx.
#include "kernels/rows/permutation_check.hpp"
#include "kernels/rows/permutation_marking_avx2.hpp"
#include "kernels/rows/rows.hpp"

#if defined(NORVALE_X86_TARGETS)
namespace norvale::kernels {

namespace {

struct BmiMarking {
    template <int PerWord>
    static std::size_t mark_entries(index_word *word, std::intptr_t from, std::intptr_t to, std::size_t reach) noexcept {
        if constexpr (PerWord == 32) return avx2::mark_entries_bmi(word, from, to, reach);
        else return mark_entries_portable<PerWord>(word, from, to, reach);
    }
};

}  // namespace

const RowKernels rows_avx2 = {check_with_packed_marks_using<BmiMarking>};

}  // namespace norvale::kernels
#endif
