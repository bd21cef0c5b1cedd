#include "qxfb_cfg_from_server.h"

#include <cstdlib>

#include "qxfb_log.h"

struct CfgVersionRecord {
    char *name;
    uint32_t version;
    CfgVersionRecord *next;
};

int initConfigCache(CfgCache *cache) {
    cache->head = nullptr;
    cache->bMutexReady = pthread_mutex_init(&cache->mutex, nullptr) == 0 ? 1 : 0;
    return cache->bMutexReady;
}

void destroyConfigCache(CfgCache *cache) {
    CfgVersionRecord *r = cache->head;
    while (r != nullptr) {
        CfgVersionRecord *next = r->next;
        std::free(r->name);
        std::free(r);
        r = next;
    }
    cache->head = nullptr;
    if (cache->bMutexReady) pthread_mutex_destroy(&cache->mutex);
    cache->bMutexReady = 0;
}

int32_t qx_fb_getFeedbackConfiguration(QX_FB_CTX *, const char *, uint32_t *, void *,
                                       uint32_t *) {
    QXFB_ERROR("[ERROR] Feedback configuration download is not available yet! (%d)",
               QX_FB_ERR_FAILURE);
    return QX_FB_ERR_FAILURE;
}
