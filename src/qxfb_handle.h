// Feedback handles, their properties and header block.
#ifndef QXFB_HANDLE_H
#define QXFB_HANDLE_H

#include <cstdint>

#include "qxfb_ctx.h"

[[nodiscard]] int32_t qx_fb_createHandle(QX_FB_CTX *ctx, FbHandle **ppHandle);
int32_t qx_fb_destroyHandle(FbHandle **ppHandle);
[[nodiscard]] int32_t qx_fb_setHandleProp(FbHandle *handle, uint32_t propId, const char *data,
                                          uint32_t size);
[[nodiscard]] int32_t qx_fb_getHandleProp(FbHandle *handle, uint32_t propId, char *buf,
                                          uint32_t *pSize);

#endif  // QXFB_HANDLE_H
