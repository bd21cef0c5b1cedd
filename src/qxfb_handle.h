// Feedback handles, their properties and header block.
//
// A handle's header block is one contiguous, zero-filled byte buffer owned
// by the handle: the padding line (7 spaces and a line feed) followed by
// lines "key=escaped value\n" in the order inserted. Every byte from
// `hdrEnd` to the end of the buffer is 0, and no 0 byte appears before
// `hdrEnd`, so the used part can always be scanned as text.
//
// The handle record carries no lock: the host serialises the calls on one
// handle, so none of the header operations takes a lock or touches the
// context. All of them run on the caller's thread.
#ifndef QXFB_HANDLE_H
#define QXFB_HANDLE_H

#include <cstdint>

#include "qxfb_ctx.h"

struct FbContent;  // one BLOB, file or dump part being collected

// `flags` bits. Bits 0-4 mirror whether the header holds a line of the
// required key; the header operations keep them up to date.
constexpr uint32_t QX_FB_HANDLE_FLAG_SID = 1u << 0;
constexpr uint32_t QX_FB_HANDLE_FLAG_PID = 1u << 1;
constexpr uint32_t QX_FB_HANDLE_FLAG_PVER = 1u << 2;
constexpr uint32_t QX_FB_HANDLE_FLAG_PLC = 1u << 3;
constexpr uint32_t QX_FB_HANDLE_FLAG_PPF = 1u << 4;
constexpr uint32_t QX_FB_HANDLE_FLAG_REQUIRED_MASK = 0x1Fu;
// The content was imported from internal data of another engine.
constexpr uint32_t QX_FB_HANDLE_FLAG_INTERNAL = 1u << 16;

// Size of the padding line that leads every header buffer.
constexpr uint32_t QX_FB_HEADER_PADDING_LEN = 8;
// Capacity given to a new header buffer, and the growth step.
constexpr uint32_t QX_FB_HEADER_INITIAL_CAP = 128;

struct FbHandle {
    QX_FB_CTX *ctx;       // owning context; never changes
    uint32_t flags;       // QX_FB_HANDLE_FLAG_*
    uint32_t hdrCap;      // capacity of hdrBuf in bytes
    uint8_t *hdrBuf;      // header buffer, owned (malloc'ed)
    uint8_t *hdrEnd;      // one past the last used byte of hdrBuf
    FbContent *contents;  // content list, owned: BLOB first, then files
    FbContent *dumps;     // memory-dump content list, owned
};

// ---- Handles and properties ------------------------------------------------
//
// The API frame has checked the arguments described in each comment. The
// context's handle count (the handle pool) changes under its handle pool
// mutex; everything else here belongs to the one handle.

// Creates a handle of `ctx` (its header holding only the padding line, no
// content) into *ppHandle and counts it. -5 or -407 (logged): no handle.
[[nodiscard]] int32_t qx_fb_createHandle(QX_FB_CTX *ctx, FbHandle **ppHandle);

// Frees *ppHandle (not null), whose header is freed and whose content lists
// are empty (qx_fb_destroyHandle in qxfb_data.h sees to both), uncounts it
// and sets *ppHandle to null. Always 0.
int32_t qx_fb_freeHandle(FbHandle **ppHandle);

// Shared-context mode: the handles of processes that have ended are taken
// off the handle count, and once no live process holds a handle, the
// temporaries such processes left are removed (their bytes given back to
// the batch pool). Returns the handle count that remains. Takes the handle
// pool mutex, then the Blob transaction mutex; the caller holds neither.
// In private mode it only reads the count.
uint32_t qx_fb_reclaimHandles(QX_FB_CTX *ctx);

// Sets property `propId` from `data`, `size` bytes with the last one NUL.
// IDs 0-11 replace the one line of their key (SID at most 128 bytes, -405);
// 12 (X-HEADER, "name=value") adds a line "X-name", or removes every such
// line when the value is empty (-408 without '='). Insert failures: -2
// (invalid key), -403, -5, -407; -401 for an unknown ID.
[[nodiscard]] int32_t qx_fb_setHandleProp(FbHandle *handle, uint32_t propId, const char *data,
                                          uint32_t size);

// Copies the decoded value of property `propId` (0-11) with its NUL into
// `buf` (may be null). *pSize is the capacity on entry and the value's
// length + 1 on return, on success and on -409 alike. -406 when never set,
// -415 for X-HEADER, -401 for an unknown ID.
[[nodiscard]] int32_t qx_fb_getHandleProp(FbHandle *handle, uint32_t propId, char *buf,
                                          uint32_t *pSize);

// 0 when SID, PID, PVer, PLC and PPf are all set, or the handle holds
// imported internal data; otherwise the code of the first one missing
// (-410..-414, logged).
[[nodiscard]] int32_t qx_fb_verifyHandleRequiredProp(const FbHandle *handle);

// ---- Header buffer -------------------------------------------------------

// Gives a handle without header buffer (hdrBuf null, hdrCap 0) its first
// 128 zero-filled bytes and writes the padding line; hdrEnd = hdrBuf + 8.
// Returns 0, or -407 when the buffer can not be allocated; the growth logs
// its own ERROR, the caller logs the FATAL "[FATAL] Extending memory for
// header buffer is failed! (%d)" of the creation it belongs to. On failure
// the handle is unchanged.
[[nodiscard]] int32_t qx_fb_initHeader(FbHandle *handle);

// Frees the header buffer and leaves the handle without one.
void qx_fb_freeHeader(FbHandle *handle);

// 1 when `key` is non-null, non-empty and only ASCII letters, digits, '_'
// and '-'; else 0.
[[nodiscard]] int qx_fb_isValidHeaderKey(const char *key);

