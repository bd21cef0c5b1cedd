// Contexts: the working-folder manager, the context record and its locks,
// and the context options (18 settable, QUEUE_STATUS read-only).
//
// The context record is plain data. In shared-context mode it lives in an
// anonymous shared mapping inherited by forked children, so it holds no C++
// objects and every lock in it is process-shared. Pointers stored in it are
// valid in another process only when they point into shared memory (the
// certificate buffer); the service lists belong to the process that runs the
// service.
#ifndef QXFB_CTX_H
#define QXFB_CTX_H

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include "qxfbeng.h"

constexpr uint32_t QXFB_PATH_MAX = 1024;
constexpr uint32_t QXFB_GUID_TEXT_SIZE = 37;
constexpr uint32_t QXFB_PARENT_GUID_SIZE = 128;
constexpr uint32_t QXFB_PKG_ID_SIZE = 43;
constexpr uint32_t QXFB_DEDUP_KEY_SIZE = 41;
// The longest file name the engine gives anything it keeps in a working
// folder: packages, companions and their temporaries ("t." and a GUID is
// shorter). Allocation refuses a folder whose path can not hold it, so that
// every package path fits in QXFB_PATH_MAX bytes.
constexpr uint32_t QXFB_PKG_NAME_MAX = QXFB_PKG_ID_SIZE - 1;

// Bits of the option-set flags word.
constexpr uint32_t QXFB_FLAG_FBS_INFO_SET = 0x1;
constexpr uint32_t QXFB_FLAG_CERT_SET = 0x2;
constexpr uint32_t QXFB_FLAG_GUID_SET = 0x4;
constexpr uint32_t QXFB_FLAG_SERVICE_STARTED = 0x10000;

// Option defaults and limits.
constexpr uint32_t QXFB_DEFAULT_DNS_TIMEOUT = 10;
constexpr uint32_t QXFB_DEFAULT_CONN_TIMEOUT = 10;
constexpr uint32_t QXFB_DEFAULT_TRANS_TIMEOUT = 300;
constexpr uint32_t QXFB_DEFAULT_BATCH_TIME_INTERVAL = 300;
constexpr uint32_t QXFB_DEFAULT_BATCH_ENTRY_NUM = 100;
constexpr uint32_t QXFB_DEFAULT_BATCH_POOL_SIZE = 10240;
constexpr uint32_t QXFB_DEFAULT_RATE_LIMIT = 32;
constexpr uint32_t QXFB_DEFAULT_SIZE_LIMIT = 5242880;
constexpr uint32_t QXFB_DEFAULT_NET_RETRY_NUM = 3;
constexpr uint32_t QXFB_DNS_TIMEOUT_MAX = 86400;
constexpr uint32_t QXFB_SHARED_CERT_MIN = 5120;

// A queue list of package records (the records and the list helpers are
// the package store's, qxfb_store.h). The heads point into the heap of the
// process that owns the list.
struct FbPkgEntry;
struct FbPkgList {
    FbPkgEntry *head;
    FbPkgEntry *tail;
};

struct CfgVersionRecord;

// Handles held by one process of a shared context. A process is known by
// its PID and start time, so that the handles of a process that died are
// told from those of a later process given the same PID.
struct HandleProcRecord {
    pid_t pid;            // 0: a free record
    uint32_t nCount;      // handles created and not destroyed
    uint64_t nStartTime;  // clock ticks after boot
};
// Processes whose handles are counted one by one; the handles of any
// further process are counted together (and can not be reclaimed).
constexpr uint32_t QXFB_HANDLE_PROC_MAX = 32;

// Cached configuration versions; the records are private to one process.
struct CfgCache {
    pthread_mutex_t mutex;
    CfgVersionRecord *head;
    uint8_t bMutexReady;
};

// How the service's feedback steps went: one plain record in the context
// record (shared in shared-context mode), written by the service thread at
// the end of each step and read by anyone, both under the feedback service
// mutex. QX_FB_CTX_OPT_QUEUE_STATUS shows it; a back-off can take the run
// of failed steps from it. Times are seconds since the epoch, 0 for never.
struct FbStepCounters {
    uint32_t nFailedSteps;      // consecutive failed steps
    int32_t nLastFailureCode;   // code of the last failed step, 0 none
    int64_t nLastFailureTime;   // when it ended
    int64_t nLastDeliveryTime;  // when a step last put feedback on the server
};

