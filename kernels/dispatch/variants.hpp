// A kernel family's bodies, one table of function pointers per target.
//
// A family declares its table type once, beside its subject, and one `Variants` of it:
//
//     using MembershipKernels = std::tuple<MarkMembers<std::int8_t>, ...>;
//     extern const Variants<MembershipKernels> membership_variants;
//
// Each target's source fills a table with the bodies it compiled (membership/variant_avx2.cpp),
// and callers go through the table of the best target this processor runs, chosen on first use.
// The test-only kernel module reaches every table the processor runs through the same object.
#pragma once

#include "kernels/dispatch/targets.hpp"

namespace norvale::kernels {

template <typename Table>
struct Variants {
    // The family's own bodies for each target; null where it has none (a build without target
    // regions, or a target that adds nothing to the one before). The portable table is always
    // there.
    const Table *bodies[target_count];

    // The table of the best target this processor runs.
    const Table &best() const noexcept {
        for (int t = target_count - 1; t > 0; --t)
            if (bodies[t] && runs(Target(t))) return *bodies[t];
        return *bodies[0];
    }

    // The family's own table for `target` when this processor runs it; null otherwise.
    const Table *runnable(Target target) const noexcept { return runs(target) ? bodies[int(target)] : nullptr; }
};

// The table of the best target, resolved once per family and call site's shared object.
template <const auto &FamilyVariants>
const auto &chosen() noexcept {
    static const auto &table = FamilyVariants.best();
    return table;
}

}  // namespace norvale::kernels
