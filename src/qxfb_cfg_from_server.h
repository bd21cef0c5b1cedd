// Feedback configuration download and its cache.
#ifndef QXFB_CFG_FROM_SERVER_H
#define QXFB_CFG_FROM_SERVER_H

#include <cstdint>

#include "qxfb_ctx.h"

// Creates the cache's mutex and empties its list: 1 on success, 0 when the
// mutex can not be created.
int initConfigCache(CfgCache *cache);
// Frees every version record, empties the list and destroys the mutex.
void destroyConfigCache(CfgCache *cache);

// Runs on the calling host thread; the API frame has checked the arguments.
[[nodiscard]] int32_t qx_fb_getFeedbackConfiguration(QX_FB_CTX *ctx, const char *schemaId,
                                                     uint32_t *pVersion, void *buf,
                                                     uint32_t *pSize);

#endif  // QXFB_CFG_FROM_SERVER_H
