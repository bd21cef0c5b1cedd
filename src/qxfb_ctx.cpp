#include "qxfb_ctx.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxfb_log.h"
#include "util/qxuf_addr.h"

uint32_t sgnInitType = 0;
uint8_t sgbSharedCtx = 0;

namespace {

constexpr const char *kLockFileName = ".inuse";
// Attempts at locking a lock file that another process deletes or replaces
// under our hands before the lock is taken.
constexpr int kLockAttempts = 64;

// A folder's identity: two names of one folder (links, bind mounts) have
// the same device and inode. The context keeps the folder open, so that the
// inode can not be reused while the context lives.
struct DirId {
    dev_t dev;
    ino_t ino;
};

bool sameFile(const struct stat &a, const struct stat &b) {
    // Inode numbers are unique only within one device, so both fields must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The identity decides about duplicates and removal; the path serves the comparison by name in
// qx_fb_isWorkDirRegistered, which also works when the folder can no longer be reached by stat.
struct WorkDirNode {
    char path[QXFB_PATH_MAX];
    DirId id;
    WorkDirNode *next;
};

struct CTX_MANAGER {
    // With a sentinel in front, removing the first folder works like removing a later one, and
    // zeroed memory is already an empty list.
    WorkDirNode head;  // sentinel; head.next is the most recent folder
    pthread_mutex_t mutex;
};

// Null until qx_fb_initCtxMgr succeeds and again after qx_fb_uninitCtxMgr. The mutex guards the
// list but not this pointer, so creating and freeing the manager must not overlap with calls that
// use it.
CTX_MANAGER *sgpWkdirMgr = nullptr;

// Holds the manager's mutex for a scope, so that the early returns inside the list walks release
// it too. Copying is disabled because a copy would unlock a second time.
class MgrLock {
public:
    explicit MgrLock(CTX_MANAGER *mgr) : mgr_(mgr) { pthread_mutex_lock(&mgr_->mutex); }
    ~MgrLock() { pthread_mutex_unlock(&mgr_->mutex); }
    MgrLock(const MgrLock &) = delete;
    MgrLock &operator=(const MgrLock &) = delete;

private:
    CTX_MANAGER *mgr_;
};

bool sameId(const DirId &a, const DirId &b) { return a.dev == b.dev && a.ino == b.ino; }

// The path, folder descriptor, identity and lock descriptor of a folder
// being allocated or freed.
struct WorkDir {
    char path[QXFB_PATH_MAX];
    int32_t dirFd;
    DirId id;
    // Stays -1 for a folder that was not locked; _unlockWorkDir then leaves the lock file alone.
    int32_t lockFd;
};

// Registers the folder. Sets *registered when a node was added; a missing
// manager or a failed node allocation leaves the folder unregistered.
int32_t _addWorkDirIntoMgr(const char *path, const DirId &id, bool *registered) {
    *registered = false;
    // Success without registration lets the allocation go on. qx_fb_allocCtx sees *registered
    // still false and skips the lock file, so such a context has nLockFd -1.
    if (sgpWkdirMgr == nullptr) {
        QXFB_FATAL("sgpWkdirMgr is null, please check");
        return QX_FB_OK;
    }
    // Held from the search to the insertion: if it were released in between, two threads could
    // both find the folder absent and both add it.
    MgrLock lock(sgpWkdirMgr);
    for (WorkDirNode *n = sgpWkdirMgr->head.next; n != nullptr; n = n->next) {
        if (sameId(n->id, id)) {
            QXFB_FATAL("[FATAL] Working folder is in use by another context! (%d)",
                       QX_FB_ERR_FOLDER_IN_USE);
            return QX_FB_ERR_FOLDER_IN_USE;
        }
    }
    auto *node = static_cast<WorkDirNode *>(std::calloc(1, sizeof(WorkDirNode)));
    if (node == nullptr) {
        QXFB_ERROR("Fail to allocate %d bytes for working folder node",
                   static_cast<int>(sizeof(WorkDirNode)));
        return QX_FB_OK;
    }
    std::snprintf(node->path, sizeof node->path, "%s", path);
    node->id = id;
    node->next = sgpWkdirMgr->head.next;
    sgpWkdirMgr->head.next = node;
    *registered = true;
    return QX_FB_OK;
}

// Finds the node by identity; the path is only used in the log message. A folder that is not
// listed is no error, since a context may exist without a node when the node's allocation failed.
int32_t _delWorkDirFromMgr(const char *pWorkdir, const DirId &id) {
    if (sgpWkdirMgr == nullptr) {
        QXFB_FATAL("sgpWkdirMgr is null, please check");
        return QX_FB_ERR_NOT_INITIALIZED;
    }
    if (pWorkdir == nullptr) {
        QXFB_FATAL("pWorkdir is null, please check");
        return QX_FB_ERR_INVALID_PARAM;
    }
    {
        MgrLock lock(sgpWkdirMgr);
        // Walks with the predecessor in hand, since unlinking n in this singly linked list means
        // changing prev->next.
        for (WorkDirNode *prev = &sgpWkdirMgr->head; prev->next != nullptr; prev = prev->next) {
            WorkDirNode *n = prev->next;
            if (sameId(n->id, id)) {
                prev->next = n->next;
                std::free(n);
                return QX_FB_OK;
            }
        }
    }
    QXFB_WARN("No such work directory in manager '%s'", pWorkdir);
    return QX_FB_OK;
}

// The lock file can not be opened (or is no regular file): -4. A folder
// that is registered (`path` not null) leaves the manager again.
int32_t _lockFileRefused(const char *path, const DirId &id, int err) {
    QXFB_LOG_NAME("_lockWorkDir");
    QXFB_ERROR("[ERROR]Fail to open lockFile ErrorCode(%d %s)", err, std::strerror(err));
    if (path != nullptr) (void)_delWorkDirFromMgr(path, id);
    QXFB_FATAL("[FATAL] Working folder is not accessible! (%d)", QX_FB_ERR_FOLDER_ACCESS);
    return QX_FB_ERR_FOLDER_ACCESS;
}

int32_t _lockFileInUse(const char *path, const DirId &id) {
    QXFB_LOG_NAME("_lockWorkDir");
    (void)_delWorkDirFromMgr(path, id);
    QXFB_FATAL("[FATAL] Working folder is in use by another context! (%d)",
               QX_FB_ERR_FOLDER_IN_USE);
    return QX_FB_ERR_FOLDER_IN_USE;
}

// True when ".inuse" in the folder `dirFd` is the file open as `lockFd`.
bool _namesLockFile(int dirFd, int lockFd) {
    struct stat held;
    struct stat named;
    // A missing name or a failing call counts as "not ours". The name is not followed, so a
    // symbolic link that leads to the held file does not match either.
    return fstat(lockFd, &held) == 0 &&
           fstatat(dirFd, kLockFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(held, named);
}

// Opens (creating if needed) and write-locks ".inuse" in the folder `dirFd`
// without waiting. Yields the descriptor in *pFd.
//
// The lock file is opened without following a symbolic link and without
// blocking (a FIFO), and must be a regular file. A holder deletes it while it
// still holds the lock, so a lock taken on a file that has meanwhile lost its
// name (or been replaced) excludes nobody: after locking, the name must
// still lead to the locked file, else the attempt starts again.
int32_t _lockWorkDir(const char *path, int dirFd, const DirId &id, int32_t *pFd) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of waiting; one
        // that has a reader opens and is then refused by the S_ISREG test. O_CLOEXEC keeps the
        // descriptor out of programs started by exec.
        int fd = openat(dirFd, kLockFileName,
                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) return _lockFileRefused(path, id, errno);
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return _lockFileRefused(path, id, EINVAL);
        }
        struct flock fl;
        // Zero l_start and l_len together with SEEK_SET cover the whole file, however long it is.
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        int rc;
        do {
            // F_SETLK returns at once when another process holds the lock. Record locks belong to
            // the process: a second context in this process would be granted the lock too, so the
            // manager's list has to refuse it earlier. For the same reason, closing another
            // descriptor of this file anywhere in the process would drop the lock.
            rc = fcntl(fd, F_SETLK, &fl);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            close(fd);
            return _lockFileInUse(path, id);
        }
        // Example: process A holds the file, B opens it, A deletes the name and closes, and B is
        // granted the lock on a nameless file. C can now create a new ".inuse" and lock that one.
        // B's check fails here, and its next attempt meets C's lock instead of running beside C.
        if (_namesLockFile(dirFd, fd)) {
            *pFd = fd;
            return QX_FB_OK;
        }
        close(fd);  // the file we locked has no name any more: again
    }
    return _lockFileInUse(path, id);
}

