#include "qxfb_rcm.h"

// No raw-file reader is available on this platform.

int32_t qx_fb_rcmInit() { return -1; }

int32_t qx_fb_rcmOpen(const char *, uint32_t *) { return -1; }

int32_t qx_fb_rcmGetSize(uint32_t, uint64_t *) { return -1; }

int32_t qx_fb_rcmRead(uint32_t, void *, uint32_t *) { return -1; }

int32_t qx_fb_rcmClose(uint32_t *) { return -1; }

int32_t qx_fb_rcmUninit() { return -1; }
