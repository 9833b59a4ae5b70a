// The sort keys of ranges' next bytes, as the span sort reads them (span_alphabet.hpp gives the
// key layout), on any processor.
//
// The processor targets read keys their own way (span_keys_avx2.hpp, span_keys_avx512.hpp), a
// block of ranges per call so that the loop is the target's own; every reader offers the same
// calls and gives the same keys:
//
//     struct Keys {
//         Keys(const KeyAlphabet &, const ByteMatrix &src);
//         // keys[i] = the key of the length[i] >= 0 bytes at first[i] (of which the first
//         // `chars` count), for i < count. The bytes of a range lie next to each other inside
//         // src; nothing outside src is read.
//         void contiguous(const unsigned char *const *first, const std::ptrdiff_t *length,
//                         std::uint64_t *keys, std::size_t count) const noexcept;
//     };
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/spans/span_alphabet.hpp"
#include "kernels/spans/span_ranges.hpp"

namespace norvale::kernels {

// Ranges whose keys are read by one call.
inline constexpr std::size_t key_block = 64;

// One past the highest byte of src: whole words may be read up to it.
inline const unsigned char *readable_end(const ByteMatrix &src) noexcept {
    if (src.rows <= 0 || src.cols <= 0) return src.base;
    const std::ptrdiff_t last_row = src.row_stride > 0 ? (src.rows - 1) * src.row_stride : 0;
    const std::ptrdiff_t last_col = src.col_stride > 0 ? (src.cols - 1) * src.col_stride : 0;
    return src.base + last_row + last_col + 1;
}

// The top `bytes` bytes of a word, the rest zero.
inline std::uint64_t keep_top_bytes(std::uint64_t word, std::ptrdiff_t bytes) noexcept {
    return bytes >= 8 ? word : bytes <= 0 ? 0 : word & ~(~std::uint64_t(0) >> (8 * bytes));
}

// A key byte by byte, for bytes `stride` apart.
inline std::uint64_t key_by_bytes(const KeyAlphabet &alphabet, const unsigned char *first, std::ptrdiff_t length,
                                  std::ptrdiff_t stride) noexcept {
    const std::ptrdiff_t take = length < alphabet.chars ? length : alphabet.chars;
    std::uint64_t key = 0;
    if (alphabet.bits == 8) {
        for (std::ptrdiff_t i = 0; i < take; ++i) key = key << 8 | first[i * stride];
    } else {
        for (std::ptrdiff_t i = 0; i < take; ++i) key = key << alphabet.bits | alphabet.code[first[i * stride]];
    }
    const std::ptrdiff_t missing = (alphabet.chars - take) * alphabet.bits;
    return missing >= 64 ? 0 : key << missing;
}

class PortableKeys {
public:
    PortableKeys(const KeyAlphabet &alphabet, const ByteMatrix &src) noexcept
        : alphabet_(alphabet), end_(readable_end(src)) {}

    void contiguous(const unsigned char *const *first, const std::ptrdiff_t *length, std::uint64_t *keys,
                    std::size_t count) const noexcept {
        for (std::size_t i = 0; i < count; ++i) {
            if (alphabet_.bits == 8 && end_ - first[i] >= 8) {
                std::uint64_t word;
                std::memcpy(&word, first[i], 8);
                keys[i] = keep_top_bytes(__builtin_bswap64(word), length[i]);
            } else {
                keys[i] = key_by_bytes(alphabet_, first[i], length[i], 1);
            }
        }
    }

private:
    const KeyAlphabet &alphabet_;
    const unsigned char *end_;
};

}  // namespace norvale::kernels