// Leaves the manager and, when locked, removes ".inuse" while the lock is
// still held (only when the name still leads to our file: a folder removed
// and made again has another owner's lock file), then releases it.
void _unlockWorkDir(const char *path, int dirFd, const DirId &id, int32_t lockFd) {
    (void)_delWorkDirFromMgr(path, id);
    if (lockFd >= 0) {
        // The name must go before the descriptor is closed. Once the lock is released another
        // process could lock this very file, and a late unlink would take the name away from the
        // new owner.
        if (dirFd >= 0 && _namesLockFile(dirFd, lockFd)) {
            (void)unlinkat(dirFd, kLockFileName, 0);
        }
        close(lockFd);  // releases the record lock
    }
    if (dirFd >= 0) close(dirFd);
}

void _lockCtxStatus(QX_FB_CTX *ctx) {
    if (ctx->bSharedRecord) qx_fb_lockCtxMutex(ctx, &ctx->ctxStatusMutex, "context status");
}
void _unlockCtxStatus(QX_FB_CTX *ctx) {
    if (ctx->bSharedRecord) pthread_mutex_unlock(&ctx->ctxStatusMutex);
}

void _setOptFlag(QX_FB_CTX *ctx, uint32_t flag) {
    _lockCtxStatus(ctx);
    // This is a read, a change and a write. For a shared context the status lock keeps two
    // processes that set different flags through this function from losing one of them.
    ctx->nOptFlags |= flag;
    _unlockCtxStatus(ctx);
}

// Relies on bSharedRecord being set already. The two ways of creation report success differently,
// 1 for qx_fb_createShareRWLock and 0 for pthread_mutex_init, and both are turned into true here.
bool _initCtxMutex(QX_FB_CTX *ctx, pthread_mutex_t *mutex) {
    if (ctx->bSharedRecord) return qx_fb_createShareRWLock(mutex) == 1;
    return pthread_mutex_init(mutex, nullptr) == 0;
}

// Locks created by allocation, in creation order, so that a failed
// allocation and freeing destroy exactly what exists.
enum CtxLockBit : uint32_t {
    kLockOpt = 1u << 0,
    kLockHandlePool = 1u << 1,
    kLockStatusCond = 1u << 2,
    kLockStatus = 1u << 3,
    kLockBlobTrans = 1u << 4,
    kLockRunService = 1u << 5,
    kLockApi = 1u << 6,
    kLockService = 1u << 7,
};

// Touches only the objects whose bit is set, since destroying a lock that was never initialised is
// undefined. _createCtxLocks passes what it has made so far, qx_fb_freeCtx the full set from
// _allCtxLocks.
void _destroyCtxLocks(QX_FB_CTX *ctx, uint32_t created) {
    if (created & kLockOpt) pthread_mutex_destroy(&ctx->optMutex);
    if (created & kLockHandlePool) pthread_mutex_destroy(&ctx->handlePoolMutex);
    if (created & kLockStatusCond) pthread_cond_destroy(&ctx->ctxStatusCond);
    if (created & kLockStatus) pthread_mutex_destroy(&ctx->ctxStatusMutex);
    if (created & kLockBlobTrans) pthread_mutex_destroy(&ctx->blobTransMutex);
    if (created & kLockRunService) pthread_mutex_destroy(&ctx->runServiceMutex);
    if (created & kLockApi) pthread_mutex_destroy(&ctx->apiMutex);
    if (created & kLockService) pthread_mutex_destroy(&ctx->serviceMutex);
}

// Must name exactly the locks that _createCtxLocks makes for the same kind of record. A private
// record has the option, handle pool and service mutexes; a shared one has the other five as well.
// A lock added there needs its bit here.
uint32_t _allCtxLocks(const QX_FB_CTX *ctx) {
    uint32_t all = kLockOpt | kLockHandlePool | (ctx->bServiceMutexReady ? kLockService : 0u);
    if (ctx->bSharedRecord) {
        all |= kLockStatusCond | kLockStatus | kLockBlobTrans | kLockRunService | kLockApi;
    }
    return all;
}

// Releases the record itself: unmapped when it is a shared mapping.
int32_t _releaseRecord(QX_FB_CTX *ctx) {
    if (ctx->bSharedRecord) {
        // Removes the mapping from this process only; a process that inherited it keeps its own
        // until it unmaps it or ends.
        if (munmap(ctx, sizeof(QX_FB_CTX)) != 0) {
            QXFB_LOG_AS("qx_fb_freeCtx", QX_FB_LOG_ERROR, "[ERROR] phCtx munmap failed: %s",
                        std::strerror(errno));
            return QX_FB_ERR_UNMAP;
        }
        return QX_FB_OK;
    }
    std::free(ctx);
    return QX_FB_OK;
}

int32_t _releaseCert(QX_FB_CTX *ctx, const CtxCompanions &with) {
    with.forgetTlsIdentity(ctx);
    if (ctx->pCert == nullptr) return QX_FB_OK;
    if (ctx->bSharedRecord) {
        if (munmap(ctx->pCert, ctx->nCertCapacity) != 0) {
            QXFB_LOG_AS("qx_fb_freeCtx", QX_FB_LOG_ERROR, "[ERROR] pCert munmap failed: %s",
                        std::strerror(errno));
            return QX_FB_ERR_UNMAP;
        }
    } else {
        std::free(ctx->pCert);
    }
    ctx->pCert = nullptr;
    return QX_FB_OK;
}

void _initCtxFields(QX_FB_CTX *ctx, const WorkDir &wd, bool shared) {
    // Fields that are not assigned below start as zero or null, among them pCert, nOptFlags, the
    // callbacks and the option texts.
    std::memset(ctx, 0, sizeof *ctx);
    std::snprintf(ctx->szWorkDir, sizeof ctx->szWorkDir, "%s", wd.path);
    ctx->nLockFd = wd.lockFd;
    ctx->nDirFd = wd.dirFd;
    ctx->nDirDev = static_cast<uint64_t>(wd.id.dev);
    ctx->nDirIno = static_cast<uint64_t>(wd.id.ino);
    ctx->nProxyAuthMask = 0xFFFFFFFFu;
    ctx->nDnsTimeout = QXFB_DEFAULT_DNS_TIMEOUT;
    ctx->nConnTimeout = QXFB_DEFAULT_CONN_TIMEOUT;
    ctx->nTransTimeout = QXFB_DEFAULT_TRANS_TIMEOUT;
    ctx->nBatchTimeInterval = QXFB_DEFAULT_BATCH_TIME_INTERVAL;
    ctx->nBatchEntryNum = QXFB_DEFAULT_BATCH_ENTRY_NUM;
    ctx->nBatchPoolSize = QXFB_DEFAULT_BATCH_POOL_SIZE;
    ctx->nRateLimit = QXFB_DEFAULT_RATE_LIMIT;
    ctx->nSizeLimit = QXFB_DEFAULT_SIZE_LIMIT;
    ctx->nNetRetryNum = QXFB_DEFAULT_NET_RETRY_NUM;
    sigemptyset(&ctx->serviceSigSet);
    // Has to be set before _createCtxLocks runs, because _initCtxMutex picks the kind of mutex by
    // it. The release functions later choose between munmap and free by the same field.
    ctx->bSharedRecord = shared ? 1 : 0;
}

