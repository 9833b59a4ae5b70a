// The permutation check's marking loop with BMI1 and BMI2, compiled for the avx2 target (every
// processor with AVX2 has both). Mark v is bit v % 32 of the high half of word v / 32 (bit
// 32 + v % 32 of the word, as in check_permutation_packed<32>), so a 32-bit shlx, whose count is
// taken modulo 32, makes the mark of v as it stands, and a 32-bit or puts it in place; bextr
// takes bits 5 .. k-1 of v (reach = 2^k - 1), the word number cut to reach. The or of the
// entries runs in SSE2 registers, four entries to an or, off the integer units. An entry above
// `reach` may mark another bit of the mark words than the portable loop would; the check
// refuses it either way. About a third less time than the portable loop.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#include "kernels/dispatch/target_region.hpp"
#include "kernels/memory/entries.hpp"
#include "kernels/rows/permutation_check.hpp"

#if defined(NORVALE_X86_TARGETS)
NORVALE_TARGET_AVX2_BEGIN
namespace norvale::kernels::avx2 {

typedef std::uint32_t mark_half __attribute__((aligned(1), may_alias));

[[gnu::always_inline]] inline std::uint32_t shift_left_modulo_32(std::uint32_t x, std::uint32_t count) noexcept {
    std::uint32_t shifted;
    asm("shlx %2, %1, %0" : "=r"(shifted) : "r"(x), "r"(count));
    return shifted;
}

[[gnu::always_inline]] inline void mark_bmi(char *high_halves, unsigned word_field, std::size_t v) noexcept {
    *reinterpret_cast<mark_half *>(high_halves + 8 * __builtin_ia32_bextr_u64(v, word_field)) |=
        shift_left_modulo_32(1, std::uint32_t(v));
}

inline std::size_t mark_entries_bmi(index_word *word, std::intptr_t from, std::intptr_t to, std::size_t reach) noexcept {
    static_assert(std::endian::native == std::endian::little);
    const unsigned value_bits = unsigned(std::popcount(reach));
    const unsigned word_bits = value_bits > 5 ? value_bits - 5 : 0;
    const unsigned word_field = 5 | word_bits << 8;  // bextr's control: start 5, length word_bits
    char *const high_halves = reinterpret_cast<char *>(word) + 4;
    // The entries read here all lie at or after `from`, past every mark word.
    __m128i all_pairs = _mm_setzero_si128();
    std::intptr_t j = to;
    for (; j - 4 >= from; j -= 4) {
        const index_word *group = word + (j - 4);
        all_pairs = _mm_or_si128(all_pairs, _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(group)),
                                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(group + 2))));
        mark_bmi(high_halves, word_field, group[3]);
        mark_bmi(high_halves, word_field, group[2]);
        mark_bmi(high_halves, word_field, group[1]);
        mark_bmi(high_halves, word_field, group[0]);
    }
    std::size_t all_entries = std::size_t(_mm_cvtsi128_si64(all_pairs)) |
                              std::size_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(all_pairs, all_pairs)));
    for (--j; j >= from; --j) {
        all_entries |= word[j];
        mark_bmi(high_halves, word_field, word[j]);
    }
    return all_entries;
}

}  // namespace norvale::kernels::avx2
NORVALE_TARGET_END

namespace norvale::kernels {

// The marking loop of the avx2 target, for check_permutation_packed.
struct BmiMarking {
    template <int PerWord>
    static std::size_t mark_entries(index_word *word, std::intptr_t from, std::intptr_t to, std::size_t reach) noexcept {
        if constexpr (PerWord == 32) return avx2::mark_entries_bmi(word, from, to, reach);
        else return mark_entries_portable<PerWord>(word, from, to, reach);
    }
};

}  // namespace norvale::kernels
#endif
