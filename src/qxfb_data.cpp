#include "qxfb_data.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qxfb_crypt.h"
#include "qxfb_handle.h"
#include "qxfb_helper.h"
#include "qxfb_log.h"
#include "qxfb_pkg.h"
#include "qxfb_rcm.h"
#include "qxfb_service.h"
#include "qxfb_store.h"
#include "util/qxuf_guid.h"
#include "util/qxuf_io.h"
#include "util/qxuf_sys.h"

namespace {

constexpr uint32_t kChunkSize = 4096;
constexpr uint32_t kBlockSize = 8;
constexpr uint32_t kChecksumSize = QXFB_SHA1_DIGEST_SIZE;
// Package sizes are measured as signed 32-bit values, so no package may
// pass INT32_MAX bytes with its tag block; a BLOB must also leave room for
// the header block that the send puts in front of it.
constexpr uint64_t kMaxPackagePayload = INT32_MAX - QXFB_PKG_TAG_BLOCK_SIZE;
constexpr uint64_t kMaxBlobSize = kMaxPackagePayload - 65536u;

uint32_t _floorBlock(uint64_t n) { return static_cast<uint32_t>(n - n % kBlockSize); }

// ---- Batch pool accounting -------------------------------------------------

// True when BATCH_POOL_SIZE is set and `n` more bytes would pass it (or the
// 32-bit used size). The used size is read under the batch pool lock, but
// the check and the later charge are separate steps: concurrent adds may
// together pass the limit, which is a soft bound.
bool _batchPoolFull(QX_FB_CTX *ctx, uint64_t n) {
    uint32_t limitKiB;
    {
        CtxOptLock lock(ctx);
        limitKiB = ctx->nBatchPoolSize;
    }
    if (limitKiB == 0) return false;
    const uint32_t used = qx_fb_storePoolUsed(ctx);
    const uint64_t total = static_cast<uint64_t>(used) + n;
    return total > static_cast<uint64_t>(limitKiB) * 1024u || total > UINT32_MAX;
}

// The file size limit in force: the server's limit, but never more than a
// package can hold (a larger file would be accepted and then fail to send).
uint32_t _sizeLimit(QX_FB_CTX *ctx) {
    CtxOptLock lock(ctx);
    const uint32_t limit = __atomic_load_n(&ctx->nSizeLimit, __ATOMIC_RELAXED);
    return limit < kMaxPackagePayload ? limit : static_cast<uint32_t>(kMaxPackagePayload);
}

// ---- Files -------------------------------------------------------------------

// One read, retried when interrupted: the count read, 0 at end of file, -1
// on an error.
ssize_t _readSome(int fd, void *buf, size_t len) {
    ssize_t n;
    do {
        n = qxuf_sys().read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool _pkgExists(const QX_FB_CTX *ctx, const char *pkgId) {
    char path[QXFB_PATH_MAX];
    uint32_t size = sizeof path;
    if (_genFbPkgPath(ctx, pkgId, path, &size) == nullptr) return false;
    struct stat st;
    return qxuf_sys().lstat(path, &st) == 0;
}

// Cleanup of a package that may or may not have been made.
void _deleteIfExists(const QX_FB_CTX *ctx, const char *pkgId) {
    if (pkgId[0] != '\0' && _pkgExists(ctx, pkgId)) (void)qx_fb_deleteFbPkg(ctx, pkgId);
}

void _closeFd(int fd) {
    if (fd >= 0) (void)qxuf_sys().close(fd);
}

// ---- Content records -----------------------------------------------------------

void _unlinkContent(FbContent **list, FbContent *content) {
    for (FbContent **p = list; *p != nullptr; p = &(*p)->next) {
        if (*p == content) {
            *p = content->next;
            content->next = nullptr;
            return;
        }
    }
}

void _appendToList(FbContent **list, FbContent *content) {
    FbContent **p = list;
    while (*p != nullptr) p = &(*p)->next;
    *p = content;
    content->next = nullptr;
}

FbContent *_lastContent(FbContent *list) {
    while (list != nullptr && list->next != nullptr) list = list->next;
    return list;
}

// Unlinks the record, drops its package and gives its charge back.
void _discardContent(QX_FB_CTX *ctx, FbContent **list, FbContent *content) {
    _unlinkContent(list, content);
    // The package is deleted right away, so its tag need not be written.
    _closeFd(content->fd);
    content->fd = -1;
    if (content->pkgId[0] != '\0') (void)qx_fb_deleteFbPkg(ctx, content->pkgId);
    qx_fb_storeReleasePool(ctx, content->charged);
    std::free(content->mem);
    std::free(content);
}

// Hashes (files), encrypts and writes `len` bytes of `chunk` in place; `len`
// is a multiple of 8 except for the clear tail written on close.
// A content kept in memory has room for it reserved already.
bool _storeChunk(FbContent *c, uint8_t *chunk, uint32_t len) {
    if (c->type == QX_FB_CONTENT_FILE) sha1Update(&c->sha1, chunk, len);
    qx_fb_encryptInfo(chunk, len);
    if (c->mem != nullptr) {
        std::memcpy(c->mem + c->written, chunk, len);
    } else if (!qxuf_writeFull(c->fd, chunk, len)) {
        return false;
    }
    c->written += len;
    return true;
}

// Appends `n` bytes to an open content. The data is copied through one
// chunk buffer, so the host's buffer is never changed.
bool _appendContent(FbContent *c, const uint8_t *data, uint32_t n) {
    const uint32_t pendingLen = c->pendingLen;
    const uint64_t total = static_cast<uint64_t>(pendingLen) + n;
    if (total < kBlockSize) {
        std::memcpy(c->pending + pendingLen, data, n);
        c->pendingLen = static_cast<uint32_t>(total);
        return true;
    }
    uint8_t chunk[kChunkSize];
    const uint32_t first = total >= kChunkSize ? kChunkSize : _floorBlock(total);
    std::memcpy(chunk, c->pending, pendingLen);
    std::memcpy(chunk + pendingLen, data, first - pendingLen);
    c->pendingLen = 0;
    if (!_storeChunk(c, chunk, first)) return false;
    const uint8_t *p = data + (first - pendingLen);
    uint64_t rest = total - first;
    while (rest >= kBlockSize) {
        const uint32_t len = rest >= kChunkSize ? kChunkSize : _floorBlock(rest);
        std::memcpy(chunk, p, len);
        if (!_storeChunk(c, chunk, len)) return false;
        p += len;
        rest -= len;
    }
    std::memcpy(c->pending, p, static_cast<size_t>(rest));
    c->pendingLen = static_cast<uint32_t>(rest);
    return true;
}

// Writes the clear tail, finishes the digest and closes the package with
// its tag. The record is closed afterwards whatever happened; false when a
// write failed (the package must then be dropped).
bool _closeContent(FbContent *c) {
    bool ok = true;
    c->isOpen = 0;
    c->size = c->written + c->pendingLen;
    if (c->mem != nullptr) {
        // Kept in memory until the send: nothing to write now.
        std::memcpy(c->mem + c->written, c->pending, c->pendingLen);
        sha1Final(&c->sha1, c->digest);
        c->written = 0;
        c->pendingLen = 0;
        return true;
    }
    if (c->pendingLen > 0) {
        if (c->type == QX_FB_CONTENT_FILE) sha1Update(&c->sha1, c->pending, c->pendingLen);
        ok = qxuf_writeFull(c->fd, c->pending, c->pendingLen);
    }
    sha1Final(&c->sha1, c->digest);
    FbPkgTag tag{};
    tag.kind = static_cast<uint32_t>(c->type);
    tag.size = c->written + c->pendingLen;
    std::memcpy(tag.digest, c->digest, sizeof tag.digest);
    const int fd = c->fd;
    c->fd = -1;
    c->written = 0;
    c->pendingLen = 0;
    // A file content is renamed into place as it is, once the send has
    // synced it with the send's other files; a BLOB is copied into its
    // package, which is synced then.
    if (qx_fb_closeFbPkg(fd, &tag) != 0) ok = false;
    if (c->type == QX_FB_CONTENT_FILE) c->needsSync = 1;
    return ok;
}

enum class SourceResult { kOk, kReadFailed, kWriteFailed };

// Reads the descriptor from its current offset to its end, at most `limit`
// bytes (the size that was checked against the limits), into the open
// content. Complete blocks are stored as they come; what is left waits in
// `pending`.
SourceResult _readSource(FbContent *c, int srcFd, uint64_t limit) {
    uint8_t chunk[kChunkSize];
    uint64_t done = 0;
    while (done < limit) {
        const uint32_t pendingLen = c->pendingLen;
        std::memcpy(chunk, c->pending, pendingLen);
        uint64_t want = kChunkSize - pendingLen;
        if (limit - done < want) want = limit - done;
        const ssize_t n = _readSome(srcFd, chunk + pendingLen, static_cast<size_t>(want));
        if (n < 0) return SourceResult::kReadFailed;
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
        const uint32_t total = pendingLen + static_cast<uint32_t>(n);
        const uint32_t whole = _floorBlock(total);
        c->pendingLen = 0;
        if (whole > 0 && !_storeChunk(c, chunk, whole)) return SourceResult::kWriteFailed;
        std::memcpy(c->pending, chunk + whole, total - whole);
        c->pendingLen = total - whole;
    }
    return SourceResult::kOk;
}

// A BLOB of a private context starts in memory. A shared context's
// contents all live in temporaries: a process that dies leaves its charge
// behind in them, where the next start finds and reclaims it.
bool _keepsInMemory(const QX_FB_CTX *ctx, int32_t type) {
    return type == QX_FB_CONTENT_BLOB && ctx->bSharedRecord == 0;
}

// Names `c` after a fresh GUID ("t." + its text) and creates its temporary
// package, exclusively, with a zero tag. Returns the descriptor, or -1
// (logged under `caller`); `guid` receives the 16 raw bytes.
int _openTempPackage(QX_FB_CTX *ctx, FbContent *c, uint8_t guid[16], const char *caller) {
    FbPkgTag zero;
    const int fd = qx_fb_createTempFbPkg(ctx, c->pkgId, guid, &zero);
    if (fd < 0) {
        QXFB_LOG_AS(caller, QX_FB_LOG_ERROR,
                    "[ERROR] Opening file of package (%s) for reading and writing is failed!",
                    c->pkgId);
    }
    return fd;
}

// Creates a content with a fresh temporary package. With a source
// descriptor its data (at most `srcLimit` bytes) is read in; with `close`
// the content is closed. `*pStored` (when given) receives the bytes stored.
FbContent *_createContent(QX_FB_CTX *ctx, int32_t type, int srcFd, uint64_t srcLimit, bool close,
                          uint64_t *pStored) {
    auto *c = static_cast<FbContent *>(std::calloc(1, sizeof(FbContent)));
    if (c == nullptr) {
        QXFB_ERROR("[ERROR] Allocating memory for feedback content buffer is failed!");
        return nullptr;
    }
    c->type = type;
    c->fd = -1;
    c->isOpen = 1;
    uint8_t guid[16];
    if (_keepsInMemory(ctx, type)) {
        // Room for the 7 bytes a close may add, so that the record always
        // has a buffer while it is in memory.
        c->mem = static_cast<uint8_t *>(std::malloc(kBlockSize));
        if (c->mem == nullptr || qxuf_genGuid(guid) != 0) {
            QXFB_ERROR("[ERROR] Allocating memory for feedback content buffer is failed!");
            std::free(c->mem);
            std::free(c);
            return nullptr;
        }
        c->memCap = kBlockSize;
    } else {
        c->fd = _openTempPackage(ctx, c, guid, __func__);
        if (c->fd < 0) {
            std::free(c);
            return nullptr;
        }
    }
    sha1Init(&c->sha1);
    if (type == QX_FB_CONTENT_BLOB) sha1Update(&c->sha1, guid, sizeof guid);

    bool ok = true;
    if (srcFd >= 0) {
        const SourceResult res = _readSource(c, srcFd, srcLimit);
        if (res == SourceResult::kReadFailed) {
            QXFB_ERROR("[ERROR] Reading file of package (%s) for reading and writing is failed!",
                       c->pkgId);
            ok = false;
        } else if (res == SourceResult::kWriteFailed) {
            QXFB_ERROR("[ERROR] Writing file of package (%s) is failed!", c->pkgId);
            ok = false;
        }
    }
    const uint64_t stored = static_cast<uint64_t>(c->written) + c->pendingLen;
    if (ok && close && !_closeContent(c)) {
        QXFB_ERROR("[ERROR] Writing file of package (%s) is failed!", c->pkgId);
        ok = false;
    }
    if (!ok) {
        _closeFd(c->fd);
        if (c->pkgId[0] != '\0') (void)qx_fb_deleteFbPkg(ctx, c->pkgId);
        std::free(c->mem);
        std::free(c);
        return nullptr;
    }
    QXFB_DEBUG("[DEBUG] Feedback content for package (%s) has been successfully created!",
               c->mem != nullptr ? "in memory" : c->pkgId);
    if (pStored != nullptr) *pStored = stored;
    return c;
}

// Makes room for `more` bytes in a content kept in memory, or, when it
// would then pass QXFB_STORE_MEM_CONTENT_MAX, moves it into a temporary
// package of its own (its digest is then that of the temporary's GUID).
// 0; -5 (logged) when memory runs out (the content is as it was); -507 when
// the temporary can not be made (logged; the caller drops the content).
int32_t _reserveContent(QX_FB_CTX *ctx, FbContent *c, uint32_t more) {
    if (c->mem == nullptr) return QX_FB_OK;
    const uint64_t need = static_cast<uint64_t>(c->written) + c->pendingLen + more + kBlockSize;
    if (need <= c->memCap) return QX_FB_OK;
    if (need <= QXFB_STORE_MEM_CONTENT_MAX + kBlockSize) {
        uint64_t cap = static_cast<uint64_t>(c->memCap) * 2;
        if (cap < need) cap = need;
        if (cap > QXFB_STORE_MEM_CONTENT_MAX + kBlockSize) cap = QXFB_STORE_MEM_CONTENT_MAX + kBlockSize;
        auto *grown = static_cast<uint8_t *>(std::realloc(c->mem, static_cast<size_t>(cap)));
        if (grown == nullptr) {
            QXFB_ERROR("[ERROR] Allocating memory for feedback content buffer is failed! (%d)",
                       QX_FB_ERR_NO_MEMORY);
            return QX_FB_ERR_NO_MEMORY;
        }
        c->mem = grown;
        c->memCap = static_cast<uint32_t>(cap);
        return QX_FB_OK;
    }
    uint8_t guid[16];
    const int fd = _openTempPackage(ctx, c, guid, __func__);
    if (fd < 0) return QX_FB_ERR_CONTENT_CREATE;
    if (c->written > 0 && !qxuf_writeFull(fd, c->mem, c->written)) {
        _closeFd(fd);
        return QX_FB_ERR_CONTENT_CREATE;
    }
    c->fd = fd;
    std::free(c->mem);
    c->mem = nullptr;
    c->memCap = 0;
    sha1Init(&c->sha1);
    sha1Update(&c->sha1, guid, sizeof guid);
    return QX_FB_OK;
}

// A write to the package of `c` failed: the content is dropped.
int32_t _storeFailed(QX_FB_CTX *ctx, FbContent **list, FbContent *c, const char *func) {
    QXFB_LOG_AS(func, QX_FB_LOG_ERROR, "[ERROR] Writing file of package (%s) is failed! (%d)",
                c->pkgId, QX_FB_ERR_CONTENT_CREATE);
    _discardContent(ctx, list, c);
    return QX_FB_ERR_CONTENT_CREATE;
}

int32_t _poolFull(const char *func) {
    QXFB_LOG_AS(func, QX_FB_LOG_ERROR, "[ERROR] Batch pool of feedback service is full! (%d)",
                QX_FB_ERR_BATCH_POOL_FULL);
    return QX_FB_ERR_BATCH_POOL_FULL;
}

int32_t _tooLarge(const char *func) {
    QXFB_LOG_AS(func, QX_FB_LOG_ERROR, "[ERROR] Size of feedback file is too large! (%d)",
                QX_FB_ERR_FILE_TOO_LARGE);
    return QX_FB_ERR_FILE_TOO_LARGE;
}

int32_t _neglectEmpty(const char *func) {
    QXFB_LOG_AS(func, QX_FB_LOG_WARN, "[WARN] Adding empty feedback data is neglected! (%d)",
                QX_FB_OK);
    return QX_FB_OK;
}

// ---- Adding data ---------------------------------------------------------------

int32_t _addFbBlob(FbHandle *handle, FbContent **list, const uint8_t *data, uint32_t size,
                   bool close) {
    QX_FB_CTX *ctx = handle->ctx;
    FbContent *blob = *list;
    while (blob != nullptr && blob->type != QX_FB_CONTENT_BLOB) blob = blob->next;
    if (blob != nullptr) {
        if (_batchPoolFull(ctx, size)) {
            _discardContent(ctx, list, blob);
            return _poolFull(__func__);
        }
        if (blob->isOpen == 0) {
            QXFB_ERROR("[ERROR] BLOB content has already closed! (%d)", QX_FB_ERR_BLOB_CLOSED);
            return QX_FB_ERR_BLOB_CLOSED;
        }
        if (static_cast<uint64_t>(blob->charged) + size > kMaxBlobSize) {
            QXFB_ERROR("[ERROR] Input data size is incorrect! (%d)", QX_FB_ERR_DATA_SIZE);
            return QX_FB_ERR_DATA_SIZE;
        }
    } else {
        if (_batchPoolFull(ctx, size)) return _poolFull(__func__);
        if (size > kMaxBlobSize) {
            QXFB_ERROR("[ERROR] Input data size is incorrect! (%d)", QX_FB_ERR_DATA_SIZE);
            return QX_FB_ERR_DATA_SIZE;
        }
        blob = _createContent(ctx, QX_FB_CONTENT_BLOB, -1, 0, false, nullptr);
        if (blob == nullptr) {
            QXFB_ERROR("[ERROR] Creating content for newly added BLOB is failed! (%d)",
                       QX_FB_ERR_CONTENT_CREATE);
            return QX_FB_ERR_CONTENT_CREATE;
        }
        blob->next = *list;
        *list = blob;
    }
    if (size > 0) {
        const int32_t room = _reserveContent(ctx, blob, size);
        if (room == QX_FB_ERR_NO_MEMORY) return room;
        if (room != QX_FB_OK || !_appendContent(blob, data, size)) {
            return _storeFailed(ctx, list, blob, __func__);
        }
        blob->charged += size;
        qx_fb_storeChargePool(ctx, size);
    }
    if (close && !_closeContent(blob)) return _storeFailed(ctx, list, blob, __func__);
    return QX_FB_OK;
}

int32_t _addFbFileByCnt(FbHandle *handle, const uint8_t *data, uint32_t size, bool close,
                        bool dump) {
    QX_FB_CTX *ctx = handle->ctx;
    FbContent **list = dump ? &handle->dumps : &handle->contents;
    FbContent *file = *list;
    while (file != nullptr && !(file->type == QX_FB_CONTENT_FILE && file->isOpen != 0)) {
        file = file->next;
    }
    const uint64_t sofar =
        file != nullptr ? static_cast<uint64_t>(file->written) + file->pendingLen : 0;
    if (sofar + size > _sizeLimit(ctx)) {
        if (file != nullptr) _discardContent(ctx, list, file);
        return _tooLarge(__func__);
    }
    if (_batchPoolFull(ctx, size)) {
        if (file != nullptr) _discardContent(ctx, list, file);
        return _poolFull(__func__);
    }
    if (file == nullptr) {
        if (size == 0) return _neglectEmpty(__func__);
        file = _createContent(ctx, QX_FB_CONTENT_FILE, -1, 0, false, nullptr);
        if (file == nullptr) {
            QXFB_ERROR("[ERROR] Creating content for newly added file is failed! (%d)",
                       QX_FB_ERR_CONTENT_CREATE);
            return QX_FB_ERR_CONTENT_CREATE;
        }
        _appendToList(list, file);
    }
    if (size > 0) {
        if (!_appendContent(file, data, size)) return _storeFailed(ctx, list, file, __func__);
        file->charged += size;
        qx_fb_storeChargePool(ctx, size);
    }
    if (close && !_closeContent(file)) return _storeFailed(ctx, list, file, __func__);
    return QX_FB_OK;
}

// Size of the file behind the descriptor; -1 when it can not be had.
int32_t _getFileSize(int fd, uint64_t *pSize) {
    if (fd < 0) {
        QXFB_ERROR("[ERROR] Input file descriptor is invalid!");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) {
        QXFB_ERROR("[ERROR] Retrieving status of file descriptor (%d) is failed!", fd);
        return -1;
    }
    *pSize = static_cast<uint64_t>(st.st_size);
    return 0;
}

// The whole file from the descriptor's current offset. The limits are
// checked with the file's size; the batch pool is charged with the bytes
// actually stored (less than the size when the offset is not at the start),
// so that the charge is exactly what the package gives back later.
int32_t _addFbFileByFd(FbHandle *handle, FbContent **list, int fd) {
    QX_FB_CTX *ctx = handle->ctx;
    const uint32_t limit = _sizeLimit(ctx);
    uint64_t size = 0;
    if (_getFileSize(fd, &size) != 0) {
        QXFB_ERROR("[ERROR] Getting file content size is failed! (%d)", QX_FB_ERR_PKG_SIZE);
        return QX_FB_ERR_PKG_SIZE;
    }
    // What is left to read counts: a descriptor standing at the end of its
    // file adds nothing, as an empty file does.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (size == 0 || (at > 0 && static_cast<uint64_t>(at) >= size)) return _neglectEmpty(__func__);
    if (size > limit) return _tooLarge(__func__);
    if (_batchPoolFull(ctx, size)) return _poolFull(__func__);
    uint64_t stored = 0;
    FbContent *file = _createContent(ctx, QX_FB_CONTENT_FILE, fd, size, true, &stored);
    if (file == nullptr) {
        QXFB_ERROR("[ERROR] Creating content for newly added file is failed! (%d)",
                   QX_FB_ERR_CONTENT_CREATE);
        return QX_FB_ERR_CONTENT_CREATE;
    }
    if (stored == 0) {
        // The file was cut to the offset meanwhile.
        (void)qx_fb_deleteFbPkg(ctx, file->pkgId);
        std::free(file);
        return _neglectEmpty(__func__);
    }
    _appendToList(list, file);
    file->charged = static_cast<uint32_t>(stored);
    qx_fb_storeChargePool(ctx, stored);
    return QX_FB_OK;
}

int32_t _addFbFileByRcmPath(FbHandle *handle, FbContent **list, const char *path) {
    QX_FB_CTX *ctx = handle->ctx;
    const uint32_t limit = _sizeLimit(ctx);
    if (qx_fb_rcmInit() < 0) {
        QXFB_ERROR("[ERROR] Initializing RCM module is failed! (%d)", QX_FB_ERR_RCM_INIT);
        return QX_FB_ERR_RCM_INIT;
    }
    uint32_t rcm = 0;
    auto finish = [&](int32_t rc, bool opened) {
        if (opened) (void)qx_fb_rcmClose(&rcm);
        (void)qx_fb_rcmUninit();
        return rc;
    };
    if (qx_fb_rcmOpen(path, &rcm) < 0) {
        QXFB_ERROR("[ERROR] Opening RCM file is failed! (%d)", QX_FB_ERR_RCM_OPEN);
        return finish(QX_FB_ERR_RCM_OPEN, false);
    }
    uint64_t size = 0;
    if (qx_fb_rcmGetSize(rcm, &size) < 0) {
        QXFB_ERROR("[ERROR] Getting RCM file size is failed! (%d)", QX_FB_ERR_RCM_SIZE);
        return finish(QX_FB_ERR_RCM_SIZE, true);
    }
    if (size == 0) return finish(_neglectEmpty(__func__), true);
    if (size > UINT32_MAX || size > limit) return finish(_tooLarge(__func__), true);
    if (_batchPoolFull(ctx, size)) return finish(_poolFull(__func__), true);
    FbContent *file = _createContent(ctx, QX_FB_CONTENT_FILE, -1, 0, false, nullptr);
    if (file == nullptr) {
        QXFB_ERROR("[ERROR] Creating content for newly added file is failed! (%d)",
                   QX_FB_ERR_CONTENT_CREATE);
        return finish(QX_FB_ERR_CONTENT_CREATE, true);
    }
    uint8_t chunk[kChunkSize];
    uint64_t remaining = size;
    while (remaining > 0) {
        const uint32_t pendingLen = file->pendingLen;
        std::memcpy(chunk, file->pending, pendingLen);
        uint32_t want = kChunkSize - pendingLen;
        if (remaining < want) want = static_cast<uint32_t>(remaining);
        uint32_t got = want;
        // A read that delivers nothing would never finish.
        if (qx_fb_rcmRead(rcm, chunk + pendingLen, &got) != 0 || got == 0 || got > want) {
            (void)_closeContent(file);
            (void)qx_fb_deleteFbPkg(ctx, file->pkgId);
            std::free(file);
            QXFB_ERROR("[ERROR] Reading RCM file is failed! (%d)", QX_FB_ERR_RCM_READ);
            return finish(QX_FB_ERR_RCM_READ, true);
        }
        remaining -= got;
        const uint32_t total = pendingLen + got;
        const uint32_t whole = _floorBlock(total);
        file->pendingLen = 0;
        if (whole > 0 && !_storeChunk(file, chunk, whole)) {
            return finish(_storeFailed(ctx, &file, file, __func__), true);
        }
        std::memcpy(file->pending, chunk + whole, total - whole);
        file->pendingLen = total - whole;
    }
    if (!_closeContent(file)) return finish(_storeFailed(ctx, &file, file, __func__), true);
    _appendToList(list, file);
    file->charged = static_cast<uint32_t>(size);
    qx_fb_storeChargePool(ctx, size);
    QXFB_INFO("[INFO] Processing feedback file (%s) by RCM has been successfully done!", path);
    return finish(QX_FB_OK, true);
}

int32_t _addFbFileByPath(FbHandle *handle, const char *path) {
    int fd;
    do {
        // Non-blocking, so that a FIFO can not hold the caller.
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        const int32_t rc = _addFbFileByFd(handle, &handle->contents, fd);
        (void)close(fd);
        return rc;
    }
    QXFB_WARN(
        "[WARN] Opening feedback file (%s) by normal method is failed so that RCM is applied!",
        path);
    return _addFbFileByRcmPath(handle, &handle->contents, path);
}

// ---- Internal data: import ---------------------------------------------------

FbContent *_importContent(QX_FB_CTX *ctx, const FbPkgTag *tag, const uint8_t *payload,
                          uint32_t len) {
    if (tag == nullptr || payload == nullptr || len == 0) {
        QXFB_ERROR("[ERROR] Input parameter for importing data is invalid!");
        return nullptr;
    }
    auto *c = static_cast<FbContent *>(std::calloc(1, sizeof(FbContent)));
    if (c == nullptr) {
        QXFB_ERROR("[ERROR] Allocating memory for feedback content buffer is failed!");
        return nullptr;
    }
    c->type = static_cast<int32_t>(tag->kind);
    c->fd = -1;
    std::memcpy(c->digest, tag->digest, sizeof c->digest);
    uint8_t guid[16];
    const int fd = _openTempPackage(ctx, c, guid, __func__);
    if (fd < 0) {
        std::free(c);
        return nullptr;
    }
    FbPkgTag stored = *tag;
    stored.reserved = 0;
    stored.attempts = 0;
    // The payload is in stored form already.
    const bool written = qxuf_writeFull(fd, payload, len);
    if (!written) _closeFd(fd);
    if (!written || (c->type == QX_FB_CONTENT_FILE ? qx_fb_commitFbPkg(fd, &stored)
                                                   : qx_fb_closeFbPkg(fd, &stored)) != 0) {
        QXFB_ERROR("[ERROR] Writing file of package (%s) is failed!", c->pkgId);
        (void)qx_fb_deleteFbPkg(ctx, c->pkgId);
        std::free(c);
        return nullptr;
    }
    c->charged = len;
    c->size = len;
    QXFB_DEBUG("[DEBUG] Feedback content for package (%s) has been successfully imported!",
               c->pkgId);
    return c;
}

int32_t _invalidInternal(const char *func, const char *message) {
    QXFB_LOG_AS(func, QX_FB_LOG_ERROR, message, QX_FB_ERR_INTERNAL_INVALID);
    return QX_FB_ERR_INTERNAL_INVALID;
}

int32_t _addFbInternalData(FbHandle *handle, const uint8_t *data, uint32_t size) {
    QX_FB_CTX *ctx = handle->ctx;
    if (handle->contents != nullptr) {
        QXFB_ERROR("[ERROR] Internal data can not be added to a non-empty handle! (%d)",
                   QX_FB_ERR_HANDLE_NOT_EMPTY);
        return QX_FB_ERR_HANDLE_NOT_EMPTY;
    }
    if (_batchPoolFull(ctx, size)) return _poolFull(__func__);
    if (data == nullptr || size == 0) {
        QXFB_WARN("[WARN] Imported internal data is empty! (%d)", QX_FB_ERR_DATA_SIZE);
        return QX_FB_ERR_DATA_SIZE;
    }
    if (size < kChecksumSize + 1) {
        return _invalidInternal(__func__, "[ERROR] Size of internal data is incorrect! (%d)");
    }
    const uint32_t body = size - kChecksumSize;
    uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
    sha1(data, body, digest);
    if (std::memcmp(digest, data + body, sizeof digest) != 0) {
        return _invalidInternal(__func__, "[ERROR] Checksum for internal data is incorrect! (%d)");
    }

    FbContent *imported = nullptr;
    uint64_t consumed = kChecksumSize;
    uint64_t offset = 0;
    uint64_t payloadTotal = 0;
    int32_t rc = QX_FB_OK;
    while (true) {
        FbPkgTag tag;
        uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
        if (body - offset < QXFB_PKG_TAG_BLOCK_SIZE) {
            rc = QX_FB_ERR_PKG_TAG;
        } else {
            std::memcpy(block, data + offset, sizeof block);
            if (_unpackFbPkgTag(block, &tag) != 0) rc = QX_FB_ERR_PKG_TAG;
        }
        if (rc != QX_FB_OK) {
            QXFB_ERROR("[ERROR] Unpacking package tag is failed! (%d)", rc);
            break;
        }
        consumed += QXFB_PKG_TAG_BLOCK_SIZE + static_cast<uint64_t>(tag.size);
        if (consumed > size) {
            rc = _invalidInternal(__func__, "[ERROR] Content of internal data is invalid! (%d)");
            break;
        }
        // Only the first package is a BLOB; the others must be file
        // contents, which is all the send can name and transfer.
        if (imported != nullptr && tag.kind != QXFB_PKG_DATA_FILE) {
            rc = _invalidInternal(__func__, "[ERROR] Content of internal data is invalid! (%d)");
            break;
        }
        FbContent *c = _importContent(ctx, &tag, data + offset + QXFB_PKG_TAG_BLOCK_SIZE, tag.size);
        if (c == nullptr) {
            QXFB_ERROR("[ERROR] Importing package content is failed! (%d)", QX_FB_ERR_IMPORT);
            rc = QX_FB_ERR_IMPORT;
            break;
        }
        _appendToList(&imported, c);
        if (imported == c && c->type != QX_FB_CONTENT_BLOB) {
            rc = _invalidInternal(__func__, "[ERROR] No BLOB exists in internal data! (%d)");
            break;
        }
        payloadTotal += tag.size;
        offset += QXFB_PKG_TAG_BLOCK_SIZE + static_cast<uint64_t>(tag.size);
        if (consumed == size) break;
    }
    if (rc != QX_FB_OK) {
        // Nothing was charged yet: the records carry no charge of their own.
        for (FbContent *c = imported; c != nullptr; c = c->next) c->charged = 0;
        qx_fb_discardContents(ctx, &imported);
        return rc;
    }
    handle->contents = imported;
    qx_fb_storeChargePool(ctx, payloadTotal);
    handle->flags |= QX_FB_HANDLE_FLAG_INTERNAL;
    return QX_FB_OK;
}

// ---- Sending -----------------------------------------------------------------------

// What one send has made so far.
struct SendState {
    FbHandle *handle;
    QX_FB_CTX *ctx;
    bool shared;
    bool blobTransLocked;
    char blobPkgId[QXFB_PKG_ID_SIZE];
    FbPkgList list;    // entries of the packages written, BLOB first
    uint64_t total;    // payload bytes written into the folder by this send
    uint32_t entries;  // batch entries of this send
    // A "b." package written from memory: its whole image (the "d."
    // companions are copies of it) and, until it is in place, its staged
    // file.
    uint8_t *image;
    size_t imageLen;
    FbStagedFile blobStaged;

    explicit SendState(FbHandle *h)
        : handle(h),
          ctx(h->ctx),
          shared(h->ctx->bSharedRecord != 0),
          blobTransLocked(false),
          blobPkgId{},
          list{},
          total(0),
          entries(0),
          image(nullptr),
          imageLen(0),
          blobStaged{} {
        blobStaged.fd = -1;
    }
    ~SendState() { std::free(image); }
    SendState(const SendState &) = delete;
    SendState &operator=(const SendState &) = delete;

    void lockBlobTrans() {
        if (shared && !blobTransLocked) {
            qx_fb_lockBlobTrans(ctx);
            blobTransLocked = true;
        }
    }
    // The list-dirty flag tells the service (in any process) to rebuild its
    // lists from the folder; it is set before the folder is released.
    void unlockBlobTrans(bool dirty) {
        if (!blobTransLocked) return;
        if (dirty) __atomic_store_n(&ctx->bListDirty, 1, __ATOMIC_RELEASE);
        qx_fb_unlockBlobTrans(ctx);
        blobTransLocked = false;
    }
    void append(FbPkgEntry *entry) { _listAppend(&list, entry); }
};

void _formatTime(const struct tm &t, char *out, size_t size) {
    // "%Y/%m/%d %I:%M:%S %p" as the C locale writes it, whatever locale the
    // host has set.
    const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    std::snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d %s", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, hour12, t.tm_min, t.tm_sec, t.tm_hour < 12 ? "AM" : "PM");
}

int32_t _insertText(FbHandle *handle, const char *key, const char *value) {
    return qx_fb_insertHeader(handle, key, value, static_cast<uint32_t>(std::strlen(value) + 1));
}

int32_t _autoHeaderFailed(const char *key, int32_t code) {
    QXFB_LOG_AS("_addAutoHeaders", QX_FB_LOG_ERROR,
                "[ERROR] Adding auto header (%s) is failed! (%d)", key, code);
    return code;
}

int32_t _addAttRefHeaders(FbHandle *handle, const FbContent *files) {
    char value[51];
    char hex[QXFB_SHA1_HEX_SIZE];
    const struct {
        const FbContent *list;
        const char *format;
    } passes[] = {{files, "SHA1,%s"}, {handle->dumps, "DUMP_SHA1,%s"}};
    for (const auto &pass : passes) {
        for (const FbContent *c = pass.list; c != nullptr; c = c->next) {
            (void)sha1ToHex(c->digest, hex);
            std::snprintf(value, sizeof value, pass.format, hex);
            if (_insertText(handle, "AttRef", value) != QX_FB_OK) {
                QXFB_ERROR("[ERROR] Adding auto header (%s) failed! (%d)", "AttRef",
                           QX_FB_ERR_HDR_ATTREF);
                return QX_FB_ERR_HDR_ATTREF;
            }
        }
    }
    return QX_FB_OK;
}

int32_t _addAutoHeaders(FbHandle *handle, const FbContent *blob, const FbContent *files) {
    QX_FB_CTX *ctx = handle->ctx;
    static const char *const kAutoKeys[] = {"GUID",  "BGenUTC", "BGenLT", "AttRef",
                                            "BSize", "PGUID",   "B",      "FbeVer"};
    for (const char *key : kAutoKeys) (void)qx_fb_purgeHeader(handle, key);

    char guid[QXFB_GUID_TEXT_SIZE];
    char parentGuid[QXFB_PARENT_GUID_SIZE];
    {
        CtxOptLock lock(ctx);
        std::snprintf(guid, sizeof guid, "%s", ctx->szGuid);
        std::snprintf(parentGuid, sizeof parentGuid, "%s", ctx->szParentGuid);
    }
    if (_insertText(handle, "GUID", guid) != QX_FB_OK) {
        return _autoHeaderFailed("GUID", QX_FB_ERR_HDR_GUID);
    }

    const time_t now = std::time(nullptr);
    struct tm parts;
    char text[80];  // room for any int the format can take
    if (gmtime_r(&now, &parts) == nullptr)
        return _autoHeaderFailed("BGenUTC", QX_FB_ERR_HDR_BGENUTC);
    _formatTime(parts, text, sizeof text);
    if (_insertText(handle, "BGenUTC", text) != QX_FB_OK) {
        return _autoHeaderFailed("BGenUTC", QX_FB_ERR_HDR_BGENUTC);
    }
    if (localtime_r(&now, &parts) == nullptr)
        return _autoHeaderFailed("BGenLT", QX_FB_ERR_HDR_BGENLT);
    _formatTime(parts, text, sizeof text);
    if (_insertText(handle, "BGenLT", text) != QX_FB_OK) {
        return _autoHeaderFailed("BGenLT", QX_FB_ERR_HDR_BGENLT);
    }

    // The stored size of a closed BLOB is its plain size.
    const uint32_t blobSize = blob != nullptr ? blob->size : 0;
    // The whole decimal size: a value cut to a fixed field would misstate
    // the BLOB to the server.
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(blobSize));
    if (_insertText(handle, "BSize", text) != QX_FB_OK) {
        return _autoHeaderFailed("BSize", QX_FB_ERR_HDR_BSIZE);
    }
    if (parentGuid[0] != '\0' && _insertText(handle, "PGUID", parentGuid) != QX_FB_OK) {
        return _autoHeaderFailed("PGUID", QX_FB_ERR_HDR_PGUID);
    }
    int32_t rc = _addAttRefHeaders(handle, files);
    if (rc != QX_FB_OK) return rc;

    char version[20];
    qx_fb_formatEngineVersion(version);
    if (_insertText(handle, "FbeVer", version) != QX_FB_OK) {
        return _autoHeaderFailed("FbeVer", QX_FB_ERR_HDR_FBEVER);
    }
    return QX_FB_OK;
}

int32_t _addParentHeaders(FbHandle *handle) {
    char guid[QXFB_GUID_TEXT_SIZE];
    {
        CtxOptLock lock(handle->ctx);
        std::snprintf(guid, sizeof guid, "%s", handle->ctx->szGuid);
    }
    if (_insertText(handle, "GUID", guid) != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Adding auto header (%s) is failed! (%d)", "GUID", QX_FB_ERR_HDR_GUID);
        return QX_FB_ERR_HDR_GUID;
    }
    if (_insertText(handle, "B", "----") != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Adding auto header (%s) is failed! (%d)", "B", QX_FB_ERR_HDR_B);
        return QX_FB_ERR_HDR_B;
    }
    return QX_FB_OK;
}

void _blobPkgId(const FbContent *blob, char out[QXFB_PKG_ID_SIZE]) {
    char hex[QXFB_SHA1_HEX_SIZE];
    (void)sha1ToHex(blob->digest, hex);
    std::snprintf(out, QXFB_PKG_ID_SIZE, "%s%s", QXFB_PKG_PREFIX_BLOB, hex);
}

int32_t _openReadFailed(const char *func, const char *pkgId) {
    QXFB_LOG_AS(func, QX_FB_LOG_ERROR,
                "[ERROR] Opening file of package (%s) for reading is failed! (%d)", pkgId,
                QX_FB_ERR_PKG_OPEN_READ);
    return QX_FB_ERR_PKG_OPEN_READ;
}

int32_t _openWriteFailed(const char *func, const char *pkgId) {
    QXFB_LOG_AS(func, QX_FB_LOG_ERROR,
                "[ERROR] Opening file of package (%s) for reading and writing is failed! (%d)",
                pkgId, QX_FB_ERR_PKG_OPEN_RW);
    return QX_FB_ERR_PKG_OPEN_RW;
}

int32_t _writeFailed(const char *func, const char *pkgId) {
    QXFB_LOG_AS(func, QX_FB_LOG_ERROR, "[ERROR] Writing file of package (%s) is failed! (%d)",
                pkgId, QX_FB_ERR_PKG_OPEN_RW);
    return QX_FB_ERR_PKG_OPEN_RW;
}

int32_t _readFailed(const char *func, const char *pkgId) {
    QXFB_LOG_AS(func, QX_FB_LOG_ERROR, "[ERROR] Reading file of package (%s) is failed! (%d)",
                pkgId, QX_FB_ERR_PKG_OPEN_READ);
    return QX_FB_ERR_PKG_OPEN_READ;
}

// Copies the rest of `srcFd` to `dstFd` unchanged, 4096 bytes at a time.
// 0, or the code of the side that failed (-703 read, -704 write).
int32_t _copyPayload(int srcFd, int dstFd, uint64_t *pCount) {
    uint8_t chunk[kChunkSize];
    *pCount = 0;
    while (true) {
        const ssize_t n = _readSome(srcFd, chunk, sizeof chunk);
        if (n < 0) return QX_FB_ERR_PKG_OPEN_READ;
        if (n == 0) return QX_FB_OK;
        if (!qxuf_writeFull(dstFd, chunk, static_cast<size_t>(n))) return QX_FB_ERR_PKG_OPEN_RW;
        *pCount += static_cast<uint64_t>(n);
    }
}

// Finishes a package written under the temporary name `tmpId`: its tag is
// written, the file synced and closed, and then renamed to `pkgId` unless a
// package of that name exists (-706). On any failure nothing of it remains.
int32_t _publishPackage(QX_FB_CTX *ctx, int fd, FbPkgTag *tag, const char *tmpId,
                        const char *pkgId, const char *func) {
    if (qx_fb_commitFbPkg(fd, tag) != 0) {
        (void)qx_fb_deleteFbPkg(ctx, tmpId);
        return _writeFailed(func, pkgId);
    }
    // The rename deletes the temporary package when it fails with -706.
    const int32_t rc = qx_fb_renameFbPkg(ctx, tmpId, pkgId);
    if (rc != QX_FB_OK && rc != QX_FB_ERR_PKG_EXISTS) (void)qx_fb_deleteFbPkg(ctx, tmpId);
    return rc;
}

// The "b." package of a BLOB kept in memory, written once: its tag block,
// the encrypted header block and the stored BLOB, in one buffer and one
// write, staged under a temporary name for _moveContentToPkgList to sync
// (with the send's other files) and place. On success the header bytes are
// charged and `*pPayload` is the package's payload size; on failure nothing
// of it remains and nothing is charged.
int32_t _stageBlobFromMemory(SendState &st, FbContent *blob, uint64_t *pPayload) {
    QXFB_LOG_NAME("_finalize_temp_blob_with_header");
    QX_FB_CTX *ctx = st.ctx;
    _blobPkgId(blob, st.blobPkgId);
    const uint32_t blockLen = qx_fb_headerBlockLen(st.handle, sizeof QX_FB_HEADER_BLOCK_END);
    const uint64_t payload = static_cast<uint64_t>(blockLen) + blob->size;
    if (payload > kMaxPackagePayload) return _writeFailed(qxfbLogName, st.blobPkgId);
    const size_t len = static_cast<size_t>(QXFB_PKG_TAG_BLOCK_SIZE + payload);
    auto *image = static_cast<uint8_t *>(std::malloc(len));
    if (image == nullptr) {
        QXFB_ERROR("[ERROR] Allocating memory for header is failed! (%d)", QX_FB_ERR_NO_MEMORY);
        return QX_FB_ERR_NO_MEMORY;
    }
    FbPkgTag tag{};
    tag.kind = QXFB_PKG_DATA_BLOB;
    tag.size = static_cast<uint32_t>(payload);
    std::memcpy(tag.digest, blob->digest, sizeof tag.digest);
    (void)_packFbPkgTag(&tag, image);
    (void)qx_fb_writeHeaderBlock(st.handle, QX_FB_HEADER_BLOCK_END,
                                 sizeof QX_FB_HEADER_BLOCK_END, image + QXFB_PKG_TAG_BLOCK_SIZE);
    std::memcpy(image + QXFB_PKG_TAG_BLOCK_SIZE + blockLen, blob->mem, blob->size);
    std::free(st.image);
    st.image = image;
    st.imageLen = len;
    if (qx_fb_storeStage(ctx, &st.blobStaged, image, len) != QX_FB_OK) {
        return _writeFailed(qxfbLogName, st.blobPkgId);
    }
    qx_fb_storeChargePool(ctx, blockLen);
    *pPayload = tag.size;
    return QX_FB_OK;
}

// Writes the "b." package of a normal send: the encrypted header block, then
// the BLOB's stored data. The temporary package is deleted in every case
// once it could be opened (`blob->pkgId` is then emptied). On success
// `*pPayload` is the package's payload size and the header bytes are
// charged; on failure nothing of the "b." package remains.
int32_t _finalize_temp_blob_with_header(SendState &st, FbContent *blob, uint64_t *pPayload) {
    if (blob->mem != nullptr) return _stageBlobFromMemory(st, blob, pPayload);
    QX_FB_CTX *ctx = st.ctx;
    FbPkgTag tmpTag;
    const int tmpFd = qx_fb_openFbPkgForReadOnly(ctx, blob->pkgId, &tmpTag);
    if (tmpFd < 0) return _openReadFailed(__func__, blob->pkgId);
    auto dropTemp = [&]() {
        _closeFd(tmpFd);
        (void)qx_fb_deleteFbPkg(ctx, blob->pkgId);
        blob->pkgId[0] = '\0';
    };
    _blobPkgId(blob, st.blobPkgId);
    FbPkgTag newTag;
    char newId[QXFB_PKG_ID_SIZE];
    uint8_t newGuid[16];
    const int newFd = qx_fb_createTempFbPkg(ctx, newId, newGuid, &newTag);
    if (newFd < 0) {
        dropTemp();
        return _openWriteFailed(__func__, st.blobPkgId);
    }
    uint64_t charged = 0;
    auto dropNew = [&](int32_t rc) {
        _closeFd(newFd);
        (void)qx_fb_deleteFbPkg(ctx, newId);
        qx_fb_storeReleasePool(ctx, charged);
        dropTemp();
        return rc;
    };
    uint8_t *block = nullptr;
    uint32_t blockLen = 0;
    if (qx_fb_buildHeaderBlock(st.handle, QX_FB_HEADER_BLOCK_END, sizeof QX_FB_HEADER_BLOCK_END,
                               &block, &blockLen) != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Allocating memory for header is failed! (%d)", QX_FB_ERR_NO_MEMORY);
        return dropNew(QX_FB_ERR_NO_MEMORY);
    }
    const bool written = qxuf_writeFull(newFd, block, blockLen);
    std::free(block);
    if (!written) return dropNew(_writeFailed(__func__, st.blobPkgId));
    charged = blockLen;
    qx_fb_storeChargePool(ctx, charged);

    uint64_t copied = 0;
    int32_t rc = _copyPayload(tmpFd, newFd, &copied);
    if (rc == QX_FB_OK && copied != tmpTag.size) rc = QX_FB_ERR_PKG_OPEN_READ;
    if (rc == QX_FB_ERR_PKG_OPEN_READ) return dropNew(_readFailed(__func__, blob->pkgId));
    if (rc != QX_FB_OK) return dropNew(_writeFailed(__func__, st.blobPkgId));

    newTag = tmpTag;
    newTag.kind = QXFB_PKG_DATA_BLOB;
    newTag.size = tmpTag.size + blockLen;
    std::memcpy(newTag.digest, blob->digest, sizeof newTag.digest);
    rc = _publishPackage(ctx, newFd, &newTag, newId, st.blobPkgId, __func__);
    if (rc != QX_FB_OK) {
        qx_fb_storeReleasePool(ctx, charged);
        dropTemp();
        return rc;
    }
    dropTemp();
    *pPayload = newTag.size;
    return QX_FB_OK;
}

// The "b." package of a handle holding imported internal data: the
// handle's lines (GUID of this engine and "B" last) in front of the
// imported header block. Failures leave the handle's content as it was (its
// BLOB still in its temporary package) and release the Blob transaction
// mutex again; on success the BLOB record is gone, `*pPayload` is the
// package's payload size and, in shared-context mode, the mutex is held.
int32_t _sendInternalBlob(SendState &st, FbContent *blob, uint64_t *pPayload) {
    QXFB_LOG_NAME("qx_fb_sendFbData");
    FbHandle *handle = st.handle;
    QX_FB_CTX *ctx = st.ctx;
    FbHeaderBackup backup{};
    if (qx_fb_backupHeader(handle, &backup) != QX_FB_OK) {
        QXFB_LOG_AS("qx_fb_sendFbData", QX_FB_LOG_ERROR,
                    "[ERROR] Performing header backup is failed! (%d)", QX_FB_ERR_HEADER_BACKUP);
        return QX_FB_ERR_HEADER_BACKUP;
    }
    static const char *const kDropKeys[] = {"SID",     "PID",   "PVer",  "PLC",     "PPf",
                                            "OSName",  "OSVer", "MID",   "MVer",    "IPList",
                                            "MACList", "ICat",  "GUID",  "BGenUTC", "BGenLT",
                                            "AttRef",  "BSize", "PGUID", "B"};
    for (const char *key : kDropKeys) (void)qx_fb_purgeHeader(handle, key);
    if (_addParentHeaders(handle) != QX_FB_OK) {
        qx_fb_restoreHeader(handle, &backup);
        QXFB_LOG_AS("qx_fb_sendFbData", QX_FB_LOG_ERROR,
                    "[ERROR] Adding extra headers is failed! (%d)", QX_FB_ERR_EXTRA_HEADERS);
        return QX_FB_ERR_EXTRA_HEADERS;
    }
    auto fail = [&](int32_t rc) {
        qx_fb_restoreHeader(handle, &backup);
        st.unlockBlobTrans(false);
        return rc;
    };

    FbPkgTag tmpTag;
    const int tmpFd = qx_fb_openFbPkgForReadOnly(ctx, blob->pkgId, &tmpTag);
    if (tmpFd < 0) return fail(_openReadFailed(qxfbLogName, blob->pkgId));
    // The imported block starts with its padding line, whose line feed lies
    // in its first 8 bytes (a shorter payload is stored in clear).
    uint8_t first[kBlockSize];
    const uint32_t want = tmpTag.size < kBlockSize ? tmpTag.size : kBlockSize;
    if (qxuf_readFull(tmpFd, first, want) != static_cast<ssize_t>(want)) {
        _closeFd(tmpFd);
        return fail(_readFailed(qxfbLogName, blob->pkgId));
    }
    if (want == kBlockSize) qx_fb_decryptInfo(first, kBlockSize);
    uint32_t skip = 0;  // K
    for (uint32_t i = 0; i < want; ++i) {
        if (first[i] == 0x0A) {
            skip = i + 1;
            break;
        }
    }

    _blobPkgId(blob, st.blobPkgId);
    st.lockBlobTrans();
    // Two handles holding the same imported feedback must not both register
    // it: the "b." package is renamed into place only where none exists,
    // and the loser gets -706 with its content kept.
    FbPkgTag newTag;
    char newId[QXFB_PKG_ID_SIZE];
    uint8_t newGuid[16];
    const int newFd = qx_fb_createTempFbPkg(ctx, newId, newGuid, &newTag);
    if (newFd < 0) {
        _closeFd(tmpFd);
        return fail(_openWriteFailed(qxfbLogName, st.blobPkgId));
    }
    uint64_t charged = 0;
    auto dropNew = [&](int32_t rc) {
        _closeFd(tmpFd);
        _closeFd(newFd);
        (void)qx_fb_deleteFbPkg(ctx, newId);
        qx_fb_storeReleasePool(ctx, charged);
        return fail(rc);
    };
    const uint32_t tailLen = want - skip;
    uint8_t *block = nullptr;
    uint32_t blockLen = 0;  // L
    if (qx_fb_buildHeaderBlock(handle, first + skip, tailLen, &block, &blockLen) != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Allocating memory for header is failed! (%d)", QX_FB_ERR_NO_MEMORY);
        return dropNew(QX_FB_ERR_NO_MEMORY);
    }
    const bool written = qxuf_writeFull(newFd, block, blockLen);
    std::free(block);
    if (!written) return dropNew(_writeFailed(qxfbLogName, st.blobPkgId));
    // The block replaces the first `want` bytes of the imported payload.
    charged = blockLen - want;
    qx_fb_storeChargePool(ctx, charged);
    uint64_t copied = 0;
    int32_t rc = _copyPayload(tmpFd, newFd, &copied);
    if (rc == QX_FB_OK && copied != tmpTag.size - want) rc = QX_FB_ERR_PKG_OPEN_READ;
    if (rc == QX_FB_ERR_PKG_OPEN_READ) return dropNew(_readFailed(qxfbLogName, blob->pkgId));
    if (rc != QX_FB_OK) return dropNew(_writeFailed(qxfbLogName, st.blobPkgId));
    newTag = tmpTag;
    newTag.size = tmpTag.size - want + blockLen;
    _closeFd(tmpFd);
    rc = _publishPackage(ctx, newFd, &newTag, newId, st.blobPkgId, qxfbLogName);
    if (rc != QX_FB_OK) {
        qx_fb_storeReleasePool(ctx, charged);
        return fail(rc);
    }
    (void)qx_fb_deleteFbPkg(ctx, blob->pkgId);
    // The BLOB's charge moves to the "b." package.
    _unlinkContent(&handle->contents, blob);
    std::free(blob);
    qx_fb_restoreHeader(handle, &backup);
    *pPayload = newTag.size;
    return QX_FB_OK;
}

// The staged files of one file or dump content: its companions, written
// under temporary names and waiting to be synced and renamed into place.
enum StagedIndex { kStagedHeader, kStagedDupBlob, kStagedKey, kStagedCount };
// The files of one content in the send's list: its staged companions, then
// its own temporary while it still needs its sync (opened for that only:
// no name of its own, so that a failure never deletes it there).
constexpr size_t kSlotContent = kStagedCount;
constexpr size_t kSlotFiles = kStagedCount + 1;

struct ContentSlot {
    FbContent *c;
    FbContent **list;
    int dump;
    char hex[QXFB_SHA1_HEX_SIZE];
    char pkgId[QXFB_PKG_ID_SIZE];
    uint32_t payload[kStagedCount];  // payload bytes of each staged companion
};

// A fresh staged entry.
FbStagedFile _noStaged() {
    FbStagedFile f;
    f.tmpId[0] = '\0';
    f.fd = -1;
    return f;
}

// Stages a whole package of kind `kind`: its tag block and `len` stored
// payload bytes. 0 or -704.
int32_t _stagePackage(QX_FB_CTX *ctx, FbStagedFile *out, uint32_t kind, const uint8_t *digest,
                      const void *payload, uint32_t len) {
    uint8_t image[QXFB_PKG_TAG_BLOCK_SIZE + 256];
    if (len > sizeof image - QXFB_PKG_TAG_BLOCK_SIZE) return QX_FB_ERR_PKG_OPEN_RW;
    FbPkgTag tag{};
    tag.kind = kind;
    tag.size = len;
    if (digest != nullptr) std::memcpy(tag.digest, digest, sizeof tag.digest);
    (void)_packFbPkgTag(&tag, image);
    std::memcpy(image + QXFB_PKG_TAG_BLOCK_SIZE, payload, len);
    return qx_fb_storeStage(ctx, out, image, QXFB_PKG_TAG_BLOCK_SIZE + len);
}

// "h."+T, staged: the FSize and Sha1Value lines of the content `c`.
int32_t _generateDupBlobHeader(SendState &st, ContentSlot &slot, FbStagedFile *out) {
    char hdrId[QXFB_PKG_ID_SIZE];
    std::snprintf(hdrId, sizeof hdrId, "%s%s", QXFB_PKG_PREFIX_HEADER, slot.hex);
    char block[256];
    size_t len = 0;
    // The whole decimal size (see BSize).
    char sizeText[16];
    std::snprintf(sizeText, sizeof sizeText, "%u", static_cast<unsigned>(slot.c->size));
    const struct {
        const char *key;
        const char *value;
    } lines[] = {{"FSize", sizeText}, {"Sha1Value", slot.hex}};
    for (const auto &line : lines) {
        if (len + std::strlen(line.key) + std::strlen(line.value) + 2 > sizeof block - 1) {
            QXFB_ERROR("[ERROR] Generate header failed (%s)! Exceed block arrary(%d)", line.key,
                       QX_FB_ERR_HEADER_BLOCK_FULL);
            return QX_FB_ERR_HEADER_BLOCK_FULL;
        }
        len += static_cast<size_t>(
            std::snprintf(block + len, sizeof block - len, "%s=%s\n", line.key, line.value));
    }
    qx_fb_encryptInfo(block, static_cast<uint32_t>(len));
    if (_stagePackage(st.ctx, out, QXFB_PKG_DATA_DUP_HEADER, nullptr, block,
                      static_cast<uint32_t>(len)) != QX_FB_OK) {
        return _writeFailed(__func__, hdrId);
    }
    slot.payload[kStagedHeader] = static_cast<uint32_t>(len);
    return QX_FB_OK;
}

// "d."+T, staged: a byte copy of the "b." package, tag included: from its
// image when the send wrote it from memory, else read back from the file.
int32_t _duplicateBlob(SendState &st, ContentSlot &slot, FbStagedFile *out) {
    QX_FB_CTX *ctx = st.ctx;
    char dupId[QXFB_PKG_ID_SIZE];
    std::snprintf(dupId, sizeof dupId, "%s%s", QXFB_PKG_PREFIX_DUPBLOB, slot.hex);
    if (st.image != nullptr) {
        if (qx_fb_storeStage(ctx, out, st.image, st.imageLen) != QX_FB_OK) {
            return _writeFailed(__func__, dupId);
        }
        slot.payload[kStagedDupBlob] =
            static_cast<uint32_t>(st.imageLen - QXFB_PKG_TAG_BLOCK_SIZE);
        return QX_FB_OK;
    }
    FbPkgTag blobTag;
    FdGuard blobFd(qx_fb_openFbPkgForReadOnly(ctx, st.blobPkgId, &blobTag));
    if (blobFd.get() < 0) return _openReadFailed(__func__, st.blobPkgId);
    FbPkgTag dupTag;
    uint8_t guid[16];
    out->fd = qx_fb_createTempFbPkg(ctx, out->tmpId, guid, &dupTag);
    if (out->fd < 0) {
        out->tmpId[0] = '\0';
        return _openWriteFailed(__func__, dupId);
    }
    uint64_t copied = 0;
    const int32_t rc = _copyPayload(blobFd.get(), out->fd, &copied);
    if (rc != QX_FB_OK) {
        qx_fb_storeDropStaged(ctx, out, 1);
        return rc == QX_FB_ERR_PKG_OPEN_READ ? _readFailed(__func__, st.blobPkgId)
                                             : _writeFailed(__func__, dupId);
    }
    if (copied != blobTag.size) {
        qx_fb_storeDropStaged(ctx, out, 1);
        QXFB_ERROR(
            "[ERROR] Size of duplicated blob(%s)is wrong(DupBlob size:%d)(Blob size:%d)!(%d)",
            dupId, static_cast<int>(copied), static_cast<int>(blobTag.size), QX_FB_ERR_DATA_SIZE);
        return QX_FB_ERR_DATA_SIZE;
    }
    uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
    blobTag.reserved = 0;
    (void)_packFbPkgTag(&blobTag, block);
    if (!qxuf_writeFullAt(out->fd, block, sizeof block, 0)) {
        qx_fb_storeDropStaged(ctx, out, 1);
        return _writeFailed(__func__, dupId);
    }
    slot.payload[kStagedDupBlob] = blobTag.size;
    return QX_FB_OK;
}

// "i."+T, staged: the 40 characters of the dump's dedup key, no tag block.
int32_t _stageDedupKey(SendState &st, ContentSlot &slot, FbStagedFile *out) {
    QXFB_LOG_NAME("_moveContentToPkgList");
    if (qx_fb_storeStage(st.ctx, out, slot.c->dedupKey, QXFB_DEDUP_KEY_LEN) == QX_FB_OK) {
        return QX_FB_OK;
    }
    QXFB_ERROR("[ERROR] Fail to generate dedup key file(%s%s)!", QXFB_PKG_PREFIX_DEDUPKEY,
               slot.hex);
    return QX_FB_ERR_INTERNAL_COMPOSE;
}

// Stages every companion of one content.
int32_t _stageCompanions(SendState &st, ContentSlot &slot, FbStagedFile *staged) {
    int32_t rc = _generateDupBlobHeader(st, slot, &staged[kStagedHeader]);
    if (rc != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Fail to generate header(h.%s)! (%d)", slot.hex, rc);
        return rc;
    }
    rc = _duplicateBlob(st, slot, &staged[kStagedDupBlob]);
    if (rc != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Fail to duplicate blob(%s%s) from (%s)! (%d)", QXFB_PKG_PREFIX_DUPBLOB,
                   slot.hex, st.blobPkgId, rc);
        return rc;
    }
    if (slot.dump != 0) rc = _stageDedupKey(st, slot, &staged[kStagedKey]);
    return rc;
}

// Removes a content whose package now belongs to the package list.
void _dropMovedContent(FbContent **list, FbContent *c) {
    _unlinkContent(list, c);
    std::free(c->mem);
    std::free(c);
}

// The registration of one content (the claim, the companions, the
// package's name) is one step for the senders of this process, so that a
// sender that finds the claim taken also finds the holder's package in
// place, or none because the holder failed. In shared mode the Blob
// transaction mutex, held across the whole send, serialises the senders of
// every process.
pthread_mutex_t gRegisterMutex = PTHREAD_MUTEX_INITIALIZER;

class RegisterLock {
public:
    explicit RegisterLock(bool take) : taken_(take) {
        if (taken_) pthread_mutex_lock(&gRegisterMutex);
    }
    ~RegisterLock() {
        if (taken_) pthread_mutex_unlock(&gRegisterMutex);
    }
    RegisterLock(const RegisterLock &) = delete;
    RegisterLock &operator=(const RegisterLock &) = delete;

private:
    bool taken_;
};

// Renames the staged (and synced) companions and then the content of `c`
// into place under T. The "h." companion goes first and claims T's
// companions: T names the content, and a file and a dump of the same
// content would share them. Whoever finds "h."+T taken sends its package
// without companions of its own (uploaded alone, to its own endpoint; its
// BLOB package names it in an AttRef line), unless the same package is
// queued already, which makes it a duplicate (-706). The package itself
// comes last, so that it is never seen without the companions it was
// given, and a dump never without its key file. On -706 or a failure
// everything this content brought is gone except its temporary package,
// which the caller discards; a key file that may belong to a queued dump of
// this content stays. The payloads of companions that were not placed are
// cleared.
int32_t _registerContent(SendState &st, ContentSlot &slot, FbStagedFile *staged,
                         uint8_t *pkgType) {
    QX_FB_CTX *ctx = st.ctx;
    const bool dump = slot.dump != 0;
    const char *pkgId = slot.pkgId;
    const char *const prefixes[kStagedCount] = {QXFB_PKG_PREFIX_HEADER, QXFB_PKG_PREFIX_DUPBLOB,
                                                QXFB_PKG_PREFIX_DEDUPKEY};
    char names[kStagedCount][QXFB_PKG_ID_SIZE] = {};
    for (int i = 0; i < kStagedCount; ++i) {
        std::snprintf(names[i], sizeof names[i], "%s%s", prefixes[i], slot.hex);
    }
    bool placed[kStagedCount] = {};
    RegisterLock lock(!st.shared);
    // A companion left by a send that died before its package was named is
    // replaced; only the claim must not replace anything.
    int32_t rc = qx_fb_renameFbPkg(ctx, staged[kStagedHeader].tmpId, names[kStagedHeader]);
    const bool alone = rc == QX_FB_ERR_PKG_EXISTS;
    if (alone) {
        // The refused rename has deleted its source already.
        staged[kStagedHeader].tmpId[0] = '\0';
        rc = _pkgExists(ctx, pkgId) ? QX_FB_ERR_PKG_EXISTS : QX_FB_OK;
    } else if (rc == QX_FB_OK) {
        placed[kStagedHeader] = true;
        rc = qx_fb_replaceFbPkg(ctx, staged[kStagedDupBlob].tmpId, names[kStagedDupBlob]);
        placed[kStagedDupBlob] = rc == QX_FB_OK;
        // A dump queued without companions keeps its key file.
        if (rc == QX_FB_OK && dump && _pkgExists(ctx, pkgId)) {
            QXFB_WARN("[WARN] Package ID (%s) exists already! (%d)", pkgId, QX_FB_ERR_PKG_EXISTS);
            rc = QX_FB_ERR_PKG_EXISTS;
        }
    }
    if (rc == QX_FB_OK && dump) {
        rc = qx_fb_replaceFbPkg(ctx, staged[kStagedKey].tmpId, names[kStagedKey]);
        placed[kStagedKey] = rc == QX_FB_OK;
    }
    if (rc == QX_FB_OK) rc = qx_fb_renameFbPkg(ctx, slot.c->pkgId, pkgId);
    for (int i = 0; i < kStagedCount; ++i) {
        if (placed[i]) staged[i].tmpId[0] = '\0';
    }
    if (rc != QX_FB_OK) {
        qx_fb_storeDropStaged(ctx, staged, kStagedCount);
        // Refused with -706, the package is queued: a key file is its own.
        if (rc == QX_FB_ERR_PKG_EXISTS) placed[kStagedKey] = false;
        for (int i = 0; i < kStagedCount; ++i) {
            if (placed[i]) (void)qx_fb_deleteFbPkg(ctx, names[i]);
        }
        return rc;
    }
    if (alone) {
        // Its entry stays of kind 2 alone: the transfer then looks for no
        // companions. The staged "d." is not needed.
        qx_fb_storeDropStaged(ctx, staged, kStagedCount);
        slot.payload[kStagedHeader] = 0;
        slot.payload[kStagedDupBlob] = 0;
        return QX_FB_OK;
    }
    *pkgType |= QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB;
    if (dump) *pkgType |= QXFB_PKG_HAS_DEDUPKEY;
    return QX_FB_OK;
}

// Places the "b." package staged from memory (synced by now) under its
// name; -706 when a package of that name exists (the staged file is then
// gone).
int32_t _placeStagedBlob(SendState &st) {
    if (st.blobStaged.tmpId[0] == '\0') return QX_FB_OK;
    const int32_t rc = qx_fb_renameFbPkg(st.ctx, st.blobStaged.tmpId, st.blobPkgId);
    if (rc != QX_FB_ERR_PKG_EXISTS && rc != QX_FB_OK) {
        (void)qx_fb_deleteFbPkg(st.ctx, st.blobStaged.tmpId);
    }
    st.blobStaged.tmpId[0] = '\0';
    return rc;
}

// Moves the file contents to "f." and the dump parts to "m." packages with
// their companions. Every companion of every content is written first,
// then all of them (and a "b." package staged from memory) are synced
// together, and only then renamed into place: the "b." package first, then
// for each content its companions and the content. Each content leaves its
// list when done; on failure the failing content is either gone or still in
// its list, to be discarded by the finish.
int32_t _moveContentToPkgList(SendState &st) {
    FbHandle *handle = st.handle;
    QX_FB_CTX *ctx = st.ctx;
    const struct {
        FbContent **list;
        int dump;
    } passes[] = {{&handle->contents, 0}, {&handle->dumps, 1}};
    size_t n = 0;
    for (const auto &pass : passes) {
        for (FbContent *c = *pass.list; c != nullptr; c = c->next) ++n;
    }
    // files[0] is the "b." package staged from memory (when it was), then
    // kSlotFiles entries per content.
    const size_t fileCount = 1 + n * kSlotFiles;
    auto *slots = static_cast<ContentSlot *>(std::calloc(n + 1, sizeof(ContentSlot)));
    auto *files = static_cast<FbStagedFile *>(std::malloc(fileCount * sizeof(FbStagedFile)));
    if (slots == nullptr || files == nullptr) {
        std::free(slots);
        std::free(files);
        QXFB_ERROR("[ERROR] Allocating memory for file package is failed! (%d)",
                   QX_FB_ERR_NO_MEMORY);
        return QX_FB_ERR_NO_MEMORY;
    }
    for (size_t i = 0; i < fileCount; ++i) files[i] = _noStaged();
    files[0] = st.blobStaged;
    st.blobStaged = _noStaged();
    auto finish = [&](int32_t rc) {
        qx_fb_storeDropStaged(ctx, files + 1, fileCount - 1);
        if (files[0].tmpId[0] != '\0') {
            qx_fb_storeDropStaged(ctx, files, 1);
        }
        std::free(slots);
        std::free(files);
        return rc;
    };

    size_t k = 0;
    for (const auto &pass : passes) {
        for (FbContent *c = *pass.list; c != nullptr; c = c->next, ++k) {
            ContentSlot &slot = slots[k];
            slot.c = c;
            slot.list = pass.list;
            slot.dump = pass.dump;
            (void)sha1ToHex(c->digest, slot.hex);
            qx_fb_genFbPkgId(slot.pkgId, pass.dump, slot.hex);
            FbStagedFile *own = files + 1 + k * kSlotFiles;
            const int32_t rc = _stageCompanions(st, slot, own);
            if (rc != QX_FB_OK) return finish(rc);
            if (c->needsSync != 0) {
                own[kSlotContent].fd = _openFbPkg(ctx, c->pkgId, O_RDONLY);
                if (own[kSlotContent].fd < 0) return finish(_openReadFailed(__func__, c->pkgId));
            }
        }
    }
    int32_t rc = qx_fb_storeCommitStaged(ctx, files, fileCount);
    if (rc != QX_FB_OK) return finish(_writeFailed(__func__, st.blobPkgId));
    st.blobStaged = files[0];
    files[0] = _noStaged();
    rc = _placeStagedBlob(st);
    if (rc != QX_FB_OK) return finish(rc);

    for (k = 0; k < n; ++k) {
        ContentSlot &slot = slots[k];
        FbContent *c = slot.c;
        FbPkgEntry *entry = qx_fb_storeNewEntry();
        if (entry == nullptr) {
            QXFB_ERROR("[ERROR] Allocating memory for file package is failed! (%d)",
                       QX_FB_ERR_NO_MEMORY);
            return finish(QX_FB_ERR_NO_MEMORY);
        }
        FbStagedFile *staged = files + 1 + k * kSlotFiles;
        c->needsSync = 0;
        rc = _registerContent(st, slot, staged, &entry->pkgType);
        if (rc == QX_FB_ERR_PKG_EXISTS) {
            // The same package is queued already: this copy is gone and
            // its bytes are given back.
            qx_fb_storeFreeEntry(entry);
            if (!_pkgExists(ctx, c->pkgId)) c->pkgId[0] = '\0';
            _discardContent(ctx, slot.list, c);
            QXFB_INFO("[INFO] Feedback package (%s) has been successfully generated!", slot.pkgId);
            continue;
        }
        if (rc != QX_FB_OK) {
            qx_fb_storeFreeEntry(entry);
            // The content's temporary package is discarded by the finish.
            return finish(rc);
        }
        // The ID is made from a digest and the key is one: both parse.
        (void)qx_fb_storeSetEntryId(entry, slot.pkgId);
        (void)qx_fb_storeSetEntryKey(entry, c->dedupKey);
        entry->pkgType |= QXFB_PKG_KIND_FILE;
        entry->nPayloadSize = static_cast<uint32_t>(c->charged);
        entry->nHeaderSize = slot.payload[kStagedHeader];
        entry->nDupBlobSize = slot.payload[kStagedDupBlob];
        st.append(entry);
        const uint64_t companions =
            static_cast<uint64_t>(slot.payload[kStagedHeader]) + slot.payload[kStagedDupBlob];
        qx_fb_storeChargePool(ctx, companions);
        st.total += c->charged + companions;
        st.entries += 1;
        c->charged = 0;
        c->pkgId[0] = '\0';
        _dropMovedContent(slot.list, c);
        QXFB_INFO("[INFO] Feedback package (%s) has been successfully generated!", slot.pkgId);
    }
    return finish(QX_FB_OK);
}

// The end of every send that has begun to write packages. A failure (or the
// host taking the feedback over) deletes every package of the package list
// with its companions and takes the send's bytes off the batch pool again;
// contents that were not moved are discarded in either case.
int32_t _finishSend(SendState &st, int32_t rc, bool discard) {
    FbHandle *handle = st.handle;
    QX_FB_CTX *ctx = st.ctx;
    qx_fb_discardContents(ctx, &handle->contents);
    // A dump part without its file part (gone with `contents`) could never
    // be sent properly and would keep the handle a dump handle.
    qx_fb_discardContents(ctx, &handle->dumps);
    if (rc != QX_FB_OK || discard) {
        for (FbPkgEntry *e = st.list.head; e != nullptr; e = e->next) {
            _deleteIfExists(ctx, qx_fb_storeEntryId(e).s);
            if (qx_fb_storeEntryIsDump(e) || (e->pkgType & QXFB_PKG_HAS_DEDUPKEY) != 0) {
                _deleteIfExists(ctx, qx_fb_storeEntryFileId(e, QXFB_PKG_PREFIX_DEDUPKEY).s);
            }
            if ((e->pkgType & QXFB_PKG_HAS_HEADER) != 0) {
                _deleteIfExists(ctx, qx_fb_storeEntryFileId(e, QXFB_PKG_PREFIX_HEADER).s);
            }
            if ((e->pkgType & QXFB_PKG_HAS_DUPBLOB) != 0) {
                _deleteIfExists(ctx, qx_fb_storeEntryFileId(e, QXFB_PKG_PREFIX_DUPBLOB).s);
            }
        }
        qx_fb_storeReleasePool(ctx, st.total);
    }
    qx_fb_storeDropStaged(ctx, &st.blobStaged, 1);
    _freeList(&st.list);
    handle->flags &= ~QX_FB_HANDLE_FLAG_INTERNAL;
    st.unlockBlobTrans(true);
    return rc;
}

}  // namespace

