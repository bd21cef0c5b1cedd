#include "qxfb_service.h"

#include <cstring>

#include "qxfb_log.h"

int qx_fb_isServiceStarted(const QX_FB_CTX *ctx) {
    return (ctx->nOptFlags & QXFB_FLAG_SERVICE_STARTED) != 0 ? 1 : 0;
}

void qx_fb_lockBatchPool(QX_FB_CTX *ctx) { pthread_mutex_lock(&ctx->serviceMutex); }
void qx_fb_unlockBatchPool(QX_FB_CTX *ctx) { pthread_mutex_unlock(&ctx->serviceMutex); }

namespace {

int _directServiceSignal(QX_FB_CTX *ctx, int sig) {
    int err = pthread_kill(ctx->serviceThread, sig);
    if (err != 0) {
        QXFB_ERROR("[ERROR] Issuing signal (%d) to feedback service is failed!ErrorCode(%d %s)",
                   sig, err, std::strerror(err));
        return -1;
    }
    return 0;
}

}  // namespace

int qx_fb_issueActiveBatch(QX_FB_CTX *ctx) {
    return _directServiceSignal(ctx, qx_fb_sigActiveBatch());
}

int _issueDoFeedback(QX_FB_CTX *ctx) {
    return _directServiceSignal(ctx, qx_fb_sigPerformFeedback());
}

int _issueStopService(QX_FB_CTX *ctx) {
    qx_fb_setStopRequest(ctx, 1);
    return _directServiceSignal(ctx, qx_fb_sigStopService());
}

void qx_fb_notifyBatchEntries(QX_FB_CTX *ctx) {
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

int32_t qx_fb_startService(QX_FB_CTX *ctx) {
    int32_t rc = qx_fb_verifyCtxRequiredOpts(ctx);
    if (rc != QX_FB_OK) return rc;
    QXFB_ERROR("[ERROR] Feedback service is not available yet! (%d)", QX_FB_ERR_FAILURE);
    return QX_FB_ERR_FAILURE;
}

int32_t qx_fb_stopService(QX_FB_CTX *) {
    QXFB_ERROR("[ERROR] Feedback service is not available yet! (%d)", QX_FB_ERR_FAILURE);
    return QX_FB_ERR_FAILURE;
}
