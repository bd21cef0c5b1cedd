// The package store; see qxfb_store.h.
#include "qxfb_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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
