// The byte values that occur in a byte matrix, and the narrowest sort key that keeps their order.
//
// A range's key holds its next bytes packed into 64 bits, the first byte highest. With at most
// 4 distinct byte values in src a byte goes into the key as a 2-bit code (32 bytes a key), with
// at most 16 as a 4-bit code (16 bytes a key), else as itself (8 bytes a key). A code is the
// rank of the byte among the values present, so keys compare as the bytes do: data of few
// distinct values (DNA, codes) is ordered in one key where whole bytes would need four.
//
// code(x) = the number of present values other than the least that are <= x. For a present
// value that is its rank; a byte that is not present (only possible if src changes while it is
// read) gets the code of the greatest present value below it, so keys stay ordered, if not exact.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/spans/span_ranges.hpp"

namespace norvale::kernels {

struct KeyAlphabet {
    int bits = 8;                 // bits per byte of a range in a key: 2, 4 or 8
    int chars = 8;                // bytes of a range per key: 64 / bits
    int count = 0;                // values present, when bits < 8
    std::uint8_t values[16] = {};  // the present values in ascending order, when bits < 8
    std::uint8_t code[256] = {};   // code(x) for every byte x, when bits < 8

    std::uint64_t goes_on() const noexcept { return std::uint64_t(chars) + 1; }
};

// Scanning src costs one read of each of its bytes; it is done only when that is small against
// the work on the ranges, and it stops as soon as more than 16 values were seen.
inline constexpr std::ptrdiff_t alphabet_bytes_per_range = 16;

inline KeyAlphabet whole_bytes() noexcept { return {}; }

// The alphabet of src, for n ranges cut from it.
inline KeyAlphabet scan_alphabet(const ByteMatrix &src, std::ptrdiff_t n) noexcept {
    if (src.rows <= 0 || src.cols <= 0 || src.rows > (alphabet_bytes_per_range * n + 65536) / src.cols)
        return whole_bytes();
    bool seen[256] = {};
    int count = 0;
    // The values are counted after the first 64 bytes, then after every 4096: random data is
    // told apart at once, and the counting costs little against the marking.
    std::ptrdiff_t unchecked = 0, check_after = 64;
    const auto too_many = [&]() noexcept {
        count = 0;
        for (int v = 0; v < 256; ++v) count += seen[v];
        unchecked = 0;
        check_after = 4096;
        return count > 16;
    };
    for (std::ptrdiff_t r = 0; r < src.rows; ++r) {
        const unsigned char *row = src.base + r * src.row_stride;
        for (std::ptrdiff_t c = 0; c < src.cols;) {
            const std::ptrdiff_t left = check_after - unchecked;
            const std::ptrdiff_t end = src.cols - c < left ? src.cols : c + left;
            unchecked += end - c;
            if (src.col_stride == 1) {
                for (; c < end; ++c) seen[row[c]] = true;
            } else {
                for (; c < end; ++c) seen[row[c * src.col_stride]] = true;
            }
            if (unchecked == check_after && too_many()) return whole_bytes();
        }
    }
    if (too_many()) return whole_bytes();
    KeyAlphabet alphabet;
    alphabet.bits = count <= 4 ? 2 : 4;
    alphabet.chars = 64 / alphabet.bits;
    alphabet.count = count;
    int rank = -1;
    for (int v = 0; v < 256; ++v) {
        if (seen[v]) alphabet.values[++rank] = std::uint8_t(v);
        alphabet.code[v] = std::uint8_t(rank < 0 ? 0 : rank);
    }
    return alphabet;
}

}  // namespace norvale::kernels
