// Membership with AVX-512 VBMI: the AVX-512 target's loops, but for the bitmap of a range of up
// to 2048 values, whose bits are looked up in vector registers by byte permutes
// (range_bitmap_vbmi.hpp).
#include "kernels/membership/probes_avx512.hpp"
#include "kernels/membership/range_bitmap_vbmi.hpp"

#if defined(NORVALE_X86_TARGETS)
namespace norvale::kernels {

namespace {

struct Avx512VbmiProbes : Avx512Probes {
    template <typename T>
    static std::size_t bitmap_lookups(const BitmapLayout<T> &map, const char *data, std::size_t n,
                                      std::uint8_t *out) noexcept {
        if (map.bits <= avx512vbmi::register_bits) return avx512vbmi::lookup_range(map, data, n, out);
        return Avx512Probes::bitmap_lookups(map, data, n, out);
    }
};

}  // namespace

const MembershipKernels membership_avx512vbmi = membership_table<Avx512VbmiProbes>;

}  // namespace norvale::kernels
#endif