// The context record, in declared order.
struct QX_FB_CTX {
    char szWorkDir[QXFB_PATH_MAX];        // 1 resolved working folder
    int32_t nLockFd;                      // 2 ".inuse" descriptor or -1
    uint32_t nOptFlags;                   // 3 option-set flags word
    pthread_mutex_t ctxStatusMutex;       // 4 shared only
    pthread_mutex_t apiMutex;             // 5 shared only
    uint8_t bListDirty;                   // 6 shared only
    pthread_mutex_t blobTransMutex;       // 7 shared only
    int32_t nPostedSignal;                // 8 shared only
    uint8_t bNetworkStop;                 // 9 shared only
    pthread_cond_t ctxStatusCond;         // 10 shared only; CLOCK_MONOTONIC deadlines
    pthread_mutex_t runServiceMutex;      // 11 shared only
    FBS_INFO fbsInfo;                     // 12
    uint8_t *pCert;                       // 13 u32 length + bytes
    uint32_t nCertCapacity;               // 14 shared only
    char szGuid[QXFB_GUID_TEXT_SIZE];     // 15
    PROXY_INFO proxyInfo;                 // 16
    uint32_t nProxyAuthMask;              // 17
    uint32_t nDnsTimeout;                 // 18
    uint32_t nConnTimeout;                // 19
    uint32_t nTransTimeout;               // 20
    uint32_t nBatchTimeInterval;          // 21
    uint32_t nBatchEntryNum;              // 22
    uint32_t nBatchPoolSize;              // 23 KiB
    QX_FB_SEND_FEEDBACK_FUNC pfnSendFeedback;    // 24
    QX_FB_PRE_FEEDBACK_FUNC pfnPreFeedback;      // 25
    QX_FB_POST_FEEDBACK_FUNC pfnPostFeedback;    // 26
    QX_FB_POST_FEEDBACK_FUNC1 pfnPostFeedback1;  // 27
    uint32_t nOffHour;                    // 28
    uint32_t nRateLimit;                  // 29 KiB/s
    char szParentGuid[QXFB_PARENT_GUID_SIZE];  // 30
    uint32_t nSizeLimit;                  // 31
    uint32_t nNetRetryNum;                // 32
    pthread_mutex_t optMutex;             // 33
    uint32_t nHandleCount;                // 34
    pthread_mutex_t handlePoolMutex;      // 35
    uint8_t bStopRequest;                 // 36 use the accessors below
    uint32_t nBatchEntryCount;            // 37
    uint32_t nBatchPoolUsed;              // 38
    FbPkgList incomingList;               // 39
    FbPkgList processList;                // 40
    FbPkgList deferredList;               // 41
    pthread_mutex_t serviceMutex;         // 42
    sigset_t serviceSigSet;               // 43 private only
    pid_t servicePid;                     // 44
    pthread_t serviceThread;              // 45
    CfgCache cfgCache;                    // 46

    // Bookkeeping of this implementation: how the record itself was
    // obtained, so that it is released the same way whatever the engine-wide
    // mode says later, and whether the service mutex exists.
    uint8_t bSharedRecord;
    uint8_t bServiceMutexReady;
    // The working folder, kept open from allocation to freeing (so that its
    // device and inode, by which folders are told apart, stay its own), and
    // that identity.
    int32_t nDirFd;
    uint64_t nDirDev;
    uint64_t nDirIno;
    // Private mode: 1 from the moment a sender has directed Active_Batch at
    // the service thread until the thread takes it, so that at most one
    // waits in the signal queue however many senders reach the criterion.
    uint8_t bActiveBatchPending;
    // How the folder takes a package name without replacing one, found by
    // the first placement (QxfbPlaceMode in qxfb_pkg.cpp; 0 = not yet
    // known). Read and written atomically; in shared mode one finding
    // serves every process.
    uint8_t nPlaceMode;
    FbStepCounters stepCounters;