// ---- Interfaces ------------------------------------------------------------------

void qx_fb_discardContents(QX_FB_CTX *ctx, FbContent **list) {
    while (*list != nullptr) _discardContent(ctx, list, *list);
}

int32_t qx_fb_destroyHandle(FbHandle **ppHandle) {
    FbHandle *handle = *ppHandle;
    QX_FB_CTX *ctx = handle->ctx;
    qx_fb_freeHeader(handle);
    qx_fb_discardContents(ctx, &handle->contents);
    qx_fb_discardContents(ctx, &handle->dumps);
    return qx_fb_freeHandle(ppHandle);
}

int32_t _locateBlobAndFile(const FbHandle *handle, FbContent **ppBlob, FbContent **ppFiles) {
    *ppBlob = nullptr;
    *ppFiles = nullptr;
    FbContent *first = handle->contents;
    if (first == nullptr) return QX_FB_OK;
    if (first->type == QX_FB_CONTENT_BLOB) {
        *ppBlob = first;
        *ppFiles = first->next;
    } else if (first->type == QX_FB_CONTENT_FILE) {
        *ppFiles = first;
    } else {
        QXFB_ERROR("[ERROR] Feedback content type (%d) can not be identified! (%d)", first->type,
                   QX_FB_ERR_CONTENT_TYPE);
        return QX_FB_ERR_CONTENT_TYPE;
    }
    return QX_FB_OK;
}

