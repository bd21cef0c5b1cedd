// Engine version and the server's feedback size limit.
#ifndef QXFB_HELPER_H
#define QXFB_HELPER_H

#include <cstdint>

#include "qxfb_ctx.h"

// Every argument may be null; *pSize is the capacity of buf on input.
[[nodiscard]] int32_t qx_fb_getEngineVersion(uint32_t *pMajor, uint32_t *pMinor, uint32_t *pBuild,
                                             char *buf, uint32_t *pSize);
// Engine version text "major.minor.build" (build as four digits) into a
// buffer of at least 20 bytes.
void qx_fb_formatEngineVersion(char out[20]);
int32_t qx_fb_getFbSizeLimit(const QX_FB_CTX *ctx, uint32_t *pLimit);

#endif  // QXFB_HELPER_H