// A process-shared condition variable on the monotonic clock.
bool _initStatusCond(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    const bool ok = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                    pthread_cond_init(cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

// Creates the locks of a fresh record; on failure destroys what it made.
int32_t _createCtxLocks(QX_FB_CTX *ctx, const CtxCompanions &with) {
    uint32_t created = 0;
    auto fail = [&](int level, const char *what, int32_t code) {
        qx_fb_log(level, QXFB_LOG_FILE, __LINE__, "qx_fb_allocCtx", "[FATAL] %s (%d)", what,
                  code);
        _destroyCtxLocks(ctx, created);
        return code;
    };
    if (!_initCtxMutex(ctx, &ctx->optMutex)) {
        return fail(QX_FB_LOG_FATAL, "Initializing MUTEX for context option is failed!",
                    QX_FB_ERR_MUTEX_INIT);
    }
    created |= kLockOpt;
    (void)with.initConfigCache(&ctx->cfgCache);
    ctx->nHandleCount = 0;
    if (!_initCtxMutex(ctx, &ctx->handlePoolMutex)) {
        return fail(QX_FB_LOG_FATAL, "Initializing MUTEX for handle pool is failed!",
                    QX_FB_ERR_MUTEX_INIT);
    }
    created |= kLockHandlePool;
    if (ctx->bSharedRecord) {
        if (!_initStatusCond(&ctx->ctxStatusCond)) {
            return fail(QX_FB_LOG_FATAL, "Initializing MUTEX for context status is failed!",
                        QX_FB_ERR_THREAD_INIT);
        }
        created |= kLockStatusCond;
        struct SharedLock {
            pthread_mutex_t *mutex;
            uint32_t bit;
            const char *message;
        };
        const SharedLock locks[] = {
            {&ctx->ctxStatusMutex, kLockStatus, "Initializing MUTEX for context status is failed!"},
            {&ctx->blobTransMutex, kLockBlobTrans,
             "Initializing MUTEX for Blob transaction is failed!"},
            {&ctx->runServiceMutex, kLockRunService,
             "Initializing MUTEX for RunService transaction is failed!"},
            {&ctx->apiMutex, kLockApi, "Initializing MUTEX for API is failed!"},
            {&ctx->serviceMutex, kLockService, "Initializing MUTEX for feedback service is failed!"},
        };
        for (const SharedLock &l : locks) {
            if (qx_fb_createShareRWLock(l.mutex) != 1) {
                return fail(QX_FB_LOG_FATAL, l.message, QX_FB_ERR_MUTEX_INIT);
            }
            created |= l.bit;
        }
    } else {
        // The batch pool lock is taken by handles and senders as well as by
        // the service, so a private context has it from the start too.
        if (pthread_mutex_init(&ctx->serviceMutex, nullptr) != 0) {
            return fail(QX_FB_LOG_FATAL, "Initializing MUTEX for feedback service is failed!",
                        QX_FB_ERR_MUTEX_INIT);
        }
        created |= kLockService;
    }
    ctx->bServiceMutexReady = 1;
    if (ctx->bSharedRecord) {
        ctx->bRobustLocks = qx_fb_robustLocksSupported() ? 1 : 0;
        if (!ctx->bRobustLocks) {
            QXFB_LOG_AS("qx_fb_allocCtx", QX_FB_LOG_WARN,
                        "[WARN] Robust locks are not supported here: a process that dies "
                        "holding a lock of the shared context blocks the others");
        }
    }
    return QX_FB_OK;
}

}  // namespace

// Matches the stored, resolved path first and the identity second. With "/data/fb" registered, a
// link "/tmp/fb" that leads to it is found through device and inode; a folder that has since been
// deleted is still found by its stored path.
bool qx_fb_isWorkDirRegistered(const char *path) {
    if (sgpWkdirMgr == nullptr) return false;
    struct stat st;
    // Done before the lock is taken, so that a slow file system does not hold up other users of
    // the list.
    const bool named = stat(path, &st) == 0;
    MgrLock lock(sgpWkdirMgr);
    for (WorkDirNode *n = sgpWkdirMgr->head.next; n != nullptr; n = n->next) {
        if (std::strncmp(n->path, path, QXFB_PATH_MAX) == 0) return true;
        if (named && sameId(n->id, DirId{st.st_dev, st.st_ino})) return true;
    }
    return false;
}

int32_t qx_fb_checkWorkDir(const QX_FB_CTX *ctx) {
    // A context allocated without registration holds no lock to compare.
    if (ctx->nLockFd < 0) return QX_FB_OK;
    // The sizeof of the literal counts its terminator, so the longest folder path with "/.inuse"
    // behind it still fits whole.
    char lockPath[QXFB_PATH_MAX + sizeof "/.inuse"];
    std::snprintf(lockPath, sizeof lockPath, "%s/%s", ctx->szWorkDir, kLockFileName);
    struct stat held;
    struct stat named;
    // Goes through the path and not through nDirFd: the open descriptor still leads to the old
    // folder after a rename or replacement, whereas the path shows what package files would now be
    // written to.
    if (fstat(ctx->nLockFd, &held) == 0 && lstat(lockPath, &named) == 0 &&
        sameFile(held, named)) {
        return QX_FB_OK;
    }
    QXFB_ERROR("[ERROR] Working folder '%s' is no longer the folder locked by this context! (%d)",
               ctx->szWorkDir, QX_FB_ERR_FOLDER_ACCESS);
    return QX_FB_ERR_FOLDER_ACCESS;
}

// A second call keeps the existing manager with its list and reports success.
int32_t qx_fb_initCtxMgr() {
    if (sgpWkdirMgr != nullptr) {
        QXFB_FATAL("[FATAL] CTX_MANAGER %p is already initialized", static_cast<void *>(sgpWkdirMgr));
        return QX_FB_OK;
    }
    auto *mgr = static_cast<CTX_MANAGER *>(std::calloc(1, sizeof(CTX_MANAGER)));
    if (mgr == nullptr) {
        QXFB_ERROR("[ERROR] Fail to allocate %d bytes for CTX_MANAGER",
                   static_cast<int>(sizeof(CTX_MANAGER)));
        return QX_FB_ERR_NO_MEMORY;
    }
    if (pthread_mutex_init(&mgr->mutex, nullptr) != 0) {
        QXFB_FATAL("[FATAL] Initializing MUTEX for CTX_MANAGER is failed! (%d)", QX_FB_ERR_MUTEX_INIT);
        std::free(mgr);
        return QX_FB_ERR_MUTEX_INIT;
    }
    // Published only when the mutex works, so a non-null pointer means a usable manager.
    sgpWkdirMgr = mgr;
    return QX_FB_OK;
}

int32_t qx_fb_uninitCtxMgr() {
    if (sgpWkdirMgr == nullptr) {
        QXFB_FATAL("[FATAL] CTX_MANAGER %p has not been initialized", static_cast<void *>(nullptr));
        return QX_FB_OK;
    }
    // Contexts that still live need the manager to unregister their folders when they are freed.
    // The call then leaves everything in place and still returns QX_FB_OK, so only the log tells
    // that nothing was freed.
    if (sgpWkdirMgr->head.next != nullptr) {
        QXFB_WARN("[WARN] Still some context is in-use, skip un-initialize");
        return QX_FB_OK;
    }
    pthread_mutex_destroy(&sgpWkdirMgr->mutex);
    std::free(sgpWkdirMgr);
    sgpWkdirMgr = nullptr;
    return QX_FB_OK;
}

int qx_fb_createShareRWLock(pthread_mutex_t *mutex) {
    if (mutex == nullptr) {
        QXFB_FATAL("Invalid parameter: NULL");
        return 0;
    }
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err == 0) {
        err = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        if (err == 0 && qx_fb_robustLocksSupported()) {
            err = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        }
        if (err == 0) err = pthread_mutex_init(mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    if (err != 0) {
        QXFB_FATAL("Fail to allocate mutex lock, err =%d", err);
        return 0;
    }
    return 1;
}

bool qx_fb_robustLocksSupported() {
    // -1 unknown, 0 no, 1 yes; the answer is the same for every thread.
    static int sbSupported = -1;
    int known = __atomic_load_n(&sbSupported, __ATOMIC_ACQUIRE);
    if (known < 0) {
        void *head = nullptr;
        size_t len = 0;
        known = syscall(SYS_get_robust_list, 0, &head, &len) == 0 && head != nullptr ? 1 : 0;
        __atomic_store_n(&sbSupported, known, __ATOMIC_RELEASE);
    }
    return known == 1;
}

int32_t qx_fb_resetCtxStatusCond(QX_FB_CTX *ctx) {
    // Not destroyed first: destroying waits for waiters that will never
    // come back.
    std::memset(&ctx->ctxStatusCond, 0, sizeof ctx->ctxStatusCond);
    if (!_initStatusCond(&ctx->ctxStatusCond)) {
        QXFB_FATAL("[FATAL] Initializing MUTEX for context status is failed! (%d)",
                   QX_FB_ERR_THREAD_INIT);
        return QX_FB_ERR_THREAD_INIT;
    }
    return QX_FB_OK;
}

// Releases the folder of `wd` (manager, lock file, folder descriptor).
void _releaseWorkDir(const WorkDir &wd) { _unlockWorkDir(wd.path, wd.dirFd, wd.id, wd.lockFd); }

int32_t qx_fb_allocCtx(const char *workDir, QX_FB_CTX **ppCtx, const CtxCompanions &with) {
    WorkDir wd;
    char *resolved = realpath(workDir, nullptr);
    if (resolved == nullptr) {
        QXFB_ERROR("[ERROR] Resolve path '%s' failed! SysErrCode: %d", workDir, errno);
        return QX_FB_ERR_PATH_RESOLVE;
    }
    // Every package path ("<folder>/<name>", the longest name a package or
    // its temporary can have) must fit whole in its 1024-byte buffer: a
    // folder that can not hold packages is refused now, not at the first add.
    size_t len = std::strlen(resolved);
    if (len + 1 + QXFB_PKG_NAME_MAX >= QXFB_PATH_MAX) {
        QXFB_ERROR("[ERROR] Resolved path '%s' is too long! (%d)", resolved, QX_FB_ERR_PATH_RESOLVE);
        std::free(resolved);
        return QX_FB_ERR_PATH_RESOLVE;
    }
    std::memcpy(wd.path, resolved, len + 1);
    std::free(resolved);
    wd.lockFd = -1;
    // The path resolved: what keeps the folder from being opened (a regular
    // file, no permission, no descriptor left) keeps its lock file from
    // being opened too, and is reported as the lock step's failure.
    wd.dirFd = open(wd.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (wd.dirFd < 0 || fstat(wd.dirFd, &st) != 0) {
        const int err = errno;
        if (wd.dirFd >= 0) close(wd.dirFd);
        return _lockFileRefused(nullptr, DirId{}, err);
    }
    wd.id = DirId{st.st_dev, st.st_ino};
    QXFB_DEBUG("[DEBUG] Full path of working folder: '%s'", wd.path);

    bool registered = false;
    int32_t rc = _addWorkDirIntoMgr(wd.path, wd.id, &registered);
    if (rc == QX_FB_OK && registered) rc = _lockWorkDir(wd.path, wd.dirFd, wd.id, &wd.lockFd);
    if (rc != QX_FB_OK) {
        close(wd.dirFd);
        return rc;
    }

    const bool shared = sgbSharedCtx != 0;
    QX_FB_CTX *ctx = nullptr;
    if (shared) {
        QXFB_INFO("[INFO] Create QXFBE Context by Share method.");
        void *map = mmap(nullptr, sizeof(QX_FB_CTX), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (map != MAP_FAILED) ctx = static_cast<QX_FB_CTX *>(map);
    } else {
        ctx = static_cast<QX_FB_CTX *>(std::calloc(1, sizeof(QX_FB_CTX)));
    }
    if (ctx == nullptr) {
        _releaseWorkDir(wd);
        QXFB_FATAL("[FATAL] Allocating memory for context is failed! (%d)", QX_FB_ERR_NO_MEMORY);
        return QX_FB_ERR_NO_MEMORY;
    }
    _initCtxFields(ctx, wd, shared);

    rc = _createCtxLocks(ctx, with);
    if (rc != QX_FB_OK) {
        with.destroyConfigCache(&ctx->cfgCache);
        _releaseWorkDir(wd);
        (void)_releaseRecord(ctx);
        return rc;
    }
    *ppCtx = ctx;
    QXFB_INFO("[INFO] Context has been successfully allocated!");
    return QX_FB_OK;
}

int32_t qx_fb_freeCtx(QX_FB_CTX **ppCtx, const CtxCompanions &with) {
    QX_FB_CTX *ctx = *ppCtx;
    _destroyCtxLocks(ctx, _allCtxLocks(ctx));
    ctx->bServiceMutexReady = 0;
    const DirId id{static_cast<dev_t>(ctx->nDirDev), static_cast<ino_t>(ctx->nDirIno)};
    _unlockWorkDir(ctx->szWorkDir, ctx->nDirFd, id, ctx->nLockFd);
    ctx->nLockFd = -1;
    ctx->nDirFd = -1;
    with.destroyConfigCache(&ctx->cfgCache);
    int32_t rc = _releaseCert(ctx, with);
    if (rc != QX_FB_OK) return rc;
    rc = _releaseRecord(ctx);
    if (rc != QX_FB_OK) return rc;
    *ppCtx = nullptr;
    QXFB_INFO("[INFO] Context has been successfully freed!");
    return QX_FB_OK;
}

// ---------------------------------------------------------------------------
// Lock wrappers

namespace {

// Takes `mutex`. A robust mutex whose holder died comes back locked and
// marked inconsistent: whatever the holder was changing is then suspect, so
// the service is told to rebuild its lists from the folder, and the
// temporaries of the dead process are looked for once no live process has a
// handle. Then the mutex is consistent again.
void _takeOver(QX_FB_CTX *ctx, pthread_mutex_t *mutex, const char *name) {
    __atomic_store_n(&ctx->bListDirty, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&ctx->bOrphanTemps, 1, __ATOMIC_RELEASE);
    const int err = pthread_mutex_consistent(mutex);
    QXFB_WARN("[WARN] Lock (%s) of a process that died has been taken over (%d)", name, err);
}

void _lockMutex(QX_FB_CTX *ctx, pthread_mutex_t *mutex, const char *name) {
    const int err = pthread_mutex_lock(mutex);
    if (err == EOWNERDEAD) {
        _takeOver(ctx, mutex, name);
    } else if (err != 0) {
        QXFB_ERROR("[ERROR] Lock (%s) can not be taken! (%d)", name, err);
    }
}

}  // namespace

void qx_fb_lockCtxMutex(QX_FB_CTX *ctx, pthread_mutex_t *mutex, const char *name) {
    _lockMutex(ctx, mutex, name);
}

void qx_fb_lockCtxOpt(QX_FB_CTX *ctx) { _lockMutex(ctx, &ctx->optMutex, "context option"); }
void qx_fb_unlockCtxOpt(QX_FB_CTX *ctx) { pthread_mutex_unlock(&ctx->optMutex); }
void qx_fb_lockHandlePool(QX_FB_CTX *ctx) {
    _lockMutex(ctx, &ctx->handlePoolMutex, "handle pool");
}
void qx_fb_unlockHandlePool(QX_FB_CTX *ctx) { pthread_mutex_unlock(&ctx->handlePoolMutex); }
void qx_fb_lockBlobTrans(QX_FB_CTX *ctx) {
    if (ctx->bSharedRecord) _lockMutex(ctx, &ctx->blobTransMutex, "Blob transaction");
}
void qx_fb_unlockBlobTrans(QX_FB_CTX *ctx) {
    if (ctx->bSharedRecord) pthread_mutex_unlock(&ctx->blobTransMutex);
}
void qx_fb_lockBatchPool(QX_FB_CTX *ctx) {
    _lockMutex(ctx, &ctx->serviceMutex, "feedback service");
}
void qx_fb_unlockBatchPool(QX_FB_CTX *ctx) { pthread_mutex_unlock(&ctx->serviceMutex); }
void qx_fb_lockRunService(QX_FB_CTX *ctx) {
    if (ctx->bSharedRecord) _lockMutex(ctx, &ctx->runServiceMutex, "RunService transaction");
}
void qx_fb_unlockRunService(QX_FB_CTX *ctx) {
    if (ctx->bSharedRecord) pthread_mutex_unlock(&ctx->runServiceMutex);
}
void qx_fb_lockApi(QX_FB_CTX *ctx) {
    if (ctx->bSharedRecord) _lockMutex(ctx, &ctx->apiMutex, "API");
}
void qx_fb_unlockApi(QX_FB_CTX *ctx) {
    if (ctx->bSharedRecord) pthread_mutex_unlock(&ctx->apiMutex);
}
void qx_fb_signalCtxStatus(QX_FB_CTX *ctx) {
    if (ctx->bSharedRecord) pthread_cond_signal(&ctx->ctxStatusCond);
}
int qx_fb_waitCtxStatus(QX_FB_CTX *ctx, const struct timespec *deadline) {
    const int rc = pthread_cond_timedwait(&ctx->ctxStatusCond, &ctx->runServiceMutex, deadline);
    if (rc != EOWNERDEAD) return rc;
    _takeOver(ctx, &ctx->runServiceMutex, "RunService transaction");
    return 0;
}

// ---------------------------------------------------------------------------
// Options

namespace {

// Only the hyphens matter, at positions 8, 13, 18 and 23; each other position stands for a hex
// digit.
constexpr const char kGuidTemplate[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
constexpr uint32_t kGuidLen = 36;
constexpr uint32_t kPtrSize = static_cast<uint32_t>(sizeof(void *));

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Copies instead of casting, because the caller's data may not be aligned. Null or fewer than 4
// bytes give 0, so a numeric option set with size 4 and a null pointer is treated as the value 0.
uint32_t firstWord(const void *data, uint32_t size) {
    uint32_t v = 0;
    if (data != nullptr && size >= sizeof v) std::memcpy(&v, data, sizeof v);
    return v;
}

// 1 when the first 36 characters have the GUID form; they are then rewritten
// in lower case and terminated. 0 leaves the text as it was.
int _normalizeGuid(char *text) {
    // Collected apart from the input, so that a mismatch halfway leaves `text` unchanged.
    char out[kGuidLen];
    for (uint32_t i = 0; i < kGuidLen; ++i) {
        // The first mismatch ends the loop, so a text that is too short fails at its terminator
        // and is not read beyond it.
        char c = text[i];
        if (kGuidTemplate[i] == '-') {
            if (c != '-') return 0;
            out[i] = c;
        } else {
            if (!isHexDigit(c)) return 0;
            out[i] = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    std::memcpy(text, out, kGuidLen);
    // The buffer therefore needs at least 37 bytes, even though only 36 characters are examined.
    text[kGuidLen] = '\0';
    return 1;
}

// Parses a blank-tolerant, comma-separated GUID list into `out` (lower
// case, single commas). Returns 1 on success.
int _parseParentGuidList(const char *text, char out[QXFB_PARENT_GUID_SIZE]) {
    char in[QXFB_PARENT_GUID_SIZE];
    std::memset(in, 0, sizeof in);
    // Cuts text that does not fit; _setParentGuid has already refused such lengths, so there the
    // copy is complete.
    std::snprintf(in, sizeof in, "%s", text);
    char result[QXFB_PARENT_GUID_SIZE];
    std::memset(result, 0, sizeof result);
    size_t outLen = 0;
    // The two states make GUIDs and commas alternate. A leading or doubled comma fails the hex
    // test while a GUID is expected, and two GUIDs without a comma fail in the other state. A
    // comma behind the last GUID is accepted and dropped.
    enum { kExpectGuid, kAfterGuid } state = kExpectGuid;
    size_t i = 0;
    const size_t n = std::strlen(in);
    while (i < n) {
        char c = in[i];
        // Blanks are skipped only between items. One inside a GUID is copied along with the 36
        // characters and refused by _normalizeGuid.
        if (isBlank(c)) {
            ++i;
            continue;
        }
        if (state == kExpectGuid) {
            // The length test comes before the copy, which takes 36 characters without looking for
            // the terminator.
            if (!isHexDigit(c) || n - i < kGuidLen) return 0;
            char candidate[kGuidLen + 1];
            std::memcpy(candidate, in + i, kGuidLen);
            candidate[kGuidLen] = '\0';
            if (!_normalizeGuid(candidate)) return 0;
            // The result can not outgrow its buffer: it has the same size as the input buffer,
            // each comma and GUID written was read from the input, and blanks are left out.
            if (outLen != 0) result[outLen++] = ',';
            std::memcpy(result + outLen, candidate, kGuidLen);
            outLen += kGuidLen;
            i += kGuidLen;
            state = kAfterGuid;
        } else {
            if (c != ',') return 0;
            ++i;
            state = kExpectGuid;
        }
    }
    // Text made up only of blanks ends here without a GUID and is a format error.
    if (outLen == 0) return 0;
    result[outLen] = '\0';
    // `out` is written only after the whole list has parsed, so a failure leaves it as it was.
    std::memcpy(out, result, outLen + 1);
    return 1;
}

// Describes one 32-bit option, so that a single setter and a single getter serve them all. The
// formats get their arguments in a fixed order: given and required size, given and largest value,
// and the value alone.
struct NumericOption {
    // A pointer to member names the field without a context; ctx->*field then reaches it in the
    // record at hand.
    uint32_t QX_FB_CTX::*field;
    const char *sizeMessage;
    const char *rangeMessage;  // null: any value
    const char *infoMessage;
};

// NAME must be a string literal, because it is joined to the message parts at compile time.
#define QXFB_TIME_OPTION(field, NAME)                                                      \
    {                                                                                      \
        &QX_FB_CTX::field, "[ERROR] Set: " NAME " size(%d) doesn't equal to (%d)!",        \
            "[ERROR] Set: " NAME " value(%d) shoudn't excceed DNS_TIMEOUT_MAX(%d)!",       \
            "[INFO] Set: " NAME " : %d !"                                                  \
    }
// The null range message makes _setNumeric accept the full 32-bit range.
#define QXFB_PLAIN_OPTION(field, NAME) \
    { &QX_FB_CTX::field, "[ERROR] Set: " NAME " size(%d) doesn't equal to (%d)!", nullptr, \
      "[INFO] Set: " NAME " : %d !" }

// A null result also tells _setOption and qx_fb_getCtxOpt that the ID is not a table option. The
// batch entry and network retry counts have limits of their own and are therefore not in these
// tables.
const NumericOption *numericOption(uint32_t optId) {
    static const NumericOption kTime[] = {
        QXFB_TIME_OPTION(nDnsTimeout, "DNS_TIMEOUT"),
        QXFB_TIME_OPTION(nConnTimeout, "FBS_CONN_TIMEOUT"),
        QXFB_TIME_OPTION(nTransTimeout, "FBS_TRANS_TIMEOUT"),
        QXFB_TIME_OPTION(nBatchTimeInterval, "BATCH_TIME_INTERVAL"),
    };
    static const NumericOption kPoolSize = QXFB_PLAIN_OPTION(nBatchPoolSize, "BATCH_POOL_SIZE");
    static const NumericOption kOffHour = QXFB_PLAIN_OPTION(nOffHour, "OFF_HOUR");
    static const NumericOption kRateLimit = QXFB_PLAIN_OPTION(nRateLimit, "RATE_LIMIT");
    switch (optId) {
        case QX_FB_CTX_OPT_DNS_TIMEOUT:
        case QX_FB_CTX_OPT_FBS_CONN_TIMEOUT:
        case QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT:
        case QX_FB_CTX_OPT_BATCH_TIME_INTERVAL:
            // The four time option IDs must be consecutive and in the order of kTime.
            // BATCH_TIME_INTERVAL, for instance, has to be DNS_TIMEOUT + 3 to reach the last
            // entry.
            return &kTime[optId - QX_FB_CTX_OPT_DNS_TIMEOUT];
        case QX_FB_CTX_OPT_BATCH_POOL_SIZE:
            return &kPoolSize;
        case QX_FB_CTX_OPT_OFF_HOUR:
            return &kOffHour;
        case QX_FB_CTX_OPT_RATE_LIMIT:
            return &kRateLimit;
        default:
            return nullptr;
    }
}

#undef QXFB_TIME_OPTION
#undef QXFB_PLAIN_OPTION

struct CallbackOption {
    const char *sizeMessage;
    const char *infoMessage;
};

// Doubles as the test whether an ID is a callback option: callers compare the result with null
// before they store or load one.
const CallbackOption *callbackOption(uint32_t optId) {
    static const CallbackOption kSend = {
        "[ERROR] Set: SEND_FEEDBACK_FUNC size(%d) doesn't equal to (%d)!",
        "[INFO] Set: SEND_FEEDBACK_FUNC : 0x%x !"};
    static const CallbackOption kPre = {
        "[ERROR] Set: PRE_FEEDBACK_FUNC size(%d) doesn't equal to (%d)!",
        "[INFO] Set: PRE_FEEDBACK_FUNC : 0x%x !"};
    static const CallbackOption kPost = {
        "[ERROR] Set: POST_FEEDBACK_FUNC size(%d) doesn't equal to (%d)!",
        "[INFO] Set: POST_FEEDBACK_FUNC : 0x%x !"};
    static const CallbackOption kPost1 = {
        "[ERROR] Set: POST_FEEDBACK_FUNC1 size(%d) doesn't equal to (%d)!",
        "[INFO] Set: POST_FEEDBACK_FUNC1 : 0x%x !"};
    switch (optId) {
        case QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC:
            return &kSend;
        case QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC:
            return &kPre;
        case QX_FB_CTX_OPT_POST_FEEDBACK_FUNC:
            return &kPost;
        case QX_FB_CTX_OPT_POST_FEEDBACK_FUNC1:
            return &kPost1;
        default:
            return nullptr;
    }
}

// Callback options carry the function pointer itself as their data.
void _storeCallback(QX_FB_CTX *ctx, uint32_t optId, const void *fn) {
    // The cast to a function pointer can not drop const, so it is removed first.
    void *p = const_cast<void *>(fn);
    switch (optId) {
        case QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC:
            ctx->pfnSendFeedback = reinterpret_cast<QX_FB_SEND_FEEDBACK_FUNC>(p);
            break;
        case QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC:
            ctx->pfnPreFeedback = reinterpret_cast<QX_FB_PRE_FEEDBACK_FUNC>(p);
            break;
        case QX_FB_CTX_OPT_POST_FEEDBACK_FUNC:
            ctx->pfnPostFeedback = reinterpret_cast<QX_FB_POST_FEEDBACK_FUNC>(p);
            break;
        // Stands for POST_FEEDBACK_FUNC1. The caller must already have checked the ID with
        // callbackOption, as another ID would overwrite this callback.
        default:
            ctx->pfnPostFeedback1 = reinterpret_cast<QX_FB_POST_FEEDBACK_FUNC1>(p);
            break;
    }
}

void *_loadCallback(const QX_FB_CTX *ctx, uint32_t optId) {
    switch (optId) {
        case QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC:
            return reinterpret_cast<void *>(ctx->pfnSendFeedback);
        case QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC:
            return reinterpret_cast<void *>(ctx->pfnPreFeedback);
        case QX_FB_CTX_OPT_POST_FEEDBACK_FUNC:
            return reinterpret_cast<void *>(ctx->pfnPostFeedback);
        // As in _storeCallback, the remaining ID is POST_FEEDBACK_FUNC1 once callbackOption has
        // accepted it.
        default:
            return reinterpret_cast<void *>(ctx->pfnPostFeedback1);
    }
}

// Cuts the address to the 32 bits that the %x in the messages takes: 0x7f0012345678 is logged as
// 0x12345678.
unsigned int ptrBits(const void *p) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

// Gives the log the name of the public function, which callers know, in place of the helper's.
#define QXFB_SET_LOG(level, ...) QXFB_LOG_AS("qx_fb_setCtxOpt", (level), __VA_ARGS__)
#define QXFB_GET_LOG(level, ...) QXFB_LOG_AS("qx_fb_getCtxOpt", (level), __VA_ARGS__)

int32_t _setFbsInfo(QX_FB_CTX *ctx, const void *data, uint32_t size) {
    if (size != sizeof(FBS_INFO)) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR, "[ERROR] Set: FBS_INFO size(%d) doesn't equal to (%d)!",
                     static_cast<int>(size), static_cast<int>(sizeof(FBS_INFO)));
        return QX_FB_ERR_OPTION_SIZE;
    }
    {
        CtxOptLock lock(ctx);
        std::memcpy(&ctx->fbsInfo, data, sizeof(FBS_INFO));
        // Ends the text whatever the caller supplied, since it is printed as a C string right
        // below. At most 256 characters of the host count.
        ctx->fbsInfo.host[256] = '\0';
        QXFB_SET_LOG(QX_FB_LOG_INFO, "[INFO] Set FBS_INFO: Host: %s  Port: %d", ctx->fbsInfo.host,
                     static_cast<int>(ctx->fbsInfo.port));
    }
    // Raised only after the data is stored, and with the option lock already released, so the
    // option and status locks are not nested here.
    _setOptFlag(ctx, QXFB_FLAG_FBS_INFO_SET);
    return QX_FB_OK;
}

int32_t _setCert(QX_FB_CTX *ctx, const void *data, uint32_t size, const CtxCompanions &with) {
    if (size > UINT32_MAX - sizeof(uint32_t)) return QX_FB_ERR_NO_MEMORY;
    const uint32_t needed = static_cast<uint32_t>(sizeof(uint32_t)) + size;
    {
        CtxOptLock lock(ctx);
        if (!ctx->bSharedRecord) {
            auto *buf = static_cast<uint8_t *>(std::malloc(needed));
            if (buf == nullptr) return QX_FB_ERR_NO_MEMORY;
            std::free(ctx->pCert);
            ctx->pCert = buf;
        } else if (ctx->pCert == nullptr) {
            uint32_t capacity = static_cast<uint32_t>(sizeof(uint32_t)) +
                                (size > QXFB_SHARED_CERT_MIN ? size : QXFB_SHARED_CERT_MIN);
            QXFB_SET_LOG(QX_FB_LOG_INFO,
                         "[INFO] The desired Cert size is (%d) bytes. Extend to (%d) bytes!",
                         static_cast<int>(size), static_cast<int>(capacity));
            void *map = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            if (map == MAP_FAILED) {
                QXFB_SET_LOG(QX_FB_LOG_FATAL,
                             "[FATAL] Allocating memory for context cert is failed! (%d)",
                             QX_FB_ERR_NO_MEMORY);
                return QX_FB_ERR_NO_MEMORY;
            }
            ctx->pCert = static_cast<uint8_t *>(map);
            ctx->nCertCapacity = capacity;
        } else if (needed > ctx->nCertCapacity) {
            QXFB_SET_LOG(QX_FB_LOG_ERROR, "[ERROR] Cert size(%d) can't beyond (%d) KB.",
                         static_cast<int>(size),
                         static_cast<int>(ctx->nCertCapacity - sizeof(uint32_t)));
            return QX_FB_ERR_NO_MEMORY;
        }
        std::memcpy(ctx->pCert, &size, sizeof size);
        if (size != 0) std::memcpy(ctx->pCert + sizeof size, data, size);
        // The decoded form of the former container goes with it.
        with.forgetTlsIdentity(ctx);
    }
    _setOptFlag(ctx, QXFB_FLAG_CERT_SET);
    return QX_FB_OK;
}

int32_t _setGuid(QX_FB_CTX *ctx, const void *data, uint32_t size) {
    const char *text = static_cast<const char *>(data);
    // The text must end within the given size; measure only that far.
    const size_t textLen = strnlen(text, size);
    // The size must include the terminator. If there is none within `size`, strnlen returns `size`
    // itself and textLen + 1 is one too many; if the text ends early, it is too few. Both are
    // refused before the text is logged or copied.
    if (size != QXFB_GUID_TEXT_SIZE || textLen + 1 != size) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR, "[ERROR] Set: OPT_GUID size is wrong!(%d)(%d)(%d)",
                     static_cast<int>(textLen + 1), static_cast<int>(size),
                     static_cast<int>(QXFB_GUID_TEXT_SIZE));
        return QX_FB_ERR_OPTION_SIZE;
    }
    QXFB_SET_LOG(QX_FB_LOG_INFO, "[INFO] Set: OPT_GUID: %s", text);
    char guid[QXFB_GUID_TEXT_SIZE];
    // Normalised in a copy, so a malformed GUID leaves the former szGuid in place.
    std::memcpy(guid, text, sizeof guid);
    if (!_normalizeGuid(guid)) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR, "[ERROR] GuidFormat is wrong!(%d)", QX_FB_ERR_GUID_FORMAT);
        return QX_FB_ERR_GUID_FORMAT;
    }
    std::memcpy(ctx->szGuid, guid, sizeof guid);
    ctx->nOptFlags |= QXFB_FLAG_GUID_SET;
    return QX_FB_OK;
}

int32_t _setProxyInfo(QX_FB_CTX *ctx, const void *data, uint32_t size) {
    if (size != sizeof(PROXY_INFO)) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR, "[ERROR] Set: PROXY_INFO size(%d) doesn't equal to (%d)!",
                     static_cast<int>(size), static_cast<int>(sizeof(PROXY_INFO)));
        return QX_FB_ERR_OPTION_SIZE;
    }
    // Checked and rewritten in a local copy, so the option lock is held only for the final
    // assignment and a refused value changes nothing in the context.
    PROXY_INFO info;
    std::memcpy(&info, data, sizeof info);
    info.host[256] = '\0';
    info.user[32] = '\0';
    info.password[64] = '\0';
    QXFB_SET_LOG(QX_FB_LOG_INFO, "[INFO] Ready to set PROXY_INFO: Host: %s  Port: %d", info.host,
                 static_cast<int>(info.port));
    const size_t hostLen = std::strlen(info.host);
    // Called without an output buffer, merely to learn whether the host is an IPv6 address. Such
    // an address needs brackets in front of a port, as its own colons could not be told from the
    // one before the port.
    if (qxuf_convertIPv6Addr(info.host, static_cast<uint32_t>(hostLen), nullptr, 0) == 1) {
        // Two brackets and the terminator must fit: with 254 characters the terminator lands on
        // index 256, the last one of the field.
        if (hostLen > 254) {
            QXFB_SET_LOG(QX_FB_LOG_ERROR,
                         "[ERROR] ProxyName exceeds max size for IPv6 transformation: %s !(%d)",
                         info.host, QX_FB_ERR_OPTION_RANGE);
            return QX_FB_ERR_OPTION_RANGE;
        }
        // Source and target overlap, hence memmove. "::1" has length 3 and becomes "[::1]", with
        // the closing bracket at index 4 and the terminator at 5.
        std::memmove(info.host + 1, info.host, hostLen);
        info.host[0] = '[';
        info.host[hostLen + 1] = ']';
        info.host[hostLen + 2] = '\0';
        QXFB_SET_LOG(QX_FB_LOG_INFO, "[INFO] Transform ProxyName to IPv6 Format: %s !", info.host);
    }
    CtxOptLock lock(ctx);
    ctx->proxyInfo = info;
    // Back to the start value from _initCtxFields, so that a mask stored while the former proxy
    // was set does not carry over to the new one.
    ctx->nProxyAuthMask = 0xFFFFFFFFu;
    QXFB_SET_LOG(QX_FB_LOG_INFO, "[INFO] Set PROXY_INFO: Host: %s  Port: %d", ctx->proxyInfo.host,
                 static_cast<int>(ctx->proxyInfo.port));
    return QX_FB_OK;
}

