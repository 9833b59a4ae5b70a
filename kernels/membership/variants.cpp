/*
 * Collects the membership kernel tables, one per target from portable up to AVX-512 VBMI, in that
 * order.
 */
#include "kernels/dispatch/target_region.hpp"
#include "kernels/membership/membership.hpp"

namespace norvale::kernels {

#if defined(NORVALE_X86_TARGETS)
const Variants<MembershipKernels> membership_variants = {
    {&membership_portable, &membership_avx2, &membership_avx512, &membership_avx512vbmi}};
#else
// Without x86 targets only the portable table exists; the other targets' slots are null.
const Variants<MembershipKernels> membership_variants = {{&membership_portable, nullptr, nullptr, nullptr}};
#endif

}  // namespace norvale::kernels
