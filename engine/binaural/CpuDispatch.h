#pragma once

// Marks a hot loop to be compiled twice, for AVX2 and for the baseline, with
// the choice made once when the library loads. Off under the sanitizers: the
// loader runs the choosing function before their runtimes start. Neither
// version contracts multiplications and additions, so both give the same bits.
#if defined(__GNUC__) && ! defined(__clang__) && defined(__x86_64__) && ! defined(__SANITIZE_ADDRESS__) \
    && ! defined(__SANITIZE_THREAD__)
#define HLV_CPU_DISPATCH __attribute__((target_clones("avx2", "default")))
#else
#define HLV_CPU_DISPATCH
#endif
