// Raw-file reader (RCM): the fallback for feedback files that the normal
// open refuses.
//
// The engine calls the operations in the order init, open, getSize, read
// (repeatedly), close, uninit. Init, open and getSize report failure with a
// negative result; read succeeds with 0 and fails with any other result;
// the results of close and uninit are not used. A read delivers the
// requested count, except possibly the last one of a file.
//
// This engine has no raw-file reader: every operation answers -1, so the
// fallback ends at init. The functions keep no state, take no lock and may be
// called from any thread.
#ifndef QXFB_RCM_H
#define QXFB_RCM_H

#include <cstdint>

int32_t qx_fb_rcmInit();
// `*pRcm` receives the RCM handle of the opened file.
int32_t qx_fb_rcmOpen(const char *path, uint32_t *pRcm);
int32_t qx_fb_rcmGetSize(uint32_t rcm, uint64_t *pSize);
// `*pLen` is the requested count on entry and the delivered count on return.
int32_t qx_fb_rcmRead(uint32_t rcm, void *buf, uint32_t *pLen);
// Closes the file and clears `*pRcm`.
int32_t qx_fb_rcmClose(uint32_t *pRcm);
int32_t qx_fb_rcmUninit();

#endif  // QXFB_RCM_H
