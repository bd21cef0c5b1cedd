#include "crypto/qxfb_des_slice.h"

#include <cstring>

// Vectors wider than the baseline only pass through inlined helpers, which
// take them by reference; the note about returning them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#define QXFB_DES_INLINE inline __attribute__((always_inline))

namespace {

template <class V>
QXFB_DES_INLINE V andn(const V &a, const V &b) {
    return a & ~b;
}

template <class V>
QXFB_DES_INLINE V orn(const V &a, const V &b) {
    return a | ~b;
}

// m ? a : b, bit by bit; compilers turn this form into a bit-select
// instruction where there is one (NEON vbsl, AVX-512 vpternlog).
template <class V>
QXFB_DES_INLINE V sel(const V &m, const V &a, const V &b) {
    return b ^ ((a ^ b) & m);
}

#include "crypto/qxfb_des_sboxes.inc"

// Types with 64-bit lanes and a byte vector of the same size for
// broadcasting key masks. Lanes() is the number of 64-bit lanes.
typedef uint64_t U64x2 __attribute__((vector_size(16)));
typedef uint64_t U64x4 __attribute__((vector_size(32)));
typedef uint64_t U64x8 __attribute__((vector_size(64)));
typedef int8_t I8x16 __attribute__((vector_size(16)));
typedef int8_t I8x32 __attribute__((vector_size(32)));
typedef int8_t I8x64 __attribute__((vector_size(64)));

template <class V>
struct Bytes;
template <>
struct Bytes<U64x2> {
    typedef I8x16 T;
};
template <>
struct Bytes<U64x4> {
    typedef I8x32 T;
};
template <>
struct Bytes<U64x8> {
    typedef I8x64 T;
};

// All ones where the key mask byte is 0xFF, zero where it is 0.
template <class V>
QXFB_DES_INLINE V keyMask(const uint8_t *m) {
    typedef typename Bytes<V>::T B;
    B b = B{} + static_cast<int8_t>(*m);
    V v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

template <>
QXFB_DES_INLINE uint64_t keyMask<uint64_t>(const uint8_t *m) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(*m)));
}

// Transposes the 64 x 64 bit matrix in every 64-bit lane of the 64 rows:
// bit j of row i changes places with bit i of row j. Its own inverse.
template <class V>
QXFB_DES_INLINE void transpose(V *row) {
    constexpr uint64_t kMasks[6] = {0x00000000FFFFFFFFULL, 0x0000FFFF0000FFFFULL,
                                    0x00FF00FF00FF00FFULL, 0x0F0F0F0F0F0F0F0FULL,
                                    0x3333333333333333ULL, 0x5555555555555555ULL};
#pragma GCC unroll 6
    for (int level = 0; level < 6; ++level) {
        const int s = 32 >> level;
        const uint64_t mask = kMasks[level];
#pragma GCC unroll 32
        for (int k = 0; k < 32; ++k) {
            // The k-th row with bit `s` of its index clear, and its partner.
            const int i = ((k & ~(s - 1)) << 1) | (k & (s - 1));
            V t = ((row[i] >> s) ^ row[i + s]) & mask;
            row[i + s] ^= t;
            row[i] ^= t << s;
        }
    }
}

// Bit positions of the standard, counted from 1 with bit 1 the most
// significant bit of the first byte, turned into the row that holds that bit
// after the transposition of little-endian 64-bit words.
constexpr int rowOf(int bit) { return (bit - 1) ^ 7; }

// Initial permutation: bit i of L (i < 32) and of R (i >= 32) is bit
// ip(i) of the block.
constexpr int ip(int i) {
    return i < 32 ? 58 + 2 * (i / 8) - 8 * (i % 8) : 57 + 2 * ((i - 32) / 8) - 8 * ((i - 32) % 8);
}

// Expansion: input k (0..5) of S-box s reads bit (4s + k - 1) mod 32 of R.
constexpr int expand(int s, int k) { return (4 * s + k + 31) & 31; }

