#include "qxfb_handle.h"

#include "qxfb_log.h"

namespace {

int32_t _notYet() {
    QXFB_LOG_AS("qx_fb_handle", QX_FB_LOG_ERROR,
                "[ERROR] Feedback handles are not available yet! (%d)", QX_FB_ERR_FAILURE);
    return QX_FB_ERR_FAILURE;
}

}  // namespace

int32_t qx_fb_createHandle(QX_FB_CTX *, FbHandle **) { return _notYet(); }
int32_t qx_fb_destroyHandle(FbHandle **) { return _notYet(); }
int32_t qx_fb_setHandleProp(FbHandle *, uint32_t, const char *, uint32_t) { return _notYet(); }
int32_t qx_fb_getHandleProp(FbHandle *, uint32_t, char *, uint32_t *) { return _notYet(); }
