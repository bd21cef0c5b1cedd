#include "crypto/qxfb_des_slice.h"

#include <cstring>

// Vectors wider than the baseline only pass through inlined helpers, which
// take them by reference; the note about returning them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#define QXFB_DES_INLINE inline __attribute__((always_inline))

namespace {

// Types with 64-bit lanes and a byte vector of the same size for
// broadcasting key masks. Lanes() is the number of 64-bit lanes.
typedef uint64_t U64x2 __attribute__((vector_size(16)));
typedef uint64_t U64x4 __attribute__((vector_size(32)));
typedef uint64_t U64x8 __attribute__((vector_size(64)));
typedef int8_t I8x16 __attribute__((vector_size(16)));
typedef int8_t I8x32 __attribute__((vector_size(32)));
typedef int8_t I8x64 __attribute__((vector_size(64)));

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

#if defined(__arm__)
// GCC does not form these NEON instructions from the generic operators on
// 32-bit ARM: bit select would take three instructions, AND-NOT two.
QXFB_DES_INLINE U64x2 sel(const U64x2 &m, const U64x2 &a, const U64x2 &b) {
    U64x2 r = m;
    __asm__("vbsl %q0, %q1, %q2" : "+w"(r) : "w"(a), "w"(b));
    return r;
}

QXFB_DES_INLINE U64x2 andn(const U64x2 &a, const U64x2 &b) {
    U64x2 r;
    __asm__("vbic %q0, %q1, %q2" : "=w"(r) : "w"(a), "w"(b));
    return r;
}

QXFB_DES_INLINE U64x2 orn(const U64x2 &a, const U64x2 &b) {
    U64x2 r;
    __asm__("vorn %q0, %q1, %q2" : "=w"(r) : "w"(a), "w"(b));
    return r;
}
#endif

#include "crypto/qxfb_des_sboxes.inc"

template <class V>
struct Bytes;
// Unaligned: V at any address, for loading and storing the blocks.
template <>
struct Bytes<uint64_t> {
    typedef uint64_t __attribute__((aligned(1), may_alias)) Unaligned;
};
template <>
struct Bytes<U64x2> {
    typedef I8x16 T;
    typedef U64x2 __attribute__((aligned(1), may_alias)) Unaligned;
};
template <>
struct Bytes<U64x4> {
    typedef I8x32 T;
    typedef U64x4 __attribute__((aligned(1), may_alias)) Unaligned;
};
template <>
struct Bytes<U64x8> {
    typedef I8x64 T;
    typedef U64x8 __attribute__((aligned(1), may_alias)) Unaligned;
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

// Mask of the bits of every 64-bit lane that a swap of kBits moves down:
// the low kBits of each group of 2 * kBits.
constexpr uint64_t swapMask(int bits) {
    return bits == 32   ? 0x00000000FFFFFFFFULL
           : bits == 16 ? 0x0000FFFF0000FFFFULL
           : bits == 8  ? 0x00FF00FF00FF00FFULL
           : bits == 4  ? 0x0F0F0F0F0F0F0F0FULL
           : bits == 2  ? 0x3333333333333333ULL
                        : 0x5555555555555555ULL;
}

// One swap of the transposition, on the rows a and b whose indices differ
// in the bit of value kBits only (a the lower): the bits of a whose column
// index has that bit set change places with the bits of b whose column index
// has it clear.
template <int kBits, class V>
struct Swap {
    static QXFB_DES_INLINE void run(V &a, V &b) {
        V t = ((a >> kBits) ^ b) & swapMask(kBits);
        b ^= t;
        a ^= t << kBits;
    }
};

#if defined(__arm__)
// On 32-bit ARM GCC shifts the 64-bit lanes of generic vectors in the
// integer registers, so the NEON instructions are written out (as
// instructions: intrinsics would need the NEON target on every function in
// between). Swaps of 32, 16 and 8 bits are exactly what vtrn does with
// elements of that size.
template <int kBits>
struct Swap<kBits, U64x2> {
    static QXFB_DES_INLINE void run(U64x2 &a, U64x2 &b) {
        if (kBits == 32) {
            __asm__("vtrn.32 %q0, %q1" : "+w"(a), "+w"(b));
        } else if (kBits == 16) {
            __asm__("vtrn.16 %q0, %q1" : "+w"(a), "+w"(b));
        } else if (kBits == 8) {
            __asm__("vtrn.8 %q0, %q1" : "+w"(a), "+w"(b));
        } else {
            U64x2 t, u;
            __asm__("vshr.u64 %q0, %q1, %2" : "=w"(t) : "w"(a), "i"(kBits));
            t = (t ^ b) & swapMask(kBits);
            b ^= t;
            __asm__("vshl.i64 %q0, %q1, %2" : "=w"(u) : "w"(t), "i"(kBits));
            a ^= u;
        }
    }
};
#endif

// Three stages of the transposition on eight rows held in registers, rows
// x[k] and x[k + step] for the steps 1, 2 and 4, swapping kLow, 2 * kLow and
// 4 * kLow bits.
template <int kLow, class V>
QXFB_DES_INLINE void transpose8(V *x) {
    Swap<kLow, V>::run(x[0], x[1]);
    Swap<kLow, V>::run(x[2], x[3]);
    Swap<kLow, V>::run(x[4], x[5]);
    Swap<kLow, V>::run(x[6], x[7]);
    Swap<2 * kLow, V>::run(x[0], x[2]);
    Swap<2 * kLow, V>::run(x[1], x[3]);
    Swap<2 * kLow, V>::run(x[4], x[6]);
    Swap<2 * kLow, V>::run(x[5], x[7]);
    Swap<4 * kLow, V>::run(x[0], x[4]);
    Swap<4 * kLow, V>::run(x[1], x[5]);
    Swap<4 * kLow, V>::run(x[2], x[6]);
    Swap<4 * kLow, V>::run(x[3], x[7]);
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

// The bit of L (0..31) or R (32..63) that each row holds after the
// transposition: the inverse of rowOf(ip(i)).
struct HalfBits {
    uint8_t of[64];
};

constexpr HalfBits makeHalfBits() {
    HalfBits h{};
    for (int i = 0; i < 64; ++i) h.of[rowOf(ip(i))] = static_cast<uint8_t>(i);
    return h;
}

constexpr HalfBits kHalfBits = makeHalfBits();

// The 64 x 64 bit matrix in every 64-bit lane transposed (bit j of row i
// changes places with bit i of row j) in two passes of three stages, each
// on eight rows in registers: rows 8g..8g+7 of the words at `buf`, then rows
// j, j+8, .., j+56. The rows come out as the halves: L in half[0..31], R
// in half[32..63]. Unrolled, so that every index is a constant.
template <class V>
QXFB_DES_INLINE void transposeIn(const uint8_t *buf, V *half) {
    typedef typename Bytes<V>::Unaligned U;
    V rows[64];
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
        V x[8];
        for (int k = 0; k < 8; ++k) x[k] = reinterpret_cast<const U *>(buf)[8 * g + k];
        transpose8<1>(x);
        for (int k = 0; k < 8; ++k) rows[8 * g + k] = x[k];
    }
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        V x[8];
        for (int k = 0; k < 8; ++k) x[k] = rows[j + 8 * k];
        transpose8<8>(x);
        for (int k = 0; k < 8; ++k) half[kHalfBits.of[j + 8 * k]] = x[k];
    }
}

// Back from the halves after the last round to the words at `buf`: the
// halves change places (the last round does not swap them), then the
// transposition as in transposeIn, which is its own inverse.
template <class V>
QXFB_DES_INLINE void transposeOut(const V *half, uint8_t *buf) {
    typedef typename Bytes<V>::Unaligned U;
    V rows[64];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        V x[8];
        for (int k = 0; k < 8; ++k) x[k] = half[(kHalfBits.of[j + 8 * k] + 32) & 63];
        transpose8<8>(x);
        for (int k = 0; k < 8; ++k) rows[j + 8 * k] = x[k];
    }
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
        V x[8];
        for (int k = 0; k < 8; ++k) x[k] = rows[8 * g + k];
        transpose8<1>(x);
        for (int k = 0; k < 8; ++k) reinterpret_cast<U *>(buf)[8 * g + k] = x[k];
    }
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
        V half[64];
        transposeIn(buf, half);
        // A loop, not unrolled: one copy of the round keeps the code in
        // the instruction cache and the stack frame small enough for short
        // offsets on 32-bit ARM.
        V *out = half, *in = half + 32;
#pragma GCC unroll 1
        for (int i = 0; i < 16; ++i) {
            round(out, in, km[i]);
            V *t = out;
            out = in;
            in = t;
        }
        transposeOut(half, buf);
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
// Without scheduling before register allocation: it would hoist the key
// loads of several S-boxes and spill them, with only 16 NEON registers.
__attribute__((target("fpu=neon"), optimize("no-schedule-insns")))
#endif
void desSliceNeon(uint8_t *buf, uint32_t nBatches, const DesSchedule *schedule, int encrypt) {
    cryptBatches<U64x2>(buf, nBatches, schedule, encrypt);
}

#endif