constexpr uint8_t kPerm[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                               2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Permutation P backwards: output bit q (0..31) of the S-boxes lands on bit
// permTarget(q) of f.
constexpr int permTarget(int q) {
    int j = 0;
    while (kPerm[j] != q + 1) ++j;
    return j;
}

#define QX_SBOX(n)                                                                         \
    sbox##n(in[expand(n, 0)] ^ keyMask<V>(km + 6 * (n) + 0),                               \
            in[expand(n, 1)] ^ keyMask<V>(km + 6 * (n) + 1),                               \
            in[expand(n, 2)] ^ keyMask<V>(km + 6 * (n) + 2),                               \
            in[expand(n, 3)] ^ keyMask<V>(km + 6 * (n) + 3),                               \
            in[expand(n, 4)] ^ keyMask<V>(km + 6 * (n) + 4),                               \
            in[expand(n, 5)] ^ keyMask<V>(km + 6 * (n) + 5), out[permTarget(4 * (n) + 0)], \
            out[permTarget(4 * (n) + 1)], out[permTarget(4 * (n) + 2)],                    \
            out[permTarget(4 * (n) + 3)])

// One round: out ^= f(in, round key), the key as 48 mask bytes.
template <class V>
QXFB_DES_INLINE void round(V *out, const V *in, const uint8_t *km) {
    QX_SBOX(0);
    QX_SBOX(1);
    QX_SBOX(2);
    QX_SBOX(3);
    QX_SBOX(4);
    QX_SBOX(5);
    QX_SBOX(6);
    QX_SBOX(7);
}

#undef QX_SBOX

template <class V>
QXFB_DES_INLINE void cryptBatches(uint8_t *buf, uint32_t nBatches, const DesSchedule *ks,
                                  int encrypt) {
    constexpr size_t kRowBytes = sizeof(V);
    // Round keys in the order of use, as pointers into the schedule.
    const uint8_t *km[16];
    for (int i = 0; i < 16; ++i) km[i] = ks->mask[encrypt != 0 ? i : 15 - i];
    for (; nBatches != 0; --nBatches, buf += 64 * kRowBytes) {
        // Row i holds the blocks lanes * i .. lanes * i + lanes - 1, one per
        // lane; after the transposition row j holds bit j of the words.
        V row[64];
        for (int i = 0; i < 64; ++i) std::memcpy(&row[i], buf + kRowBytes * i, kRowBytes);
        transpose(row);
        V l[32], r[32];
        for (int i = 0; i < 32; ++i) {
            l[i] = row[rowOf(ip(i))];
            r[i] = row[rowOf(ip(32 + i))];
        }
        for (int i = 0; i < 16; i += 2) {
            round(l, r, km[i]);
            round(r, l, km[i + 1]);
        }
        // The halves change places after the last round, then the final
        // permutation undoes the initial one.
        for (int i = 0; i < 32; ++i) {
            row[rowOf(ip(i))] = r[i];
            row[rowOf(ip(32 + i))] = l[i];
        }
        transpose(row);
        for (int i = 0; i < 64; ++i) std::memcpy(buf + kRowBytes * i, &row[i], kRowBytes);
    }
}

}  // namespace

void desSliceWords(uint8_t *buf, uint32_t nBatches, const DesSchedule *schedule, int encrypt) {
    cryptBatches<uint64_t>(buf, nBatches, schedule, encrypt);
}

#if defined(__x86_64__) || defined(__i386__)

__attribute__((target("sse2"))) void desSliceSse2(uint8_t *buf, uint32_t nBatches,
                                                  const DesSchedule *schedule, int encrypt) {
    cryptBatches<U64x2>(buf, nBatches, schedule, encrypt);
}

__attribute__((target("avx2"))) void desSliceAvx2(uint8_t *buf, uint32_t nBatches,
                                                  const DesSchedule *schedule, int encrypt) {
    cryptBatches<U64x4>(buf, nBatches, schedule, encrypt);
}

__attribute__((target("avx512f"))) void desSliceAvx512(uint8_t *buf, uint32_t nBatches,
                                                       const DesSchedule *schedule, int encrypt) {
    cryptBatches<U64x8>(buf, nBatches, schedule, encrypt);
}

#endif

#if defined(__arm__) || defined(__aarch64__)

#if defined(__arm__)
__attribute__((target("fpu=neon")))
#endif
void desSliceNeon(uint8_t *buf, uint32_t nBatches, const DesSchedule *schedule, int encrypt) {
    cryptBatches<U64x2>(buf, nBatches, schedule, encrypt);
}

#endif
