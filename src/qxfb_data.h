// Feedback content: adding data to a handle, internal data, and sending.
//
// Every content (a BLOB, a file, the dump part of a memory dump, or a
// package imported from internal data) is stored as it arrives: whole
// 8-byte blocks counted from the first content byte are encrypted with the
// info encryption, at most 7 bytes wait in the record for the next piece,
// and the final incomplete block is stored in clear when the content is
// closed. Files, dump parts and imports are streamed into a temporary "t."
// package of the handle's working folder in 4096-byte chunks on the stack.
// A BLOB of a private context stays in the handle's memory while it is at
// most QXFB_STORE_MEM_CONTENT_MAX stored bytes (qxfb_store.h), and the send
// writes it once, with its header block and tag, into its package; a
// larger one, and every BLOB of a shared context (whose temporaries are
// what a dead process's charge is reclaimed from), moves into a temporary
// package. File contents are hashed on the way; a BLOB's digest is the
// SHA-1 of 16 GUID bytes drawn for it (those of its temporary package once
// it has one).
//
// Accounting: every content byte stored is charged to the context's batch
// pool used size (under the batch pool lock) when it is written, and
// recorded in the content's `charged`; discarding a content gives exactly
// that back. A send moves the charge of its contents to the packages it
// composes, and a failed or discarded send gives all of it back.
//
// Every write to a temporary or composed package is checked. A failed write
// discards the content it belongs to (its package deleted, its bytes given
// back to the batch pool); the add then fails with -507 (the content could
// not be stored; -524 for an import), and a send fails with -704 (a package
// could not be written) or -703 (a package could not be read back), after
// deleting every package it had made.
//
// Threads: the operations run on the calling host thread. One handle must
// not be used by two threads at once; different handles of one context may
// add and send concurrently. Content lists belong to their handle and take
// no lock. The batch pool counters and the incoming list are changed under
// the batch pool lock; the size limit and the other options are read under
// the context option lock. In shared-context mode a send holds the Blob
// transaction mutex from the creation of its BLOB package to its end
// (SEND_FEEDBACK_FUNC included, so that callback must not send on the same
// context) and sets the context's list-dirty flag before releasing it.
#ifndef QXFB_DATA_H
#define QXFB_DATA_H

#include <cstdint>

#include "crypto/qxfb_sha1.h"
#include "qxfb_ctx.h"
#include "qxfbeng.h"

// Content types (FbContent::type); the same numbers are the payload kinds of
// the package tag.
constexpr int32_t QX_FB_CONTENT_BLOB = 0;
constexpr int32_t QX_FB_CONTENT_FILE = 1;

// One BLOB or file being collected for a handle, owned by the handle's
// `contents` or `dumps` list.
struct FbContent {
    int32_t type;                        // QX_FB_CONTENT_*
    char pkgId[QXFB_PKG_ID_SIZE];        // "t." + lower-case GUID text; empty
                                         // once the package is gone
    int32_t fd;                          // temporary package while open, else -1
    uint32_t written;                    // bytes written after the tag while open
    uint8_t pending[8];                  // bytes of an incomplete block, not yet written
    uint32_t pendingLen;                 // bytes used in `pending` (0-7)
    Sha1Ctx sha1;                        // running digest
    uint8_t digest[20];                  // content digest, final once closed
    char dedupKey[QXFB_DEDUP_KEY_SIZE];  // dump part only: hex digest of its file part
    FbContent *next;
    uint32_t charged;  // bytes charged to the batch pool for it
    uint8_t isOpen;    // takes more data; cleared when the content is closed
    uint32_t size;     // stored bytes after the tag, final once closed
    // A BLOB of a private context up to QXFB_STORE_MEM_CONTENT_MAX bytes
    // stays here, in stored form (the `written` bytes, then `pending`), until
    // the send writes its package; `fd` is then -1 and `pkgId` empty. A
    // larger one moves into a temporary package when it grows past that.
    uint8_t *mem;      // owned, null when the content lives in a file
    uint32_t memCap;   // bytes allocated at `mem`
    // A closed file content whose temporary is complete but not synced yet:
    // the send syncs it together with its companions, before any rename.
    uint8_t needsSync;
};

// Adds data of `dataType` (QX_FB_DATA_*) to the handle. The API frame has
// checked the handle, the type range and that data is given when size is
// not 0. Logs the outcome ("Adding feedback data of type (%d) ...").
[[nodiscard]] int32_t qx_fb_addFbData(FbHandle *handle, uint32_t dataType, const void *data,
                                      uint32_t size);

// Adds a memory dump: the file part by path into `contents`, the dump part
// by content into `dumps` (closed at once), with the file part's digest as
// the dump part's dedup key.
[[nodiscard]] int32_t qx_fb_addFbMemoryDump(FbHandle *handle, uint32_t fileType,
                                            const void *fileData, uint32_t fileSize,
                                            uint32_t dumpType, const void *dumpData,
                                            uint32_t dumpSize);

// Composes the handle's packages, offers them to SEND_FEEDBACK_FUNC as
// internal data when that option is set, registers them in the batch pool
// and wakes the service when BATCH_ENTRY_NUM is reached. With entries at or
// above BATCH_ENTRY_NUM in private mode the service thread must exist.
[[nodiscard]] int32_t qx_fb_sendFbData(FbHandle *handle, uint32_t sendArg);

// Discards every record of `*list` in order: closes an open package,
// deletes the package file, gives the record's charge back to the batch
// pool, frees it. `*list` is null afterwards. Used when a handle is
// destroyed.
void qx_fb_discardContents(QX_FB_CTX *ctx, FbContent **list);

// Destroys *ppHandle (not null): the header is freed, every content not yet
// sent is discarded (packages deleted, their bytes given back to the batch
// pool under the batch pool lock), the handle uncounted and *ppHandle set to
// null. Always 0.
int32_t qx_fb_destroyHandle(FbHandle **ppHandle);

// ---------------------------------------------------------------------------
// Building blocks, declared here for the send path and for tests.

// The BLOB (first content, when of type 0) and the first file content of the
// handle's `contents`; both null for an empty list. -501 (logged) when the
// first content has another type.
[[nodiscard]] int32_t _locateBlobAndFile(const FbHandle *handle, FbContent **ppBlob,
                                         FbContent **ppFiles);

// Internal data of the packages of `list` (in list order): for each package
// its 64-byte tag block and its stored payload, then the SHA-1 of all that.
// On success `*ppData` (free with std::free) and `*pLen` receive the buffer;
// returns 0. -516 when a package can not be measured, opened or read whole
// (logged), or memory runs out.
[[nodiscard]] int32_t _composeInternalData(QX_FB_CTX *ctx, const FbPkgEntry *list, uint8_t **ppData,
                                           uint32_t *pLen);

#endif  // QXFB_DATA_H