int32_t qx_fb_addFbData(FbHandle *handle, uint32_t dataType, const void *data, uint32_t size) {
    if ((handle->flags & QX_FB_HANDLE_FLAG_INTERNAL) != 0 && dataType != QX_FB_DATA_INTERNAL) {
        QXFB_ERROR("[ERROR] The handle is for internal data only at this time! (%d)",
                   QX_FB_ERR_INTERNAL_ONLY);
        return QX_FB_ERR_INTERNAL_ONLY;
    }
    if (dataType >= QX_FB_DATA_FILE_BY_CNT && handle->dumps != nullptr) {
        QXFB_ERROR("[ERROR] Handle used for memory dump cannot add other data! (%d)",
                   QX_FB_ERR_DUMP_HANDLE);
        return QX_FB_ERR_DUMP_HANDLE;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    int32_t rc;
    switch (dataType) {
        case QX_FB_DATA_BLOB:
        case QX_FB_DATA_BLOB_END:
            rc =
                _addFbBlob(handle, &handle->contents, bytes, size, dataType == QX_FB_DATA_BLOB_END);
            break;
        case QX_FB_DATA_FILE_BY_CNT:
        case QX_FB_DATA_FILE_BY_CNT_END:
            rc =
                _addFbFileByCnt(handle, bytes, size, dataType == QX_FB_DATA_FILE_BY_CNT_END, false);
            break;
        case QX_FB_DATA_FILE_BY_PATH: {
            const void *nul = bytes != nullptr && size > 0 ? std::memchr(bytes, 0, size) : nullptr;
            if (nul == nullptr || static_cast<const uint8_t *>(nul) != bytes + size - 1) {
                QXFB_ERROR("[ERROR] Input data size is incorrect! (%d)", QX_FB_ERR_DATA_SIZE);
                rc = QX_FB_ERR_DATA_SIZE;
            } else {
                rc = _addFbFileByPath(handle, static_cast<const char *>(data));
            }
            break;
        }
        case QX_FB_DATA_FILE_BY_FD:
            if (bytes == nullptr || size != sizeof(int32_t)) {
                QXFB_ERROR("[ERROR] Input data size is incorrect! (%d)", QX_FB_ERR_DATA_SIZE);
                rc = QX_FB_ERR_DATA_SIZE;
            } else {
                int32_t fd;
                std::memcpy(&fd, bytes, sizeof fd);
                rc = _addFbFileByFd(handle, &handle->contents, fd);
            }
            break;
        case QX_FB_DATA_INTERNAL:
            rc = _addFbInternalData(handle, bytes, size);
            break;
        default:
            QXFB_ERROR("[ERROR] Feedback data type is unknown! (%d)", QX_FB_ERR_DATA_TYPE);
            return QX_FB_ERR_DATA_TYPE;
    }
    if (rc != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Adding feedback data of type (%d) is failed! (%d)",
                   static_cast<int>(dataType), rc);
    } else {
        QXFB_INFO("[INFO] Feedback data of type (%d) has been successfully added!",
                  static_cast<int>(dataType));
    }
    return rc;
}