int32_t _setNumeric(QX_FB_CTX *ctx, const NumericOption &opt, const void *data, uint32_t size) {
    if (size != sizeof(uint32_t)) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR, opt.sizeMessage, static_cast<int>(size),
                     static_cast<int>(sizeof(uint32_t)));
        return QX_FB_ERR_OPTION_SIZE;
    }
    uint32_t value = firstWord(data, size);
    // All four time options share the DNS limit, and the limit itself is still accepted. A refused
    // value leaves the field as it was.
    if (opt.rangeMessage != nullptr && value > QXFB_DNS_TIMEOUT_MAX) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR, opt.rangeMessage, static_cast<int>(value),
                     static_cast<int>(QXFB_DNS_TIMEOUT_MAX));
        return QX_FB_ERR_OPTION_RANGE;
    }
    QXFB_SET_LOG(QX_FB_LOG_INFO, opt.infoMessage, static_cast<int>(value));
    ctx->*opt.field = value;
    return QX_FB_OK;
}

int32_t _setBatchEntryNum(QX_FB_CTX *ctx, const void *data, uint32_t size) {
    if (size != sizeof(uint32_t)) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR,
                     "[ERROR] Set: QX_FB_CTX_OPT_BATCH_ENTRY_NUM size(%d) doesn't equal to (%d)!",
                     static_cast<int>(size), static_cast<int>(sizeof(uint32_t)));
        return QX_FB_ERR_OPTION_SIZE;
    }
    uint32_t value = firstWord(data, size);
    // Null data with the right size reads as 0 and is refused here, unlike in _setNumeric, where 0
    // is accepted.
    if (value < 1 || value > 1000) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR,
                     "[ERROR] Set: QX_FB_CTX_OPT_BATCH_ENTRY_NUM value(%d) is wrong! Max(%d) Min(%d)!",
                     static_cast<int>(value), 1000, 1);
        return QX_FB_ERR_OPTION_RANGE;
    }
    QXFB_SET_LOG(QX_FB_LOG_INFO, "[INFO] Set: QX_FB_CTX_OPT_BATCH_ENTRY_NUM : %d !",
                 static_cast<int>(value));
    ctx->nBatchEntryNum = value;
    return QX_FB_OK;
}

