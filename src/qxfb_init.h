// Engine initialisation (the engine-wide state it sets is in qxfb_ctx.h).
#ifndef QXFB_INIT_H
#define QXFB_INIT_H

#include <cstdint>

#include "qxfb_ctx.h"

[[nodiscard]] int32_t qx_fb_initEng(uint32_t initType, const void *initParam);
int32_t qx_fb_uninitEng();

// Fills `buf` with a fresh lower-case GUID text; *pSize is in/out.
[[nodiscard]] int32_t qx_fb_genGuid(char *buf, uint32_t *pSize);

#endif  // QXFB_INIT_H