int32_t qx_fb_addFbMemoryDump(FbHandle *handle, uint32_t fileType, const void *fileData,
                              uint32_t fileSize, uint32_t dumpType, const void *dumpData,
                              uint32_t dumpSize) {
    if (handle->dumps != nullptr) {
        QXFB_ERROR("[ERROR] Memory dump content has already closed!");
        return QX_FB_ERR_DUMP_HANDLE;
    }
    FbContent *blob = nullptr;
    FbContent *files = nullptr;
    int32_t rc = _locateBlobAndFile(handle, &blob, &files);
    if (rc != QX_FB_OK) return rc;
    if (files != nullptr) {
        QXFB_ERROR("[ERROR] Handle already has data; Cannot add dump anymore.");
        return QX_FB_ERR_HANDLE_HAS_DATA;
    }
    if (fileType != QX_FB_DUMP_FILE_BY_PATH) {
        QXFB_ERROR("[ERROR] Memory dump feedback file data type is unknown! (%d)",
                   QX_FB_ERR_DUMP_FILE_TYPE);
        return QX_FB_ERR_DUMP_FILE_TYPE;
    }
    const FbContent *lastBefore = _lastContent(handle->contents);
    rc = qx_fb_addFbData(handle, QX_FB_DATA_FILE_BY_PATH, fileData, fileSize);
    const FbContent *filePart = _lastContent(handle->contents);
    // An empty file adds nothing: without a file part the dump has no key.
    if (rc == QX_FB_OK && (filePart == lastBefore || filePart->type != QX_FB_CONTENT_FILE)) {
        rc = QX_FB_ERR_DATA_SIZE;
    }
    if (rc != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Add file data for memory dump feedback failed! (%d)", rc);
        return rc;
    }
    if (dumpType != QX_FB_DUMP_DATA_BY_CNT) {
        QXFB_ERROR("[ERROR] Memory dump feedback dump data type is unknown! (%d)",
                   QX_FB_ERR_DUMP_DATA_TYPE);
        return QX_FB_ERR_DUMP_DATA_TYPE;
    }
    rc = _addFbFileByCnt(handle, static_cast<const uint8_t *>(dumpData), dumpSize, true, true);
    if (rc == QX_FB_OK && handle->dumps == nullptr) rc = QX_FB_ERR_DATA_SIZE;  // empty dump part
    if (rc != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Add file data for memory dump feedback failed! (%d)", rc);
        return rc;
    }
    (void)sha1ToHex(filePart->digest, _lastContent(handle->dumps)->dedupKey);
    return QX_FB_OK;
}

