// The package store; see qxfb_store.h.
#include "qxfb_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "qxfb_crypt.h"
#include "qxfb_log.h"
#include "qxfb_pkg.h"
#include "util/qxuf_io.h"
#include "util/qxuf_sys.h"

// ---------------------------------------------------------------------------
// Queue index

namespace {

// The pool of records: blocks of kEntriesPerBlock records, carved in order
// and recycled through a free list linked by the records' own `next`. A
// queue of 10^6 packages then costs its records and a block table, not a
// heap block (and its allocator header) per package. Once no record is in
// use every block but the first goes back to the system.
constexpr uint32_t kEntriesPerBlock = 1024;
// What a queued package costs in memory: one record, 64 bytes with 8-byte
// pointers (60 with 4-byte ones).
static_assert(sizeof(FbPkgEntry) <= 64, "a queue record must stay within 64 bytes");

struct EntryPool {
    pthread_mutex_t mutex;
    FbPkgEntry **blocks;   // the blocks, oldest first
    uint32_t nBlocks;
    uint32_t nBlockCap;
    uint32_t nCarved;      // records handed out of the newest block so far
    FbPkgEntry *freeList;  // records given back
    uint64_t nLive;        // records in use
};

EntryPool sgEntryPool = {PTHREAD_MUTEX_INITIALIZER, nullptr, 0, 0, 0, nullptr, 0};
pthread_once_t sgEntryPoolForkOnce = PTHREAD_ONCE_INIT;

// A fork while another thread holds the pool's lock would leave the child's
// copy locked for ever: the lock is held across fork instead (it is never
// held for long). The child keeps a copy of the records, which belong to
// lists it has copied as well.
void _poolForkPrepare() { pthread_mutex_lock(&sgEntryPool.mutex); }
void _poolForkParent() { pthread_mutex_unlock(&sgEntryPool.mutex); }
void _poolForkChild() { pthread_mutex_unlock(&sgEntryPool.mutex); }
void _installPoolForkHandlers() {
    (void)pthread_atfork(_poolForkPrepare, _poolForkParent, _poolForkChild);
}

class PoolLock {
public:
    PoolLock() {
        (void)pthread_once(&sgEntryPoolForkOnce, _installPoolForkHandlers);
        pthread_mutex_lock(&sgEntryPool.mutex);
    }
    ~PoolLock() { pthread_mutex_unlock(&sgEntryPool.mutex); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
};

// A new block at the end of the table (pool lock held). false when memory
// is exhausted.
bool _addBlock(EntryPool &pool) {
    if (pool.nBlocks == pool.nBlockCap) {
        const uint32_t cap = pool.nBlockCap == 0 ? 16 : pool.nBlockCap * 2;
        auto *table = static_cast<FbPkgEntry **>(std::realloc(pool.blocks, cap * sizeof(FbPkgEntry *)));
        if (table == nullptr) return false;
        pool.blocks = table;
        pool.nBlockCap = cap;
    }
    auto *block = static_cast<FbPkgEntry *>(std::malloc(kEntriesPerBlock * sizeof(FbPkgEntry)));
    if (block == nullptr) return false;
    pool.blocks[pool.nBlocks++] = block;
    pool.nCarved = 0;
    return true;
}

// Every record is free again (pool lock held): the blocks but the first go.
void _trimPool(EntryPool &pool) {
    for (uint32_t i = 1; i < pool.nBlocks; ++i) std::free(pool.blocks[i]);
    if (pool.nBlocks > 1) pool.nBlocks = 1;
    pool.nCarved = 0;
    pool.freeList = nullptr;
}

int _hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 40 lower-case hex digits (and nothing after them) into 20 bytes.
bool _parseDigits(const char *text, uint8_t out[QXFB_PKG_DIGITS_SIZE]) {
    uint8_t bytes[QXFB_PKG_DIGITS_SIZE];
    for (uint32_t i = 0; i < QXFB_PKG_DIGITS_SIZE; ++i) {
        const int hi = _hexValue(text[2 * i]);
        if (hi < 0) return false;
        const int lo = _hexValue(text[2 * i + 1]);
        if (lo < 0) return false;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (text[2 * QXFB_PKG_DIGITS_SIZE] != '\0') return false;
    std::memcpy(out, bytes, sizeof bytes);
    return true;
}

void _formatDigits(const uint8_t digits[QXFB_PKG_DIGITS_SIZE], char *out) {
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < QXFB_PKG_DIGITS_SIZE; ++i) {
        out[2 * i] = kHex[digits[i] >> 4];
        out[2 * i + 1] = kHex[digits[i] & 0xf];
    }
    out[2 * QXFB_PKG_DIGITS_SIZE] = '\0';
}

}  // namespace

FbPkgEntry *qx_fb_storeNewEntry() {
    PoolLock lock;
    EntryPool &pool = sgEntryPool;
    FbPkgEntry *e = pool.freeList;
    if (e != nullptr) {
        pool.freeList = e->next;
    } else {
        if ((pool.nBlocks == 0 || pool.nCarved == kEntriesPerBlock) && !_addBlock(pool)) {
            return nullptr;
        }
        e = &pool.blocks[pool.nBlocks - 1][pool.nCarved++];
    }
    ++pool.nLive;
    std::memset(e, 0, sizeof *e);
    return e;
}

void qx_fb_storeFreeEntry(FbPkgEntry *e) {
    if (e == nullptr) return;
    PoolLock lock;
    EntryPool &pool = sgEntryPool;
    e->next = pool.freeList;
    pool.freeList = e;
    if (--pool.nLive == 0) _trimPool(pool);
}

uint64_t qx_fb_storePoolHeapBytes() {
    PoolLock lock;
    const EntryPool &pool = sgEntryPool;
    return static_cast<uint64_t>(pool.nBlocks) * kEntriesPerBlock * sizeof(FbPkgEntry) +
           static_cast<uint64_t>(pool.nBlockCap) * sizeof(FbPkgEntry *);
}

bool qx_fb_storeSetEntryId(FbPkgEntry *e, const char *pkgId) {
    const char prefix = pkgId[0];
    if ((prefix == 'b' || prefix == 'f' || prefix == 'm') && pkgId[1] == '.' &&
        _parseDigits(pkgId + 2, e->idDigits)) {
        e->cPrefix = prefix;
        return true;
    }
    QXFB_ERROR("[ERROR] Package ID (%s) can not be identified!", pkgId);
    return false;
}

FbPkgIdText qx_fb_storeEntryId(const FbPkgEntry *e) {
    FbPkgIdText id;
    if (e->cPrefix == 0) {
        id.s[0] = '\0';
        return id;
    }
    id.s[0] = e->cPrefix;
    id.s[1] = '.';
    _formatDigits(e->idDigits, id.s + 2);
    return id;
}

FbPkgIdText qx_fb_storeEntryFileId(const FbPkgEntry *e, const char *prefix) {
    FbPkgIdText id;
    id.s[0] = prefix[0];
    id.s[1] = prefix[1];
    _formatDigits(e->idDigits, id.s + 2);
    return id;
}

bool qx_fb_storeSetEntryKey(FbPkgEntry *e, const char *key) {
    if (key == nullptr || key[0] == '\0') {
        std::memset(e->keyDigits, 0, sizeof e->keyDigits);
        e->nFlags = static_cast<uint8_t>(e->nFlags & ~QXFB_ENTRY_KEY_SET);
        return true;
    }
    if (!_parseDigits(key, e->keyDigits)) return false;
    e->nFlags |= QXFB_ENTRY_KEY_SET;
    return true;
}

FbDedupKeyText qx_fb_storeEntryKey(const FbPkgEntry *e) {
    FbDedupKeyText key;
    if ((e->nFlags & QXFB_ENTRY_KEY_SET) == 0) {
        key.s[0] = '\0';
    } else {
        _formatDigits(e->keyDigits, key.s);
    }
    return key;
}

void _listAppend(FbPkgList *list, FbPkgEntry *e) {
    e->next = nullptr;
    if (list->tail != nullptr) {
        list->tail->next = e;
    } else {
        list->head = e;
    }
    list->tail = e;
}

void _listConcat(FbPkgList *dst, FbPkgList *src) {
    if (src->head == nullptr) return;
    if (dst->tail != nullptr) {
        dst->tail->next = src->head;
    } else {
        dst->head = src->head;
    }
    dst->tail = src->tail;
    *src = FbPkgList{};
}

void _listPrepend(FbPkgList *dst, FbPkgList *src) {
    if (src->head == nullptr) return;
    src->tail->next = dst->head;
    if (dst->tail == nullptr) dst->tail = src->tail;
    dst->head = src->head;
    *src = FbPkgList{};
}

FbPkgEntry *_listPop(FbPkgList *list) {
    FbPkgEntry *e = list->head;
    if (e == nullptr) return nullptr;
    list->head = e->next;
    if (list->head == nullptr) list->tail = nullptr;
    e->next = nullptr;
    return e;
}

uint32_t _listCount(const FbPkgList *list) {
    uint32_t n = 0;
    for (const FbPkgEntry *e = list->head; e != nullptr; e = e->next) ++n;
    return n;
}

void _freeList(FbPkgList *list) {
    FbPkgEntry *e = list->head;
    while (e != nullptr) {
        FbPkgEntry *next = e->next;
        qx_fb_storeFreeEntry(e);
        e = next;
    }
    *list = FbPkgList{};
}

uint32_t qx_fb_storeAddSaturated(uint32_t used, uint64_t bytes) {
    const uint64_t sum = static_cast<uint64_t>(used) + bytes;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

uint32_t qx_fb_storeSubSaturated(uint32_t used, uint64_t bytes) {
    return bytes >= used ? 0 : used - static_cast<uint32_t>(bytes);
}

void qx_fb_storeChargePool(QX_FB_CTX *ctx, uint64_t bytes) {
    if (bytes == 0) return;
    BatchPoolLock lock(ctx);
    ctx->nBatchPoolUsed = qx_fb_storeAddSaturated(ctx->nBatchPoolUsed, bytes);
}

void qx_fb_storeReleasePool(QX_FB_CTX *ctx, uint64_t bytes) {
    if (bytes == 0) return;
    BatchPoolLock lock(ctx);
    ctx->nBatchPoolUsed = qx_fb_storeSubSaturated(ctx->nBatchPoolUsed, bytes);
}

uint32_t qx_fb_storePoolUsed(QX_FB_CTX *ctx) {
    BatchPoolLock lock(ctx);
    return ctx->nBatchPoolUsed;
}

uint32_t qx_fb_storeEntryCount(QX_FB_CTX *ctx) {
    BatchPoolLock lock(ctx);
    return ctx->nBatchEntryCount;
}

uint32_t qx_fb_storeSettleDeleted(QX_FB_CTX *ctx, uint64_t freed, uint32_t deleted) {
    BatchPoolLock lock(ctx);
    ctx->nBatchPoolUsed = qx_fb_storeSubSaturated(ctx->nBatchPoolUsed, freed);
    if (ctx->bSharedRecord != 0) {
        ctx->nBatchEntryCount = qx_fb_storeSubSaturated(ctx->nBatchEntryCount, deleted);
    }
    return ctx->nBatchPoolUsed;
}

void qx_fb_storeQueueIncoming(QX_FB_CTX *ctx, FbPkgList *list, uint32_t entries) {
    BatchPoolLock lock(ctx);
    ctx->nBatchEntryCount = qx_fb_storeAddSaturated(ctx->nBatchEntryCount, entries);
    if (ctx->bSharedRecord == 0) _listConcat(&ctx->incomingList, list);
}

// ---------------------------------------------------------------------------
// Rebuild

int64_t qx_fb_storeFileSize(const QX_FB_CTX *ctx, const char *name) {
    char path[QXFB_PATH_MAX + 256];
    std::snprintf(path, sizeof path, "%s/%s", ctx->szWorkDir, name);
    struct stat st;
    if (qxuf_sys().lstat(path, &st) != 0) return errno == ENOENT ? -1 : QXFB_STORE_SIZE_UNKNOWN;
    if (!S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

uint64_t qx_fb_storePayloadOfFile(int64_t fileSize) {
    return fileSize > QXFB_PKG_TAG_BLOCK_SIZE
               ? static_cast<uint64_t>(fileSize) - QXFB_PKG_TAG_BLOCK_SIZE
               : 0;
}

namespace {

constexpr int64_t kSizeUnknown = QXFB_STORE_SIZE_UNKNOWN;

// "<working folder>/<name>" for a name of the folder's listing.
void _folderPath(const QX_FB_CTX *ctx, const char *name, char *out, size_t size) {
    std::snprintf(out, size, "%s/%s", ctx->szWorkDir, name);
}

int64_t _fileSizeByPath(const QX_FB_CTX *ctx, const char *name) { return qx_fb_storeFileSize(ctx, name); }

uint64_t _payloadOfFile(int64_t fileSize) { return qx_fb_storePayloadOfFile(fileSize); }

// Counts the outcome of reading one tag at a rebuild.
void _tallyTag(FbRebuildTally *tally, bool verified, int err) {
    if (!verified && !(err == QXFB_PKG_BAD || err == QXFB_PKG_BAD_DIGEST)) return;
    ++tally->tagsRead;
    if (verified) return;
    ++tally->badTags;
    if (err == QXFB_PKG_BAD_DIGEST) ++tally->badDigests;
}

// Removes an entry under one of the engine's names: a regular file, a link
// or a FIFO; anything else is left where it is.
void _removeFolderFile(const QX_FB_CTX *ctx, const char *name) {
    QXFB_LOG_NAME("_rebuildDeferList");
    char path[QXFB_PATH_MAX + 256];
    _folderPath(ctx, name, path, sizeof path);
    struct stat st;
    if (qxuf_sys().lstat(path, &st) != 0) return;  // gone, or looked at again next time
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        QXFB_WARN("[WARN] '%s' is no package file and is left out!", path);
        return;
    }
    if (qxuf_sys().unlink(path) != 0) {
        int err = errno;
        // Already gone: removed earlier in the same listing.
        if (err == ENOENT) return;
        QXFB_WARN("[WARN] Removing file '%s' is failed!ErrorCode(%d %s)", path, err,
                  std::strerror(err));
        return;
    }
    QXFB_DEBUG("[DEBUG] Remove file: '%s'", path);
}

// Only regular files can be packages. Anything else under a name the
// engine uses (a FIFO, a link, a folder) is removed where that is possible;
// what can not be removed is left out of the lists and the counts. false
// when `name` is not a regular file (or is gone). One that could not be
// looked at now counts as a regular file of unknown size (*fileSize
// kSizeUnknown): whoever reads it next finds out. *fileSize: the size of a
// regular file.
bool _isRegularOrRemoved(const QX_FB_CTX *ctx, const char *name, int64_t *fileSize) {
    QXFB_LOG_NAME("_rebuildDeferList");
    char path[QXFB_PATH_MAX + 256];
    _folderPath(ctx, name, path, sizeof path);
    struct stat st;
    if (qxuf_sys().lstat(path, &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return false;
        QXFB_ERROR("[ERROR] Retrieving status of '%s' is failed! It stays for a later "
                   "try.ErrorCode(%d %s)",
                   path, err, std::strerror(err));
        *fileSize = kSizeUnknown;
        return true;  // looked at again by whoever reads it next
    }
    *fileSize = static_cast<int64_t>(st.st_size);
    if (S_ISREG(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        // A socket or a device node is nothing the engine made.
        QXFB_WARN("[WARN] '%s' is no package file and is left out!", path);
        return false;
    }
    if ((S_ISDIR(st.st_mode) ? qxuf_sys().rmdir(path) : qxuf_sys().unlink(path)) == 0) {
        QXFB_DEBUG("[DEBUG] Remove file: '%s'", path);
    } else {
        int err = errno;
        QXFB_WARN("[WARN] '%s' is no package file and is left out!ErrorCode(%d %s)", path, err,
                  std::strerror(err));
    }
    return false;
}

// What reading one tag found.
enum class TagRead {
    kGood,     // *tag holds the checked tag, *fileSize the file's size
    kGone,     // no such file, or proved bad (and deleted)
    kOther,    // not a regular file (a link, a FIFO, a folder)
    kLater,    // could not be read now (logged): stays, *fileSize as far as known
};

// A file whose tag can not be read now stays, counted by its size where a
// stat by path can tell it (kSizeUnknown otherwise: counted once known).
TagRead _sizeByPathForLater(const QX_FB_CTX *ctx, const char *name, int64_t *fileSize) {
    char path[QXFB_PATH_MAX + 256];
    _folderPath(ctx, name, path, sizeof path);
    struct stat st;
    if (qxuf_sys().lstat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) return TagRead::kOther;
        *fileSize = static_cast<int64_t>(st.st_size);
    } else if (errno == ENOENT) {
        return TagRead::kGone;
    }
    return TagRead::kLater;
}

// Bytes read at once from the start of a package the listing shows as a
// regular file: the tag block and, for a small package, the rest of it, so
// that the read itself tells the file's size.
constexpr size_t kTagReadAhead = 4096;

// The file's size from its descriptor: 0, or the errno (*isRegular false
// for anything but a regular file).
int _fstatSize(int fd, int64_t *size, bool *isRegular) {
    struct stat st;
    if (qxuf_sys().fstat(fd, &st) != 0) return errno != 0 ? errno : EIO;
    *isRegular = S_ISREG(st.st_mode);
    *size = static_cast<int64_t>(st.st_size);
    return 0;
}

// One open, one read, one close. The file is opened by the descriptor of the
// folder's listing (`dirFd`), so that no open walks the folder's path
// again; the descriptor follows no link and does not block on a FIFO. When
// the listing shows a regular file (`typedRegular`) one read of up to 4 KiB
// takes the tag block and, for a package that ends within it, tells its
// size; the size of a larger package, or one whose tag disagrees with what
// the read suggests, is taken with an fstat before anything is judged: a
// read may come back short of the end, and only proof deletes. Otherwise an
// fstat first tells what the file is. *pErr: 0, the errno, or QXFB_PKG_BAD
// / QXFB_PKG_BAD_DIGEST for a package proved bad.
TagRead _readTagOnce(const QX_FB_CTX *ctx, int dirFd, const char *name, bool typedRegular,
                     FbPkgTag *tag, int64_t *fileSize, int *pErr) {
    QXFB_LOG_NAME("_rebuildDeferList");
    const QxufSysCalls &sys = qxuf_sys();
    *pErr = 0;
    *fileSize = kSizeUnknown;
    int raw;
    do {
        raw = sys.openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        const int err = errno;
        *pErr = err;
        if (err == ENOENT) return TagRead::kGone;
        if (err == ELOOP) return TagRead::kOther;
        QXFB_ERROR("[ERROR] Opening file of package (%s) is failed!ErrorCode(%d %s)", name, err,
                   std::strerror(err));
        return _sizeByPathForLater(ctx, name, fileSize);
    }
    FdGuard fd(raw);
    int err = 0;
    bool sized = false;  // *fileSize is the file's, from an fstat
    size_t want = kTagReadAhead;
    if (!typedRegular) {
        bool regular = true;
        err = _fstatSize(fd.get(), fileSize, &regular);
        if (err == 0 && !regular) return TagRead::kOther;
        sized = true;
        want = QXFB_PKG_TAG_BLOCK_SIZE;
    }
    uint8_t buf[kTagReadAhead];
    size_t done = 0;
    bool shortFile = false;
    // The tag block is read whole: a read that ends before it is read on
    // from there, and only the end of the file ends it early.
    while (err == 0 && done < QXFB_PKG_TAG_BLOCK_SIZE) {
        const ssize_t n = sys.pread(fd.get(), buf + done, (done == 0 ? want : QXFB_PKG_TAG_BLOCK_SIZE) - done,
                                    static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno != 0 ? errno : EIO;
        } else if (n == 0) {
            shortFile = true;
            break;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];  // the tag block as read (the check decrypts its copy)
    if (err == 0 && !shortFile) std::memcpy(block, buf, sizeof block);
    int check = shortFile ? QXFB_PKG_BAD : 0;
    if (err == 0 && !shortFile && !sized && done < want) {
        // The read ended within the read-ahead: most likely at the end of
        // the file, which the tag then confirms.
        check = qx_fb_checkFbPkgTagBlock(buf, static_cast<int64_t>(done), tag);
        if (check == 0) *fileSize = static_cast<int64_t>(done);
    }
    if (err == 0 && !shortFile && !sized && (done == want || check == QXFB_PKG_BAD)) {
        bool regular = true;
        err = _fstatSize(fd.get(), fileSize, &regular);
        if (err == 0 && !regular) return TagRead::kOther;
        sized = true;
    }
    if (err == 0 && !shortFile && sized) check = qx_fb_checkFbPkgTagBlock(block, *fileSize, tag);
    if (err != 0) {
        *pErr = err;
        QXFB_ERROR("[ERROR] Reading tag of package (%s) is failed! It stays for a later "
                   "try.ErrorCode(%d %s)",
                   name, err, std::strerror(err));
        fd.reset();
        if (sized) return TagRead::kLater;
        return _sizeByPathForLater(ctx, name, fileSize);
    }
    fd.reset();
    if (check == 0) return TagRead::kGood;
    *pErr = check;
    (void)qx_fb_deleteFbPkg(ctx, name);
    QXFB_ERROR(shortFile ? "[ERROR] Retrieving tag of package (%s) is failed!"
                         : "[ERROR] Unpacking tag of package (%s) is failed!",
               name);
    return TagRead::kGone;
}

// A companion or key file seen in the listing, looked at once every
// package of the listing is known.
struct ListedCompanion {
    uint8_t digits[QXFB_PKG_DIGITS_SIZE];
    char cPrefix;  // 'h', 'd' or 'i'
    uint8_t nType;  // d_type of the listing
};

// A queued "f." or "m." record, found by its digits.
struct ListedOwner {
    uint8_t digits[QXFB_PKG_DIGITS_SIZE];
    char cPrefix;  // 'f' or 'm'
    FbPkgEntry *e;
};

bool _ownerLess(const ListedOwner &a, const ListedOwner &b) {
    const int c = std::memcmp(a.digits, b.digits, sizeof a.digits);
    return c != 0 ? c < 0 : a.cPrefix < b.cPrefix;
}

FbPkgEntry *_findOwner(const std::vector<ListedOwner> &owners, const uint8_t *digits,
                       char prefix) {
    ListedOwner key;
    std::memcpy(key.digits, digits, sizeof key.digits);
    key.cPrefix = prefix;
    key.e = nullptr;
    const auto it = std::lower_bound(owners.begin(), owners.end(), key, _ownerLess);
    if (it == owners.end() || it->cPrefix != prefix ||
        std::memcmp(it->digits, digits, sizeof key.digits) != 0) {
        return nullptr;
    }
    return it->e;
}

// An "h." or "d." companion belongs to an "f." package, or to an "m."
// package that has its dedup key file. Only a companion whose owner is
// known to be missing is an orphan: one whose owner could not be looked at
// counts as owned. Asked of the folder for an owner that the listing did
// not show queued (it may have been placed since).
bool _hasCompanionOwnerOnDisk(const QX_FB_CTX *ctx, const FbPkgEntry &name) {
    const int64_t file = _fileSizeByPath(ctx, qx_fb_storeEntryFileId(&name, QXFB_PKG_PREFIX_FILE).s);
    if (file >= 0 || file == kSizeUnknown) return true;
    const int64_t dump = _fileSizeByPath(ctx, qx_fb_storeEntryFileId(&name, QXFB_PKG_PREFIX_DUMP).s);
    if (dump == -1) return false;
    const int64_t key =
        _fileSizeByPath(ctx, qx_fb_storeEntryFileId(&name, QXFB_PKG_PREFIX_DEDUPKEY).s);
    return dump == kSizeUnknown || key == kSizeUnknown ||
           key >= static_cast<int64_t>(QXFB_DEDUP_KEY_LEN);
}

bool _isListedRegular(uint8_t type) { return type == DT_REG || type == DT_UNKNOWN; }

// One "b.", "f." or "m." package of the listing. false when a record could
// not be allocated (the listing stops).
bool _addListedPackage(QX_FB_CTX *ctx, int dirFd, FbPkgList *into, const char *name,
                       uint8_t type, std::vector<ListedOwner> *owners, FbRebuildTally *tally) {
    QXFB_LOG_NAME("_rebuildDeferList");
    int64_t fileSize = 0;
    if (!_isListedRegular(type)) {
        (void)_isRegularOrRemoved(ctx, name, &fileSize);
        return true;
    }
    // A torn package (killed or cut off while it was written by an earlier
    // release, or damaged since) goes here, not in a request. One that can
    // not be read now is queued all the same, counted by its file size, and
    // read again before it goes in a group.
    FbPkgTag tag;
    int err = 0;
    const TagRead read = _readTagOnce(ctx, dirFd, name, type == DT_REG, &tag, &fileSize, &err);
    if (read == TagRead::kOther) {
        (void)_isRegularOrRemoved(ctx, name, &fileSize);
        return true;
    }
    bool verified = read == TagRead::kGood;
    _tallyTag(tally, verified, err);
    if (read == TagRead::kGone) return true;
    FbPkgEntry *e = qx_fb_storeNewEntry();
    if (e == nullptr) {
        QXFB_ERROR("[ERROR] Allocating memory for feedback package is failed!");
        tally->complete = false;
        return false;
    }
    // A name classified as a package's always makes an ID.
    if (!qx_fb_storeSetEntryId(e, name)) {
        qx_fb_storeFreeEntry(e);
        return true;
    }
    e->pkgType = qx_fb_storeEntryIsBlob(e) ? QXFB_PKG_KIND_BLOB : QXFB_PKG_KIND_UNKNOWN;
    int keyErr = 0;
    char key[QXFB_DEDUP_KEY_SIZE] = "";
    if (qx_fb_storeEntryIsDump(e) && qx_fb_getPkgDedupKey(ctx, name, key, &keyErr) != 1) {
        if (!qx_fb_isPkgGone(keyErr)) verified = false;
    } else {
        keyErr = 0;
        (void)qx_fb_storeSetEntryKey(e, key);
    }
    if (qx_fb_isPkgGone(keyErr)) {
        _removeFolderFile(ctx, name);
        // A key file too short to hold a key goes with it.
        const FbPkgIdText keyId = qx_fb_storeEntryFileId(e, QXFB_PKG_PREFIX_DEDUPKEY);
        if (_fileSizeByPath(ctx, keyId.s) >= 0) _removeFolderFile(ctx, keyId.s);
        qx_fb_storeFreeEntry(e);
        return true;
    }
    if (verified) {
        e->nPayloadSize = tag.size;
        e->nAttempts = tag.attempts;
    } else {
        e->pkgType |= QXFB_PKG_UNVERIFIED;
        if (fileSize == kSizeUnknown) e->pkgType |= QXFB_PKG_UNCOUNTED;
    }
    if (qx_fb_storeEntryIsFile(e)) {
        ListedOwner owner;
        std::memcpy(owner.digits, e->idDigits, sizeof owner.digits);
        owner.cPrefix = e->cPrefix;
        owner.e = e;
        try {
            owners->push_back(owner);
        } catch (const std::bad_alloc &) {
            QXFB_ERROR("[ERROR] Allocating memory for feedback package is failed!");
            qx_fb_storeFreeEntry(e);
            tally->complete = false;
            return false;
        }
    }
    tally->bytes += verified ? tag.size : _payloadOfFile(fileSize);
    _listAppend(into, e);
    ++tally->entries;
    return true;
}

// One companion of the listing, once the packages are known.
void _settleListedCompanion(QX_FB_CTX *ctx, int dirFd, const ListedCompanion &c,
                            const std::vector<ListedOwner> &owners, FbRebuildTally *tally) {
    FbPkgEntry name = {};
    std::memcpy(name.idDigits, c.digits, sizeof name.idDigits);
    const char prefix[3] = {c.cPrefix, '.', '\0'};
    const FbPkgIdText id = qx_fb_storeEntryFileId(&name, prefix);
    int64_t fileSize = 0;
    if (!_isListedRegular(c.nType)) {
        (void)_isRegularOrRemoved(ctx, id.s, &fileSize);
        return;
    }
    if (c.cPrefix == 'i') {
        if (_findOwner(owners, c.digits, 'm') != nullptr) return;
        const int64_t ownerSize =
            _fileSizeByPath(ctx, qx_fb_storeEntryFileId(&name, QXFB_PKG_PREFIX_DUMP).s);
        if (ownerSize != kSizeUnknown &&
            ownerSize < static_cast<int64_t>(QXFB_PKG_TAG_BLOCK_SIZE)) {
            _removeFolderFile(ctx, id.s);
        }
        return;
    }
    FbPkgEntry *owner = _findOwner(owners, c.digits, 'f');
    if (owner == nullptr) owner = _findOwner(owners, c.digits, 'm');
    if (owner == nullptr && !_hasCompanionOwnerOnDisk(ctx, name)) {
        _removeFolderFile(ctx, id.s);
        return;
    }
    FbPkgTag tag;
    int err = 0;
    const TagRead read =
        _readTagOnce(ctx, dirFd, id.s, c.nType == DT_REG, &tag, &fileSize, &err);
    if (read == TagRead::kOther) {
        (void)_isRegularOrRemoved(ctx, id.s, &fileSize);
        return;
    }
    _tallyTag(tally, read == TagRead::kGood, err);
    if (read == TagRead::kGood) {
        tally->bytes += tag.size;
        if (owner != nullptr) {
            (c.cPrefix == 'h' ? owner->nHeaderSize : owner->nDupBlobSize) = tag.size;
        }
    } else if (read == TagRead::kLater) {
        tally->bytes += _payloadOfFile(fileSize);  // read again when its package goes
    }
}

// The rebuilt-once marks of this process.
struct RebuiltMark {
    const QX_FB_CTX *ctx;
    pid_t pid;  // process that rebuilt, 0 when none has yet
    RebuiltMark *next;
};

pthread_mutex_t sgRebuiltMutex = PTHREAD_MUTEX_INITIALIZER;
RebuiltMark *sgpRebuiltMarks = nullptr;

class RebuiltLock {
public:
    RebuiltLock() { pthread_mutex_lock(&sgRebuiltMutex); }
    ~RebuiltLock() { pthread_mutex_unlock(&sgRebuiltMutex); }
    RebuiltLock(const RebuiltLock &) = delete;
    RebuiltLock &operator=(const RebuiltLock &) = delete;
};

RebuiltMark *_findRebuiltMark(const QX_FB_CTX *ctx) {
    for (RebuiltMark *m = sgpRebuiltMarks; m != nullptr; m = m->next) {
        if (m->ctx == ctx) return m;
    }
    return nullptr;
}

void _setRebuiltOnce(const QX_FB_CTX *ctx) {
    RebuiltLock lock;
    RebuiltMark *m = _findRebuiltMark(ctx);
    if (m != nullptr) m->pid = getpid();
}

}  // namespace

void qx_fb_storeScanFolder(QX_FB_CTX *ctx, FbPkgList *into, bool removeStrays,
                           FbRebuildTally *tally) {
    QXFB_LOG_NAME("_rebuildDeferList");
    *tally = FbRebuildTally{};
    tally->complete = true;
    const QxufSysCalls &sys = qxuf_sys();
    DIR *dir = sys.opendir(ctx->szWorkDir);
    if (dir == nullptr) {
        QXFB_ERROR("[ERROR] opening directory (%s) is failed!", ctx->szWorkDir);
        return;
    }
    tally->opened = true;
    const int dirFd = dirfd(dir);
    std::vector<ListedCompanion> companions;
    std::vector<ListedOwner> owners;
    // readdir tells the end of the listing from a failure only by errno.
    for (errno = 0;; errno = 0) {
        struct dirent *de = sys.readdir(dir);
        if (de == nullptr) {
            if (errno != 0) {
                const int err = errno;
                QXFB_ERROR("[ERROR] Reading directory (%s) is failed! It is listed again "
                           "later.ErrorCode(%d %s)",
                           ctx->szWorkDir, err, std::strerror(err));
                tally->complete = false;
            }
            break;
        }
        const char *name = de->d_name;
        const FbFolderName kind = qx_fb_classifyFolderName(name);
        if (kind == FbFolderName::kForeign) {
            // Not the engine's: never touched, only reported.
            if (tally->foreign++ == 0) {
                std::snprintf(tally->firstForeign, sizeof tally->firstForeign, "%s", name);
            }
        } else if (kind == FbFolderName::kTemp) {
            if (removeStrays) _removeFolderFile(ctx, name);
        } else if (kind == FbFolderName::kPackage) {
            if (!_addListedPackage(ctx, dirFd, into, name, de->d_type, &owners, tally)) break;
        } else if (kind == FbFolderName::kCompanion) {
            ListedCompanion c;
            FbPkgEntry parsed = {};
            // A companion's name is a prefix and 40 lower-case hex digits.
            char asPackage[QXFB_PKG_ID_SIZE];
            std::snprintf(asPackage, sizeof asPackage, "f.%s", name + 2);
            if (!qx_fb_storeSetEntryId(&parsed, asPackage)) continue;
            std::memcpy(c.digits, parsed.idDigits, sizeof c.digits);
            c.cPrefix = name[0];
            c.nType = de->d_type;
            try {
                companions.push_back(c);
            } catch (const std::bad_alloc &) {
                QXFB_ERROR("[ERROR] Allocating memory for feedback package is failed!");
                tally->complete = false;
                break;
            }
        }
    }
    if (tally->complete) {
        std::sort(owners.begin(), owners.end(), _ownerLess);
        for (const ListedCompanion &c : companions) {
            _settleListedCompanion(ctx, dirFd, c, owners, tally);
        }
    }
    sys.closedir(dir);
    if (tally->badTags > 0) {
        // One line per rebuild. When every tag read fails its digest, the
        // likely cause is a build with another info key, not damage.
        const bool allDigest = tally->badDigests == tally->tagsRead;
        QXFB_ERROR("[ERROR] %u package file(s) of working folder (%s) failed their tag check and "
                   "have been deleted%s! (%d)",
                   tally->badTags, ctx->szWorkDir,
                   allDigest ? ", every one by its digest: they were probably written by a "
                               "build with another info key (QXFB_INFO_KEY)"
                             : "",
                   QX_FB_ERR_PKG_OPEN_READ);
    }
    if (tally->foreign > 0) {
        QXFB_WARN("[WARN] %u entries of working folder (%s) are not the engine's and are left "
                  "alone, the first: '%s'",
                  tally->foreign, ctx->szWorkDir, tally->firstForeign);
    }
}

void qx_fb_storeFinishRebuild(QX_FB_CTX *ctx, bool first, const FbRebuildTally &tally,
                              bool keepUsed) {
    QXFB_LOG_NAME("_rebuildDeferList");
    if (!tally.opened || !tally.complete) return;
    const bool shared = ctx->bSharedRecord != 0;
    if (first) {
        BatchPoolLock lock(ctx);
        if (shared) ctx->nBatchEntryCount = tally.entries;
        if (!keepUsed) ctx->nBatchPoolUsed = qx_fb_storeAddSaturated(ctx->nBatchPoolUsed, tally.bytes);
    }
    if (shared && first) {
        QXFB_DEBUG("[DEBUG] Add %d blob/file into process list!", static_cast<int>(tally.entries));
    }
    if (shared) _setRebuiltOnce(ctx);
    QXFB_INFO("[INFO] Deferred feedback package list has been successfully rebuilt!");
}

bool qx_fb_storeReserveRebuiltMark(const QX_FB_CTX *ctx) {
    RebuiltLock lock;
    RebuiltMark *m = _findRebuiltMark(ctx);
    if (m == nullptr) {
        m = static_cast<RebuiltMark *>(std::calloc(1, sizeof(RebuiltMark)));
        if (m == nullptr) return false;
        m->ctx = ctx;
        m->next = sgpRebuiltMarks;
        sgpRebuiltMarks = m;
    }
    m->pid = 0;
    return true;
}

bool qx_fb_storeIsRebuiltOnce(const QX_FB_CTX *ctx) {
    RebuiltLock lock;
    const RebuiltMark *m = _findRebuiltMark(ctx);
    return m != nullptr && m->pid == getpid();
}

void qx_fb_storeDropRebuiltMark(const QX_FB_CTX *ctx) {
    RebuiltLock lock;
    for (RebuiltMark **pm = &sgpRebuiltMarks; *pm != nullptr; pm = &(*pm)->next) {
        if ((*pm)->ctx == ctx) {
            RebuiltMark *m = *pm;
            *pm = m->next;
            std::free(m);
            return;
        }
    }
}

void qx_fb_storeRemoveOrphanTemps(QX_FB_CTX *ctx) {
    const QxufSysCalls &sys = qxuf_sys();
    DIR *dir = sys.opendir(ctx->szWorkDir);
    if (dir == nullptr) {
        QXFB_ERROR("[ERROR] opening directory (%s) is failed!", ctx->szWorkDir);
        return;
    }
    uint32_t removed = 0;
    uint64_t bytes = 0;
    while (struct dirent *de = sys.readdir(dir)) {
        if (qx_fb_classifyFolderName(de->d_name) != FbFolderName::kTemp) continue;
        char path[QXFB_PATH_MAX + 256];
        std::snprintf(path, sizeof path, "%s/%s", ctx->szWorkDir, de->d_name);
        struct stat st;
        if (sys.lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (qx_fb_deleteFbPkg(ctx, de->d_name) != QX_FB_OK) continue;
        ++removed;
        if (st.st_size > static_cast<off_t>(QXFB_PKG_TAG_BLOCK_SIZE)) {
            bytes += static_cast<uint64_t>(st.st_size) - QXFB_PKG_TAG_BLOCK_SIZE;
        }
    }
    sys.closedir(dir);
    qx_fb_storeReleasePool(ctx, bytes);
    if (removed > 0) {
        QXFB_WARN("[WARN] %u temporary file(s) left by a process that has ended are removed",
                  removed);
    }
}

// ---------------------------------------------------------------------------
// Send side

namespace {

// A sender waiting for a folder sync: a record on its own stack, linked
// into the process's list of waiters until a sync has covered it.
struct FolderSyncWaiter {
    QX_FB_CTX *ctx;
    int32_t rc;
    bool done;
    FolderSyncWaiter *next;
};

// The folder syncs of this process. One sync runs at a time; it takes every
// waiter registered before it began (all contexts: each folder is synced
// once for all of its waiters) and wakes them with the result. A waiter
// whose renames came after a running sync began waits for the next one,
// which the first waiter to find no sync running starts itself.
struct FolderSyncGroup {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool running = false;
    FolderSyncWaiter *waiting = nullptr;
};

FolderSyncGroup sgFolderSync;
pthread_once_t sgFolderSyncOnce = PTHREAD_ONCE_INIT;

// A forked child has only the forking thread: no sync runs there and no one
// waits, whatever the parent's other threads were doing at the fork.
void _resetFolderSyncInChild() {
    new (&sgFolderSync) FolderSyncGroup();
}

void _registerFolderSyncFork() { (void)pthread_atfork(nullptr, nullptr, _resetFolderSyncInChild); }

class GroupLock {
public:
    GroupLock() { pthread_mutex_lock(&sgFolderSync.mutex); }
    ~GroupLock() { pthread_mutex_unlock(&sgFolderSync.mutex); }
    GroupLock(const GroupLock &) = delete;
    GroupLock &operator=(const GroupLock &) = delete;
};

// One sync of the folder: its descriptor, held from allocation, and the
// path when that descriptor is not this process's any more.
int _syncFolderOnce(const QX_FB_CTX *ctx) {
    int err = ctx->nDirFd >= 0 ? qxuf_syncFd(ctx->nDirFd) : EBADF;
    if (err == EBADF) err = qxuf_syncDir(ctx->szWorkDir);
    return err;
}

// Runs one sync for every waiter in `batch`, once per distinct folder, and
// records each waiter's result. Called without the group's lock.
void _syncBatch(FolderSyncWaiter *batch) {
    for (FolderSyncWaiter *w = batch; w != nullptr; w = w->next) {
        bool seen = false;
        for (FolderSyncWaiter *p = batch; p != w; p = p->next) {
            if (p->ctx == w->ctx) {
                w->rc = p->rc;
                seen = true;
                break;
            }
        }
        if (seen) continue;
        const int err = _syncFolderOnce(w->ctx);
        w->rc = QX_FB_OK;
        if (err != 0) {
            QXFB_LOG_AS("qx_fb_syncWorkDir", QX_FB_LOG_ERROR,
                        "[ERROR] Syncing working folder (%s) is failed! (%d) ErrorCode(%d %s)",
                        w->ctx->szWorkDir, QX_FB_ERR_PKG_OPEN_RW, err, std::strerror(err));
            w->rc = QX_FB_ERR_PKG_OPEN_RW;
        }
    }
}

void _closeStaged(FbStagedFile *f) {
    if (f->fd >= 0) (void)qxuf_sys().close(f->fd);
    f->fd = -1;
}

}  // namespace

int32_t qx_fb_storeStage(const QX_FB_CTX *ctx, FbStagedFile *out, const void *image, size_t len) {
    uint8_t guid[16];
    out->fd = qx_fb_createTempFile(ctx, out->tmpId, guid);
    if (out->fd < 0) {
        // Said as the package module's open says it; the caller adds its code.
        QXFB_LOG_AS("qx_fb_openFbPkgForReadWrite", QX_FB_LOG_ERROR,
                    "[ERROR] Opening file of package (%s) for reading and writing is failed!",
                    out->tmpId);
        out->tmpId[0] = '\0';
        return QX_FB_ERR_PKG_OPEN_RW;
    }
    if (!qxuf_writeFull(out->fd, image, len)) {
        const int err = errno;
        QXFB_ERROR("[ERROR] Writing file of package (%s) is failed!ErrorCode(%d %s)", out->tmpId,
                   err, std::strerror(err));
        qx_fb_storeDropStaged(ctx, out, 1);
        return QX_FB_ERR_PKG_OPEN_RW;
    }
    return QX_FB_OK;
}

int32_t qx_fb_storeCommitStaged(const QX_FB_CTX *ctx, FbStagedFile *files, size_t n) {
    const QxufSysCalls &sys = qxuf_sys();
    size_t open = 0;
    for (size_t i = 0; i < n; ++i) open += files[i].fd >= 0 ? 1 : 0;
    // With more than one file, every file's writeback is under way before
    // the first sync, so that the syncs overlap instead of queueing.
    if (open > 1 && sys.syncFileRange != nullptr) {
        for (size_t i = 0; i < n; ++i) {
            if (files[i].fd >= 0) (void)sys.syncFileRange(files[i].fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
    int32_t rc = QX_FB_OK;
    for (size_t i = 0; i < n && rc == QX_FB_OK; ++i) {
        if (files[i].fd < 0) continue;
        int err = qxuf_syncFd(files[i].fd);
        const int fd = files[i].fd;
        files[i].fd = -1;
        // Errors of delayed writes may only show at the close.
        if (sys.close(fd) != 0 && err == 0) err = errno;
        if (err != 0) {
            QXFB_ERROR("[ERROR] Syncing package file (%s) is failed! (%d) ErrorCode(%d %s)",
                       files[i].tmpId, QX_FB_ERR_PKG_OPEN_RW, err, std::strerror(err));
            rc = QX_FB_ERR_PKG_OPEN_RW;
        }
    }
    if (rc != QX_FB_OK) qx_fb_storeDropStaged(ctx, files, n);
    return rc;
}

void qx_fb_storeDropStaged(const QX_FB_CTX *ctx, FbStagedFile *files, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        _closeStaged(&files[i]);
        if (files[i].tmpId[0] != '\0') (void)qx_fb_deleteFbPkg(ctx, files[i].tmpId);
        files[i].tmpId[0] = '\0';
    }
}

int32_t qx_fb_storeSyncFolder(QX_FB_CTX *ctx) {
    (void)pthread_once(&sgFolderSyncOnce, _registerFolderSyncFork);
    FolderSyncWaiter self{ctx, QX_FB_OK, false, nullptr};
    GroupLock lock;
    self.next = sgFolderSync.waiting;
    sgFolderSync.waiting = &self;
    while (!self.done) {
        if (sgFolderSync.running) {
            pthread_cond_wait(&sgFolderSync.cond, &sgFolderSync.mutex);
            continue;
        }
        // No sync runs: this thread syncs for everyone registered so far,
        // itself included, since all of them renamed before this moment.
        FolderSyncWaiter *batch = sgFolderSync.waiting;
        sgFolderSync.waiting = nullptr;
        sgFolderSync.running = true;
        pthread_mutex_unlock(&sgFolderSync.mutex);
        _syncBatch(batch);
        pthread_mutex_lock(&sgFolderSync.mutex);
        for (FolderSyncWaiter *w = batch; w != nullptr;) {
            FolderSyncWaiter *next = w->next;  // `w` may be gone once done
            w->next = nullptr;
            w->done = true;
            w = next;
        }
        sgFolderSync.running = false;
        pthread_cond_broadcast(&sgFolderSync.cond);
    }
    return self.rc;
}

size_t _storeFolderSyncWaiting() {
    GroupLock lock;
    size_t n = 0;
    for (const FolderSyncWaiter *w = sgFolderSync.waiting; w != nullptr; w = w->next) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Delivery side

namespace {

// The padding line of a BLOB payload ends within its first 8 bytes.
constexpr uint32_t kPaddingScan = 8;

// Reads `len` bytes from offset 0, retrying interrupted and partial reads.
// The bytes read (fewer only where the file ends), or -1 with errno set.
ssize_t _preadFile(int fd, uint8_t *buf, size_t len) {
    const QxufSysCalls &sys = qxuf_sys();
    size_t done = 0;
    while (done < len) {
        const ssize_t n = sys.pread(fd, buf + done, len - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == 0) errno = EIO;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Opens a package for reading: never through a link, never blocking on a
// FIFO. -1 with errno set.
int _openForLoad(const QX_FB_CTX *ctx, const char *id) {
    char path[QXFB_PATH_MAX];
    uint32_t size = sizeof path;
    if (_genFbPkgPath(ctx, id, path, &size) == nullptr) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd;
    do {
        fd = qxuf_sys().open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The payload bytes of a package file of `fileSize` bytes.
uint32_t _payloadOf(off_t fileSize) {
    return fileSize > static_cast<off_t>(QXFB_PKG_TAG_BLOCK_SIZE)
               ? static_cast<uint32_t>(fileSize - static_cast<off_t>(QXFB_PKG_TAG_BLOCK_SIZE))
               : 0;
}

// A package proved bad: deleted (under the lock of the set of package
// files), its bytes to be taken off the pool.
FbLoad _dropBad(QX_FB_CTX *ctx, const char *id, off_t fileSize, bool shortFile, uint64_t *freed) {
    QXFB_LOG_NAME("_doFeedback");
    {
        BlobTransLock lock(ctx);
        (void)qx_fb_deleteFbPkg(ctx, id);
    }
    QXFB_ERROR(shortFile ? "[ERROR] Retrieving tag of package (%s) is failed!"
                         : "[ERROR] Unpacking tag of package (%s) is failed!",
               id);
    *freed += _payloadOf(fileSize);
    return FbLoad::kGone;
}

// A package that can not be loaded now: it stays.
FbLoad _later(const char *what, const char *id, int err) {
    QXFB_LOG_NAME("_doFeedback");
    QXFB_ERROR("[ERROR] %s of package (%s) is failed! It stays for a later try.ErrorCode(%d %s)", what,
               id, err, std::strerror(err));
    return FbLoad::kLater;
}

// Owns a heap buffer until it is released.
class HeapBuffer {
public:
    HeapBuffer() = default;
    ~HeapBuffer() { std::free(data_); }
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;
    uint8_t *get() const { return data_; }
    void reset(uint8_t *data) {
        std::free(data_);
        data_ = data;
    }
    uint8_t *release() {
        uint8_t *data = data_;
        data_ = nullptr;
        return data;
    }

private:
    uint8_t *data_ = nullptr;
};

// Adds a payload that was not counted at the rebuild to the pool.
void _countUncounted(QX_FB_CTX *ctx, FbPkgEntry *entry, uint32_t payload) {
    if ((entry->pkgType & QXFB_PKG_UNCOUNTED) == 0) return;
    BatchPoolLock lock(ctx);
    const uint64_t used = static_cast<uint64_t>(ctx->nBatchPoolUsed) + payload;
    ctx->nBatchPoolUsed = used > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(used);
    entry->pkgType = static_cast<uint8_t>(entry->pkgType & ~QXFB_PKG_UNCOUNTED);
}

}  // namespace

FbBlobGroup::~FbBlobGroup() { std::free(heap_); }

FbLoad qx_fb_storeLoadBlob(QX_FB_CTX *ctx, FbPkgEntry *entry, FbBlobGroup *group, uint64_t *freed) {
    QXFB_LOG_NAME("_doFeedback");
    if (group->count_ >= QXFB_STORE_GROUP_MAX) return FbLoad::kNoRoom;
    // The index knows the size of a package queued by a send or found by
    // the rebuild: one that would not fit is not even opened.
    if (group->count_ > 0 && entry->nPayloadSize != 0 &&
        static_cast<uint64_t>(group->payloadTotal_) + entry->nPayloadSize > QXFB_STORE_GROUP_BYTES) {
        return FbLoad::kNoRoom;
    }
    const FbPkgIdText idText = qx_fb_storeEntryId(entry);
    const char *id = idText.s;
    const QxufSysCalls &sys = qxuf_sys();
    FdGuard fd(_openForLoad(ctx, id));
    if (fd.get() < 0) {
        const int err = errno != 0 ? errno : EIO;
        if (err == ENOENT) {
            QXFB_INFO("[INFO] Retrieving status of package (%s) is failed! ErrorCode(%d %s)", id, err,
                      std::strerror(err));
            return FbLoad::kGone;
        }
        return _later("Opening file", id, err);
    }
    struct stat st;
    if (sys.fstat(fd.get(), &st) != 0) return _later("Retrieving status", id, errno != 0 ? errno : EIO);
    // Anything but a regular file is no package of ours to read or delete.
    if (!S_ISREG(st.st_mode)) return _later("Opening file", id, EINVAL);
    if (st.st_size > static_cast<off_t>(INT32_MAX)) return _later("Retrieving status", id, EFBIG);
    const uint32_t payload = _payloadOf(st.st_size);
    _countUncounted(ctx, entry, payload);
    if (group->count_ > 0 &&
        static_cast<uint64_t>(group->payloadTotal_) + payload > QXFB_STORE_GROUP_BYTES) {
        return FbLoad::kNoRoom;
    }

    // The file is read at the end of the body: its tag block there, then
    // the payload, which is moved down over the tag once decrypted.
    const auto fileSize = static_cast<size_t>(st.st_size);
    uint8_t *at = group->fixed_ + group->bodyLen_;
    HeapBuffer heap;
    if (group->bodyLen_ + fileSize > sizeof group->fixed_) {
        // Only the first package of a group can be larger than the group.
        heap.reset(static_cast<uint8_t *>(std::malloc(fileSize)));
        if (heap.get() == nullptr) {
            QXFB_ERROR("[ERROR] Allocating memory for a group of packages is failed! (%d)",
                       QX_FB_ERR_NO_MEMORY);
            return FbLoad::kLater;
        }
        at = heap.get();
    }
    const ssize_t got = _preadFile(fd.get(), at, fileSize);
    if (got < 0) return _later("Reading file", id, errno);
    fd.reset();
    const auto actual = static_cast<off_t>(got);
    if (got < static_cast<ssize_t>(QXFB_PKG_TAG_BLOCK_SIZE)) return _dropBad(ctx, id, actual, true, freed);
    FbPkgTag tag;
    if (qx_fb_checkFbPkgTagBlock(at, static_cast<int64_t>(actual), &tag) != 0) {
        return _dropBad(ctx, id, actual, false, freed);
    }
    entry->pkgType = static_cast<uint8_t>(entry->pkgType & ~QXFB_PKG_UNVERIFIED);
    entry->nPayloadSize = tag.size;
    entry->nAttempts = tag.attempts;
    if (heap.get() != nullptr) group->heap_ = heap.release();

    uint8_t *data = at + QXFB_PKG_TAG_BLOCK_SIZE;
    qx_fb_decryptInfo(data, tag.size);
    const uint32_t index = group->count_++;
    group->tags_[index] = tag;
    group->payloadTotal_ += tag.size;
    const uint32_t scan = tag.size < kPaddingScan ? tag.size : kPaddingScan;
    const void *lf = std::memchr(data, '\n', scan);
    if (lf == nullptr) {
        group->malformed_ |= 1U << index;
        QXFB_DEBUG("[DEBUG] Discarding package (%s) in which data format is incorrect!", id);
        return FbLoad::kLoaded;
    }
    const auto skip = static_cast<uint32_t>(static_cast<const uint8_t *>(lf) - data) + 1U;
    std::memmove(at, data + skip, tag.size - skip);
    group->bodyLen_ += tag.size - skip;
    return FbLoad::kLoaded;
}

int32_t qx_fb_storeCountAttempt(const QX_FB_CTX *ctx, const char *id, FbPkgTag *tag) {
    QXFB_LOG_NAME("_doFeedback");
    FdGuard fd(_openFbPkg(ctx, id, O_RDWR));
    if (fd.get() < 0) {
        if (errno == EROFS) return 1;  // said once, by the open
        QXFB_ERROR("[ERROR] Writing tag of package (%s) is failed! (%d)", id, QX_FB_ERR_PKG_OPEN_RW);
        return -1;
    }
    ++tag->attempts;
    if (qx_fb_closeFbPkg(fd.release(), tag) != 0) {
        QXFB_ERROR("[ERROR] Writing tag of package (%s) is failed! (%d)", id, QX_FB_ERR_PKG_OPEN_RW);
        return -1;
    }
    return QX_FB_OK;
}

void qx_fb_storeDropBlob(QX_FB_CTX *ctx, FbPkgEntry *entry, uint32_t payloadSize, uint64_t *freed) {
    {
        BlobTransLock lock(ctx);
        (void)qx_fb_deleteFbPkg(ctx, qx_fb_storeEntryId(entry).s);
    }
    *freed += payloadSize;
    qx_fb_storeFreeEntry(entry);
}
