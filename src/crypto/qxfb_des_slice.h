// Bitsliced DES-ECB: many blocks at once, one bit of every block in each
// bit of a machine word or vector register, so that the S-boxes become
// circuits of bitwise operations applied to all blocks together.
//
// Internal to the DES module: desEcbInPlace picks the kernel (see
// qxfb_des.h). Each kernel transforms `nBatches` runs of its batch size of
// consecutive 8-byte blocks at `buf` in place (any alignment) exactly as
// desEcbBlock would, block by block. The vector kernels may only be called
// where cpuFeatures() reports the extension they name.
#ifndef QXFB_DES_SLICE_H
#define QXFB_DES_SLICE_H

#include <cstdint>

#include "crypto/qxfb_des_schedule.h"

// Blocks per batch: 64 per 64-bit lane of the word or vector.
constexpr uint32_t kDesSliceWordsBatch = 64;
constexpr uint32_t kDesSlice128Batch = 128;
constexpr uint32_t kDesSlice256Batch = 256;
constexpr uint32_t kDesSlice512Batch = 512;

// 64-bit words; any CPU (two 32-bit registers per word on 32-bit targets).
void desSliceWords(uint8_t *buf, uint32_t nBatches, const DesSchedule *schedule, int encrypt);

#if defined(__x86_64__) || defined(__i386__)
void desSliceSse2(uint8_t *buf, uint32_t nBatches, const DesSchedule *schedule, int encrypt);
void desSliceAvx2(uint8_t *buf, uint32_t nBatches, const DesSchedule *schedule, int encrypt);
void desSliceAvx512(uint8_t *buf, uint32_t nBatches, const DesSchedule *schedule, int encrypt);
#endif
#if defined(__arm__) || defined(__aarch64__)
void desSliceNeon(uint8_t *buf, uint32_t nBatches, const DesSchedule *schedule, int encrypt);
#endif

#endif  // QXFB_DES_SLICE_H