int32_t qx_fb_sendFbData(FbHandle *handle, uint32_t sendArg) {
    QX_FB_CTX *ctx = handle->ctx;
    if (handle->contents == nullptr) {
        QXFB_ERROR("[ERROR] No feedback data is ready to send! (%d)", QX_FB_ERR_NO_DATA);
        return QX_FB_ERR_NO_DATA;
    }
    int32_t rc = qx_fb_verifyHandleRequiredProp(handle);
    if (rc != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Verying required properties is failed! (%d)", rc);
        return rc;
    }
    for (const FbContent *c = handle->contents; c != nullptr; c = c->next) {
        if (c->isOpen == 0) continue;
        if (c->type == QX_FB_CONTENT_BLOB) {
            QXFB_ERROR("[ERROR] BLOB content is not ready! (%d)", QX_FB_ERR_BLOB_NOT_READY);
            return QX_FB_ERR_BLOB_NOT_READY;
        }
        QXFB_ERROR("[ERROR] File content is not ready! (%d)", QX_FB_ERR_FILE_NOT_READY);
        return QX_FB_ERR_FILE_NOT_READY;
    }
    FbContent *blob = nullptr;
    FbContent *files = nullptr;
    rc = _locateBlobAndFile(handle, &blob, &files);
    if (rc != QX_FB_OK) return rc;
    // Read before the Blob transaction mutex: the option lock is taken alone.
    QX_FB_SEND_FEEDBACK_FUNC sendFunc;
    {
        CtxOptLock lock(ctx);
        sendFunc = ctx->pfnSendFeedback;
    }

    SendState st(handle);
    uint64_t blobPayload = 0;
    if ((handle->flags & QX_FB_HANDLE_FLAG_INTERNAL) != 0) {
        // Its properties travel inside the imported BLOB.
        rc = blob != nullptr ? _sendInternalBlob(st, blob, &blobPayload) : QX_FB_ERR_CONTENT_TYPE;
        if (rc != QX_FB_OK) return rc;
    } else {
        if (_addAutoHeaders(handle, blob, files) != QX_FB_OK) {
            QXFB_ERROR("[ERROR] Adding extra headers is failed! (%d)", QX_FB_ERR_EXTRA_HEADERS);
            return QX_FB_ERR_EXTRA_HEADERS;
        }
        if (blob == nullptr) {
            blob = _createContent(ctx, QX_FB_CONTENT_BLOB, -1, 0, true, nullptr);
            if (blob == nullptr) {
                QXFB_ERROR("[ERROR] Creating content for newly added BLOB is failed! (%d)",
                           QX_FB_ERR_CONTENT_CREATE);
                return QX_FB_ERR_CONTENT_CREATE;
            }
            blob->next = handle->contents;
            handle->contents = blob;
        }
        st.lockBlobTrans();
        rc = _finalize_temp_blob_with_header(st, blob, &blobPayload);
        if (rc != QX_FB_OK) return _finishSend(st, rc, false);
        // Its charge moves to the "b." package.
        _unlinkContent(&handle->contents, blob);
        std::free(blob->mem);
        std::free(blob);
    }
    st.total = blobPayload;
    st.entries = 1;

    FbPkgEntry *blobEntry = qx_fb_storeNewEntry();
    if (blobEntry == nullptr) {
        QXFB_ERROR("[ERROR] Allocating memory for BLOB package is failed! (%d)",
                   QX_FB_ERR_NO_MEMORY);
        (void)qx_fb_deleteFbPkg(ctx, st.blobPkgId);
        return _finishSend(st, QX_FB_ERR_NO_MEMORY, false);
    }
    (void)qx_fb_storeSetEntryId(blobEntry, st.blobPkgId);  // made from a digest
    blobEntry->pkgType = QXFB_PKG_KIND_BLOB;
    blobEntry->nPayloadSize = static_cast<uint32_t>(blobPayload);
    st.append(blobEntry);
    QXFB_INFO("[INFO] Feedback package (%s) has been successfully generated!", st.blobPkgId);

    rc = _moveContentToPkgList(st);
    if (rc != QX_FB_OK) return _finishSend(st, rc, false);

    if (sendFunc != nullptr) {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        if (_composeInternalData(ctx, st.list.head, &data, &len) != QX_FB_OK) {
            QXFB_ERROR("[ERROR] Composing internal data is failed! (%d)",
                       QX_FB_ERR_INTERNAL_COMPOSE);
            return _finishSend(st, QX_FB_ERR_INTERNAL_COMPOSE, false);
        }
        const int answer = sendFunc(sendArg, data, len);
        std::free(data);
        if (answer == 1) {
            QXFB_INFO("[INFO] Feedback package (%s) has been successfully discarded!",
                      st.blobPkgId);
            return _finishSend(st, QX_FB_OK, true);
        }
        if (answer != 0) {
            QXFB_ERROR("[ERROR] Unexpected error (%d) occurs in send-callback function! (%d)",
                       answer, QX_FB_ERR_SEND_CALLBACK);
            return _finishSend(st, QX_FB_ERR_SEND_CALLBACK, true);
        }
    }

    // The promise of a 0 result: every package of the feedback and the
    // folder entries naming them are on stable storage. The folder sync is
    // shared with the other senders of this process.
    rc = qx_fb_storeSyncFolder(ctx);
    if (rc != QX_FB_OK) return _finishSend(st, rc, false);
    // In shared-context mode the service finds the packages in the folder;
    // the list is private to this process.
    qx_fb_storeQueueIncoming(ctx, &st.list, st.entries);
    QXFB_INFO("[INFO] Feedback package (%s) has been successfully added into batch pool!",
              st.blobPkgId);
    if (st.shared) __atomic_store_n(&ctx->bListDirty, 1, __ATOMIC_RELEASE);
    qx_fb_notifyBatchEntries(ctx);
    return _finishSend(st, QX_FB_OK, false);
}

