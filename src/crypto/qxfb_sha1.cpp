#include "crypto/qxfb_sha1.h"

#include <atomic>
#include "crypto/qxfb_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__arm__)
#include <arm_neon.h>
#endif

#include <cstddef>
#include <cstring>

namespace {

inline uint32_t rol(uint32_t x, unsigned n) { return (x << n) | (x >> (32U - n)); }

inline void storeBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr uint32_t K1 = 0x5A827999U;
constexpr uint32_t K2 = 0x6ED9EBA1U;
constexpr uint32_t K3 = 0x8F1BBCDCU;
constexpr uint32_t K4 = 0xCA62C1D6U;

// Round functions. Ch and Maj are written as sums of two terms with no bit
// in common, so that each term is added on its own and the newest input (b,
// the result of two rounds ago) waits for as few operations as possible.
#define QX_F1(b, c, d) (((b) & (c)) + (~(b) & (d)))
#define QX_F2(b, c, d) ((b) ^ (c) ^ (d))
#define QX_F3(b, c, d) (((b) & ((c) ^ (d))) + ((c) & (d)))

// One round with the word and constant already summed in `wk`. The roles
// of a..e rotate from round to round instead of the values. rol(a, 5),
// which depends on the previous round, is added last.
#define QX_ROUND(F, a, b, c, d, e, wk) \
    e += (wk);                         \
    e += F(b, c, d);                   \
    e += rol(a, 5);                    \
    b = rol(b, 30);

#if defined(__x86_64__) || defined(__i386__) || defined(__arm__) || defined(__aarch64__)
#define QXFB_SHA1_VECTOR_SCHEDULE 1
#endif

#if defined(__x86_64__) || defined(__i386__)
#define QX_VECTOR_TARGET __attribute__((target("sse2")))
#elif defined(__arm__)
#define QX_VECTOR_TARGET __attribute__((target("fpu=neon")))
#else
#define QX_VECTOR_TARGET
#endif

// The vector helpers are always inlined into the one function compiled for
// the vector unit; how the baseline would pass vectors does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"
#define QX_VINLINE inline __attribute__((always_inline))

#ifdef QXFB_SHA1_VECTOR_SCHEDULE

// The message schedule four words at a time in the compiler's generic
// 128-bit vectors (SSE2 or NEON underneath): it then runs on the vector
// units beside the scalar rounds instead of competing with them.
typedef uint32_t V4 __attribute__((vector_size(16)));
typedef uint16_t V8 __attribute__((vector_size(16)));

#if defined(__clang__)
#define QX_SHUF4(a, b, i0, i1, i2, i3) __builtin_shufflevector((a), (b), i0, i1, i2, i3)
#define QX_SWAP16(h) __builtin_shufflevector((h), (h), 1, 0, 3, 2, 5, 4, 7, 6)
#else
#define QX_SHUF4(a, b, i0, i1, i2, i3) __builtin_shuffle((a), (b), V4{i0, i1, i2, i3})
#define QX_SWAP16(h) __builtin_shuffle((h), V8{1, 0, 3, 2, 5, 4, 7, 6})
#endif

QX_VINLINE V4 vrol(V4 x, unsigned n) {
#if defined(__arm__)
    // Shift and insert: two instructions where the generic form takes three.
    V4 r;
    if (n == 1) {
        __asm__("vshl.i32 %q0, %q1, #1\n\tvsri.32 %q0, %q1, #31" : "=&w"(r) : "w"(x));
    } else {
        __asm__("vshl.i32 %q0, %q1, #2\n\tvsri.32 %q0, %q1, #30" : "=&w"(r) : "w"(x));
    }
    return r;
#else
    return (x << n) | (x >> (32U - n));
#endif
}

QX_VINLINE void vstore(uint32_t *p, V4 v) { std::memcpy(p, &v, sizeof v); }

// Four big-endian words: bytes swapped within 16-bit lanes, then the lanes
// swapped within each word.
QX_VINLINE V4 vloadBe(const uint8_t *p) {
    V8 h;
    std::memcpy(&h, p, sizeof h);
    h = (h << 8) | (h >> 8);
    h = QX_SWAP16(h);
    V4 v;
    std::memcpy(&v, &h, sizeof v);
    return v;
}

// W[t..t+3] for t = 4i, 16 <= t < 32, from the four vectors before it. The
// last lane needs W[t] of this same vector; it is fixed up after the
// rotation, using rol1(x ^ y) = rol1(x) ^ rol1(y).
QX_VINLINE V4 expandEarly(V4 v4, V4 v3, V4 v2, V4 v1) {
    const V4 zero = {0, 0, 0, 0};
    V4 x = QX_SHUF4(v1, zero, 1, 2, 3, 4) ^ v2 ^ QX_SHUF4(v4, v3, 2, 3, 4, 5) ^ v4;
    x = vrol(x, 1);
    return x ^ vrol(QX_SHUF4(zero, x, 0, 1, 2, 4), 1);
}

// For t >= 32 the recurrence unrolled once gives
// W[t] = rol2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), with no dependency
// inside a group of four.
QX_VINLINE V4 expandLate(V4 v8, V4 v7, V4 v4, V4 v2, V4 v1) {
    return vrol(QX_SHUF4(v2, v1, 2, 3, 4, 5) ^ v4 ^ v7 ^ v8, 2);
}

// Vector i holds W[4i..4i+3]; it is computed and stored as W + K in `wk`
// about twelve rounds before the rounds that read it. Indices of 20 and up
// name nothing and compile to nothing.
#define QX_KV(i) ((i) < 5 ? k1 : (i) < 10 ? k2 : (i) < 15 ? k3 : k4)
#define QX_SCHED(i)                                                                   \
    if ((i) < 20) {                                                                   \
        v[i] = (i) < 8 ? expandEarly(v[(i)-4], v[(i)-3], v[(i)-2], v[(i)-1])           \
                       : expandLate(v[(i)-8], v[(i)-7], v[(i)-4], v[(i)-2], v[(i)-1]); \
        vstore(wk + 4 * (i), v[i] + QX_KV(i));                                        \
    }

#if defined(__arm__)
// Every data-processing instruction of 32-bit ARM rotates one operand for
// free, so the rotation of b by 30 bits is left to the uses: c, d and e are
// kept unrotated (raw), and each round rotates what it computes from them,
// as one value used once, where the instruction can do it. The raw c is the
// previous round's b as it was. The round functions, on raw c and d:
// Ch = d ^ (b & (c ^ d)), Parity, and Maj = (b & (c ^ d)) ^ (c & d),
// using rol30(x) & b = rol30(x & rol2(b)).
#define QX_RAW_F1(b, c, d) rol((((c) ^ (d)) & rol((b), 2)) ^ (d), 30)
#define QX_RAW_F2(b, c, d) rol(((c) ^ (d)) ^ rol((b), 2), 30)
#define QX_RAW_F3(b, c, d) rol((((c) ^ (d)) & rol((b), 2)) ^ ((c) & (d)), 30)
#define QX_F1_V QX_RAW_F1
#define QX_F2_V QX_RAW_F2
#define QX_F3_V QX_RAW_F3
#define QX_R(F, a, b, c, d, e, t) \
    e = rol(e, 30) + wkp[t];      \
    e += F(b, c, d);              \
    e += rol(a, 5);
// c, d and e between raw and rotated at the start and end of a block.
#define QX_RAW_IN() (c = rol(c, 2), d = rol(d, 2), e = rol(e, 2))
#define QX_RAW_OUT() (c = rol(c, 30), d = rol(d, 30), e = rol(e, 30))
#else
#define QX_F1_V QX_F1
#define QX_F2_V QX_F2
#define QX_F3_V QX_F3
#define QX_R(F, a, b, c, d, e, t) QX_ROUND(F, a, b, c, d, e, wkp[t])
#define QX_RAW_IN() ((void)0)
#define QX_RAW_OUT() ((void)0)
#endif

// Twenty rounds of one function; after every four the next schedule vector.
#define QX_TWENTY(F, t, s)                                                   \
    QX_R(F, a, b, c, d, e, (t) + 0)                                          \
    QX_R(F, e, a, b, c, d, (t) + 1)                                          \
    QX_R(F, d, e, a, b, c, (t) + 2)                                          \
    QX_R(F, c, d, e, a, b, (t) + 3)                                          \
    QX_SCHED((s) + 0)                                                        \
    QX_R(F, b, c, d, e, a, (t) + 4)                                          \
    QX_R(F, a, b, c, d, e, (t) + 5)                                          \
    QX_R(F, e, a, b, c, d, (t) + 6)                                          \
    QX_R(F, d, e, a, b, c, (t) + 7)                                          \
    QX_SCHED((s) + 1)                                                        \
    QX_R(F, c, d, e, a, b, (t) + 8)                                          \
    QX_R(F, b, c, d, e, a, (t) + 9)                                          \
    QX_R(F, a, b, c, d, e, (t) + 10)                                         \
    QX_R(F, e, a, b, c, d, (t) + 11)                                         \
    QX_SCHED((s) + 2)                                                        \
    QX_R(F, d, e, a, b, c, (t) + 12)                                         \
    QX_R(F, c, d, e, a, b, (t) + 13)                                         \
    QX_R(F, b, c, d, e, a, (t) + 14)                                         \
    QX_R(F, a, b, c, d, e, (t) + 15)                                         \
    QX_SCHED((s) + 3)                                                        \
    QX_R(F, e, a, b, c, d, (t) + 16)                                         \
    QX_R(F, d, e, a, b, c, (t) + 17)                                         \
    QX_R(F, c, d, e, a, b, (t) + 18)                                         \
    QX_R(F, b, c, d, e, a, (t) + 19)                                         \
    QX_SCHED((s) + 4)

QX_VECTOR_TARGET void compressVector(uint32_t state[5], const uint8_t *p, size_t nBlocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    alignas(16) uint32_t wk[80];
    // The rounds read W + K through a pointer the compiler cannot see
    // through: left to itself it would move each word out of its vector
    // with shuffles, which costs more than the reload from memory.
    const uint32_t *wkp = wk;
    __asm__("" : "+r"(wkp));
    const V4 k1 = {K1, K1, K1, K1}, k2 = {K2, K2, K2, K2};
    const V4 k3 = {K3, K3, K3, K3}, k4 = {K4, K4, K4, K4};
    while (nBlocks-- > 0) {
        V4 v[24];
        for (int i = 0; i < 4; ++i) {
            v[i] = vloadBe(p + 16 * i);
            vstore(wk + 4 * i, v[i] + k1);
        }
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        QX_RAW_IN();
        QX_TWENTY(QX_F1_V, 0, 4)
        QX_TWENTY(QX_F2_V, 20, 9)
        QX_TWENTY(QX_F3_V, 40, 14)
        QX_TWENTY(QX_F2_V, 60, 19)
        QX_RAW_OUT();
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
        p += 64;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#undef QX_TWENTY
#undef QX_R
#undef QX_RAW_IN
#undef QX_RAW_OUT
#undef QX_F1_V
#undef QX_F2_V
#undef QX_F3_V
#undef QX_RAW_F1
#undef QX_RAW_F2
#undef QX_RAW_F3
#undef QX_SCHED
#undef QX_KV
#undef QX_SWAP16
#undef QX_SHUF4

#endif  // QXFB_SHA1_VECTOR_SCHEDULE

// The portable code: a scalar message schedule.

// Byte loads and shifts: compilers turn this into a load plus byte swap
// where the target allows unaligned loads, and into byte loads elsewhere.
inline uint32_t loadBe32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Message schedule in a 16-word ring: W[t] = rol1(W[t-3]^W[t-8]^W[t-14]^W[t-16]).
#define QX_W(t) w[(t) & 15]
#define QX_EXPAND(t) \
    (QX_W(t) = rol(QX_W((t) + 13) ^ QX_W((t) + 8) ^ QX_W((t) + 2) ^ QX_W(t), 1))

#define QX_R0(a, b, c, d, e, t) QX_ROUND(QX_F1, a, b, c, d, e, QX_W(t) + K1)
#define QX_R1(a, b, c, d, e, t) QX_ROUND(QX_F1, a, b, c, d, e, QX_EXPAND(t) + K1)
#define QX_R2(a, b, c, d, e, t) QX_ROUND(QX_F2, a, b, c, d, e, QX_EXPAND(t) + K2)
#define QX_R3(a, b, c, d, e, t) QX_ROUND(QX_F3, a, b, c, d, e, QX_EXPAND(t) + K3)
#define QX_R4(a, b, c, d, e, t) QX_ROUND(QX_F2, a, b, c, d, e, QX_EXPAND(t) + K4)

#define QX_FIVE(R, t)         \
    R(a, b, c, d, e, (t) + 0) \
    R(e, a, b, c, d, (t) + 1) \
    R(d, e, a, b, c, (t) + 2) \
    R(c, d, e, a, b, (t) + 3) \
    R(b, c, d, e, a, (t) + 4)

void compressScalar(uint32_t state[5], const uint8_t *p, size_t nBlocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    uint32_t w[16];
    while (nBlocks-- > 0) {
        for (int i = 0; i < 16; ++i) w[i] = loadBe32(p + 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;

        QX_FIVE(QX_R0, 0)
        QX_FIVE(QX_R0, 5)
        QX_FIVE(QX_R0, 10)
        QX_R0(a, b, c, d, e, 15)
        QX_R1(e, a, b, c, d, 16)
        QX_R1(d, e, a, b, c, 17)
        QX_R1(c, d, e, a, b, 18)
        QX_R1(b, c, d, e, a, 19)

        QX_FIVE(QX_R2, 20)
        QX_FIVE(QX_R2, 25)
        QX_FIVE(QX_R2, 30)
        QX_FIVE(QX_R2, 35)

        QX_FIVE(QX_R3, 40)
        QX_FIVE(QX_R3, 45)
        QX_FIVE(QX_R3, 50)
        QX_FIVE(QX_R3, 55)

        QX_FIVE(QX_R4, 60)
        QX_FIVE(QX_R4, 65)
        QX_FIVE(QX_R4, 70)
        QX_FIVE(QX_R4, 75)

        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
        p += 64;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#undef QX_FIVE
#undef QX_R0
#undef QX_R1
#undef QX_R2
#undef QX_R3
#undef QX_R4
#undef QX_EXPAND
#undef QX_W

#undef QX_ROUND
#undef QX_F1
#undef QX_F2
#undef QX_F3

#if defined(__x86_64__) || defined(__i386__)

// The SHA extensions: four rounds per sha1rnds4, the schedule in
// sha1msg1/sha1msg2, E folded into the next words by sha1nexte. `m` holds
// the words of the last four groups of four, m[g % 4] those of group g.
#define QX_NI_GROUP(g)                                                                       \
    if ((g) >= 4) {                                                                          \
        m[(g)&3] = _mm_sha1msg2_epu32(                                                       \
            _mm_xor_si128(_mm_sha1msg1_epu32(m[(g)&3], m[((g) + 1) & 3]), m[((g) + 2) & 3]), \
            m[((g) + 3) & 3]);                                                               \
    }                                                                                        \
    e1 = (g) == 0 ? _mm_add_epi32(e0, m[0]) : _mm_sha1nexte_epu32(e0, m[(g)&3]);             \
    e0 = abcd;                                                                               \
    abcd = _mm_sha1rnds4_epu32(abcd, e1, (g) / 5);

__attribute__((target("sha,ssse3,sse4.1"))) void compressShaNi(uint32_t state[5], const uint8_t *p,
                                                               size_t nBlocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    while (nBlocks-- > 0) {
        const __m128i abcdSaved = abcd, eSaved = e0;
        __m128i m[4], e1;
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)),
                                    byteSwap);
        }
        QX_NI_GROUP(0)
        QX_NI_GROUP(1) QX_NI_GROUP(2) QX_NI_GROUP(3) QX_NI_GROUP(4) QX_NI_GROUP(5) QX_NI_GROUP(6)
            QX_NI_GROUP(7) QX_NI_GROUP(8) QX_NI_GROUP(9) QX_NI_GROUP(10) QX_NI_GROUP(11)
                QX_NI_GROUP(12) QX_NI_GROUP(13) QX_NI_GROUP(14) QX_NI_GROUP(15) QX_NI_GROUP(16)
                    QX_NI_GROUP(17) QX_NI_GROUP(18) QX_NI_GROUP(19) e0 =
                        _mm_sha1nexte_epu32(e0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
        p += 64;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef QX_NI_GROUP

#endif  // x86

#if defined(__arm__)

// The ARMv8 SHA1 instructions, which 32-bit code may use as well: four
// rounds per sha1c/sha1p/sha1m, the schedule in sha1su0/sha1su1, the next E
// from sha1h. `m` as in compressShaNi. E stays in lane 0 of a NEON register:
// the intrinsics take it as a scalar and move it out and back each time.
#define QX_V8_GROUP(g, op, k)                                                               \
    if ((g) >= 4) {                                                                         \
        m[(g)&3] = vsha1su1q_u32(vsha1su0q_u32(m[(g)&3], m[((g) + 1) & 3], m[((g) + 2) & 3]), \
                                 m[((g) + 3) & 3]);                                         \
    }                                                                                       \
    {                                                                                       \
        const uint32x4_t wk = vaddq_u32(m[(g)&3], k);                                       \
        uint32x4_t next;                                                                    \
        __asm__("sha1h.32 %q0, %q1\n\t" op ".32 %q1, %q2, %q3"                              \
                : "=&w"(next), "+w"(abcd)                                                   \
                : "w"(e), "w"(wk));                                                         \
        e = next;                                                                           \
    }

__attribute__((target("fpu=crypto-neon-fp-armv8"))) void compressArmv8(uint32_t state[5],
                                                                       const uint8_t *p,
                                                                       size_t nBlocks) {
    uint32x4_t abcd = vld1q_u32(state);
    uint32x4_t e = vdupq_n_u32(state[4]);
    const uint32x4_t k1 = vdupq_n_u32(K1), k2 = vdupq_n_u32(K2);
    const uint32x4_t k3 = vdupq_n_u32(K3), k4 = vdupq_n_u32(K4);
    while (nBlocks-- > 0) {
        const uint32x4_t abcdSaved = abcd, eSaved = e;
        uint32x4_t m[4];
        for (int i = 0; i < 4; ++i) m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * i)));
        QX_V8_GROUP(0, "sha1c", k1) QX_V8_GROUP(1, "sha1c", k1)
        QX_V8_GROUP(2, "sha1c", k1) QX_V8_GROUP(3, "sha1c", k1)
        QX_V8_GROUP(4, "sha1c", k1) QX_V8_GROUP(5, "sha1p", k2)
        QX_V8_GROUP(6, "sha1p", k2) QX_V8_GROUP(7, "sha1p", k2)
        QX_V8_GROUP(8, "sha1p", k2) QX_V8_GROUP(9, "sha1p", k2)
        QX_V8_GROUP(10, "sha1m", k3) QX_V8_GROUP(11, "sha1m", k3)
        QX_V8_GROUP(12, "sha1m", k3) QX_V8_GROUP(13, "sha1m", k3)
        QX_V8_GROUP(14, "sha1m", k3) QX_V8_GROUP(15, "sha1p", k4)
        QX_V8_GROUP(16, "sha1p", k4) QX_V8_GROUP(17, "sha1p", k4)
        QX_V8_GROUP(18, "sha1p", k4) QX_V8_GROUP(19, "sha1p", k4)
        abcd = vaddq_u32(abcd, abcdSaved);
        e = vaddq_u32(e, eSaved);
        p += 64;
    }
    vst1q_u32(state, abcd);
    state[4] = vgetq_lane_u32(e, 0);
}

#undef QX_V8_GROUP

#endif  // __arm__

typedef void (*CompressFn)(uint32_t *, const uint8_t *, size_t);

struct PathInfo {
    const char *name;
    CompressFn compress;  // null where the build has no such code
    uint32_t needs;       // kCpu* bits it needs
};

#if defined(__x86_64__) || defined(__i386__)
#define QX_X86(f) f
#else
#define QX_X86(f) nullptr
#endif
#if defined(__arm__) || defined(__aarch64__)
#define QX_ARM(f) f
#else
#define QX_ARM(f) nullptr
#endif

// In the order of Sha1Path.
const PathInfo kPaths[kSha1PathCount] = {
    {"scalar", compressScalar, 0},
    {"sse2", QX_X86(compressVector), kCpuSse2},
    {"neon", QX_ARM(compressVector), kCpuNeon},
    {"shani", QX_X86(compressShaNi), kCpuShaNi},
#if defined(__arm__)
    {"armv8", compressArmv8, kCpuArmSha1},
#else
    {"armv8", nullptr, kCpuArmSha1},
#endif
};

#undef QX_X86
#undef QX_ARM

bool runnable(Sha1Path path) {
    const PathInfo &info = kPaths[static_cast<uint32_t>(path)];
    return info.compress != nullptr && (cpuFeatures() & info.needs) == info.needs;
}

constexpr uint32_t kUnset = ~0U;
std::atomic<uint32_t> g_path{kUnset};

// The path in use; on first use the fastest runnable one.
uint32_t activePath() {
    uint32_t path = g_path.load(std::memory_order_relaxed);
    if (path == kUnset) {
        const Sha1Path fastestFirst[] = {Sha1Path::kShaNi, Sha1Path::kArmv8, Sha1Path::kNeon,
                                         Sha1Path::kSse2, Sha1Path::kScalar};
        for (Sha1Path candidate : fastestFirst) {
            if (runnable(candidate)) {
                path = static_cast<uint32_t>(candidate);
                break;
            }
        }
        g_path.store(path, std::memory_order_relaxed);
    }
    return path;
}

void compress(uint32_t state[5], const uint8_t *p, size_t nBlocks) {
    kPaths[activePath()].compress(state, p, nBlocks);
}

}  // namespace

void sha1Init(Sha1Ctx *ctx) {
    ctx->state[0] = 0x67452301U;
    ctx->state[1] = 0xEFCDAB89U;
    ctx->state[2] = 0x98BADCFEU;
    ctx->state[3] = 0x10325476U;
    ctx->state[4] = 0xC3D2E1F0U;
    ctx->length[0] = 0;
    ctx->length[1] = 0;
    std::memset(ctx->block, 0, sizeof ctx->block);
    ctx->computed = 0;
}

void sha1Update(Sha1Ctx *ctx, const void *data, uint32_t len) {
    if (len == 0 || ctx->computed != 0) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t fill = ctx->length[0] & 63U;
    ctx->length[0] += len;
    if (ctx->length[0] < len) ++ctx->length[1];

    if (fill != 0) {
        uint32_t take = 64U - fill;
        if (len < take) {
            std::memcpy(ctx->block + fill, p, len);
            return;
        }
        std::memcpy(ctx->block + fill, p, take);
        compress(ctx->state, ctx->block, 1);
        p += take;
        len -= take;
    }
    if (len >= 64U) {
        compress(ctx->state, p, len / 64U);
        p += len & ~63U;
        len &= 63U;
    }
    if (len != 0) std::memcpy(ctx->block, p, len);
}

void sha1Final(Sha1Ctx *ctx, uint8_t digest[20]) {
    if (ctx->computed != 0) return;
    uint32_t fill = ctx->length[0] & 63U;
    // Length in bits as a 64-bit number.
    uint32_t bitsHigh = (ctx->length[1] << 3) | (ctx->length[0] >> 29);
    uint32_t bitsLow = ctx->length[0] << 3;

    ctx->block[fill++] = 0x80;
    if (fill > 56U) {
        std::memset(ctx->block + fill, 0, 64U - fill);
        compress(ctx->state, ctx->block, 1);
        fill = 0;
    }
    std::memset(ctx->block + fill, 0, 56U - fill);
    storeBe32(ctx->block + 56, bitsHigh);
    storeBe32(ctx->block + 60, bitsLow);
    compress(ctx->state, ctx->block, 1);

    for (int i = 0; i < 5; ++i) storeBe32(digest + 4 * i, ctx->state[i]);
    std::memset(ctx->block, 0, sizeof ctx->block);
    ctx->computed = 1;
}

int sha1ToHex(const uint8_t digest[20], char text[41]) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 20; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    text[40] = '\0';
    return 1;
}

void sha1(const void *data, uint32_t len, uint8_t digest[20]) {
    Sha1Ctx ctx;
    sha1Init(&ctx);
    sha1Update(&ctx, data, len);
    sha1Final(&ctx, digest);
}

const char *sha1PathName(Sha1Path path) {
    const uint32_t i = static_cast<uint32_t>(path);
    return i < kSha1PathCount ? kPaths[i].name : "?";
}

int sha1PathRunnable(Sha1Path path) {
    return static_cast<uint32_t>(path) < kSha1PathCount && runnable(path) ? 1 : 0;
}

Sha1Path sha1ActivePath() { return static_cast<Sha1Path>(activePath()); }

int sha1UsePath(Sha1Path path) {
    if (sha1PathRunnable(path) == 0) return -1;
    g_path.store(static_cast<uint32_t>(path), std::memory_order_relaxed);
    return 0;
}
