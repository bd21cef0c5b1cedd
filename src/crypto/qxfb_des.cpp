#include "crypto/qxfb_des.h"

#include <atomic>
#include <cstring>

#include "crypto/qxfb_cpu.h"
#include "crypto/qxfb_des_slice.h"

namespace {

// Tables of the standard; bits are numbered from 1, most significant first.
constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

constexpr uint8_t kPerm[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                               2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32U - n)); }
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32U - n)); }

// Combined S-box and P permutation. Entry [i][x] is the P-permuted output of
// S-box i for the 6-bit input in the low bits of x, in the rotated-left-by-
// one form in which both halves are kept during the rounds. The tables have
// 256 entries (the top two bits of x are ignored) so that a whole byte of the
// round input indexes them with no masking; 8 KiB in all.
struct SpTables {
    uint32_t t[8][256];
};

constexpr SpTables makeSpTables() {
    SpTables sp{};
    for (int i = 0; i < 8; ++i) {
        for (int x = 0; x < 64; ++x) {
            int row = ((x >> 4) & 2) | (x & 1);
            int col = (x >> 1) & 15;
            uint32_t s = static_cast<uint32_t>(kSbox[i][row * 16 + col]) << (28 - 4 * i);
            uint32_t p = 0;
            for (int j = 0; j < 32; ++j) {
                if ((s >> (32 - kPerm[j])) & 1U) p |= 1U << (31 - j);
            }
            for (int top = 0; top < 256; top += 64) sp.t[i][top + x] = rotl(p, 1);
        }
    }
    return sp;
}

constexpr SpTables kSp = makeSpTables();

inline uint32_t loadBe32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void storeBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Swaps the bits of `a` selected by `mask << n` with the bits of `b`
// selected by `mask`.
#define QX_PERM_OP(a, b, n, m)                  \
    do {                                        \
        uint32_t t_ = (((a) >> (n)) ^ (b)) & (m); \
        (b) ^= t_;                              \
        (a) ^= t_ << (n);                       \
    } while (0)

// Initial permutation; leaves both halves rotated left by one bit.
inline void initialPerm(uint32_t &l, uint32_t &r) {
    QX_PERM_OP(l, r, 4, 0x0F0F0F0FU);
    QX_PERM_OP(l, r, 16, 0x0000FFFFU);
    QX_PERM_OP(r, l, 2, 0x33333333U);
    QX_PERM_OP(r, l, 8, 0x00FF00FFU);
    r = rotl(r, 1);
    uint32_t t = (l ^ r) & 0xAAAAAAAAU;
    l ^= t;
    r ^= t;
    l = rotl(l, 1);
}

// Inverse of initialPerm, including the swap of the halves after round 16:
// on return `l` holds the first output word and `r` the second.
inline void finalPerm(uint32_t &l, uint32_t &r) {
    uint32_t hi = r, lo = l;
    hi = rotr(hi, 1);
    uint32_t t = (lo ^ hi) & 0xAAAAAAAAU;
    lo ^= t;
    hi ^= t;
    lo = rotr(lo, 1);
    QX_PERM_OP(lo, hi, 8, 0x00FF00FFU);
    QX_PERM_OP(lo, hi, 2, 0x33333333U);
    QX_PERM_OP(hi, lo, 16, 0x0000FFFFU);
    QX_PERM_OP(hi, lo, 4, 0x0F0F0F0FU);
    l = hi;
    r = lo;
}

#undef QX_PERM_OP

// f(R, K) with R in rotated form: the even S-box inputs are R rotated right
// by four more bits, the odd ones are R as it is; each sits in the low six
// bits of one byte, next to two bits that the tables ignore.
inline uint32_t feistel(uint32_t r, uint32_t k0, uint32_t k1) {
    uint32_t u = rotr(r, 4) ^ k0;
    uint32_t v = r ^ k1;
    return kSp.t[0][u >> 24] ^ kSp.t[2][(u >> 16) & 0xFF] ^ kSp.t[4][(u >> 8) & 0xFF] ^
           kSp.t[6][u & 0xFF] ^ kSp.t[1][v >> 24] ^ kSp.t[3][(v >> 16) & 0xFF] ^
           kSp.t[5][(v >> 8) & 0xFF] ^ kSp.t[7][v & 0xFF];
}

// The 16 rounds on N independent blocks side by side: one block alone waits
// on its table loads most of the time, several fill those waits. The key
// indices are constants after unrolling, for either direction.
template <bool kEncrypt, int N>
inline void rounds(uint32_t (&l)[N], uint32_t (&r)[N], const uint32_t *k) {
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
        const int first = kEncrypt ? i : 15 - i;
        const int second = kEncrypt ? i + 1 : 14 - i;
        for (int j = 0; j < N; ++j) l[j] ^= feistel(r[j], k[2 * first], k[2 * first + 1]);
        for (int j = 0; j < N; ++j) r[j] ^= feistel(l[j], k[2 * second], k[2 * second + 1]);
    }
}

