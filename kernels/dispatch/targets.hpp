// The processor targets that a kernel family may have bodies for, and the one place that asks
// the processor which of them it runs.
//
// The build targets baseline x86-64. A family declares its operations once, as a table of
// function pointers (variants.hpp); each target's bodies are compiled in a source of their own
// inside one target region (target_region.hpp), and the table of the best target this
// processor runs is chosen on first use. Subject code never asks which processor it runs on.
#pragma once

namespace norvale::kernels {

// In order of preference: a processor that runs a target runs every one before it.
enum class Target : int {
    portable,  // baseline x86-64, or any other processor
    avx2,      // AVX2 with BMI1, BMI2, POPCNT and LZCNT (every AVX2 processor has them)
    avx512,    // the avx2 target and AVX-512 F, BW, DQ, VL (every AVX-512 processor since 2017)
    avx512vbmi,  // the avx512 target and VBMI's byte permutes (Intel since 2019, AMD since Zen 4)
};
inline constexpr int target_count = 4;

// "portable", "avx2", "avx512", "avx512vbmi": the names the test module takes.
const char *target_name(Target target) noexcept;

// Whether this processor, and its operating system (which must save the vector registers),
// runs code built for `target`. Asked once per target and kept.
bool runs(Target target) noexcept;

}  // namespace norvale::kernels
