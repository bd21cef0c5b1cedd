// Info encryption: the reversible in-place transformation of everything the
// engine stores in package files, and the cipher of the certificate
// container.
//
// Both are DES in electronic-codebook mode under a key compiled into the
// engine (each its own key), applied to every whole 8-byte block of a
// buffer counted from its first byte; the last len % 8 bytes stay as they
// are. Because blocks are independent, a stream may be transformed in pieces
// as long as every piece but the last is a multiple of 8 bytes long and
// starts at a multiple of 8 from the start of the stream.
//
// The caller owns the buffer; the functions allocate nothing, hold no lock
// and may run on any thread at the same time as each other.
#ifndef QXFB_CRYPT_H
#define QXFB_CRYPT_H

#include <cstdint>

// Encrypts / decrypts the whole blocks of the `len` bytes at `buf` with the
// info key, then logs DEBUG "[DEBUG] %u-byte data has been successfully
// encrypted!" (or "decrypted!") with `len`.
void qx_fb_encryptInfo(void *buf, uint32_t len);
void qx_fb_decryptInfo(void *buf, uint32_t len);

// The same transformation with the certificate-container key; these log
// nothing.
void qx_fb_encryptCertContainer(void *buf, uint32_t len);
void qx_fb_decryptCertContainer(void *buf, uint32_t len);

#endif  // QXFB_CRYPT_H