template <bool kEncrypt, int N>
inline void cryptBlocks(const uint8_t *in, uint8_t *out, const uint32_t *k) {
    uint32_t l[N], r[N];
    for (int j = 0; j < N; ++j) {
        l[j] = loadBe32(in + 8 * j);
        r[j] = loadBe32(in + 8 * j + 4);
        initialPerm(l[j], r[j]);
    }
    rounds<kEncrypt, N>(l, r, k);
    for (int j = 0; j < N; ++j) {
        finalPerm(l[j], r[j]);
        storeBe32(out + 8 * j, l[j]);
        storeBe32(out + 8 * j + 4, r[j]);
    }
}

// Kept out of line: inlined into a caller that serves both directions, the
// compiler would hoist the key loads of both above the branch and spill them.
template <bool kEncrypt>
__attribute__((noinline)) void cryptOne(const uint8_t *in, uint8_t *out, const uint32_t *k) {
    cryptBlocks<kEncrypt, 1>(in, out, k);
}

// Three blocks at a time where there are registers for them (64-bit
// targets), two on 32-bit ones.
constexpr int kInterleave = sizeof(void *) >= 8 ? 3 : 2;

template <bool kEncrypt>
void cryptInPlace(uint8_t *p, uint32_t nBlocks, const uint32_t *k) {
    for (; nBlocks >= kInterleave; nBlocks -= kInterleave, p += 8 * kInterleave) {
        cryptBlocks<kEncrypt, kInterleave>(p, p, k);
    }
    for (; nBlocks != 0; --nBlocks, p += 8) cryptOne<kEncrypt>(p, p, k);
}

inline uint8_t keyBit(const uint8_t key[8], int n) {
    return static_cast<uint8_t>((key[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1U);
}

}  // namespace

void desKeySchedule(const uint8_t key[8], DesSchedule *schedule) {
    uint8_t cd[56];
    for (int i = 0; i < 56; ++i) cd[i] = keyBit(key, kPc1[i]);
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            uint8_t c0 = cd[0], d0 = cd[28];
            for (int i = 0; i < 27; ++i) {
                cd[i] = cd[i + 1];
                cd[28 + i] = cd[29 + i];
            }
            cd[27] = c0;
            cd[55] = d0;
        }
        uint32_t chunk[8] = {};
        for (int j = 0; j < 48; ++j) {
            chunk[j / 6] = (chunk[j / 6] << 1) | cd[kPc2[j] - 1];
        }
        schedule->k[2 * round] = (chunk[0] << 24) | (chunk[2] << 16) | (chunk[4] << 8) | chunk[6];
        schedule->k[2 * round + 1] =
            (chunk[1] << 24) | (chunk[3] << 16) | (chunk[5] << 8) | chunk[7];
        for (int j = 0; j < 48; ++j) {
            schedule->mask[round][j] = static_cast<uint8_t>(cd[kPc2[j] - 1] != 0 ? 0xFF : 0);
        }
    }
    for (uint8_t &bit : cd) {
        volatile uint8_t *wipe = &bit;
        *wipe = 0;
    }
}

void desEcbBlock(const uint8_t in[8], uint8_t out[8], const DesSchedule *schedule,
                 int encrypt) {
    if (encrypt != 0) {
        cryptOne<true>(in, out, schedule->k);
    } else {
        cryptOne<false>(in, out, schedule->k);
    }
}