    // Shared-context mode: processes die. The locks are robust where the
    // system supports it (a lock whose holder died is taken over); the
    // service owner is known by PID and start time, so that a start in
    // another process can take over a service whose process has ended; and
    // handles are counted per process, so that those of a dead process are
    // reclaimed and its temporaries removed.
    uint8_t bRobustLocks;
    uint8_t bOrphanTemps;  // a dead process may have left "t." files
    uint64_t nServiceStartTime;
    HandleProcRecord handleProcs[QXFB_HANDLE_PROC_MAX];
    // Back-off of the service, the service thread's alone (its run of
    // failed steps is stepCounters.nFailedSteps): the CLOCK_MONOTONIC time
    // in ns before which no request starts (0: none), and whether the
    // back-off state file is in the folder.
    int64_t nBackoffUntilNs;
    uint8_t bBackoffFile;
    // Private mode: an eventfd by which a stop wakes the service thread
    // whatever the state of the real-time signal queue; -1 when none (the
    // thread then looks at the stop-request flag once a second).
    int32_t nWakeFd;
};

// What other modules keep for a context in this process, and the one
// option they answer: the configuration cache's version records (set up
// when the context is allocated, freed with it), the decoded TLS identity
// (forgotten when the certificate container changes or the context is
// freed) and the queue status the service counts. The context module calls
// them through this table, so that it depends on none of those modules.
struct CtxCompanions {
    int (*initConfigCache)(CfgCache *cache);
    void (*destroyConfigCache)(CfgCache *cache);
    void (*forgetTlsIdentity)(const QX_FB_CTX *ctx);
    int32_t (*readQueueStatus)(QX_FB_CTX *ctx, QX_FB_QUEUE_STATUS *out);
};

// Engine-wide state, one copy per process. The host initialises and
// uninitialises the engine while no other engine call runs, so it carries no
// lock; the mode flag is read by every part that allocates or locks context
// memory.
//
// 0 not initialised, 1 private contexts, 2 shared contexts.
extern uint32_t sgnInitType;
// Shared-context mode: set by a type 2 initialisation; never cleared.
extern uint8_t sgbSharedCtx;

inline bool qx_fb_isEngineInitialized() { return sgnInitType != 0; }

// Manager of the working folders registered in this process.
[[nodiscard]] int32_t qx_fb_initCtxMgr();
int32_t qx_fb_uninitCtxMgr();

// Allocation and freeing (the API frame has checked the arguments; freeing
// requires a stopped service).
//
// A folder is known by its device and inode, so one folder under two names
// (a symbolic link, a bind mount) is one folder: a second context for it in
// this process is refused with -212 before its lock file is touched. The
// lock file ".inuse" is opened without following links or blocking and must
// be a regular file (else -4); it is write-locked, and the lock only counts
// when ".inuse" still names the locked file afterwards (else the lock is
// taken again). Freeing deletes ".inuse" while still holding the lock, and
// only when it is still this context's file. A folder whose path can not
// hold the longest package name (QXFB_PKG_NAME_MAX) is refused with -14.
//
// `with`: the parts of a context that other modules keep in this process
// (see CtxCompanions); the API frame passes them.
[[nodiscard]] int32_t qx_fb_allocCtx(const char *workDir, QX_FB_CTX **ppCtx,
                                     const CtxCompanions &with);
[[nodiscard]] int32_t qx_fb_freeCtx(QX_FB_CTX **ppCtx, const CtxCompanions &with);

// 1 when the mutex was initialised process-shared, 0 otherwise. The mutex
// is robust where the system supports robust futexes (see
// qx_fb_robustLocksSupported); elsewhere it is an ordinary process-shared
// mutex.
int qx_fb_createShareRWLock(pthread_mutex_t *mutex);

// True when this process can have robust mutexes: the kernel keeps a
// robust list for its threads (emulators without set_robust_list do not).
bool qx_fb_robustLocksSupported();

// Makes the context status condition variable anew (shared-context mode).
// A waiter that died inside a wait leaves the variable's waiter accounting
// for good, so the start that takes over a dead process's service calls
// this with the RunService transaction mutex held, before its own service
// thread waits. 0, or -9 (logged).
[[nodiscard]] int32_t qx_fb_resetCtxStatusCond(QX_FB_CTX *ctx);

// Options (the API frame has checked ctx, the ID range and the data pointer).
[[nodiscard]] int32_t qx_fb_setCtxOpt(QX_FB_CTX *ctx, uint32_t optId, const void *data,
                                      uint32_t size, const CtxCompanions &with);
[[nodiscard]] int32_t qx_fb_getCtxOpt(QX_FB_CTX *ctx, uint32_t optId, void *buf,
                                      uint32_t *pSize, const CtxCompanions &with);