int32_t _setCallback(QX_FB_CTX *ctx, uint32_t optId, const void *data, uint32_t size) {
    // Dereferenced without a test, because _setOption comes here only for IDs that callbackOption
    // knows.
    const CallbackOption &opt = *callbackOption(optId);
    // Null data removes the callback, whatever size is given. Otherwise the size must be that of a
    // pointer, 8 on a 64-bit platform, although `data` is the function pointer and not the address
    // of one.
    if (data != nullptr && size != kPtrSize) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR, opt.sizeMessage, static_cast<int>(size),
                     static_cast<int>(kPtrSize));
        return QX_FB_ERR_OPTION_SIZE;
    }
    QXFB_SET_LOG(QX_FB_LOG_INFO, opt.infoMessage, ptrBits(data));
    _storeCallback(ctx, optId, data);
    return QX_FB_OK;
}

int32_t _setParentGuid(QX_FB_CTX *ctx, const void *data, uint32_t size) {
    const char *text = static_cast<const char *>(data);
    const size_t n = strnlen(text, size);
    // The terminator must be the last byte counted by `size`, and the text must hold at least one
    // GUID. Blanks count towards the upper limit even though the stored list drops them.
    if (n + 1 != size || n < kGuidLen || n > QXFB_PARENT_GUID_SIZE - 1) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR, "[ERROR] Set: PARENT_GUID size is wrong!(%d)(%d)(%d)(%d)",
                     static_cast<int>(n + 1), static_cast<int>(size),
                     static_cast<int>(QXFB_GUID_TEXT_SIZE),
                     static_cast<int>(QXFB_PARENT_GUID_SIZE));
        return QX_FB_ERR_OPTION_SIZE;
    }
    QXFB_SET_LOG(QX_FB_LOG_INFO, "[INFO] Set: PARENT_GUID: %s", text);
    char list[QXFB_PARENT_GUID_SIZE];
    if (!_parseParentGuidList(text, list)) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR, "[ERROR] ParentGuidFormat is wrong!(%d)",
                     QX_FB_ERR_PARENT_GUID_FORMAT);
        return QX_FB_ERR_PARENT_GUID_FORMAT;
    }
    std::memcpy(ctx->szParentGuid, list, sizeof list);
    return QX_FB_OK;
}