namespace {

typedef void (*SliceKernel)(uint8_t *, uint32_t, const DesSchedule *, int);

struct PathInfo {
    const char *name;
    SliceKernel kernel;  // null for the table-driven path
    uint32_t batch;      // blocks per call of the kernel
    // Fewest blocks left after the whole batches that are worth one more,
    // padded batch: below, the tables take less time than a whole batch
    // (measured ratios of kernel to table throughput).
    uint32_t partialFrom;
    uint32_t needs;  // kCpu* bits the kernel needs
};

// Which kernels this build holds, also as constants: a sanitized build can
// not compare the kernels' addresses with null at compile time.
#if defined(__x86_64__) || defined(__i386__)
#define QX_X86_KERNEL(f) f
constexpr bool kX86Kernels = true;
#else
#define QX_X86_KERNEL(f) nullptr
constexpr bool kX86Kernels = false;
#endif
#if defined(__arm__) || defined(__aarch64__)
#define QX_ARM_KERNEL(f) f
constexpr bool kArmKernels = true;
#else
#define QX_ARM_KERNEL(f) nullptr
constexpr bool kArmKernels = false;
#endif

// The largest batch of the kernels this build holds, for the padded batch
// on the stack.
#if defined(__x86_64__) || defined(__i386__)
constexpr uint32_t kLargestBatch = kDesSlice512Batch;
#else
constexpr uint32_t kLargestBatch = kDesSlice128Batch;
#endif

// In the order of DesPath.
constexpr PathInfo kPaths[kDesPathCount] = {
    {"table", nullptr, 1, 1, 0},
    {"words", desSliceWords, kDesSliceWordsBatch, 40, 0},
    {"sse2", QX_X86_KERNEL(desSliceSse2), kDesSlice128Batch, 56, kCpuSse2},
    {"avx2", QX_X86_KERNEL(desSliceAvx2), kDesSlice256Batch, 48, kCpuAvx2},
    {"avx512", QX_X86_KERNEL(desSliceAvx512), kDesSlice512Batch, 40, kCpuAvx512},
    {"neon", QX_ARM_KERNEL(desSliceNeon), kDesSlice128Batch, 40, kCpuNeon},
};

#undef QX_X86_KERNEL
#undef QX_ARM_KERNEL

constexpr bool batchFits(DesPath path, bool built) {
    return !built || kPaths[static_cast<uint32_t>(path)].batch <= kLargestBatch;
}
static_assert(batchFits(DesPath::kWords, true) && batchFits(DesPath::kSse2, kX86Kernels) &&
                  batchFits(DesPath::kAvx2, kX86Kernels) &&
                  batchFits(DesPath::kAvx512, kX86Kernels) && batchFits(DesPath::kNeon, kArmKernels),
              "a kernel's batch is larger than the padded batch buffer");

bool runnable(DesPath path) {
    const PathInfo &info = kPaths[static_cast<uint32_t>(path)];
    if (path != DesPath::kTable && info.kernel == nullptr) return false;
    return (cpuFeatures() & info.needs) == info.needs;
}

// Fastest first. The words kernel beats the tables on 64-bit CPUs only.
DesPath bestPath() {
    const DesPath order[] = {DesPath::kAvx512, DesPath::kAvx2, DesPath::kNeon, DesPath::kSse2};
    for (DesPath path : order) {
        if (runnable(path)) return path;
    }
    return sizeof(void *) >= 8 ? DesPath::kWords : DesPath::kTable;
}

constexpr uint32_t kUnset = ~0U;
std::atomic<uint32_t> g_path{kUnset};

const PathInfo &activeInfo() {
    uint32_t path = g_path.load(std::memory_order_relaxed);
    if (path == kUnset) {
        path = static_cast<uint32_t>(bestPath());
        g_path.store(path, std::memory_order_relaxed);
    }
    return kPaths[path];
}

template <bool kEncrypt>
void cryptRun(uint8_t *p, uint32_t nBlocks, const DesSchedule *schedule) {
    const PathInfo &info = activeInfo();
    if (info.kernel != nullptr) {
        const uint32_t whole = nBlocks / info.batch;
        if (whole != 0) {
            info.kernel(p, whole, schedule, kEncrypt ? 1 : 0);
            p += 8 * info.batch * whole;
            nBlocks -= info.batch * whole;
        }
        if (nBlocks >= info.partialFrom) {
            alignas(64) uint8_t batch[8 * kLargestBatch];
            const size_t bytes = 8 * static_cast<size_t>(nBlocks);
            std::memcpy(batch, p, bytes);
            std::memset(batch + bytes, 0, 8 * static_cast<size_t>(info.batch) - bytes);
            info.kernel(batch, 1, schedule, kEncrypt ? 1 : 0);
            std::memcpy(p, batch, bytes);
            return;
        }
    }
    cryptInPlace<kEncrypt>(p, nBlocks, schedule->k);
}

}  // namespace

void desEcbInPlace(uint8_t *buf, uint32_t nBlocks, const DesSchedule *schedule, int encrypt) {
    if (encrypt != 0) {
        cryptRun<true>(buf, nBlocks, schedule);
    } else {
        cryptRun<false>(buf, nBlocks, schedule);
    }
}

const char *desPathName(DesPath path) {
    const uint32_t i = static_cast<uint32_t>(path);
    return i < kDesPathCount ? kPaths[i].name : "?";
}

int desPathRunnable(DesPath path) {
    return static_cast<uint32_t>(path) < kDesPathCount && runnable(path) ? 1 : 0;
}

DesPath desActivePath() {
    activeInfo();
    return static_cast<DesPath>(g_path.load(std::memory_order_relaxed));
}

int desUsePath(DesPath path) {
    if (desPathRunnable(path) == 0) return -1;
    g_path.store(static_cast<uint32_t>(path), std::memory_order_relaxed);
    return 0;
}
