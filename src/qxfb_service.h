// The feedback service: batch pool state, service signals and the service
// thread of a context.
//
// A running service owns three lists of FbPkgEntry in the context record:
// the incoming list (private mode: entries appended by senders since the
// last batch activation, guarded by the batch pool lock), the process list
// (entries to transfer, in order) and the deferred list (entries kept for
// the next activation). The process and deferred lists belong to the
// service thread while it runs, and to the starting or stopping thread
// before the thread is created and after it has been joined. The package
// files in the working folder are the durable state: the lists are rebuilt
// from them on every start and, in shared-context mode, on an activation
// after another process has added packages (list-dirty flag).
#ifndef QXFB_SERVICE_H
#define QXFB_SERVICE_H

#include <signal.h>

#include <cstdint>

#include "qxfb_ctx.h"

// 1 while the context's service runs (flag 0x10000), else 0.
int qx_fb_isServiceStarted(const QX_FB_CTX *ctx);

// ---------------------------------------------------------------------------
// Service signals.
//
// The numbers are taken at run time from the highest real-time signal of the
// running system. In private mode they are real-time signals directed at the
// service thread (ctx->serviceThread), which, like the thread that started
// the service, keeps them blocked and takes them with a synchronous wait,
// the lowest number (Stop_Service) first. The system's queue is limited
// (RLIMIT_SIGPENDING), so no signal is relied on alone: at most one
// Active_Batch is pending (ctx->bActiveBatchPending), a stop is also the
// stop-request flag and a write to the service's eventfd (ctx->nWakeFd),
// on which the thread waits beside a signalfd of the three signals (it
// looks at the flag once a second only when it has no descriptors), and a
// due feedback step is performed when its Perform_Feedback is missing. In
// shared-context mode the number is posted in
// ctx->nPostedSignal under the RunService transaction mutex and announced on
// ctx->ctxStatusCond (waited on with that mutex, CLOCK_MONOTONIC deadlines).
inline int qx_fb_sigActiveBatch() { return SIGRTMAX - 1; }      // activate a batch
inline int qx_fb_sigPerformFeedback() { return SIGRTMAX - 2; }  // one feedback step
inline int qx_fb_sigStopService() { return SIGRTMAX - 3; }      // end the thread
// Fills `set` with exactly the three service signals.
inline void qx_fb_serviceSignalSet(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, qx_fb_sigActiveBatch());
    sigaddset(set, qx_fb_sigPerformFeedback());
    sigaddset(set, qx_fb_sigStopService());
}

// The three functions below are private-mode only and require the service
// thread to exist (service started, thread not yet joined): they direct a
// signal at ctx->serviceThread. They take no lock. 0, or -1 when the signal
// could not be sent (logged).
//
// Active_Batch, from a sending host thread (through qx_fb_notifyBatchEntries).
// Sends nothing (and answers 0) while an earlier one is still pending.
int qx_fb_issueActiveBatch(QX_FB_CTX *ctx);
// Perform_Feedback, from the service thread to itself: the next step of a
// feedback chain.
int _issueDoFeedback(QX_FB_CTX *ctx);
// Stop_Service, from the stopping host thread. Sets the stop-request flag
// first, so that a transfer in progress aborts and the thread ends at its
// next wait even when the signal could not be queued.
int _issueStopService(QX_FB_CTX *ctx);

// Wakes the service after a send has registered its entries, on the sending
// host thread. The caller has already increased the batch entry count (and,
// in private mode, appended to the incoming list) and released the batch
// pool lock; it may hold the Blob transaction mutex but not the batch pool
// lock or the RunService transaction mutex (both are taken here, one after
// the other). The service must be running.
//   - Shared-context mode with the network-stop flag set: nothing is
//     signalled (the service's batch timer clears the flag).
//   - Batch entry count below BATCH_ENTRY_NUM: nothing is signalled; the
//     batch timer picks the entries up.
//   - Otherwise Active_Batch: private mode through qx_fb_issueActiveBatch;
//     shared-context mode posted and announced unless Stop_Service is
//     already posted, which is left in place.
void qx_fb_notifyBatchEntries(QX_FB_CTX *ctx);

// The queue status of QX_FB_CTX_OPT_QUEUE_STATUS: the packages waiting in
// the working folder, counted from a listing of it (regular files under
// package names; no lock taken, a file deleted meanwhile is not counted),
// and a copy of the step counters taken under the feedback service mutex.
// Any thread of any process that shares the context, service running or
// not; the folder must be listable (else -4, logged).
[[nodiscard]] int32_t qx_fb_getQueueStatus(QX_FB_CTX *ctx, QX_FB_QUEUE_STATUS *out);

