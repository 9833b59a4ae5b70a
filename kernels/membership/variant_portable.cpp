// Membership on any processor.
#include "kernels/membership/mark_members.hpp"

namespace norvale::kernels {

const MembershipKernels membership_portable = membership_table<PortableProbes>;

}  // namespace norvale::kernels
