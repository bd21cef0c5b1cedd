// DES block cipher (FIPS 46-3), electronic-codebook mode.
//
// A schedule is plain data computed from a key by desKeySchedule; it is only
// read afterwards, so one schedule may serve several threads at once.
#ifndef QXFB_DES_H
#define QXFB_DES_H

#include <cstdint>

// The 16 round keys, two words per round in the layout the round function
// reads: the even-numbered 6-bit S-box inputs in the first word, the odd
// ones in the second, each in the low six bits of one byte.
struct DesSchedule {
    uint32_t k[32];
};

// Computes the schedule of an 8-byte key; the parity bit (lowest bit) of
// each key byte is ignored.
void desKeySchedule(const uint8_t key[8], DesSchedule *schedule);

// Transforms one 8-byte block: encrypts when `encrypt` is 1, decrypts when
// it is 0. `in` and `out` may be the same buffer.
void desEcbBlock(const uint8_t in[8], uint8_t out[8], const DesSchedule *schedule,
                 int encrypt);

// Transforms `nBlocks` consecutive 8-byte blocks at `buf` in place (any
// alignment), as desEcbBlock would one after another.
void desEcbInPlace(uint8_t *buf, uint32_t nBlocks, const DesSchedule *schedule, int encrypt);

#endif  // QXFB_DES_H
