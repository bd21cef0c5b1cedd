/*
 * Transforms caller buffers in place with DES under one of two compiled-in keys. Each public
 * function picks a key schedule and a direction flag, 1 to encrypt and 0 to decrypt, and passes
 * len / 8 as the block count. The hex text of both keys is checked at compile time; each schedule
 * is built on first use and then shared by later calls.
 */
#include "qxfb_crypt.h"

#include "crypto/qxfb_des.h"
#include "qxfb_build_config.h"
#include "qxfb_log.h"

namespace {

constexpr int hexValue(char c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

// A text that is too short fails at its terminator, which is no hex digit, so nothing behind it is
// read.
constexpr bool isKeyText(const char *text) {
    for (int i = 0; i < 16; ++i) {
        if (hexValue(text[i]) < 0) return false;
    }
    return text[16] == '\0';
}

static_assert(isKeyText(QXFB_INFO_KEY_HEX), "the info key must be 16 hex digits");
static_assert(isKeyText(QXFB_CERT_KEY_HEX), "the certificate key must be 16 hex digits");

// The schedule depends on nothing but the key, so it is computed once, on
// first use (thread-safe initialisation of a local static), and is only read
// afterwards. The key bytes live on the stack only while it is computed.
DesSchedule makeSchedule(const char *keyHex) {
    uint8_t key[8];
    for (int i = 0; i < 8; ++i) {
        // Two digits make one byte, high half first: "3f" gives (3 << 4) | 15 = 63.
        key[i] = static_cast<uint8_t>((hexValue(keyHex[2 * i]) << 4) | hexValue(keyHex[2 * i + 1]));
    }
    DesSchedule schedule;
    desKeySchedule(key, &schedule);
    for (uint8_t &b : key) {
        // The volatile store keeps the compiler from dropping a write to an array that is about to
        // go out of scope.
        volatile uint8_t *wipe = &b;
        *wipe = 0;
    }
    return schedule;
}

const DesSchedule &_infoSchedule() {
    static const DesSchedule schedule = makeSchedule(QXFB_INFO_KEY_HEX);
    return schedule;
}

const DesSchedule &_certSchedule() {
    static const DesSchedule schedule = makeSchedule(QXFB_CERT_KEY_HEX);
    return schedule;
}

}  // namespace

void qx_fb_encryptInfo(void *buf, uint32_t len) {
    desEcbInPlace(static_cast<uint8_t *>(buf), len / 8U, &_infoSchedule(), 1);
    QXFB_DEBUG("[DEBUG] %u-byte data has been successfully encrypted!", len);
}

void qx_fb_decryptInfo(void *buf, uint32_t len) {
    desEcbInPlace(static_cast<uint8_t *>(buf), len / 8U, &_infoSchedule(), 0);
    QXFB_DEBUG("[DEBUG] %u-byte data has been successfully decrypted!", len);
}

void qx_fb_encryptCertContainer(void *buf, uint32_t len) {
    desEcbInPlace(static_cast<uint8_t *>(buf), len / 8U, &_certSchedule(), 1);
}

void qx_fb_decryptCertContainer(void *buf, uint32_t len) {
    desEcbInPlace(static_cast<uint8_t *>(buf), len / 8U, &_certSchedule(), 0);
}