[[nodiscard]] int32_t qx_fb_verifyCtxRequiredOpts(QX_FB_CTX *ctx);

// Takes one of the context's mutexes (`name` for the log). A process-shared
// robust mutex whose holder died is taken over: made consistent, and the
// service told to rebuild its lists from the folder.
void qx_fb_lockCtxMutex(QX_FB_CTX *ctx, pthread_mutex_t *mutex, const char *name);

// Lock wrappers. The shared-only locks are no-ops on a private context.
void qx_fb_lockCtxOpt(QX_FB_CTX *ctx);
void qx_fb_unlockCtxOpt(QX_FB_CTX *ctx);
void qx_fb_lockHandlePool(QX_FB_CTX *ctx);
void qx_fb_unlockHandlePool(QX_FB_CTX *ctx);
void qx_fb_lockBlobTrans(QX_FB_CTX *ctx);
void qx_fb_unlockBlobTrans(QX_FB_CTX *ctx);
void qx_fb_lockRunService(QX_FB_CTX *ctx);
void qx_fb_unlockRunService(QX_FB_CTX *ctx);
void qx_fb_lockApi(QX_FB_CTX *ctx);
void qx_fb_unlockApi(QX_FB_CTX *ctx);
// The batch pool lock (feedback service mutex): guards the batch entry
// count, the batch pool used size and the incoming list. The mutex exists
// from context allocation to freeing, in both modes.
void qx_fb_lockBatchPool(QX_FB_CTX *ctx);
void qx_fb_unlockBatchPool(QX_FB_CTX *ctx);
void qx_fb_signalCtxStatus(QX_FB_CTX *ctx);
// Waits on the context status condition variable with the RunService
// transaction mutex (held) until `deadline` (CLOCK_MONOTONIC). The result
// of pthread_cond_timedwait, except that a mutex taken over from a dead
// holder on the way back counts as 0 (it is made consistent here).
int qx_fb_waitCtxStatus(QX_FB_CTX *ctx, const struct timespec *deadline);

// The stop-request flag is written by a stopping thread and read by the
// transfer's progress hook on the service thread.
inline void qx_fb_setStopRequest(QX_FB_CTX *ctx, uint8_t value) {
    __atomic_store_n(&ctx->bStopRequest, value, __ATOMIC_RELEASE);
}
inline uint8_t qx_fb_getStopRequest(const QX_FB_CTX *ctx) {
    return __atomic_load_n(&ctx->bStopRequest, __ATOMIC_ACQUIRE);
}

// True when `path` (a resolved folder) is registered in this process's
// working-folder manager, by that name or as the same folder (device and
// inode) under another name.
bool qx_fb_isWorkDirRegistered(const char *path);

// 0 while the context's folder path still leads to the lock file it holds;
// -4 (logged) when the folder was removed, replaced or made again since
// allocation: the folder at that path then is another folder, which this
// context must neither fill nor drain. Any thread; takes no lock.
[[nodiscard]] int32_t qx_fb_checkWorkDir(const QX_FB_CTX *ctx);

// Scoped holders for the lock wrappers above.
template <void (*Lock)(QX_FB_CTX *), void (*Unlock)(QX_FB_CTX *)>
class CtxLockGuard {
public:
    explicit CtxLockGuard(QX_FB_CTX *ctx) : ctx_(ctx) { Lock(ctx_); }
    ~CtxLockGuard() { Unlock(ctx_); }
    CtxLockGuard(const CtxLockGuard &) = delete;
    CtxLockGuard &operator=(const CtxLockGuard &) = delete;

private:
    QX_FB_CTX *ctx_;
};
using CtxOptLock = CtxLockGuard<qx_fb_lockCtxOpt, qx_fb_unlockCtxOpt>;
using HandlePoolLock = CtxLockGuard<qx_fb_lockHandlePool, qx_fb_unlockHandlePool>;
using BlobTransLock = CtxLockGuard<qx_fb_lockBlobTrans, qx_fb_unlockBlobTrans>;
using RunServiceLock = CtxLockGuard<qx_fb_lockRunService, qx_fb_unlockRunService>;
using ApiLock = CtxLockGuard<qx_fb_lockApi, qx_fb_unlockApi>;
using BatchPoolLock = CtxLockGuard<qx_fb_lockBatchPool, qx_fb_unlockBatchPool>;

#endif  // QXFB_CTX_H
