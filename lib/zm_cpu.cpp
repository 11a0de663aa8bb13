// CPU feature detection for the crypto dispatch.
#include "zm_cpu.h"

#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)
#include <cpuid.h>
#endif

namespace zm::cpu {

namespace {

Features detect() {
    Features f{};
#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
    f.ssse3 = (c & bit_SSSE3) != 0;
    f.sse41 = (c & bit_SSE4_1) != 0;
    f.aesni = (c & bit_AES) != 0;
    // AVX state must be enabled by the OS (OSXSAVE and XCR0 bits 1 and 2)
    // before the AVX2 bit means anything.
    bool ymm_enabled = false;
    if ((c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0) {
        unsigned lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymm_enabled = (lo & 0x6) == 0x6;
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) {
        f.avx2 = ymm_enabled && (b & bit_AVX2) != 0;
        f.bmi2 = (b & bit_BMI2) != 0;
        f.sha = (b & bit_SHA) != 0;
    }
#endif
    return f;
}

}  // namespace

const Features &features() {
    static const Features f = detect();
    return f;
}

}  // namespace zm::cpu
