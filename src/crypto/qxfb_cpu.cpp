/*
 * Turns what the CPU and kernel report into one mask of kCpu* bits. The target architecture
 * selects which detect() is compiled, and cpuFeatures() keeps its result.
 */
#include "crypto/qxfb_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__arm__) || defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)

uint32_t xcr0() {
    uint32_t lo, hi;
    // ECX = 0 selects XCR0; xgetbv faults unless the OS has enabled OSXSAVE, so check that bit
    // first.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

uint32_t detect() {
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 0;
    uint32_t f = 0;
    if (d & (1U << 26)) f |= kCpuSse2;
    if ((c & (1U << 9)) && (c & (1U << 19))) f |= kCpuSsse3Sse41;
    const bool osxsave = (c & (1U << 27)) != 0;
    // Without OSXSAVE the mask is 0, which rules out AVX2 and AVX-512; 0x7 passes only the ymm
    // test, 0xE7 both.
    const uint32_t xcr = osxsave ? xcr0() : 0;
    const bool ymm = (xcr & 0x6U) == 0x6U;    // SSE and AVX state
    const bool zmm = (xcr & 0xE6U) == 0xE6U;  // and opmask, ZMM0-15 high, ZMM16-31
    // Overwrites a to d, so leaf 1 bits must be consumed before this.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) {
        if (ymm && (b & (1U << 5))) f |= kCpuAvx2;
        if (zmm && (b & (1U << 16))) f |= kCpuAvx512;
        if ((b & (1U << 29)) && (f & kCpuSsse3Sse41)) f |= kCpuShaNi;
    }
    return f;
}

#elif defined(__aarch64__)

uint32_t detect() {
    const unsigned long hwcap = getauxval(AT_HWCAP);
    uint32_t f = kCpuNeon;
    if (hwcap & (1UL << 5)) f |= kCpuArmSha1;  // HWCAP_SHA1
    return f;
}

#elif defined(__arm__)

uint32_t detect() {
    const unsigned long hwcap = getauxval(AT_HWCAP);
    const unsigned long hwcap2 = getauxval(AT_HWCAP2);
    uint32_t f = 0;
    if (hwcap & (1UL << 12)) f |= kCpuNeon;                         // HWCAP_NEON
    // Reported only alongside NEON, so testing kCpuArmSha1 alone implies both.
    if ((f & kCpuNeon) && (hwcap2 & (1UL << 2))) f |= kCpuArmSha1;  // HWCAP2_SHA1
    return f;
}

#else

uint32_t detect() { return 0; }

#endif

}  // namespace

uint32_t cpuFeatures() {
    static const uint32_t features = detect();
    return features;
}