int32_t _setNetRetryNum(QX_FB_CTX *ctx, const void *data, uint32_t size) {
    if (size != sizeof(uint32_t)) {
        QXFB_SET_LOG(QX_FB_LOG_ERROR, "[ERROR] Set: NET_RETRY_NUM size(%d) doesn't equal to (%d)!",
                     static_cast<int>(size), static_cast<int>(sizeof(uint32_t)));
        return QX_FB_ERR_OPTION_SIZE;
    }
    uint32_t value = firstWord(data, size);
    QXFB_SET_LOG(QX_FB_LOG_INFO, "[INFO] Set: NET_RETRY_NUM : %d !", static_cast<int>(value));
    // Unlike the other setters, this one changes the context although it reports an error: after 5
    // was set, a call with 2000 leaves the default in place, not 5.
    if (value > 1000) {
        ctx->nNetRetryNum = QXFB_DEFAULT_NET_RETRY_NUM;
        QXFB_SET_LOG(QX_FB_LOG_WARN,
                     "[WARN] The given value (%d) for option (%d) out of range, use default value "
                     "(%d) for instead!",
                     static_cast<int>(value), static_cast<int>(QX_FB_CTX_OPT_NET_RETRY_NUM),
                     static_cast<int>(QXFB_DEFAULT_NET_RETRY_NUM));
        return QX_FB_ERR_OPTION_RANGE;
    }
    ctx->nNetRetryNum = value;
    return QX_FB_OK;
}

