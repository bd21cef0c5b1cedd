#include "qxfb_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// sgLogCfg: the three settings, each published on its own. A message that
// races with a change may use the old writer with the new filter; both are
// valid host functions, which is all the channel needs.
struct LogConfig {
    std::atomic<uint8_t> bEnabled{0};
    std::atomic<QX_FB_LOG_WRITE_FUNC> pfnWrite{nullptr};
    std::atomic<QX_FB_LOG_FILTER_FUNC> pfnFilter{nullptr};
};

LogConfig sgLogCfg;

constexpr int kLogBufferSize = 4096;

}  // namespace

void qx_fb_setLogConfig(uint8_t enabled, QX_FB_LOG_WRITE_FUNC writer,
                        QX_FB_LOG_FILTER_FUNC filter) {
    // The flag goes last: a thread that sees it newly set by this call also sees these callbacks.
    sgLogCfg.pfnWrite.store(writer, std::memory_order_release);
    sgLogCfg.pfnFilter.store(filter, std::memory_order_release);
    sgLogCfg.bEnabled.store(enabled, std::memory_order_release);
}

void qx_fb_setLogEnabled(uint8_t enabled) {
    sgLogCfg.bEnabled.store(enabled, std::memory_order_release);
}

void qx_fb_log(int level, const char *file, int line, const char *function,
               const char *format, ...) {
    if (sgLogCfg.bEnabled.load(std::memory_order_acquire) == 0) return;
    QX_FB_LOG_WRITE_FUNC writer = sgLogCfg.pfnWrite.load(std::memory_order_acquire);
    QX_FB_LOG_FILTER_FUNC filter = sgLogCfg.pfnFilter.load(std::memory_order_acquire);
    if (writer == nullptr || filter == nullptr) return;
    if (filter(level, file, line, function) == 0) return;

    char buffer[kLogBufferSize];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A negative result is a formatting failure (an unconvertible wide
    // character, a length beyond INT_MAX): whatever it left in the buffer
    // is no message, so the host gets an empty text. A result of 4096 or
    // more is a text cut to the buffer.
    if (n < 0) {
        n = 0;
        buffer[0] = '\0';
    } else if (n >= kLogBufferSize) {
        n = kLogBufferSize - 1;
        buffer[kLogBufferSize - 1] = '\0';
    }
    writer(level, function, file, line, "QXFBE", 0, buffer, n);
}

int qx_fb_isLogEnabled(int level) {
    if (sgLogCfg.bEnabled.load(std::memory_order_acquire) == 0) return 0;
    QX_FB_LOG_WRITE_FUNC writer = sgLogCfg.pfnWrite.load(std::memory_order_acquire);
    QX_FB_LOG_FILTER_FUNC filter = sgLogCfg.pfnFilter.load(std::memory_order_acquire);
    if (writer == nullptr || filter == nullptr) return 0;
    // The filter gets a null file and function here, so it must cope with both.
    return filter(level, nullptr, 0, nullptr) != 0 ? 1 : 0;
}
