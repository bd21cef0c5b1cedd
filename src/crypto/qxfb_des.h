// DES block cipher (FIPS 46-3), electronic-codebook mode.
//
// A schedule is plain data computed from a key by desKeySchedule; it is only
// read afterwards, so one schedule may serve several threads at once.
#ifndef QXFB_DES_H
#define QXFB_DES_H

#include <cstdint>

#include "crypto/qxfb_des_schedule.h"


// Computes the schedule of an 8-byte key; the parity bit (lowest bit) of
// each key byte is ignored.
void desKeySchedule(const uint8_t key[8], DesSchedule *schedule);

// Transforms one 8-byte block: encrypts when `encrypt` is 1, decrypts when
// it is 0. `in` and `out` may be the same buffer.
void desEcbBlock(const uint8_t in[8], uint8_t out[8], const DesSchedule *schedule,
                 int encrypt);

// Transforms `nBlocks` consecutive 8-byte blocks at `buf` in place (any
// alignment), as desEcbBlock would one after another. Runs of blocks go
// through the bitsliced code of the active path in whole batches; what is
// left after them goes through one more, padded batch when it is long
// enough to gain from it, else through the table-driven code.
void desEcbInPlace(uint8_t *buf, uint32_t nBlocks, const DesSchedule *schedule, int encrypt);

// Code paths of desEcbInPlace: table-driven only, or bitsliced in 64-bit
// words, SSE2, AVX2, AVX-512 or NEON registers.
enum class DesPath : uint32_t { kTable, kWords, kSse2, kAvx2, kAvx512, kNeon };
constexpr uint32_t kDesPathCount = 6;

// Short name of a path ("table", "words", "sse2", "avx2", "avx512", "neon").
const char *desPathName(DesPath path);

// 1 when this build holds the path and this CPU can run it, else 0.
int desPathRunnable(DesPath path);

// The path desEcbInPlace takes: the fastest runnable one for this CPU,
// chosen on first use, unless desUsePath chose another.
DesPath desActivePath();

// Makes desEcbInPlace take `path` from then on, in every thread; for tests
// and benchmarks, which run each path in turn. Returns 0, or -1 and changes
// nothing when the path is not runnable here.
int desUsePath(DesPath path);

#endif  // QXFB_DES_H
