// The span family's table of bodies: the sort of byte ranges (span_sort.hpp), with a key reader
// per processor target, and the call that runs the best target's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/dispatch/variants.hpp"
#include "kernels/memory/entries.hpp"
#include "kernels/spans/span_ranges.hpp"
#include "kernels/status.hpp"

namespace norvale::kernels {

struct SpanKernels {
    // The sorted order of ranges 0 .. n-1 into order[0 .. n), starts[i] = 1 where sorted
    // position i begins a new sequence, `groups` the number of sequences, heads[g] (if not null)
    // where group g's first range lies; a range outside src stops it, with `fault` naming the
    // first (SpanSort::run).
    Status (*rank)(const RangeSet &set, std::ptrdiff_t n, intp_entry *order, unsigned char *starts,
                   SpanPlace *heads, std::intptr_t &groups, RangeCheck &fault) noexcept;
};

extern const Variants<SpanKernels> span_variants;

// Each target's table, made in that target's source (variant_<target>.cpp).
extern const SpanKernels spans_portable;
extern const SpanKernels spans_avx2;
extern const SpanKernels spans_avx512;

inline Status rank_spans(const RangeSet &set, std::ptrdiff_t n, intp_entry *order, unsigned char *starts,
                         SpanPlace *heads, std::intptr_t &groups, RangeCheck &fault) noexcept {
    return chosen<span_variants>().rank(set, n, order, starts, heads, groups, fault);
}

}  // namespace norvale::kernels