// The QX_FB_HANDLE_FLAG_* bit of a required key ("SID", "PID", "PVer",
// "PLC", "PPf", compared exactly), or 0 for any other key.
[[nodiscard]] uint32_t qx_fb_requiredHeaderBit(const char *key);

// Appends the line key=escaped(value). `value` holds `size` bytes, the last
// one 0 (not written) and no other 0 among them. Sets the key's required
// bit. Does not look for an earlier line of the key. Results: 0; -2 for an
// invalid key or a null value; -403 for size 0, a last byte that is not 0,
// or a 0 byte before the last one; -5 when the escape buffer can not be
// allocated; -407 when the buffer can not grow. Each failure is logged here
// and leaves the header as it was.
[[nodiscard]] int32_t qx_fb_insertHeader(FbHandle *handle, const char *key, const void *value,
                                         uint32_t size);

// Removes every line of `key` (exact match of "key=" at a line start) and
// clears the key's required bit, also when no line was there. Returns 0, or
// -2 for a null or empty key (logged). The key's characters are not checked.
[[nodiscard]] int32_t qx_fb_purgeHeader(FbHandle *handle, const char *key);

// Finds the first line of `key`: on success `*pValue` points at the escaped
// value inside the header buffer (valid until the header changes) and
// `*pLen` is its length without the line feed; returns 0. Returns -406 when
// no line of the key exists (not logged: the caller knows the property ID);
// -2 for a null or empty key (not logged). The padding line never matches.
[[nodiscard]] int32_t qx_fb_findHeaderValue(const FbHandle *handle, const char *key,
                                            const uint8_t **pValue, uint32_t *pLen);

// Escaping of header values: '%' -> "%25", line feed -> "%0A", all other
// bytes unchanged. Writes at most 3 * len bytes to `dst` and returns the
// number written.
uint32_t qx_fb_escapeHeaderValue(const uint8_t *src, uint32_t len, uint8_t *dst);

// Decoding of header values: "%25" -> '%', "%0A" -> line feed (upper-case A
// only), everything else copied. `dst` needs len + 1 bytes and may be `src`
// itself (decoding never lengthens the text). Writes a terminating 0 and
// returns the decoded length without it.
uint32_t qx_fb_decodeHeaderValue(const uint8_t *src, uint32_t len, uint8_t *dst);

// ---- Header block of a BLOB package ----------------------------------------
//
// The written block is the used part of the header buffer (U bytes, padding
// line first) followed by `tail` (tailLen bytes), with the first
// D = (U + tailLen) mod 8 bytes dropped so that its length
// L = U + tailLen - D is a multiple of 8. D is at most 7 and so only drops
// spaces of the padding line. The header buffer must begin with its
// padding line (qx_fb_initHeader).
//
// - Normal send: tail is a single line feed (QX_FB_HEADER_BLOCK_END, length
//   1), which closes the block with an empty line.
// - Send of imported internal data: tail is the 8 - K decrypted bytes of the
//   imported block that follow its padding line (K bytes, line feed
//   included), so the imported lines follow the handle's own.
//
// Every byte of the block is covered by the info encryption, since L is a
// multiple of 8; the block goes directly after the tag block of the package.

extern const uint8_t QX_FB_HEADER_BLOCK_END[1];

// L for the handle's current header and a tail of `tailLen` bytes.
[[nodiscard]] uint32_t qx_fb_headerBlockLen(const FbHandle *handle, uint32_t tailLen);

// Writes the block of L = qx_fb_headerBlockLen(handle, tailLen) bytes into
// `dst` (the caller's buffer of at least L bytes) and encrypts it in place
// with the info encryption. Returns L. Allocates nothing, logs only the
// encryption's DEBUG message.
uint32_t qx_fb_writeHeaderBlock(const FbHandle *handle, const uint8_t *tail, uint32_t tailLen,
                                uint8_t *dst);

// The same into a buffer allocated here (free with std::free): on success
// `*ppBlock` and `*pLen` receive the encrypted block and L; returns 0. When
// the buffer can not be allocated returns -5 and logs nothing, leaving the
// outputs unchanged: the send step logs "[ERROR] Allocating memory for
// header is failed! (%d)" itself.
[[nodiscard]] int32_t qx_fb_buildHeaderBlock(const FbHandle *handle, const uint8_t *tail,
                                             uint32_t tailLen, uint8_t **ppBlock,
                                             uint32_t *pLen);

// ---- Header backup (send of internal data) --------------------------------

// A saved copy of a handle's flags and header buffer. Owns `hdrBuf` until it
// is restored or freed. Zero-initialise before use.
struct FbHeaderBackup {
    uint32_t flags;
    uint32_t hdrCap;
    uint8_t *hdrBuf;  // copy of all hdrCap bytes, owned
    uint32_t endOffset;  // hdrEnd - hdrBuf at the time of the backup
};

// Saves flags and a copy of the whole header buffer into `*backup`.
// Returns 0, or -526 when the copy can not be allocated (not logged: the
// send logs "[ERROR] Performing header backup is failed! (%d)"); `*backup`
// is then left empty.
[[nodiscard]] int32_t qx_fb_backupHeader(const FbHandle *handle, FbHeaderBackup *backup);

// Puts the saved flags back and replaces the handle's header buffer by the
// saved copy, whose ownership passes to the handle; `*backup` is left
// empty. Call at most once per successful backup. Can not fail.
void qx_fb_restoreHeader(FbHandle *handle, FbHeaderBackup *backup);

// Frees a backup that was not restored (harmless on an empty one).
void qx_fb_freeHeaderBackup(FbHeaderBackup *backup);

#endif  // QXFB_HANDLE_H