int32_t _composeInternalData(QX_FB_CTX *ctx, const FbPkgEntry *list, uint8_t **ppData,
                             uint32_t *pLen) {
    uint64_t sum = 0;
    for (const FbPkgEntry *e = list; e != nullptr; e = e->next) {
        const FbPkgIdText pkgId = qx_fb_storeEntryId(e);
        const int32_t size = qx_fb_getFbPkgSize(ctx, pkgId.s, 1);
        if (size < static_cast<int32_t>(QXFB_PKG_TAG_BLOCK_SIZE)) {
            // Leaving the package out would hand over a partial feedback.
            QXFB_ERROR("[ERROR] Getting size of package (%s) is failed!", pkgId.s);
            return QX_FB_ERR_INTERNAL_COMPOSE;
        }
        sum += static_cast<uint64_t>(size);
    }
    if (sum + kChecksumSize > UINT32_MAX) {
        QXFB_ERROR("[ERROR] Allocating memory for internal data buffer is failed!");
        return QX_FB_ERR_INTERNAL_COMPOSE;
    }
    auto *buf = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(sum + kChecksumSize)));
    if (buf == nullptr) {
        QXFB_ERROR("[ERROR] Allocating memory for internal data buffer is failed!");
        return QX_FB_ERR_INTERNAL_COMPOSE;
    }
    uint64_t off = 0;
    for (const FbPkgEntry *e = list; e != nullptr; e = e->next) {
        const FbPkgIdText pkgId = qx_fb_storeEntryId(e);
        FbPkgTag tag;
        FdGuard fd(qx_fb_openFbPkgForReadOnly(ctx, pkgId.s, &tag));
        if (fd.get() < 0) {
            std::free(buf);
            QXFB_ERROR("[ERROR] Opening file of package (%s) for reading is failed!", pkgId.s);
            return QX_FB_ERR_INTERNAL_COMPOSE;
        }
        if (sum - off < QXFB_PKG_TAG_BLOCK_SIZE || _packFbPkgTag(&tag, buf + off) != 0) {
            std::free(buf);
            QXFB_ERROR("[ERROR] Packing tag of package (%s) is failed!", pkgId.s);
            return QX_FB_ERR_INTERNAL_COMPOSE;
        }
        off += QXFB_PKG_TAG_BLOCK_SIZE;
        // The tag's size must be exactly what follows it, or the receiver
        // would misread every later package.
        uint8_t extra;
        if (tag.size > sum - off ||
            qxuf_readFull(fd.get(), buf + off, tag.size) != static_cast<ssize_t>(tag.size) ||
            _readSome(fd.get(), &extra, 1) != 0) {
            std::free(buf);
            QXFB_ERROR("[ERROR] Reading file of package (%s) is failed!", pkgId.s);
            return QX_FB_ERR_INTERNAL_COMPOSE;
        }
        off += tag.size;
    }
    sha1(buf, static_cast<uint32_t>(off), buf + off);
    *ppData = buf;
    *pLen = static_cast<uint32_t>(off + kChecksumSize);
    return QX_FB_OK;
}