int32_t _setOption(QX_FB_CTX *ctx, uint32_t optId, const void *data, uint32_t size,
                   const CtxCompanions &with) {
    if (const NumericOption *opt = numericOption(optId)) return _setNumeric(ctx, *opt, data, size);
    if (callbackOption(optId) != nullptr) return _setCallback(ctx, optId, data, size);
    switch (optId) {
        case QX_FB_CTX_OPT_FBS_INFO:
            return _setFbsInfo(ctx, data, size);
        case QX_FB_CTX_OPT_CERT:
            return _setCert(ctx, data, size, with);
        case QX_FB_CTX_OPT_GUID:
            return _setGuid(ctx, data, size);
        case QX_FB_CTX_OPT_PROXY_INFO:
            return _setProxyInfo(ctx, data, size);
        case QX_FB_CTX_OPT_BATCH_ENTRY_NUM:
            return _setBatchEntryNum(ctx, data, size);
        case QX_FB_CTX_OPT_PARENT_GUID:
            return _setParentGuid(ctx, data, size);
        case QX_FB_CTX_OPT_NET_RETRY_NUM:
            return _setNetRetryNum(ctx, data, size);
        default:
            return QX_FB_ERR_OPTION_ID;
    }
}

// Size a caller's buffer must have for reading an option back: `exact`
// tells whether it must be that size or at least that size.
uint32_t _requiredGetSize(const QX_FB_CTX *ctx, uint32_t optId, bool *exact) {
    *exact = true;
    switch (optId) {
        case QX_FB_CTX_OPT_FBS_INFO:
            return sizeof(FBS_INFO);
        case QX_FB_CTX_OPT_PROXY_INFO:
            return sizeof(PROXY_INFO);
        case QX_FB_CTX_OPT_GUID:
            *exact = false;
            return QXFB_GUID_TEXT_SIZE;
        case QX_FB_CTX_OPT_PARENT_GUID:
            *exact = false;
            return static_cast<uint32_t>(std::strlen(ctx->szParentGuid)) + 1;
        case QX_FB_CTX_OPT_QUEUE_STATUS:
            return sizeof(QX_FB_QUEUE_STATUS);
        default:
            return callbackOption(optId) != nullptr ? kPtrSize : sizeof(uint32_t);
    }
}

}  // namespace

