// The span sort's keys with AVX-512 (span_keys.hpp gives the interface, span_alphabet.hpp the
// layout). A range's bytes come in by one masked load, mask (1 << length) - 1, which reads
// nothing past the range: the zero padding of a short range costs nothing. Narrow alphabets:
// each byte's code is the count of alphabet values above the least that it reaches (one
// compare-into-mask and a masked add per value), then neighbouring codes are multiplied and
// added into wider fields (vpmaddubsw, vpmaddwd) and one truncating move (vpmovwb, vpmovdb)
// gathers the packed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#include "kernels/dispatch/target_region.hpp"
#include "kernels/spans/span_alphabet.hpp"
#include "kernels/spans/span_ranges.hpp"

#if defined(NORVALE_X86_TARGETS)
NORVALE_TARGET_AVX512_BEGIN
namespace norvale::kernels::avx512 {

class SpanKeys {
public:
    SpanKeys(const KeyAlphabet &alphabet, const ByteMatrix &) noexcept : alphabet_(alphabet) {}

    void contiguous(const unsigned char *const *first, const std::ptrdiff_t *length, std::uint64_t *keys,
                    std::size_t count) const noexcept {
        if (alphabet_.bits == 8) {
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned take = length[i] < 8 ? unsigned(length[i]) : 8;
                const __m128i bytes = _mm_maskz_loadu_epi8(__mmask16(_bzhi_u32(0xff, take)), first[i]);
                keys[i] = __builtin_bswap64(std::uint64_t(_mm_cvtsi128_si64(bytes)));
            }
        } else if (alphabet_.bits == 4) {
            __m128i above[16];
            for (int v = 1; v < alphabet_.count; ++v) above[v] = _mm_set1_epi8(char(alphabet_.values[v]));
            const __m128i fields = _mm_set1_epi16(0x0110);  // first code * 16 + second
            for (std::size_t i = 0; i < count; ++i) {
                const __mmask16 inside = __mmask16(_bzhi_u32(0xffff, length[i] < 16 ? unsigned(length[i]) : 16));
                const __m128i bytes = _mm_maskz_loadu_epi8(inside, first[i]);
                __m128i codes = _mm_setzero_si128();
                for (int v = 1; v < alphabet_.count; ++v)
                    codes = _mm_mask_add_epi8(codes, _mm_cmpge_epu8_mask(bytes, above[v]), codes, _mm_set1_epi8(1));
                const __m128i packed = _mm_cvtepi16_epi8(_mm_maddubs_epi16(_mm_maskz_mov_epi8(inside, codes), fields));
                keys[i] = __builtin_bswap64(std::uint64_t(_mm_cvtsi128_si64(packed)));
            }
        } else {
            __m256i above[4];
            for (int v = 1; v < alphabet_.count; ++v) above[v] = _mm256_set1_epi8(char(alphabet_.values[v]));
            const __m256i pairs = _mm256_set1_epi16(0x0104);       // first code * 4 + second
            const __m256i quads = _mm256_set1_epi32(0x00010010);  // first pair * 16 + second
            for (std::size_t i = 0; i < count; ++i) {
                const __mmask32 inside = _bzhi_u32(~0u, length[i] < 32 ? unsigned(length[i]) : 32);
                const __m256i bytes = _mm256_maskz_loadu_epi8(inside, first[i]);
                __m256i codes = _mm256_setzero_si256();
                for (int v = 1; v < alphabet_.count; ++v)
                    codes = _mm256_mask_add_epi8(codes, _mm256_cmpge_epu8_mask(bytes, above[v]), codes,
                                                 _mm256_set1_epi8(1));
                const __m256i fours =
                    _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_maskz_mov_epi8(inside, codes), pairs), quads);
                keys[i] = __builtin_bswap64(std::uint64_t(_mm_cvtsi128_si64(_mm256_cvtepi32_epi8(fours))));
            }
        }
    }

private:
    const KeyAlphabet &alphabet_;
};

}  // namespace norvale::kernels::avx512
NORVALE_TARGET_END
#endif