// ---------------------------------------------------------------------------
// Start and stop, on a host thread; the API frame has checked the context
// and holds the API lock (shared-context mode).
//
// qx_fb_startService: shared-context mode with a service PID recorded
// answers 0 and starts nothing (also from another process). Otherwise checks
// FBS_INFO, CERT and GUID (-208, -209, -210), clears the stop-request flag,
// the counters, the lists, the posted signal and the network-stop flag,
// rebuilds the deferred list from the working folder (which also counts the
// batch pool used size afresh), blocks the service signals in the calling
// thread (private mode; they stay blocked there) and creates the joinable
// service thread (-9 when it can not be created, -5 when the process-local
// rebuild record can not be allocated, -8 when the context has no feedback
// service mutex). The package files are never
// touched by a failed start, except that the rebuild removes files that are
// not packages.
//
// qx_fb_stopService: shared-context mode: 0 without effect when no service
// runs or when the calling process did not start it. Refuses with -404 while
// feedback handles exist (checked under the handle pool mutex); the service
// keeps running. Otherwise tells the thread to stop (private mode: sets the
// stop-request flag, which aborts a transfer in progress, and sends
// Stop_Service; shared-context mode: posts Stop_Service), joins it, frees
// every list entry and clears the started flag. The package files stay for
// the next start; the stop-request flag stays set until then (private
// mode). A stop called on the service thread itself (from a feedback
// callback) is refused with -1, since the thread can not join itself.
// The stop waits for a host callback that is running on the service thread
// to return.
[[nodiscard]] int32_t qx_fb_startService(QX_FB_CTX *ctx);
[[nodiscard]] int32_t qx_fb_stopService(QX_FB_CTX *ctx);

// ---------------------------------------------------------------------------
// The feedback cycle, declared here for tests. All three run on the service
// thread (the rebuild also on the starting thread before the thread exists)
// and need the lists to themselves; none may be called with an engine lock
// held.

// Appends an entry for every package found in the working folder to the
// deferred list (empty it first) and removes what does not belong to a
// package: files with none of the package prefixes, orphan companions, and
// "m." packages without their dedup key file. In shared-context mode, once
// this process has rebuilt the lists of the context, later rebuilds leave
// files of unknown names alone and change no counter (the senders count
// their packages themselves); the first rebuild sets the batch entry count
// to the number of entries found. In private mode and on the first
// shared-mode rebuild the payload sizes found (packages and their "h."/"d."
// companions) are added to the batch pool used size. Takes the Blob
// transaction mutex (shared-context mode) around the folder scan and the
// batch pool lock afterwards. `liveHandles` (a shared-mode start that takes
// over the service of a process that ended while other processes hold
// handles): the first rebuild removes nothing of unknown name (their
// temporaries are among it) and leaves the used size, which those processes
// keep up to date, as it is. The listing and its rules are the package
// store's (qx_fb_storeScanFolder, qx_fb_storeFinishRebuild). false when
// the folder could not be listed whole (nothing is counted then).
bool _rebuildDeferList(QX_FB_CTX *ctx, bool liveHandles = false);

// Moves everything pending into the process list: in shared-context mode,
// when the list-dirty flag is set, the lists are first rebuilt from the
// folder; then the deferred list and the incoming list are appended, and the
// list is reordered with every "b." entry ahead of every "f."/"m." entry.
void _activateBatch(QX_FB_CTX *ctx);

// Performs one feedback step on the head of the process list. 1 when the
// drain goes on: a group was handled (sent, discarded, deferred, judged
// duplicate or too large, put back for a retry without companions, or
// removed as unidentifiable), or failed for its own sake (refused with a
// 4xx, a package that could not be read, a callback's failure; the host
// still hears -1 from POST_FEEDBACK_FUNC1). 0 when there is nothing to do
// now (off-hours, empty list, stop requested, backing off). -1 when the
// step failed for the server's sake (no connection, no answer, a
// temporary answer, a 5xx): the drain ends and the service backs off. A
// file package whose blend the server refuses (-903) is offered once more
// alone (pkgType 2, no companions); refused again, the step fails and the
// refusal counts as one
// attempt against NET_RETRY_NUM.
int _doFeedback(QX_FB_CTX *ctx);

// Body of the service thread; `arg` is the context.
void *_runService(void *arg);

#endif  // QXFB_SERVICE_H