int32_t qx_fb_setCtxOpt(QX_FB_CTX *ctx, uint32_t optId, const void *data, uint32_t size,
                        const CtxCompanions &with) {
    if (optId == QX_FB_CTX_OPT_QUEUE_STATUS) {
        QXFB_WARN("[WARN] Setting data of option (%d) is not supported! (%d)",
                  static_cast<int>(optId), QX_FB_ERR_OPTION_GET_UNSUPPORTED);
        return QX_FB_ERR_OPTION_GET_UNSUPPORTED;
    }
    int32_t rc = _setOption(ctx, optId, data, size, with);
    switch (rc) {
        case QX_FB_OK:
            QXFB_INFO("[INFO] Data for option (%d) has been successfully set!",
                      static_cast<int>(optId));
            break;
        case QX_FB_ERR_OPTION_SIZE:
            QXFB_ERROR("[ERROR] Data size (%u) for option (%d) is incorrect! (%d)", size,
                       static_cast<int>(optId), rc);
            break;
        case QX_FB_ERR_OPTION_RANGE:
            QXFB_ERROR("[ERROR] Data value (%u) for option (%d) is out of range! (%d)",
                       firstWord(data, size), static_cast<int>(optId), rc);
            break;
        case QX_FB_ERR_NO_MEMORY:
            QXFB_ERROR("[ERROR] Allocating memory for data of option (%d) is failed! (%d)",
                       static_cast<int>(optId), rc);
            break;
        case QX_FB_ERR_GUID_FORMAT:
            QXFB_ERROR("[ERROR] Format of GUID is incorrect! (%d)", rc);
            break;
        case QX_FB_ERR_PARENT_GUID_FORMAT:
            QXFB_ERROR("[ERROR] Format of parent GUID is incorrect! (%d)", rc);
            break;
        case QX_FB_ERR_OPTION_ID:
            QXFB_ERROR("[ERROR] Option ID (%d) can not be identified! (%d)", static_cast<int>(optId),
                       rc);
            break;
        default:
            QXFB_FATAL("[FATAL] Unexpected error code is catched! (%d)", rc);
            break;
    }
    return rc;
}

int32_t qx_fb_getCtxOpt(QX_FB_CTX *ctx, uint32_t optId, void *buf, uint32_t *pSize,
                        const CtxCompanions &with) {
    if (optId > QX_FB_CTX_OPT_QUEUE_STATUS) {
        QXFB_ERROR("[ERROR] Option ID (%d) can not be identified! (%d)", static_cast<int>(optId),
                   QX_FB_ERR_OPTION_ID);
        return QX_FB_ERR_OPTION_ID;
    }
    if (optId == QX_FB_CTX_OPT_CERT) {
        QXFB_WARN("[WARN] Getting data of option (%d) is not supported! (%d)",
                  static_cast<int>(optId), QX_FB_ERR_OPTION_GET_UNSUPPORTED);
        return QX_FB_ERR_OPTION_GET_UNSUPPORTED;
    }
    bool exact = true;
    const uint32_t required = _requiredGetSize(ctx, optId, &exact);
    if (buf == nullptr || (exact ? *pSize != required : *pSize < required)) {
        *pSize = required;
        QXFB_ERROR("[ERROR] Required buffer size for option (%d) data is (%d)! (%d)",
                   static_cast<int>(optId), static_cast<int>(required),
                   QX_FB_ERR_OPTION_BUFFER_SIZE);
        return QX_FB_ERR_OPTION_BUFFER_SIZE;
    }
    if ((optId == QX_FB_CTX_OPT_FBS_INFO && !(ctx->nOptFlags & QXFB_FLAG_FBS_INFO_SET)) ||
        (optId == QX_FB_CTX_OPT_GUID && !(ctx->nOptFlags & QXFB_FLAG_GUID_SET))) {
        QXFB_ERROR("[ERROR] Data for option (%d) has not been set yet! (%d)",
                   static_cast<int>(optId), QX_FB_ERR_OPTION_NOT_SET);
        return QX_FB_ERR_OPTION_NOT_SET;
    }
    if (optId == QX_FB_CTX_OPT_QUEUE_STATUS) {
        QX_FB_QUEUE_STATUS status;
        const int32_t rc = with.readQueueStatus(ctx, &status);
        if (rc != QX_FB_OK) return rc;
        std::memcpy(buf, &status, sizeof status);
    } else if (const NumericOption *opt = numericOption(optId)) {
        std::memcpy(buf, &(ctx->*opt->field), sizeof(uint32_t));
    } else if (callbackOption(optId) != nullptr) {
        void *fn = _loadCallback(ctx, optId);
        std::memcpy(buf, &fn, sizeof fn);
    } else {
        switch (optId) {
            case QX_FB_CTX_OPT_FBS_INFO: {
                CtxOptLock lock(ctx);
                std::memcpy(buf, &ctx->fbsInfo, sizeof(FBS_INFO));
                break;
            }
            case QX_FB_CTX_OPT_PROXY_INFO: {
                CtxOptLock lock(ctx);
                std::memcpy(buf, &ctx->proxyInfo, sizeof(PROXY_INFO));
                break;
            }
            case QX_FB_CTX_OPT_GUID:
                std::snprintf(static_cast<char *>(buf), *pSize, "%s", ctx->szGuid);
                break;
            case QX_FB_CTX_OPT_PARENT_GUID:
                std::snprintf(static_cast<char *>(buf), *pSize, "%s", ctx->szParentGuid);
                break;
            case QX_FB_CTX_OPT_BATCH_ENTRY_NUM:
                std::memcpy(buf, &ctx->nBatchEntryNum, sizeof(uint32_t));
                break;
            default:  // QX_FB_CTX_OPT_NET_RETRY_NUM
                std::memcpy(buf, &ctx->nNetRetryNum, sizeof(uint32_t));
                break;
        }
    }
    QXFB_INFO("[INFO] Data for option (%d) has been successfully retrieved!",
              static_cast<int>(optId));
    return QX_FB_OK;
}

int32_t qx_fb_verifyCtxRequiredOpts(QX_FB_CTX *ctx) {
    const uint32_t required = QXFB_FLAG_FBS_INFO_SET | QXFB_FLAG_CERT_SET | QXFB_FLAG_GUID_SET;
    // Read once, so that the test and the choice of the error code look at the same state.
    const uint32_t flags = ctx->nOptFlags;
    if ((flags & required) == required) return QX_FB_OK;
    // Reports the first gap in a fixed order. With only FBS_INFO set, the result is the
    // certificate error even though the GUID is missing too; the last case needs no test, because
    // at least one flag is known to be missing.
    int32_t rc = !(flags & QXFB_FLAG_FBS_INFO_SET) ? QX_FB_ERR_FBS_INFO_NOT_SET
                 : !(flags & QXFB_FLAG_CERT_SET)   ? QX_FB_ERR_CERT_NOT_SET
                                                   : QX_FB_ERR_GUID_NOT_SET;
    QXFB_WARN("[WARN] Required option has not been set yet! (%d)", rc);
    return rc;
}

// The public record's layout is the same on every target.
static_assert(sizeof(QX_FB_QUEUE_STATUS) == 48, "QX_FB_QUEUE_STATUS is 48 bytes");
static_assert(offsetof(QX_FB_QUEUE_STATUS, bytes) == 8 &&
                  offsetof(QX_FB_QUEUE_STATUS, oldestAge) == 16 &&
                  offsetof(QX_FB_QUEUE_STATUS, failedSteps) == 24 &&
                  offsetof(QX_FB_QUEUE_STATUS, lastFailureCode) == 28 &&
                  offsetof(QX_FB_QUEUE_STATUS, lastFailureTime) == 32 &&
                  offsetof(QX_FB_QUEUE_STATUS, lastDeliveryTime) == 40,
              "QX_FB_QUEUE_STATUS has the same offsets on 32-bit and 64-bit targets");
