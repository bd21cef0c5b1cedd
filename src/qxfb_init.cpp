#include "qxfb_init.h"

#include <curl/curl.h>

#include <cstring>

#include "qxfb_ctx.h"
#include "qxfb_log.h"
#include "util/qxuf_guid.h"

int32_t qx_fb_initEng(uint32_t initType, const void *initParam) {
    if (initType == QX_FB_INIT_TYPE_SHARED) {
        sgbSharedCtx = 1;
        QXFB_INFO("[INFO] Shared Context is enabled");
    } else if (initType != QX_FB_INIT_TYPE_PRIVATE) {
        QXFB_FATAL("[FATAL] Initialization type (%d) is invalid! (%d)", static_cast<int>(initType),
                   QX_FB_ERR_INIT_TYPE);
        return QX_FB_ERR_INIT_TYPE;
    }
    // No parameter format is accepted: anything but null fails.
    if (initParam != nullptr) {
        QXFB_FATAL("[FATAL] Format of initialization parameter is incorrect! (%d)",
                   QX_FB_ERR_INIT_PARAM);
        return QX_FB_ERR_INIT_PARAM;
    }
    sgnInitType = initType;
    curl_global_init(CURL_GLOBAL_ALL);
    // Without a manager contexts are still allocated, only unregistered.
    (void)qx_fb_initCtxMgr();
    QXFB_INFO("[INFO] QXFBE has been successfully initialized!");
    return QX_FB_OK;
}

int32_t qx_fb_uninitEng() {
    qx_fb_uninitCtxMgr();
    curl_global_cleanup();
    sgnInitType = 0;
    QXFB_INFO("[INFO] QXFBE has been successfully uninitialized!");
    return QX_FB_OK;
}

// pSize must not be null. A null or short buf stores the needed size there, so the caller can
// retry.
int32_t qx_fb_genGuid(char *buf, uint32_t *pSize) {
    constexpr uint32_t kTextSize = QXFB_GUID_TEXT_SIZE;
    if (buf == nullptr || *pSize < kTextSize) {
        *pSize = kTextSize;
        return QX_FB_ERR_GUID_BUFFER;
    }
    uint8_t raw[16];
    if (qxuf_genGuid(raw) < 0) return QX_FB_ERR_GUID_GENERATE;
    // Formatted locally first, so a failure leaves buf untouched.
    char text[kTextSize];
    if (qxuf_formatGuid(raw, 0, text) < 0) return QX_FB_ERR_GUID_TEXT;
    std::memcpy(buf, text, kTextSize);
    *pSize = kTextSize;
    return QX_FB_OK;
}
