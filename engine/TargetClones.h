#pragma once

// Hot loops get an AVX2 copy chosen at load time. ThreadSanitizer's runtime is
// not ready when the loader runs the ifunc resolvers, so its builds keep one copy.
#if defined(__GNUC__) && ! defined(__clang__) && defined(__x86_64__) && ! defined(__SANITIZE_THREAD__)
#define HLV_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define HLV_AVX2_CLONES
#endif
