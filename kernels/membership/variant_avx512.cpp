// Membership with AVX-512: the bitmap's range scan and its lookups of 2- to 8-byte values, the
// cuckoo table's inserts and both tables' lookups, a vector of keys at a time; the flat table's
// inserts and the 8-bit bitmap are the AVX2 target's (probes_avx512.hpp).
#include "kernels/membership/probes_avx512.hpp"

#if defined(NORVALE_X86_TARGETS)
namespace norvale::kernels {

const MembershipKernels membership_avx512 = membership_table<Avx512Probes>;

}  // namespace norvale::kernels
#endif
