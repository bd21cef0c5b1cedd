#include "qxfb_data.h"

#include "qxfb_log.h"

namespace {

int32_t _notYet(const char *function) {
    QXFB_LOG_AS(function, QX_FB_LOG_ERROR, "[ERROR] Feedback data is not available yet! (%d)",
                QX_FB_ERR_FAILURE);
    return QX_FB_ERR_FAILURE;
}

}  // namespace

int32_t qx_fb_addFbData(FbHandle *, uint32_t, const void *, uint32_t) {
    return _notYet("qx_fb_addFbData");
}
int32_t qx_fb_addFbMemoryDump(FbHandle *, uint32_t, const void *, uint32_t, uint32_t,
                              const void *, uint32_t) {
    return _notYet("qx_fb_addFbMemoryDump");
}
int32_t qx_fb_sendFbData(FbHandle *, uint32_t) { return _notYet("qx_fb_sendFbData"); }
