// The feedback service: batch pool state, service signals and the service
// thread of a context.
#ifndef QXFB_SERVICE_H
#define QXFB_SERVICE_H

#include <signal.h>

#include <cstdint>

#include "qxfb_ctx.h"

// 1 while the context's service runs (flag 0x10000), else 0.
int qx_fb_isServiceStarted(const QX_FB_CTX *ctx);

// The batch pool lock (feedback service mutex): guards the batch entry
// count, the batch pool used size and the incoming list.
void qx_fb_lockBatchPool(QX_FB_CTX *ctx);
void qx_fb_unlockBatchPool(QX_FB_CTX *ctx);
using BatchPoolLock = CtxLockGuard<qx_fb_lockBatchPool, qx_fb_unlockBatchPool>;

// ---------------------------------------------------------------------------
// Service signals.
//
// The numbers are taken at run time from the highest real-time signal of the
// running system. In private mode they are real-time signals directed at the
// service thread (ctx->serviceThread), which, like the thread that started
// the service, keeps them blocked and takes them with a synchronous wait;
// real-time signals queue, so every one raised is taken once, the lowest
// number (Stop_Service) first. In shared-context mode the number is posted in
// ctx->nPostedSignal under the RunService transaction mutex and announced on
// ctx->ctxStatusCond (waited on with that mutex, CLOCK_MONOTONIC deadlines).
inline int qx_fb_sigActiveBatch() { return SIGRTMAX - 1; }      // activate a batch
inline int qx_fb_sigPerformFeedback() { return SIGRTMAX - 2; }  // one feedback step
inline int qx_fb_sigStopService() { return SIGRTMAX - 3; }      // end the thread

// The three functions below are private-mode only and require the service
// thread to exist (service started, thread not yet joined): they direct a
// signal at ctx->serviceThread. They take no lock. 0, or -1 when the signal
// could not be sent (logged).
//
// Active_Batch, from a sending host thread (through qx_fb_notifyBatchEntries).
int qx_fb_issueActiveBatch(QX_FB_CTX *ctx);
// Perform_Feedback, from the service thread to itself: the next step of a
// feedback chain.
int _issueDoFeedback(QX_FB_CTX *ctx);
// Stop_Service, from the stopping host thread. Sets the stop-request flag
// first, so that a transfer in progress aborts and the thread reaches its
// wait.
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

// Start and stop (the API frame holds the API lock in shared-context mode).
[[nodiscard]] int32_t qx_fb_startService(QX_FB_CTX *ctx);
[[nodiscard]] int32_t qx_fb_stopService(QX_FB_CTX *ctx);

#endif  // QXFB_SERVICE_H
