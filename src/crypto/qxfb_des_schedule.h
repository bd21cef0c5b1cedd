// The key schedule of the DES cipher: plain data, shared by the
// table-driven code (qxfb_des) and the bitsliced code (qxfb_des_slice).
#ifndef QXFB_DES_SCHEDULE_H
#define QXFB_DES_SCHEDULE_H

#include <cstdint>

// The 16 round keys in two forms. `k`, two words per round in the layout
// the table-driven round function reads: the even-numbered 6-bit S-box
// inputs in the first word, the odd ones in the second, each in the low six
// bits of one byte. `mask`, for the bitsliced code: the 48 bits of each
// round key in order, one byte each, 0xFF for a 1 and 0 for a 0.
struct DesSchedule {
    uint32_t k[32];
    uint8_t mask[16][48];
};

#endif  // QXFB_DES_SCHEDULE_H
