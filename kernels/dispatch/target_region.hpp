// Target regions: every function defined between NORVALE_TARGET_AVX2_BEGIN (or _AVX512_BEGIN,
// _AVX512VBMI_BEGIN) and NORVALE_TARGET_END, templates, member functions and lambdas included,
// is compiled for that target, and only those. A file of target code therefore includes all it
// uses from outside before it opens its region: shared inline code stays baseline code, which
// the target's loops inline all the same, and no copy of it compiled for a newer processor can
// end up in a path that runs on an older one.
//
// Where the compiler has no such regions (or the processor is not x86-64), NORVALE_X86_TARGETS
// is undefined, the target sources compile to nothing, and only the portable bodies exist.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define NORVALE_X86_TARGETS 1
#define NORVALE_TARGET_AVX2_BEGIN \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi,bmi2,popcnt,lzcnt\")")
#define NORVALE_TARGET_AVX512_BEGIN \
    _Pragma("GCC push_options")     \
        _Pragma("GCC target(\"avx2,bmi,bmi2,popcnt,lzcnt,avx512f,avx512bw,avx512dq,avx512vl\")")
#define NORVALE_TARGET_AVX512VBMI_BEGIN \
    _Pragma("GCC push_options")         \
        _Pragma("GCC target(\"avx2,bmi,bmi2,popcnt,lzcnt,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi\")")
#define NORVALE_TARGET_END _Pragma("GCC pop_options")
#elif defined(__x86_64__) && defined(__clang__)
#define NORVALE_X86_TARGETS 1
#define NORVALE_TARGET_AVX2_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2,popcnt,lzcnt\"))), apply_to = function)")
#define NORVALE_TARGET_AVX512_BEGIN                                                                           \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2,popcnt,lzcnt,avx512f,avx512bw,avx512dq,avx512vl\"))), apply_to = function)")
#define NORVALE_TARGET_AVX512VBMI_BEGIN                                                                       \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2,popcnt,lzcnt,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi\"))), apply_to = function)")
#define NORVALE_TARGET_END _Pragma("clang attribute pop")
#endif
