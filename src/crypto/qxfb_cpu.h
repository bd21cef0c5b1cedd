// Instruction-set extensions of the CPU the engine runs on, for the crypto
// code that picks its fastest path at run time. The build itself assumes
// only the distribution's baseline (amd64: SSE2; armhf: ARMv7 with VFP and
// no NEON); the faster paths are compiled with per-function target
// attributes and only run where the CPU and the kernel support them.
#ifndef QXFB_CPU_H
#define QXFB_CPU_H

#include <cstdint>

enum CpuFeature : uint32_t {
    kCpuSse2 = 1U << 0,        // x86: SSE2
    kCpuSsse3Sse41 = 1U << 1,  // x86: SSSE3 and SSE4.1
    kCpuAvx2 = 1U << 2,        // x86: AVX2, with the OS saving the YMM registers
    kCpuAvx512 = 1U << 3,      // x86: AVX-512 F, with the OS saving ZMM and mask registers
    kCpuShaNi = 1U << 4,       // x86: SHA extensions
    kCpuNeon = 1U << 5,        // ARM: Advanced SIMD (always on AArch64)
    kCpuArmSha1 = 1U << 6,     // ARM: ARMv8 SHA1 instructions (also in 32-bit mode)
};

// The features of this CPU as kCpu* bits; detected on the first call (CPUID
// and XGETBV on x86, getauxval(AT_HWCAP/AT_HWCAP2) on ARM), then cached.
// Thread-safe.
uint32_t cpuFeatures();

#endif  // QXFB_CPU_H
