/*
 * Reports the engine version as numbers and text, and reads a context's feedback size limit.
 */
#include "qxfb_helper.h"

#include <cstdio>
#include <cstring>

#include "qxfb_build_config.h"
#include "qxfb_log.h"

void qx_fb_formatEngineVersion(char out[20]) {
    std::snprintf(out, 20, "%d.%d.%04d", QXFB_VERSION_MAJOR, QXFB_VERSION_MINOR,
                  QXFB_VERSION_BUILD);
}

// Numbers are stored before the buffer is checked, so they are set even when the call fails.
// Passing a null buf with pSize asks for the needed size.
int32_t qx_fb_getEngineVersion(uint32_t *pMajor, uint32_t *pMinor, uint32_t *pBuild, char *buf,
                               uint32_t *pSize) {
    if (pMajor != nullptr) *pMajor = QXFB_VERSION_MAJOR;
    if (pMinor != nullptr) *pMinor = QXFB_VERSION_MINOR;
    if (pBuild != nullptr) *pBuild = QXFB_VERSION_BUILD;
    char text[20];
    qx_fb_formatEngineVersion(text);
    // Counts the NUL: "1.2.0007" has 8 characters and needs 9 bytes.
    const uint32_t required = static_cast<uint32_t>(std::strlen(text)) + 1;
    if (buf != nullptr) {
        if (pSize == nullptr || *pSize < required) {
            QXFB_ERROR("[ERROR] Required buffer size for version string is (%d)! (%d)",
                       static_cast<int>(required), QX_FB_ERR_VERSION_BUFFER);
            return QX_FB_ERR_VERSION_BUFFER;
        }
        std::snprintf(buf, *pSize, "%s", text);
    } else if (pSize != nullptr) {
        *pSize = required;
    }
    QXFB_INFO("[INFO] Current engine version is %s!", text);
    return QX_FB_OK;
}

// Takes no lock: the file check stores this word atomically.
int32_t qx_fb_getFbSizeLimit(const QX_FB_CTX *ctx, uint32_t *pLimit) {
    *pLimit = __atomic_load_n(&ctx->nSizeLimit, __ATOMIC_RELAXED);
    return QX_FB_OK;
}
