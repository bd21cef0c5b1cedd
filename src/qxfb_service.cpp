#include "qxfb_service.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxfb_backoff.h"
#include "qxfb_crypt.h"
#include "qxfb_handle.h"
#include "qxfb_log.h"
#include "qxfb_net.h"
#include "qxfb_pkg.h"
#include "qxfb_store.h"
#include "util/qxuf_io.h"
#include "util/qxuf_proc.h"
#include "util/qxuf_sys.h"

int qx_fb_isServiceStarted(const QX_FB_CTX *ctx) {
    return (__atomic_load_n(&ctx->nOptFlags, __ATOMIC_ACQUIRE) & QXFB_FLAG_SERVICE_STARTED) != 0
               ? 1
               : 0;
}

namespace {

constexpr uint32_t kGroupMaxBlobs = QXFB_STORE_GROUP_MAX;  // blob packages in one request
constexpr uint32_t kPkgTextOffset = 2;      // the 40 characters after the prefix

int _directServiceSignal(QX_FB_CTX *ctx, int sig) {
    int err = pthread_kill(ctx->serviceThread, sig);
    if (err != 0) {
        QXFB_ERROR("[ERROR] Issuing signal (%d) to feedback service is failed!ErrorCode(%d %s)",
                   sig, err, std::strerror(err));
        return -1;
    }
    return 0;
}

bool _isShared(const QX_FB_CTX *ctx) { return ctx->bSharedRecord != 0; }

// ---------------------------------------------------------------------------
// Package names.

bool _hasPrefix(const char *id, const char *prefix) {
    return id[0] == prefix[0] && id[1] == prefix[1];
}

constexpr int64_t kSizeUnknown = QXFB_STORE_SIZE_UNKNOWN;

int64_t _pkgFileSize(const QX_FB_CTX *ctx, const char *id) { return qx_fb_storeFileSize(ctx, id); }

// The size of a package file that a stat by path could not tell now (an
// I/O error, no permission), from a descriptor of it: -1 when it is gone
// or no regular file, kSizeUnknown when that fails too. Quiet.
int64_t _pkgFileSizeByFd(const QX_FB_CTX *ctx, const char *id) {
    char path[QXFB_PATH_MAX];
    uint32_t size = sizeof path;
    if (_genFbPkgPath(ctx, id, path, &size) == nullptr) return -1;
    FdGuard fd(qxuf_sys().open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0));
    if (fd.get() < 0) return errno == ENOENT || errno == ELOOP ? -1 : kSizeUnknown;
    struct stat st;
    if (qxuf_sys().fstat(fd.get(), &st) != 0) {
        const int err = errno;
        fd.reset();
        errno = err;  // for the caller's message
        return kSizeUnknown;
    }
    if (!S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

// Payload bytes of an existing package file (0 for a file shorter than the
// tag block), -1 when it does not exist, kSizeUnknown when it could not be
// queried.
int64_t _pkgPayloadSize(const QX_FB_CTX *ctx, const char *id) {
    int64_t size = _pkgFileSize(ctx, id);
    if (size < 0) return size;
    return static_cast<int64_t>(qx_fb_storePayloadOfFile(size));
}

// ---------------------------------------------------------------------------
// Deletions after delivery reach storage at the end of each drain and at
// least once a second during a long one: a power cut can then bring back
// only a bounded number of delivered packages (sent again, a duplicate),
// without a sync per request. The state belongs to the thread that runs the
// steps (the service thread of one context).

constexpr int64_t kDeletionSyncNs = 1000000000;  // at most this long unsynced

struct DeletionSync {
    bool pending;
    int64_t since;  // monotonic time of the first unsynced deletion
};
thread_local DeletionSync tlDeletionSync = {false, 0};

int64_t _monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void _noteDeletion() {
    if (tlDeletionSync.pending) return;
    tlDeletionSync.pending = true;
    tlDeletionSync.since = _monotonicNs();
}

// Syncs the folder when deletions wait for it and `drainEnds`, or when the
// oldest waited a second. A failure is logged; the next chance tries again.
void _syncDeletions(QX_FB_CTX *ctx, bool drainEnds) {
    if (!tlDeletionSync.pending) return;
    if (!drainEnds && _monotonicNs() - tlDeletionSync.since < kDeletionSyncNs) return;
    if (qx_fb_syncWorkDir(ctx) == QX_FB_OK) tlDeletionSync.pending = false;
}

// ---------------------------------------------------------------------------
// One feedback step.

struct StepOptions {
    QX_FB_PRE_FEEDBACK_FUNC pre;
    QX_FB_POST_FEEDBACK_FUNC post;
    QX_FB_POST_FEEDBACK_FUNC1 post1;
    uint32_t offHour;
    uint32_t netRetryNum;
    uint32_t interval;  // BATCH_TIME_INTERVAL
};

StepOptions _stepOptions(QX_FB_CTX *ctx) {
    CtxOptLock lock(ctx);
    return StepOptions{ctx->pfnPreFeedback, ctx->pfnPostFeedback, ctx->pfnPostFeedback1,
                       ctx->nOffHour, ctx->nNetRetryNum, ctx->nBatchTimeInterval};
}

bool _isOffHour(uint32_t offHour) {
    if (offHour == 0) return false;
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return false;
    const int hour = local.tm_hour;
    return hour >= 0 && hour < 24 && ((offHour >> hour) & 1u) != 0;
}

// The packages of one step, detached from the process list; a BLOB group
// loaded whole by the store.
struct FeedbackGroup {
    FbPkgList list = {};
    uint32_t count = 0;
    bool blob = false;
    int64_t sizes[kGroupMaxBlobs] = {};  // payload sizes when formed, -1 unknown
    FbBlobGroup blobs;
};

// Deletes the files of an entry and frees it. `knownSize` is the payload
// size seen when the group was formed, which counts when the package file
// has gone meanwhile (an open that found its tag block bad deletes it).
// Companions are found by their files rather than by the flags of the
// entry: a package found in the folder and never offered has no flags yet,
// and a retry without companions clears them. Only while the other kind of
// the same content is queued too (a file and a dump of the same bytes share
// "h." and "d.") do the flags decide: the transfer set them only when the
// companions were this package's. A key file belongs to a dump alone.
void _deleteEntry(QX_FB_CTX *ctx, FbPkgEntry *e, int64_t knownSize, uint64_t *freed) {
    _noteDeletion();
    const FbPkgIdText pkgId = qx_fb_storeEntryId(e);
    {
        BlobTransLock lock(ctx);
        // The companions go first and the "h." companion, which a sender of
        // the same content claims, after the others: a sender that claims
        // it then never has its fresh "d." or "i." deleted here, and a crash
        // in between leaves the package alone, to be sent again alone.
        if (qx_fb_storeEntryIsFile(e)) {
            const bool dump = qx_fb_storeEntryIsDump(e);
            const FbPkgIdText other =
                qx_fb_storeEntryFileId(e, dump ? QXFB_PKG_PREFIX_FILE : QXFB_PKG_PREFIX_DUMP);
            const bool otherKind = _pkgFileSize(ctx, other.s) != -1;
            const struct {
                const char *prefix;
                bool own;
            } companions[] = {
                {QXFB_PKG_PREFIX_DUPBLOB, !otherKind || (e->pkgType & QXFB_PKG_HAS_DUPBLOB) != 0},
                {QXFB_PKG_PREFIX_DEDUPKEY, dump},
                {QXFB_PKG_PREFIX_HEADER, !otherKind || (e->pkgType & QXFB_PKG_HAS_HEADER) != 0}};
            for (const auto &companion : companions) {
                if (!companion.own) continue;
                const char *prefix = companion.prefix;
                const FbPkgIdText id = qx_fb_storeEntryFileId(e, prefix);
                int64_t fileSize = _pkgFileSize(ctx, id.s);
                // It goes now all the same (a claim left behind would turn
                // later sends of the content away): its bytes must come off.
                if (fileSize == kSizeUnknown) fileSize = _pkgFileSizeByFd(ctx, id.s);
                if (fileSize == -1) continue;
                if (fileSize == kSizeUnknown) {
                    QXFB_WARN("[WARN] Size of companion (%s) is unknown: its bytes stay counted "
                              "in the batch pool until the next start!ErrorCode(%d %s)",
                              id.s, errno, std::strerror(errno));
                }
                // A dedup key file has no tag block and counts nothing.
                if (prefix != QXFB_PKG_PREFIX_DEDUPKEY && fileSize > QXFB_PKG_TAG_BLOCK_SIZE) {
                    *freed += static_cast<uint64_t>(fileSize) - QXFB_PKG_TAG_BLOCK_SIZE;
                }
                (void)qx_fb_deleteFbPkg(ctx, id.s);
            }
        }
        const int64_t size = _pkgPayloadSize(ctx, pkgId.s);
        if (size >= 0) {
            *freed += static_cast<uint64_t>(size);
            (void)qx_fb_deleteFbPkg(ctx, pkgId.s);
        } else {
            // Gone already, or not to be stat'ed now (deleted all the same).
            if (size == kSizeUnknown) (void)qx_fb_deleteFbPkg(ctx, pkgId.s);
            if (knownSize > 0 && (e->pkgType & QXFB_PKG_UNCOUNTED) == 0) {
                *freed += static_cast<uint64_t>(knownSize);
            }
        }
    }
    qx_fb_storeFreeEntry(e);
}

enum class EntryCheck { kReady, kGone, kLater };

// Reads the tag of the entry at the head of the process list before it goes
// in a group, and the key of a dump found without one. kGone: the package
// was proved bad (and deleted by the open that found it) or is no more;
// kLater: it could not be read now (logged) and stays queued. *size is its
// payload size when kReady, the size of its file otherwise (-1 unknown).
EntryCheck _checkEntry(QX_FB_CTX *ctx, FbPkgEntry *e, int64_t *size) {
    const FbPkgIdText pkgId = qx_fb_storeEntryId(e);
    *size = _pkgPayloadSize(ctx, pkgId.s);
    if ((e->pkgType & QXFB_PKG_UNCOUNTED) != 0 && *size >= 0) {
        // Counted now, so that its deletion or delivery takes it off again.
        qx_fb_storeChargePool(ctx, static_cast<uint64_t>(*size));
        e->pkgType = static_cast<uint8_t>(e->pkgType & ~QXFB_PKG_UNCOUNTED);
    }
    FbPkgTag tag;
    int err = 0;
    if (qx_fb_dupFbPkgDataTag(ctx, pkgId.s, &tag, &err) != 0) {
        return qx_fb_isPkgGone(err) ? EntryCheck::kGone : EntryCheck::kLater;
    }
    if ((e->pkgType & QXFB_PKG_UNVERIFIED) != 0) {
        int keyErr = 0;
        char key[QXFB_DEDUP_KEY_SIZE] = "";
        if (qx_fb_storeEntryIsDump(e)) {
            if (qx_fb_getPkgDedupKey(ctx, pkgId.s, key, &keyErr) != 1) {
                // A dump without its key is no package, as at a rebuild.
                return qx_fb_isPkgGone(keyErr) ? EntryCheck::kGone : EntryCheck::kLater;
            }
            (void)qx_fb_storeSetEntryKey(e, key);
        }
        e->pkgType = static_cast<uint8_t>(e->pkgType & ~QXFB_PKG_UNVERIFIED);
    }
    *size = tag.size;
    e->nPayloadSize = tag.size;
    e->nAttempts = tag.attempts;
    return EntryCheck::kReady;
}

// Takes the next group off the head of the (non-empty) process list: one
// file package, or BLOB packages up to the group limits, each BLOB package
// loaded whole by the store. Each package's tag is read first: one proved
// bad is deleted there, one that can not be read
// now goes to the deferred list (tried again at the next activation), and
// neither holds up the packages behind it; an ID that is no package ID is
// removed with its file. false when no package was left for a group.
bool _takeGroup(QX_FB_CTX *ctx, FeedbackGroup *group) {
    QXFB_LOG_NAME("_doFeedback");
    uint64_t freed = 0;
    uint32_t deleted = 0;
    while (FbPkgEntry *head = ctx->processList.head) {
        const bool blob = qx_fb_storeEntryIsBlob(head);
        if (!blob && !qx_fb_storeEntryIsFile(head)) {
            // A record without an ID names no file.
            if (group->count > 0) break;
            QXFB_ERROR("[ERROR] Package ID () can not be identified!");
            qx_fb_storeFreeEntry(_listPop(&ctx->processList));
            if (_isShared(ctx)) {
                BatchPoolLock lock(ctx);
                if (ctx->nBatchEntryCount > 0) --ctx->nBatchEntryCount;
            }
            continue;
        }
        if (group->count > 0 && !blob) break;
        if (blob) {
            // Read whole, once: tag, payload and the group's byte limit.
            const FbLoad load = qx_fb_storeLoadBlob(ctx, head, &group->blobs, &freed);
            if (load == FbLoad::kNoRoom) break;
            if (load == FbLoad::kGone) {
                _noteDeletion();
                qx_fb_storeFreeEntry(_listPop(&ctx->processList));
                ++deleted;
                continue;
            }
            if (load == FbLoad::kLater) {
                _listAppend(&ctx->deferredList, _listPop(&ctx->processList));
                continue;
            }
            group->blob = true;
            group->sizes[group->count] = group->blobs.tag(group->count).size;
            ++group->count;
            _listAppend(&group->list, _listPop(&ctx->processList));
            if (group->count == kGroupMaxBlobs) break;
            continue;
        }
        int64_t size = -1;
        const EntryCheck check = _checkEntry(ctx, head, &size);
        if (check == EntryCheck::kGone) {
            _deleteEntry(ctx, _listPop(&ctx->processList), size, &freed);
            ++deleted;
            continue;
        }
        if (check == EntryCheck::kLater) {
            _listAppend(&ctx->deferredList, _listPop(&ctx->processList));
            continue;
        }
        group->sizes[group->count++] = size;
        _listAppend(&group->list, _listPop(&ctx->processList));
        break;  // a file package goes alone
    }
    if (deleted > 0) (void)qx_fb_storeSettleDeleted(ctx, freed, deleted);
    return group->count > 0;
}

// Reads the payload of the group's file package, decrypted, into one heap
// buffer for the pre-feedback callback. false on any failure (logged);
// *buf is then null.
bool _readGroup(QX_FB_CTX *ctx, const FeedbackGroup &group, uint8_t **buf, uint32_t *len) {
    QXFB_LOG_NAME("_doFeedback");
    *buf = nullptr;
    *len = 0;
    const FbPkgIdText pkgId = qx_fb_storeEntryId(group.list.head);
    if (group.sizes[0] < 0 || group.sizes[0] > INT32_MAX) {
        QXFB_ERROR("[ERROR] Getting size of package (%s) is failed!", pkgId.s);
        return false;
    }
    const auto size = static_cast<uint32_t>(group.sizes[0]);
    auto *data = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
    if (data == nullptr) {
        QXFB_ERROR("[ERROR] Allocating memory for a group of packages is failed!");
        return false;
    }
    FbPkgTag tag;
    // A read-only descriptor has no tag to write back: it is closed as it is.
    FdGuard fd(qx_fb_openFbPkgForReadOnly(ctx, pkgId.s, &tag));
    if (fd.get() < 0) {
        QXFB_ERROR("[ERROR] Opening file of package (%s) for reading is failed!", pkgId.s);
        std::free(data);
        return false;
    }
    const ssize_t got = size > 0 ? qxuf_readFull(fd.get(), data, size) : 0;
    fd.reset();
    if (got < 0 || static_cast<uint32_t>(got) != size) {
        QXFB_ERROR("[ERROR] Reading file of package (%s) is failed!", pkgId.s);
        std::free(data);
        return false;
    }
    qx_fb_decryptInfo(data, size);
    *buf = data;
    *len = size;
    return true;
}

// Shows the pre-feedback callback what the step would send: a BLOB group's
// records as the store loaded them (the request body itself), a file
// package's decrypted payload. The callback's answer, or -1 with
// *readFailed set when the content could not be had (logged).
int _askPreFeedback(QX_FB_CTX *ctx, const StepOptions &opt, FeedbackGroup &group, bool *readFailed) {
    QXFB_LOG_NAME("_doFeedback");
    *readFailed = false;
    if (group.blob) {
        uint32_t i = 0;
        for (const FbPkgEntry *e = group.list.head; e != nullptr; e = e->next, ++i) {
            if (group.blobs.malformed(i)) {
                QXFB_ERROR("[ERROR] Content of BLOB package (%s) is incorrect!",
                           qx_fb_storeEntryId(e).s);
                *readFailed = true;
                return -1;
            }
        }
        return opt.pre(group.blobs.body(), group.blobs.bodyLen());
    }
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (!_readGroup(ctx, group, &buf, &len)) {
        *readFailed = true;
        return -1;
    }
    const int answer = opt.pre(buf, len);
    std::free(buf);
    return answer;
}

void _callPostFeedback(const StepOptions &opt, int outcome) {
    QXFB_LOG_NAME("_doFeedback");
    if (opt.post1 != nullptr) {
        int rc = opt.post1(outcome);
        if (rc != 0) {
            QXFB_ERROR("[ERROR] Post-feedback1 function returns failure! (%d)", rc);
        } else {
            QXFB_INFO("[INFO] Post-feedback1 function returns success!");
        }
    }
    if (outcome != -1 && opt.post != nullptr) {
        int rc = opt.post();
        if (rc != 0) {
            QXFB_ERROR("[ERROR] Post-feedback function returns failure! (%d)", rc);
        } else {
            QXFB_INFO("[INFO] Post-feedback function returns success!");
        }
    }
}

// The transfer undoes its attempt for a refused blend; when the package was
// already offered alone that refusal is counted here as the failed attempt
// it is, so that NET_RETRY_NUM bounds it like any other failure.
void _countRefusedAttempt(QX_FB_CTX *ctx, const char *id) {
    (void)qx_fb_countFbPkgAttempt(ctx, id);
}

// A package of the group could not be stat'ed, opened or read.
bool _isReadFailure(int32_t rc) {
    return rc == QX_FB_ERR_PKG_SIZE || rc == QX_FB_ERR_PKG_OPEN_READ || rc == QX_FB_ERR_FILE_READ;
}

bool _isNetworkError(int32_t rc) {
    return rc == QX_FB_ERR_NET_INIT || rc == QX_FB_ERR_NET_TRANSFER || rc == QX_FB_ERR_NET_RESPONSE;
}

// ---------------------------------------------------------------------------
// Back-off. After a step whose server was away, busy or failing, no request
// starts before ctx->nBackoffUntilNs; the wait doubles with each such step
// in a row, a Retry-After lengthens it, and a delivery ends it. The time is
// kept in the state file as well, so that a restart honours it. A back-off
// concerns the server it was earned with: another FBS_INFO ends it.

constexpr int64_t kNsPerMs = 1000000;

// What a step's transfer says about the server.
enum class StepVerdict : uint8_t {
    kNone,          // no transfer was made (or a stop cut it short)
    kDelivered,     // sent, or judged duplicate or too large
    kItemFailed,    // the item alone: refused (4xx), unreadable, a callback's failure
    kServerFailed,  // away, busy or failing: the drain ends and the service backs off
};

StepVerdict _judgeTransfer(int32_t rc) {
    if (rc >= 0 || rc == QX_FB_ERR_NET_DUPLICATED || rc == QX_FB_ERR_NET_TOO_LARGE) {
        return StepVerdict::kDelivered;
    }
    if (!_isNetworkError(rc)) return StepVerdict::kItemFailed;
    const NetLastRequest &last = qx_fb_netLastRequest();
    if (!last.performed || !last.reached || !last.answered || qx_fb_isTemporaryStatus(last.status)) {
        return StepVerdict::kServerFailed;
    }
    // A refusal concerns the request's own items; anything else (500 and
    // the like) is the server's.
    if (last.status >= 400 && last.status < 500) return StepVerdict::kItemFailed;
    return StepVerdict::kServerFailed;
}

// The server the current back-off concerns (the service thread's).
thread_local FBS_INFO tlBackoffServer = {};

FBS_INFO _currentServer(QX_FB_CTX *ctx) {
    CtxOptLock lock(ctx);
    FBS_INFO fbs = ctx->fbsInfo;
    fbs.host[sizeof fbs.host - 1] = '\0';
    return fbs;
}

bool _sameServer(const FBS_INFO &a, const FBS_INFO &b) {
    return a.port == b.port && std::strncmp(a.host, b.host, sizeof a.host) == 0;
}

void _endBackoff(QX_FB_CTX *ctx) {
    ctx->nBackoffUntilNs = 0;
    if (ctx->bBackoffFile != 0) {
        qx_fb_removeBackoffState(ctx);
        ctx->bBackoffFile = 0;
    }
}

// True while no request may start. A back-off earned with another server
// ends here, and so does its run of failed steps.
bool _isBackingOff(QX_FB_CTX *ctx) {
    if (ctx->nBackoffUntilNs == 0 && ctx->bBackoffFile == 0) return false;
    if (!_sameServer(_currentServer(ctx), tlBackoffServer)) {
        _endBackoff(ctx);
        BatchPoolLock lock(ctx);
        ctx->stepCounters.nFailedSteps = 0;
        return false;
    }
    return ctx->nBackoffUntilNs != 0 && _monotonicNs() < ctx->nBackoffUntilNs;
}

// After the `failed`-th failed step in a row.
void _startBackoff(QX_FB_CTX *ctx, uint32_t interval, uint32_t failed) {
    tlBackoffServer = _currentServer(ctx);
    uint64_t waitMs = qx_fb_backoffWaitMs(interval, failed != 0 ? failed : 1);
    const NetLastRequest &last = qx_fb_netLastRequest();
    if (last.performed && (last.status == 429 || last.status == 503)) {
        const int64_t now = qx_fb_retryAfterNow(last.date, static_cast<int64_t>(time(nullptr)));
        const int64_t asked = qx_fb_retryAfterSeconds(last.retryAfter, now);
        if (asked >= 0 && static_cast<uint64_t>(asked) * 1000 > waitMs) {
            waitMs = static_cast<uint64_t>(asked) * 1000;
        }
    }
    ctx->nBackoffUntilNs = _monotonicNs() + static_cast<int64_t>(waitMs) * kNsPerMs;
    const auto waitSeconds = static_cast<uint32_t>((waitMs + 999) / 1000);
    QXFB_INFO("[INFO] Feedback service waits %u second(s) before its next request (failed steps: %u)!",
              waitSeconds, failed);
    // Rounded up: a restart reads whole seconds and must not come early.
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t untilMs = static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / kNsPerMs +
                            static_cast<int64_t>(waitMs);
    const BackoffState state{(untilMs + 999) / 1000, waitSeconds, failed};
    if (qx_fb_writeBackoffState(ctx, tlBackoffServer, state) == QX_FB_OK) ctx->bBackoffFile = 1;
}

// A back-off kept by an earlier run of the service, for the current server
// (on the starting thread, before the service thread exists). Its run of
// failed steps goes on.
void _loadBackoff(QX_FB_CTX *ctx) {
    ctx->nBackoffUntilNs = 0;
    ctx->bBackoffFile = 0;
    BackoffState state;
    if (qx_fb_readBackoffState(ctx, _currentServer(ctx), &state) != 1) return;
    ctx->bBackoffFile = 1;
    {
        BatchPoolLock lock(ctx);
        FbStepCounters &c = ctx->stepCounters;
        if (c.nFailedSteps < state.failedSteps) c.nFailedSteps = state.failedSteps;
    }
    const uint32_t left = qx_fb_backoffSecondsLeft(state, time(nullptr));
    if (left == 0) return;
    ctx->nBackoffUntilNs = _monotonicNs() + static_cast<int64_t>(left) * 1000 * kNsPerMs;
    QXFB_INFO("[INFO] Feedback service waits %u second(s) before its next request (failed steps: %u)!", left,
              state.failedSteps);
}

// ---------------------------------------------------------------------------
// The service thread.

struct ServiceTimes {
    uint32_t interval;  // BATCH_TIME_INTERVAL, 0 for no timer
    uint32_t entryNum;  // BATCH_ENTRY_NUM
};

ServiceTimes _serviceTimes(QX_FB_CTX *ctx) {
    CtxOptLock lock(ctx);
    return ServiceTimes{ctx->nBatchTimeInterval, ctx->nBatchEntryNum};
}

// An activation of a context whose folder was removed or replaced would
// drain another context's folder: it is left out (and logged).
bool _activateIfFolderOurs(QX_FB_CTX *ctx) {
    if (qx_fb_checkWorkDir(ctx) != QX_FB_OK) return false;
    _activateBatch(ctx);
    return true;
}

// The batch timer runs to an absolute CLOCK_MONOTONIC deadline in ns (0:
// none), set again whenever the thread has handled a service signal or the
// timer. While the service backs off the deadline is the end of the back-off,
// with or without a batch timer: the requests held back go then. Otherwise
// it is the next batch timer, jittered (qx_fb_nextTimerMs); the first timer
// of a service falls anywhere in its first interval.
int64_t _nextDeadlineNs(QX_FB_CTX *ctx, uint32_t interval, bool first) {
    if (_isBackingOff(ctx)) {
        if (!first || interval == 0) return ctx->nBackoffUntilNs;
    }
    if (interval == 0) return 0;
    const uint64_t ms = first ? qx_fb_firstTimerMs(interval) : qx_fb_nextTimerMs(interval);
    const int64_t timer = _monotonicNs() + static_cast<int64_t>(ms) * kNsPerMs;
    // A back-off read at start is honoured: no activation before its end.
    return ctx->nBackoffUntilNs > timer ? ctx->nBackoffUntilNs : timer;
}

// The deadline passed: whether it activates a batch (the batch timer, or
// the end of a back-off).
bool _deadlineActivates(QX_FB_CTX *ctx, uint32_t interval) {
    const bool backoffEnded = ctx->nBackoffUntilNs != 0 && !_isBackingOff(ctx);
    if (backoffEnded) ctx->nBackoffUntilNs = 0;
    return interval != 0 || backoffEnded;
}

bool _hasPassed(int64_t deadlineNs) { return deadlineNs != 0 && _monotonicNs() >= deadlineNs; }

// The longest a private-mode service waits without looking at the
// stop-request flag: a stop whose signal could not be queued (the system's
// real-time signal queue full) is seen within this time.
constexpr int64_t kStopCheckNs = 1000000000;

// The time left until `deadlineNs` (0: none), at most `capNs`; zero once it
// has passed.
struct timespec _timeLeft(int64_t deadlineNs, int64_t capNs) {
    int64_t left = deadlineNs == 0 ? capNs : deadlineNs - _monotonicNs();
    if (left < 0) left = 0;
    if (left > capNs) left = capNs;
    return timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
}

constexpr int kWokenForStop = -2;

// How the private-mode thread waits for its signals, its deadline and a
// stop. With a signalfd for the three service signals and the context's
// wake-up eventfd it sleeps until one of them or the deadline, with no
// periodic wake-up; a stop writes the eventfd, which no full signal queue
// can refuse. Without them (no descriptor to be had) it falls back to
// sigtimedwait, bounded by a second so that a stop whose signal was
// refused is still seen.
class PrivateWaiter {
public:
    explicit PrivateWaiter(QX_FB_CTX *ctx) : ctx_(ctx) {
        sigFd_ = signalfd(-1, &ctx->serviceSigSet, SFD_NONBLOCK | SFD_CLOEXEC);
        if (sigFd_ < 0) {
            const int err = errno;
            QXFB_WARN("[WARN] Feedback service waits without a signal descriptor!ErrorCode(%d %s)", err,
                      std::strerror(err));
        }
    }
    ~PrivateWaiter() {
        if (sigFd_ >= 0) (void)close(sigFd_);
    }
    PrivateWaiter(const PrivateWaiter &) = delete;
    PrivateWaiter &operator=(const PrivateWaiter &) = delete;

    // The signal taken, kWokenForStop, or -1 (timed out: *timedOut; or
    // interrupted). `poll`: do not wait at all.
    int wait(int64_t deadlineNs, bool poll, bool *timedOut) {
        *timedOut = false;
        if (sigFd_ < 0 || ctx_->nWakeFd < 0) {
            const struct timespec left = poll ? timespec{0, 0} : _timeLeft(deadlineNs, kStopCheckNs);
            const int sig = sigtimedwait(&ctx_->serviceSigSet, nullptr, &left);
            *timedOut = sig < 0 && errno == EAGAIN;
            return sig;
        }
        struct pollfd fds[2] = {{sigFd_, POLLIN, 0}, {ctx_->nWakeFd, POLLIN, 0}};
        struct timespec left = {0, 0};
        if (!poll && deadlineNs != 0) left = _timeLeft(deadlineNs, INT64_MAX);
        const int n = ppoll(fds, 2, poll || deadlineNs != 0 ? &left : nullptr, nullptr);
        if (n < 0) return -1;  // a host signal handled on this thread
        if (n == 0) {
            *timedOut = true;
            return -1;
        }
        if ((fds[1].revents & POLLIN) != 0) return kWokenForStop;
        struct signalfd_siginfo info;
        const ssize_t got = read(sigFd_, &info, sizeof info);
        if (got != static_cast<ssize_t>(sizeof info)) return -1;
        return static_cast<int>(info.ssi_signo);
    }

private:
    QX_FB_CTX *ctx_;
    int sigFd_ = -1;
};

// A host signal handled on this thread interrupts the wait but does not
// move the deadline.
//
// A step that did something is followed by the next at once. Its
// Perform_Feedback is still directed at the thread (so that a Stop_Service,
// the lowest of the three, is taken first), but the thread does not depend
// on it: while a step is due it only polls for signals, and performs the
// step when none is pending, also when the signal could not be queued.
void _runPrivateService(QX_FB_CTX *ctx) {
    QXFB_LOG_NAME("_runService");
    PrivateWaiter waiter(ctx);
    const ServiceTimes times = _serviceTimes(ctx);
    int64_t deadline = _nextDeadlineNs(ctx, times.interval, true);
    bool stepDue = false;
    for (;;) {
        if (qx_fb_getStopRequest(ctx) != 0) {
            QXFB_DEBUG("[DEBUG] Stop is requested for feedback service!");
            QXFB_INFO("[INFO] Feedback service has been successfully terminated!");
            return;
        }
        // A connection kept after a drain is closed when its idle limit
        // passes: the thread wakes up for that once.
        int64_t waitUntil = deadline;
        const int32_t connLeftMs = qx_fb_netSessionExpire();
        if (connLeftMs >= 0) {
            const int64_t expiry = _monotonicNs() + static_cast<int64_t>(connLeftMs) * kNsPerMs;
            if (waitUntil == 0 || expiry < waitUntil) waitUntil = expiry;
        }
        bool timedOut = false;
        const int sig = waiter.wait(waitUntil, stepDue, &timedOut);
        if (sig == kWokenForStop) continue;  // the flag is looked at above
        bool kick = false;
        if (sig == qx_fb_sigStopService()) {
            QXFB_DEBUG("[DEBUG] Signal is acquired to stop feedback service!");
            QXFB_INFO("[INFO] Feedback service has been successfully terminated!");
            return;
        }
        if (sig == qx_fb_sigActiveBatch()) {
            // Taken: the next sender that reaches the criterion signals again.
            __atomic_store_n(&ctx->bActiveBatchPending, 0, __ATOMIC_RELEASE);
            QXFB_DEBUG("[DEBUG] Signal is acquired to activate batch process!");
            kick = _activateIfFolderOurs(ctx);
            deadline = _nextDeadlineNs(ctx, times.interval, false);
        } else if (sig == qx_fb_sigPerformFeedback() || (timedOut && stepDue)) {
            QXFB_DEBUG("[DEBUG] Signal is acquired to perform feedback process!");
            stepDue = false;
            kick = _doFeedback(ctx) == 1;
            deadline = _nextDeadlineNs(ctx, times.interval, false);
            // The drain is over: its connection stays for the idle limit.
            if (!kick) qx_fb_netSessionIdle();
        } else if (timedOut && _hasPassed(deadline)) {
            if (_deadlineActivates(ctx, times.interval)) {
                QXFB_DEBUG("[DEBUG] It is time to activate batch process!");
                kick = _activateIfFolderOurs(ctx);
            }
            deadline = _nextDeadlineNs(ctx, times.interval, false);
        }
        // Anything else is an interrupted wait or a look at the stop
        // request: the deadline stands.
        if (kick) {
            QXFB_DEBUG("[DEBUG] Signal is issued to trigger next feedback process!");
            (void)_issueDoFeedback(ctx);
            stepDue = true;
        }
    }
}

bool _isStopPosted(QX_FB_CTX *ctx) {
    RunServiceLock lock(ctx);
    return ctx->nPostedSignal == qx_fb_sigStopService();
}

uint32_t _batchEntryCount(QX_FB_CTX *ctx) {
    BatchPoolLock lock(ctx);
    return ctx->nBatchEntryCount;
}

// Steps until one does not return 1. A posted Stop_Service ends the drain
// after the current step, so that a stop does not wait for a whole backlog.
void _drain(QX_FB_CTX *ctx) {
    QXFB_LOG_NAME("_runService");
    int counter = 0;
    int rc;
    do {
        ++counter;
        QXFB_DEBUG("[DEBUG] Start to trigger next feedback process(%d)!", counter);
        rc = _doFeedback(ctx);
    } while (rc == 1 && !_isStopPosted(ctx));
    qx_fb_netSessionIdle();  // the drain's connection stays for the idle limit
}

// Activation and drain. true when the pass took entries out of the batch
// pool (delivered, discarded or dropped).
bool _activateAndDrain(QX_FB_CTX *ctx) {
    if (qx_fb_checkWorkDir(ctx) != QX_FB_OK) return false;
    // Handles and temporaries of senders that have died since.
    (void)qx_fb_reclaimHandles(ctx);
    _activateBatch(ctx);
    const uint32_t before = _batchEntryCount(ctx);
    _drain(ctx);
    return _batchEntryCount(ctx) < before;
}

constexpr int64_t kNoDeadlineWaitNs = 86400LL * 1000000000LL;

// Waits for a posted signal until the deadline (CLOCK_MONOTONIC ns, 0:
// none). Returns the signal taken (0 when none); *timedOut tells whether
// the deadline passed. A signal posted at the moment of the time-out is
// taken as a signal.
int _waitPostedSignal(QX_FB_CTX *ctx, int64_t deadlineNs, bool *timedOut) {
    *timedOut = false;
    RunServiceLock lock(ctx);
    if (ctx->nPostedSignal == 0) {
        // Without a deadline the wait is bounded by a day; its end does
        // nothing.
        const int64_t until = deadlineNs != 0 ? deadlineNs : _monotonicNs() + kNoDeadlineWaitNs;
        const struct timespec deadline = {static_cast<time_t>(until / 1000000000),
                                          static_cast<long>(until % 1000000000)};
        while (ctx->nPostedSignal == 0) {
            int rc = qx_fb_waitCtxStatus(ctx, &deadline);
            if (rc != 0 && rc != EINTR) {
                *timedOut = true;
                break;
            }
        }
    }
    const int sig = ctx->nPostedSignal;
    ctx->nPostedSignal = 0;
    if (sig != 0) *timedOut = false;
    return sig;
}

void _runSharedService(QX_FB_CTX *ctx) {
    QXFB_LOG_NAME("_runService");
    const ServiceTimes times = _serviceTimes(ctx);
    int64_t deadline = _nextDeadlineNs(ctx, times.interval, true);
    // The count criterion activates without a signal only on the first pass
    // and after a pass that made progress: entries that stay in the pool
    // (deferred by the host, kept after a failure) would otherwise be
    // offered again and again without a pause.
    bool progressed = true;
    for (;;) {
        // A connection kept after a drain goes once its idle limit has
        // passed (seen at the next wake-up or request in this mode).
        (void)qx_fb_netSessionExpire();
        const uint32_t count = _batchEntryCount(ctx);
        const bool netStop = __atomic_load_n(&ctx->bNetworkStop, __ATOMIC_ACQUIRE) != 0;
        int sig = 0;
        if (count < times.entryNum || netStop || !progressed || _isBackingOff(ctx)) {
            bool timedOut = false;
            sig = _waitPostedSignal(ctx, deadline, &timedOut);
            if (sig == qx_fb_sigStopService()) {
                QXFB_DEBUG("[DEBUG] Signal is acquired to stop feedback service!");
                QXFB_INFO("[INFO] Feedback service has been successfully terminated!");
                return;
            }
            if (timedOut) {
                if (_deadlineActivates(ctx, times.interval)) {
                    QXFB_DEBUG("[DEBUG] It is time to activate batch process!");
                    __atomic_store_n(&ctx->bNetworkStop, 0, __ATOMIC_RELEASE);
                    progressed = _activateAndDrain(ctx);
                }
                sig = 0;
            }
        } else {
            QXFB_DEBUG(
                "[DEBUG] Batch entries(%d) is still beyond the criterion! Continue to DO "
                "active bach",
                static_cast<int>(count));
            sig = qx_fb_sigActiveBatch();
        }
        if (sig == qx_fb_sigActiveBatch()) {
            QXFB_DEBUG("[DEBUG] Signal is acquired to activate batch process!");
            progressed = _activateAndDrain(ctx);
        } else if (sig == qx_fb_sigPerformFeedback()) {
            QXFB_DEBUG("[DEBUG] Signal is acquired to perform feedback process!");
            if (_doFeedback(ctx) == 1 && !_isStopPosted(ctx)) {
                _drain(ctx);
            } else {
                qx_fb_netSessionIdle();
            }
        }
        deadline = _nextDeadlineNs(ctx, times.interval, false);
        if (_isStopPosted(ctx)) {
            QXFB_DEBUG("[DEBUG] Signal is acquired to stop feedback service during _runService!");
            QXFB_INFO("[INFO] Feedback service has been successfully terminated!");
            return;
        }
    }
}

void _closeWakeFd(QX_FB_CTX *ctx) {
    if (ctx->nWakeFd >= 0) (void)close(ctx->nWakeFd);
    ctx->nWakeFd = -1;
}

void _freeServiceLists(QX_FB_CTX *ctx) {
    _freeList(&ctx->processList);
    _freeList(&ctx->deferredList);
    BatchPoolLock lock(ctx);
    _freeList(&ctx->incomingList);
}

}  // namespace

// ---------------------------------------------------------------------------
// Signals

int qx_fb_issueActiveBatch(QX_FB_CTX *ctx) {
    // One pending Active_Batch activates everything registered so far.
    if (__atomic_exchange_n(&ctx->bActiveBatchPending, 1, __ATOMIC_ACQ_REL) != 0) {
        QXFB_DEBUG("[DEBUG] Active_Batch is already pending for feedback service!");
        return 0;
    }
    const int rc = _directServiceSignal(ctx, qx_fb_sigActiveBatch());
    if (rc != 0) __atomic_store_n(&ctx->bActiveBatchPending, 0, __ATOMIC_RELEASE);
    return rc;
}

int _issueDoFeedback(QX_FB_CTX *ctx) {
    return _directServiceSignal(ctx, qx_fb_sigPerformFeedback());
}

int _issueStopService(QX_FB_CTX *ctx) {
    qx_fb_setStopRequest(ctx, 1);
    if (ctx->nWakeFd >= 0) {
        // Never refused for a full signal queue; the signal follows as well.
        const uint64_t one = 1;
        ssize_t n;
        do {
            n = write(ctx->nWakeFd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
    return _directServiceSignal(ctx, qx_fb_sigStopService());
}

void qx_fb_notifyBatchEntries(QX_FB_CTX *ctx) {
    QXFB_LOG_NAME("qx_fb_sendFbData");
    const bool shared = ctx->bSharedRecord != 0;
    // Written by the service thread, possibly in another process.
    if (shared && __atomic_load_n(&ctx->bNetworkStop, __ATOMIC_ACQUIRE) != 0) {
        QXFB_INFO("[INFO] Stop issuing Active_Batch signal until timeout! ");
        return;
    }
    uint32_t count;
    {
        BatchPoolLock lock(ctx);
        count = ctx->nBatchEntryCount;
    }
    if (count < ctx->nBatchEntryNum) return;
    QXFB_INFO("[INFO] Number of batch entries has reached the criterion!");
    if (!shared) {
        (void)qx_fb_issueActiveBatch(ctx);
        return;
    }
    RunServiceLock lock(ctx);
    if (ctx->nPostedSignal == qx_fb_sigStopService()) {
        QXFB_INFO("[INFO] Ready to stop feedback service!");
        return;
    }
    ctx->nPostedSignal = qx_fb_sigActiveBatch();
    qx_fb_signalCtxStatus(ctx);
}

// ---------------------------------------------------------------------------
// Feedback cycle

bool _rebuildDeferList(QX_FB_CTX *ctx, bool liveHandles) {
    const bool first = !_isShared(ctx) || !qx_fb_storeIsRebuiltOnce(ctx);
    FbRebuildTally tally;
    {
        BlobTransLock lock(ctx);
        qx_fb_storeScanFolder(ctx, &ctx->deferredList, first && !liveHandles, &tally);
    }
    qx_fb_storeFinishRebuild(ctx, first, tally, liveHandles);
    return tally.opened && tally.complete;
}

void _activateBatch(QX_FB_CTX *ctx) {
    const bool shared = _isShared(ctx);
    if (shared) {
        bool rebuilt = false;
        bool first = false;
        FbRebuildTally tally{};
        {
            BlobTransLock lock(ctx);
            if (__atomic_load_n(&ctx->bListDirty, __ATOMIC_ACQUIRE) != 0) {
                _freeList(&ctx->processList);
                _freeList(&ctx->deferredList);
                first = !qx_fb_storeIsRebuiltOnce(ctx);
                qx_fb_storeScanFolder(ctx, &ctx->deferredList, first, &tally);
                // A listing that failed part of the way is made again.
                __atomic_store_n(&ctx->bListDirty, tally.opened && tally.complete ? 0 : 1,
                                 __ATOMIC_RELEASE);
                rebuilt = true;
            }
        }
        if (rebuilt) {
            {
                BatchPoolLock lock(ctx);
                _freeList(&ctx->incomingList);
            }
            qx_fb_storeFinishRebuild(ctx, first, tally);
        }
    }
    _listConcat(&ctx->processList, &ctx->deferredList);
    {
        BatchPoolLock lock(ctx);
        _listConcat(&ctx->processList, &ctx->incomingList);
        if (!shared) ctx->nBatchEntryCount = 0;
    }
    FbPkgList blobs{};
    FbPkgList files{};
    while (FbPkgEntry *e = _listPop(&ctx->processList)) {
        if (qx_fb_storeEntryIsBlob(e)) {
            _listAppend(&blobs, e);
        } else if (qx_fb_storeEntryIsFile(e)) {
            _listAppend(&files, e);
        } else {
            qx_fb_storeFreeEntry(e);  // a record without an ID names no file
        }
    }
    _listConcat(&ctx->processList, &blobs);
    _listConcat(&ctx->processList, &files);
    if (shared) {
        const uint32_t n = _listCount(&ctx->processList);
        BatchPoolLock lock(ctx);
        ctx->nBatchEntryCount = n;
    }
    QXFB_INFO("[INFO] Batch process has been successfully activated!");
}

namespace {

// What a step tells the step counters: the code it failed with, or whether
// the server gave an answer the service accepts.
struct StepReport {
    int32_t failure = QX_FB_OK;  // code of a failed step
    bool answered = false;       // a transfer ended in an accepted answer
    bool delivered = false;      // ... that put the feedback on the server
    StepVerdict verdict = StepVerdict::kNone;  // what the transfer says of the server
};

int64_t _epochSeconds() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec);
}

// The end of a step in the counters: a failure lengthens the run of failed
// steps, an accepted answer ends it; anything else leaves them as they are.
// Returns the run of failed steps after this one.
uint32_t _countStep(QX_FB_CTX *ctx, int outcome, const StepReport &report) {
    const int64_t now = _epochSeconds();
    BatchPoolLock lock(ctx);
    FbStepCounters &c = ctx->stepCounters;
    if (outcome != -1 && !report.answered) return c.nFailedSteps;
    if (outcome == -1) {
        if (c.nFailedSteps < UINT32_MAX) ++c.nFailedSteps;
        c.nLastFailureCode = report.failure != QX_FB_OK ? report.failure : QX_FB_ERR_FAILURE;
        c.nLastFailureTime = now;
        return c.nFailedSteps;
    }
    c.nFailedSteps = 0;
    if (report.delivered) c.nLastDeliveryTime = now;
    return 0;
}

int _doFeedbackStep(QX_FB_CTX *ctx, StepReport *report) {
    QXFB_LOG_NAME("_doFeedback");
    // A private-mode stop is on its way: leave everything for the next start.
    if (qx_fb_getStopRequest(ctx) != 0) return 0;
    const StepOptions opt = _stepOptions(ctx);
    if (_isOffHour(opt.offHour)) {
        QXFB_INFO("[INFO] Network is suspended during off-hours!");
        return 0;
    }
    if (ctx->processList.head == nullptr) {
        QXFB_DEBUG("[DEBUG] No package is waiting to transfer now!");
        return 0;
    }
    if (_isBackingOff(ctx)) {
        QXFB_DEBUG("[DEBUG] Feedback service is backing off; no request now!");
        return 0;
    }
    FeedbackGroup group;
    if (!_takeGroup(ctx, &group)) return 1;

    int outcome = 1;
    bool send = true;
    int32_t transferRc = QX_FB_OK;
    uint32_t unread = 0;  // packages of the group that could not be read now
    // The group failed because a package could not be read: it is kept
    // and the drain goes on with the next group.
    bool readFailed = false;
    bool transferred = false;
    qx_fb_netForgetLastRequest();
    if (opt.pre != nullptr) {
        send = false;
        const int answer = _askPreFeedback(ctx, opt, group, &readFailed);
        if (readFailed) {
            report->failure = QX_FB_ERR_FILE_READ;
            outcome = -1;
        } else {
            if (answer == 0) {
                QXFB_INFO("[INFO] Pre-feedback function instructs service to send package!");
                send = true;
            } else if (answer == 1) {
                QXFB_INFO("[INFO] Pre-feedback function instructs service to discard package!");
            } else if (answer == 2) {
                _listConcat(&ctx->deferredList, &group.list);
                QXFB_INFO("[INFO] Pre-feedback function instructs service to defer the transfer!");
            } else {
                QXFB_ERROR("[ERROR] Performing pre-feedback function is failed! (%d)", answer);
                report->failure = QX_FB_ERR_FAILURE;
                outcome = -1;
            }
        }
    }
    if (send && qx_fb_getStopRequest(ctx) != 0) {
        // Cut short by a stop: a host that was asked hears that the group
        // did not go (it stays for the next start).
        if (opt.pre != nullptr) _callPostFeedback(opt, -1);
        _listPrepend(&ctx->processList, &group.list);
        return 0;
    }
    if (send && group.blob) {
        const uint32_t n = group.count;
        transferRc = qx_fb_transferBlob(ctx, group.blobs.body(), group.blobs.bodyLen(), n);
        transferred = true;
        if (transferRc < 0) {
            QXFB_ERROR("[ERROR] Transferring %u BLOB(s) is failed! (%d)", n, transferRc);
            report->failure = transferRc;
            outcome = -1;
        } else {
            QXFB_INFO("[INFO] %u BLOB(s) have been successfully transferred!", n);
            report->answered = report->delivered = true;
            outcome = 1;
        }
    } else if (send) {
        FbPkgEntry *e = group.list.head;
        const FbPkgIdText pkgId = qx_fb_storeEntryId(e);
        const bool wasAlone = e->pkgType == QXFB_PKG_KIND_FILE;
        transferRc = qx_fb_transferFile(ctx, pkgId.s, e);
        report->answered = transferRc >= 0 || transferRc == QX_FB_ERR_NET_DUPLICATED ||
                           transferRc == QX_FB_ERR_NET_TOO_LARGE ||
                           (transferRc == QX_FB_ERR_BLEND_UNSUPPORTED && !wasAlone);
        report->delivered = transferRc >= 0 || transferRc == QX_FB_ERR_NET_DUPLICATED;
        if (!report->answered) report->failure = transferRc;
        transferred = true;
        if (transferRc == QX_FB_ERR_NET_DUPLICATED) {
            QXFB_INFO("[INFO] Duplicated file (%s) is not transferred!", pkgId.s);
            outcome = 1;
        } else if (transferRc == QX_FB_ERR_NET_TOO_LARGE) {
            QXFB_INFO("[INFO] File (%s) is too large and discarded directly!", pkgId.s);
            outcome = 1;
        } else if (transferRc == QX_FB_ERR_BLEND_UNSUPPORTED && !wasAlone) {
            // The server takes no blends: the next step offers the package
            // alone, without its companions (which stay on disk and go with
            // the package when it is deleted).
            QXFB_INFO("[INFO] Transfer blend(%s) again by using FBS 1.0 format!",
                      pkgId.s + kPkgTextOffset);
            e->pkgType = QXFB_PKG_KIND_FILE;
            StepOptions post1Only = opt;
            post1Only.post = nullptr;
            _callPostFeedback(post1Only, 1);
            _listPrepend(&ctx->processList, &group.list);
            return 1;
        } else if (transferRc < 0) {
            if (transferRc == QX_FB_ERR_BLEND_UNSUPPORTED) _countRefusedAttempt(ctx, pkgId.s);
            if (_isReadFailure(transferRc)) unread = 1;
            QXFB_ERROR("[ERROR] Transferring file/blend (%s)(pkg type:%d) is failed! (%d)",
                       pkgId.s, e->pkgType, transferRc);
            outcome = -1;
        } else {
            QXFB_INFO("[INFO] File/blend (%s)(pkg type:%d) has been successfully transferred!",
                      pkgId.s, e->pkgType);
            outcome = 1;
        }
    }

    _callPostFeedback(opt, outcome);

    // Settle the group (empty when it was deferred).
    uint64_t freed = 0;
    uint32_t deleted = 0;
    // A transfer cut short by a stop is no failed attempt of the package:
    // nothing is dropped then.
    const bool stopping = qx_fb_getStopRequest(ctx) != 0;
    uint32_t i = 0;
    if (_isReadFailure(transferRc)) readFailed = true;
    // Only a request the server saw and answered for itself is an attempt:
    // a device that is merely offline, or whose server is busy, must not
    // use up NET_RETRY_NUM.
    const bool counted = transferred && qx_fb_netLastRequestCounts();
    while (group.blob && group.list.head != nullptr) {
        // The store has each tag as loaded: a delivered package is deleted
        // and costs no write; one that stays has its attempt written only
        // when the request counted.
        FbPkgEntry *e = _listPop(&group.list);
        FbPkgTag &tag = group.blobs.tag(i++);
        const unsigned attempts = tag.attempts + (counted ? 1U : 0U);
        bool drop = outcome == 1;
        if (!drop && !stopping && opt.netRetryNum != 0 && attempts >= opt.netRetryNum) {
            drop = true;
            QXFB_WARN("[WARN] Feedback package (%s) is deleted undelivered: %u attempt(s) used up! (%d)",
                      qx_fb_storeEntryId(e).s, attempts, transferRc);
        }
        if (drop) {
            _noteDeletion();
            qx_fb_storeDropBlob(ctx, e, tag.size, &freed);
            ++deleted;
            continue;
        }
        if (counted && qx_fb_storeCountAttempt(ctx, qx_fb_storeEntryId(e).s, &tag) == QX_FB_OK) {
            e->nAttempts = tag.attempts;
        }
        _listAppend(&ctx->deferredList, e);
    }
    while (FbPkgEntry *e = _listPop(&group.list)) {
        const bool wasRead = (unread & (1U << i)) == 0;
        const int64_t knownSize = group.sizes[i++];
        const FbPkgIdText pkgId = qx_fb_storeEntryId(e);
        // Only proof deletes: delivered (or settled by the server), failed
        // NET_RETRY_NUM times, or found bad. A package that could not be
        // read stays, whatever happened to the rest of its group.
        bool drop = outcome == 1 && wasRead;
        if (drop && transferRc == QX_FB_ERR_NET_TOO_LARGE) {
            QXFB_WARN("[WARN] Feedback package (%s) is deleted undelivered: too large for the server! (%d)",
                      pkgId.s, transferRc);
        }
        if (outcome != 1 && wasRead) {
            FbPkgTag tag;
            int err = 0;
            if (qx_fb_dupFbPkgDataTag(ctx, pkgId.s, &tag, &err) != 0) {
                drop = qx_fb_isPkgGone(err);
            } else if (!stopping && opt.netRetryNum != 0 && tag.attempts >= opt.netRetryNum) {
                drop = true;
                QXFB_WARN("[WARN] Feedback package (%s) is deleted undelivered: %u attempt(s) used up! (%d)",
                          pkgId.s, static_cast<unsigned>(tag.attempts), transferRc);
            }
        }
        if (drop) {
            _deleteEntry(ctx, e, knownSize, &freed);
            ++deleted;
        } else {
            _listAppend(&ctx->deferredList, e);
        }
    }
    const uint32_t used = qx_fb_storeSettleDeleted(ctx, freed, deleted);
    QXFB_DEBUG("[DEBUG] Currently used size of batch pool is %u bytes!", used);
    if (transferred && !stopping) report->verdict = _judgeTransfer(transferRc);
    return readFailed ? 1 : outcome;
}

// What a step's verdict does to the back-off, after the counters have
// taken the step (`failed`: the run of failed steps now). Returns what the
// drain makes of the step: 1 goes on, anything else ends it.
int _settleBackoff(QX_FB_CTX *ctx, int outcome, const StepReport &report, uint32_t failed) {
    switch (report.verdict) {
        case StepVerdict::kNone:
            // No transfer: a package that could not be read, a callback's
            // failure. The item alone failed.
            return outcome == -1 ? 1 : outcome;
        case StepVerdict::kDelivered:
            _endBackoff(ctx);
            return outcome;
        case StepVerdict::kItemFailed:
            return 1;  // refused: the drain goes on with the next item
        case StepVerdict::kServerFailed:
            break;
    }
    _startBackoff(ctx, _serviceTimes(ctx).interval, failed);
    // Senders post no Active_Batch until the back-off has ended (the
    // service's timer clears the flag then).
    if (_isShared(ctx)) {
        QXFB_INFO("[INFO] Network Error. Ready to stop Batch Process!");
        __atomic_store_n(&ctx->bNetworkStop, 1, __ATOMIC_RELEASE);
    }
    return -1;
}

}  // namespace

// A step that does not return 1 ends the drain: what it deleted is synced.
int _doFeedback(QX_FB_CTX *ctx) {
    StepReport report;
    const int outcome = _doFeedbackStep(ctx, &report);
    int result = outcome;
    // A transfer cut short by a stop says nothing about the server.
    if (qx_fb_getStopRequest(ctx) == 0) {
        result = _settleBackoff(ctx, outcome, report, _countStep(ctx, outcome, report));
    }
    _syncDeletions(ctx, result != 1);
    return result;
}

void *_runService(void *arg) {
    auto *ctx = static_cast<QX_FB_CTX *>(arg);
    if (ctx == nullptr) {
        QXFB_FATAL("[FATAL] Input parameter for running feedback service is invalid!");
        return nullptr;
    }
    // The steps of a drain share one request handle and connection.
    NetSession session;
    NetSessionScope scope(&session);
    // The back-off read at start concerns the server of the moment.
    tlBackoffServer = _currentServer(ctx);
    if (_isShared(ctx)) {
        _runSharedService(ctx);
    } else {
        _runPrivateService(ctx);
    }
    // A stop may end a drain between two steps.
    _syncDeletions(ctx, true);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Start and stop

namespace {

// True when the service recorded in the shared record runs in this process
// (the same PID and start time: a PID may have been given again; a start
// time of 0 could not be read, and the PID alone tells).
bool _isOwnService(const QX_FB_CTX *ctx) {
    if (ctx->servicePid != getpid()) return false;
    const uint64_t self = qxuf_selfStartTime();
    return ctx->nServiceStartTime == self || ctx->nServiceStartTime == 0 || self == 0;
}

bool _serviceOwnerAlive(const QX_FB_CTX *ctx) {
    return qxuf_isProcessAlive(ctx->servicePid, ctx->nServiceStartTime);
}

// The posted signal and network stop cleared; after a process that ended
// inside its service, the condition variable made anew as well.
int32_t _resetPostedState(QX_FB_CTX *ctx, bool takeover) {
    RunServiceLock lock(ctx);
    ctx->nPostedSignal = 0;
    __atomic_store_n(&ctx->bNetworkStop, 0, __ATOMIC_RELEASE);
    return takeover ? qx_fb_resetCtxStatusCond(ctx) : QX_FB_OK;
}

}  // namespace

int32_t qx_fb_startService(QX_FB_CTX *ctx) {
    const bool shared = _isShared(ctx);
    bool takeover = false;
    if (shared && ctx->servicePid != 0) {
        if (_serviceOwnerAlive(ctx)) {
            QXFB_INFO("[INFO]  Feedback service has started by PID %d. Not start new one (%d)",
                      static_cast<int>(ctx->servicePid), QX_FB_OK);
            return QX_FB_OK;
        }
        QXFB_WARN("[WARN] Feedback service of PID %d has ended without a stop; it is started here",
                  static_cast<int>(ctx->servicePid));
        takeover = true;
    }
    const int32_t missing = qx_fb_verifyCtxRequiredOpts(ctx);
    if (missing != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Required option has not been set yet! (%d)", missing);
        return missing;
    }
    // A folder removed or replaced since allocation belongs to somebody else.
    const int32_t folder = qx_fb_checkWorkDir(ctx);
    if (folder != QX_FB_OK) return folder;
    if (!ctx->bServiceMutexReady) {
        QXFB_FATAL("[FATAL] Initializing MUTEX for feedback service is failed! (%d)",
                   QX_FB_ERR_MUTEX_INIT);
        return QX_FB_ERR_MUTEX_INIT;
    }
    if (shared && !qx_fb_storeReserveRebuiltMark(ctx)) {
        QXFB_ERROR("[ERROR] Allocating memory for feedback service is failed! (%d)",
                   QX_FB_ERR_NO_MEMORY);
        return QX_FB_ERR_NO_MEMORY;
    }
    // Starting while live processes hold handles (a takeover, or a start
    // after a stop cleared a dead service's record): their temporaries
    // stay, and so do the bytes they have charged to the pool.
    const bool liveHandles = shared && qx_fb_reclaimHandles(ctx) > 0;
    qx_fb_setStopRequest(ctx, 0);
    __atomic_store_n(&ctx->bActiveBatchPending, 0, __ATOMIC_RELEASE);
    if (shared) {
        // The list heads in a shared record point into the heap of the
        // process that ran the service last; they are only cleared.
        ctx->processList = FbPkgList{};
        ctx->deferredList = FbPkgList{};
    } else {
        _freeList(&ctx->processList);
        _freeList(&ctx->deferredList);
    }
    {
        BatchPoolLock lock(ctx);
        if (shared) {
            ctx->incomingList = FbPkgList{};
        } else {
            _freeList(&ctx->incomingList);
        }
        ctx->nBatchEntryCount = 0;
        if (!liveHandles) ctx->nBatchPoolUsed = 0;
    }
    if (shared) {
        // Cleared before the thread exists, so that nothing a sender posts
        // once the service runs can be lost.
        const int32_t rc = _resetPostedState(ctx, takeover);
        if (rc != QX_FB_OK) {
            qx_fb_storeDropRebuiltMark(ctx);
            return rc;
        }
    }
    qx_fb_forgetReadOnlyNote(ctx);
    // A service started on part of its folder would never send the rest:
    // the start fails instead, and a later one lists the folder again.
    const bool listed = _rebuildDeferList(ctx, liveHandles);
    _loadBackoff(ctx);
    if (!listed) {
        _freeList(&ctx->deferredList);
        if (shared) qx_fb_storeDropRebuiltMark(ctx);
        QXFB_ERROR("[ERROR] Working folder (%s) could not be listed whole; nothing is sent from "
                   "it now! (%d)",
                   ctx->szWorkDir, QX_FB_ERR_FOLDER_ACCESS);
        return QX_FB_ERR_FOLDER_ACCESS;
    }
    ctx->nWakeFd = -1;
    if (!shared) {
        qx_fb_serviceSignalSet(&ctx->serviceSigSet);
        pthread_sigmask(SIG_BLOCK, &ctx->serviceSigSet, nullptr);
        ctx->nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (ctx->nWakeFd < 0) {
            const int e = errno;
            QXFB_WARN("[WARN] Feedback service has no wake-up descriptor!ErrorCode(%d %s)", e, std::strerror(e));
        }
    }
    // The thread takes its first signal only after this call has returned
    // (no sender exists before, and the timer waits at least a second).
    int err = pthread_create(&ctx->serviceThread, nullptr, _runService, ctx);
    if (err != 0) {
        QXFB_FATAL("[FATAL] Forking thread for feedback service is failed! (%d)",
                   QX_FB_ERR_THREAD_INIT);
        _freeList(&ctx->deferredList);
        if (shared) qx_fb_storeDropRebuiltMark(ctx);
        _closeWakeFd(ctx);
        return QX_FB_ERR_THREAD_INIT;
    }
    __atomic_fetch_or(&ctx->nOptFlags, QXFB_FLAG_SERVICE_STARTED, __ATOMIC_ACQ_REL);
    ctx->nServiceStartTime = qxuf_selfStartTime();
    ctx->servicePid = getpid();
    QXFB_INFO("[INFO] Feedback service has been successfully started!");
    return QX_FB_OK;
}

int32_t qx_fb_stopService(QX_FB_CTX *ctx) {
    const bool shared = _isShared(ctx);
    if (shared) {
        if (ctx->servicePid == 0) {
            QXFB_INFO("[INFO] Service has not been started yet!");
            return QX_FB_OK;
        }
        if (!_isOwnService(ctx)) {
            if (!_serviceOwnerAlive(ctx)) {
                // Nothing runs: the record of that service goes, so that the
                // context can be started again or freed.
                QXFB_WARN("[WARN] Feedback service of PID %d has ended without a stop",
                          static_cast<int>(ctx->servicePid));
                __atomic_fetch_and(&ctx->nOptFlags, ~QXFB_FLAG_SERVICE_STARTED,
                                   __ATOMIC_ACQ_REL);
                ctx->servicePid = 0;
                ctx->nServiceStartTime = 0;
                (void)qx_fb_reclaimHandles(ctx);
                // Its service thread may have died waiting: the condition
                // variable is made anew, so that freeing does not wait for it.
                return _resetPostedState(ctx, true);
            }
            QXFB_INFO("[INFO]  Not Stop feedback Service. Just process (%d) can stop it",
                      static_cast<int>(ctx->servicePid));
            return QX_FB_OK;
        }
    }
    if (pthread_equal(pthread_self(), ctx->serviceThread)) {
        QXFB_ERROR("[ERROR] Feedback service can not be stopped from its own thread! (%d)",
                   QX_FB_ERR_FAILURE);
        return QX_FB_ERR_FAILURE;
    }
    // Handles of processes that have ended do not hold the stop.
    if (qx_fb_reclaimHandles(ctx) > 0) {
        QXFB_ERROR("[ERROR] Handles have not all been destroyed yet!");
        return QX_FB_ERR_HANDLES_REMAIN;
    }
    if (shared) {
        RunServiceLock lock(ctx);
        ctx->nPostedSignal = qx_fb_sigStopService();
        qx_fb_signalCtxStatus(ctx);
    } else {
        (void)_issueStopService(ctx);
    }
    int err = pthread_join(ctx->serviceThread, nullptr);
    if (err != 0) {
        QXFB_ERROR("[ERROR] Waiting for feedback service is failed!ErrorCode(%d %s)", err,
                   std::strerror(err));
    }
    _freeServiceLists(ctx);
    if (!shared) _closeWakeFd(ctx);
    __atomic_fetch_and(&ctx->nOptFlags, ~QXFB_FLAG_SERVICE_STARTED, __ATOMIC_ACQ_REL);
    if (shared) {
        qx_fb_storeDropRebuiltMark(ctx);
        ctx->servicePid = 0;
        ctx->nServiceStartTime = 0;
        RunServiceLock lock(ctx);
        ctx->nPostedSignal = 0;
    }
    QXFB_INFO("[INFO] Feedback service has been successfully stopped!");
    return QX_FB_OK;
}

int32_t qx_fb_getQueueStatus(QX_FB_CTX *ctx, QX_FB_QUEUE_STATUS *out) {
    QX_FB_QUEUE_STATUS st;
    std::memset(&st, 0, sizeof st);
    DIR *dir = qxuf_sys().opendir(ctx->szWorkDir);
    if (dir == nullptr) {
        const int err = errno;
        QXFB_ERROR("[ERROR] Listing working folder (%s) is failed!ErrorCode(%d %s) (%d)",
                   ctx->szWorkDir, err, std::strerror(err), QX_FB_ERR_FOLDER_ACCESS);
        return QX_FB_ERR_FOLDER_ACCESS;
    }
    bool any = false;
    int64_t oldest = 0;
    char path[QXFB_PATH_MAX + 256];
    while (struct dirent *de = qxuf_sys().readdir(dir)) {
        const char *name = de->d_name;
        const FbFolderName kind = qx_fb_classifyFolderName(name);
        const bool main = kind == FbFolderName::kPackage;
        // Key files hold no payload; other companions count with their package.
        if (!main && (kind != FbFolderName::kCompanion || _hasPrefix(name, QXFB_PKG_PREFIX_DEDUPKEY))) {
            continue;
        }
        std::snprintf(path, sizeof path, "%s/%s", ctx->szWorkDir, name);
        struct stat fst;
        if (qxuf_sys().lstat(path, &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
        if (fst.st_size > static_cast<off_t>(QXFB_PKG_TAG_BLOCK_SIZE)) {
            st.bytes += static_cast<uint64_t>(fst.st_size) - QXFB_PKG_TAG_BLOCK_SIZE;
        }
        if (!main) continue;
        ++st.entries;
        const int64_t written = static_cast<int64_t>(fst.st_mtime);
        if (!any || written < oldest) oldest = written;
        any = true;
    }
    (void)qxuf_sys().closedir(dir);
    if (any) {
        const int64_t age = _epochSeconds() - oldest;
        st.oldestAge = age > 0 ? age : 0;
    }
    {
        BatchPoolLock lock(ctx);
        const FbStepCounters &c = ctx->stepCounters;
        st.failedSteps = c.nFailedSteps;
        st.lastFailureCode = c.nLastFailureCode;
        st.lastFailureTime = c.nLastFailureTime;
        st.lastDeliveryTime = c.nLastDeliveryTime;
    }
    *out = st;
    return QX_FB_OK;
}
