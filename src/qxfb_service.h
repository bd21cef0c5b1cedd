// The feedback service: batch pool state, service signals and the service
// thread of a context.
#ifndef QXFB_SERVICE_H
#define QXFB_SERVICE_H

#include <cstdint>

#include "qxfb_ctx.h"

// 1 while the context's service runs (flag 0x10000), else 0.
int qx_fb_isServiceStarted(const QX_FB_CTX *ctx);

// The batch pool lock (feedback service mutex): guards the batch entry
// count, the batch pool used size and the incoming list.
void qx_fb_lockBatchPool(QX_FB_CTX *ctx);
void qx_fb_unlockBatchPool(QX_FB_CTX *ctx);
using BatchPoolLock = CtxLockGuard<qx_fb_lockBatchPool, qx_fb_unlockBatchPool>;

// Start and stop (the API frame holds the API lock in shared-context mode).
[[nodiscard]] int32_t qx_fb_startService(QX_FB_CTX *ctx);
[[nodiscard]] int32_t qx_fb_stopService(QX_FB_CTX *ctx);

#endif  // QXFB_SERVICE_H
