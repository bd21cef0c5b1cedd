// SHA-1 message digest (FIPS 180-1).
//
// A context is plain data owned by the caller; it may live anywhere (stack,
// heap, a content record) and holds no resources. One context must not be
// used by two threads at once; distinct contexts are independent.
#ifndef QXFB_SHA1_H
#define QXFB_SHA1_H

#include <cstdint>

constexpr uint32_t QXFB_SHA1_DIGEST_SIZE = 20;
constexpr uint32_t QXFB_SHA1_HEX_SIZE = 41;

struct Sha1Ctx {
    uint32_t state[5];   // chaining words
    uint32_t length[2];  // bytes hashed so far, low word first
    uint8_t block[64];   // bytes of the current, incomplete block
    uint8_t computed;    // 1 once sha1Final produced the digest
};

// Starts a new digest: initial chaining values, length 0, computed 0.
void sha1Init(Sha1Ctx *ctx);

// Hashes `len` more bytes. Does nothing when `len` is 0 or the digest has
// already been computed.
void sha1Update(Sha1Ctx *ctx, const void *data, uint32_t len);

// Pads the message, writes the 20-byte digest and marks the context computed.
// On a computed context it returns at once and leaves `digest` untouched.
void sha1Final(Sha1Ctx *ctx, uint8_t digest[20]);

// Writes the digest as 40 lower-case hex digits plus NUL (41 bytes); returns 1.
int sha1ToHex(const uint8_t digest[20], char text[41]);

// Digest of one buffer.
void sha1(const void *data, uint32_t len, uint8_t digest[20]);

// Code paths of the block function: the portable scalar code, a message
// schedule in SSE2 or NEON registers beside scalar rounds, the x86 SHA
// extensions, the ARMv8 SHA1 instructions.
enum class Sha1Path : uint32_t { kScalar, kSse2, kNeon, kShaNi, kArmv8 };
constexpr uint32_t kSha1PathCount = 5;

// Short name of a path ("scalar", "sse2", "neon", "shani", "armv8").
const char *sha1PathName(Sha1Path path);

// 1 when this build holds the path and this CPU can run it, else 0.
int sha1PathRunnable(Sha1Path path);

// The path in use: the fastest runnable one, chosen on first use, unless
// sha1UsePath chose another.
Sha1Path sha1ActivePath();

// Makes every digest use `path` from then on, in every thread; for tests and
// benchmarks. Returns 0, or -1 and changes nothing when the path is not
// runnable here.
int sha1UsePath(Sha1Path path);

#endif  // QXFB_SHA1_H
