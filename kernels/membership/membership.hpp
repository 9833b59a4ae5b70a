// Membership: which elements of one vector occur in another. The family's table of bodies, one
// per element type of the set, and the call that runs the body of the best target.
//
// Elements and test values are read through byte strides, so any layout of either vector is
// taken; every result byte out[j * out_stride] is written. The algorithm is mark_members.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "kernels/dispatch/variants.hpp"
#include "kernels/memory/strided.hpp"
#include "kernels/status.hpp"

namespace norvale::kernels {

// Which structure held the test values (reported to the tests).
enum class MemberLayout { empty, bitmap, cuckoo, flat, flat_read_ahead, flat_mapped };

// out[j * out_stride] = 1 when elements[j] equals some test[i] as T; else 0. `layout`, if not
// null, receives the structure used.
template <typename T, typename Test = T>
using MarkMembers = Status (*)(Strided<T> elements, Strided<Test> test, std::uint8_t *out, std::ptrdiff_t out_stride,
                               MemberLayout *layout) noexcept;

// A body for every set element type, and one for int64 elements against uint16 test values.
using MembershipKernels =
    std::tuple<MarkMembers<std::int8_t>, MarkMembers<std::uint8_t>, MarkMembers<std::int16_t>,
               MarkMembers<std::uint16_t>, MarkMembers<std::int32_t>, MarkMembers<std::uint32_t>,
               MarkMembers<std::int64_t>, MarkMembers<std::uint64_t>, MarkMembers<float>, MarkMembers<double>,
               MarkMembers<std::int64_t, std::uint16_t>>;

extern const Variants<MembershipKernels> membership_variants;

// Each target's table, made in that target's source (variant_<target>.cpp).
extern const MembershipKernels membership_portable;
extern const MembershipKernels membership_avx2;
extern const MembershipKernels membership_avx512;
extern const MembershipKernels membership_avx512vbmi;

template <typename T, typename Test = T>
Status mark_members(Strided<T> elements, Strided<Test> test, std::uint8_t *out, std::ptrdiff_t out_stride,
                    MemberLayout *layout = nullptr) noexcept {
    return std::get<MarkMembers<T, Test>>(chosen<membership_variants>())(elements, test, out, out_stride, layout);
}

}  // namespace norvale::kernels
