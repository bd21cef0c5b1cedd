#include "qxfb_service.h"

#include "qxfb_log.h"

int qx_fb_isServiceStarted(const QX_FB_CTX *ctx) {
    return (ctx->nOptFlags & QXFB_FLAG_SERVICE_STARTED) != 0 ? 1 : 0;
}

void qx_fb_lockBatchPool(QX_FB_CTX *ctx) { pthread_mutex_lock(&ctx->serviceMutex); }
void qx_fb_unlockBatchPool(QX_FB_CTX *ctx) { pthread_mutex_unlock(&ctx->serviceMutex); }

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
