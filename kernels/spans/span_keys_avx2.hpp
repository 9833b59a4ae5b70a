// The span sort's keys with AVX2 (span_keys.hpp gives the interface, span_alphabet.hpp the
// layout). Whole bytes: one 8-byte load where src goes on far enough, as on any processor.
// Narrow alphabets: the range's bytes in one vector (from a zeroed copy where src ends sooner
// than the vector), each byte's code counted from unsigned compares with the alphabet values,
// the codes past the range cleared, and neighbouring codes multiplied and added into bytes
// (vpmaddubsw, vpmaddwd) that one shuffle gathers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "kernels/dispatch/target_region.hpp"
#include "kernels/spans/span_alphabet.hpp"
#include "kernels/spans/span_keys.hpp"
#include "kernels/spans/span_ranges.hpp"

#if defined(NORVALE_X86_TARGETS)
NORVALE_TARGET_AVX2_BEGIN
namespace norvale::kernels::avx2 {

class SpanKeys {
public:
    SpanKeys(const KeyAlphabet &alphabet, const ByteMatrix &src) noexcept
        : alphabet_(alphabet), end_(readable_end(src)) {}

    void contiguous(const unsigned char *const *first, const std::ptrdiff_t *length, std::uint64_t *keys,
                    std::size_t count) const noexcept {
        if (alphabet_.bits == 8) {
            for (std::size_t i = 0; i < count; ++i) {
                if (end_ - first[i] >= 8) {
                    std::uint64_t word;
                    std::memcpy(&word, first[i], 8);
                    keys[i] = keep_top_bytes(__builtin_bswap64(word), length[i]);
                } else {
                    keys[i] = key_by_bytes(alphabet_, first[i], length[i], 1);
                }
            }
        } else if (alphabet_.bits == 4) {
            __m128i above[16];
            for (int v = 1; v < alphabet_.count; ++v) above[v] = _mm_set1_epi8(char(alphabet_.values[v]));
            const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
            const __m128i fields = _mm_set1_epi16(0x0110);  // first code * 16 + second
            for (std::size_t i = 0; i < count; ++i) {
                const int take = length[i] < 16 ? int(length[i]) : 16;
                const __m128i bytes = load_16(first[i], take);
                __m128i codes = _mm_setzero_si128();
                for (int v = 1; v < alphabet_.count; ++v)
                    codes = _mm_sub_epi8(codes, _mm_cmpeq_epi8(_mm_max_epu8(bytes, above[v]), bytes));
                codes = _mm_and_si128(codes, _mm_cmpgt_epi8(_mm_set1_epi8(char(take)), lanes));
                const __m128i fours = _mm_maddubs_epi16(codes, fields);
                keys[i] = __builtin_bswap64(std::uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(fours, fours))));
            }
        } else {
            __m256i above[4];
            for (int v = 1; v < alphabet_.count; ++v) above[v] = _mm256_set1_epi8(char(alphabet_.values[v]));
            const __m256i lanes = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                                   19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
            const __m256i pairs = _mm256_set1_epi16(0x0104);       // first code * 4 + second
            const __m256i quads = _mm256_set1_epi32(0x00010010);  // first pair * 16 + second
            // The low byte of every 32-bit field to the front of its 128-bit half.
            const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4,
                                                    8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
            for (std::size_t i = 0; i < count; ++i) {
                const int take = length[i] < 32 ? int(length[i]) : 32;
                const __m256i bytes = load_32(first[i], take);
                __m256i codes = _mm256_setzero_si256();
                for (int v = 1; v < alphabet_.count; ++v)
                    codes = _mm256_sub_epi8(codes, _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, above[v]), bytes));
                codes = _mm256_and_si256(codes, _mm256_cmpgt_epi8(_mm256_set1_epi8(char(take)), lanes));
                const __m256i fours =
                    _mm256_shuffle_epi8(_mm256_madd_epi16(_mm256_maddubs_epi16(codes, pairs), quads), gather);
                const std::uint64_t low = std::uint32_t(_mm_cvtsi128_si32(_mm256_castsi256_si128(fours)));
                const std::uint64_t high = std::uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(fours, 1)));
                keys[i] = __builtin_bswap64(low | high << 32);
            }
        }
    }

private:
    const KeyAlphabet &alphabet_;
    const unsigned char *end_;

    // `take` bytes at p and what follows them in src, or zeros where src ends first.
    __m128i load_16(const unsigned char *p, int take) const noexcept {
        if (end_ - p >= 16) return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        alignas(16) unsigned char copy[16] = {};
        std::memcpy(copy, p, std::size_t(take));
        return _mm_load_si128(reinterpret_cast<const __m128i *>(copy));
    }
    __m256i load_32(const unsigned char *p, int take) const noexcept {
        if (end_ - p >= 32) return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        alignas(32) unsigned char copy[32] = {};
        std::memcpy(copy, p, std::size_t(take));
        return _mm256_load_si256(reinterpret_cast<const __m256i *>(copy));
    }
};

}  // namespace norvale::kernels::avx2
NORVALE_TARGET_END
#endif
