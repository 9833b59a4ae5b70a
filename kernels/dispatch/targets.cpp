/*
 * Answers, once per target, whether this processor runs it, and names the targets. Where target
 * regions are not compiled, every target but portable is reported as not run.
 */
#include "kernels/dispatch/targets.hpp"

#include "kernels/dispatch/target_region.hpp"

namespace norvale::kernels {

namespace {

bool asks_processor(Target target) noexcept {
    switch (target) {
        case Target::portable: return true;
#if defined(NORVALE_X86_TARGETS)
        // GCC's checks of AVX2 and AVX-512 include the operating system's support.
        case Target::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                   __builtin_cpu_supports("popcnt");
        case Target::avx512:
            // Each wider target also asks for the one before it, so a processor reported to run
            // avx512vbmi is also reported to run avx512 and avx2.
            return asks_processor(Target::avx2) && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl");
        case Target::avx512vbmi: return asks_processor(Target::avx512) && __builtin_cpu_supports("avx512vbmi");
#else
        default: return false;
#endif
    }
    return false;
}

}  // namespace

const char *target_name(Target target) noexcept {
    static constexpr const char *names[target_count] = {"portable", "avx2", "avx512", "avx512vbmi"};
    return names[int(target)];
}

bool runs(Target target) noexcept {
    // A function-local static, so all four answers are asked together on the first call and kept.
    static const bool answers[target_count] = {asks_processor(Target::portable), asks_processor(Target::avx2),
                                               asks_processor(Target::avx512), asks_processor(Target::avx512vbmi)};
    return answers[int(target)];
}

}  // namespace norvale::kernels
