// Log channel: the one way the engine emits messages.
//
// Messages reach the host only through the filter and writer callbacks set
// with QX_FB_initLog. The settings are process-wide and independent of engine
// initialisation; they are published with atomics so that a host may change
// them while engine threads run. Safe to call from any thread.
#ifndef QXFB_LOG_H
#define QXFB_LOG_H

#include "qxfbeng.h"

namespace qxfb {

// Base name of a source path, evaluated at compile time.
constexpr const char *baseName(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

}  // namespace qxfb

// Settings behind QX_FB_initLog / QX_FB_enableLog.
void qx_fb_setLogConfig(uint8_t enabled, QX_FB_LOG_WRITE_FUNC writer,
                        QX_FB_LOG_FILTER_FUNC filter);
void qx_fb_setLogEnabled(uint8_t enabled);

// Formats into a 4096-byte stack buffer after the filter accepted the
// message; over-long text is cut to 4095 bytes, and a text whose formatting
// failed is delivered empty (length 0).
void qx_fb_log(int level, const char *file, int line, const char *function,
               const char *format, ...) __attribute__((format(printf, 5, 6)));

// 1 when a message of `level` would currently reach the writer, else 0.
int qx_fb_isLogEnabled(int level);

// A module may name itself differently from its file (address parsers log as
// part of the context module) by defining QXFB_LOG_FILE before this header.
#ifndef QXFB_LOG_FILE
#define QXFB_LOG_FILE (::qxfb::baseName(__FILE__))
#endif

#define QXFB_LOG_AS(func, level, ...) \
    qx_fb_log((level), QXFB_LOG_FILE, __LINE__, (func), __VA_ARGS__)

// The function a record names is the operation the host knows: by default
// the enclosing function, but a helper that carries out part of a named
// operation (a step of the feedback cycle, a branch of the folder lock)
// declares that operation's name once at its top with QXFB_LOG_NAME, and
// every record it issues names the operation instead of the helper.
constexpr const char *qxfbLogName = nullptr;
#define QXFB_LOG_NAME(name)                                         \
    _Pragma("GCC diagnostic push")                                  \
    _Pragma("GCC diagnostic ignored \"-Wshadow\"")                  \
    static constexpr const char *qxfbLogName = (name);              \
    _Pragma("GCC diagnostic pop")
#define QXFB_LOG(level, ...) \
    QXFB_LOG_AS(qxfbLogName != nullptr ? qxfbLogName : __func__, (level), __VA_ARGS__)

#define QXFB_FATAL(...) QXFB_LOG(QX_FB_LOG_FATAL, __VA_ARGS__)
#define QXFB_ERROR(...) QXFB_LOG(QX_FB_LOG_ERROR, __VA_ARGS__)
#define QXFB_WARN(...) QXFB_LOG(QX_FB_LOG_WARN, __VA_ARGS__)
#define QXFB_INFO(...) QXFB_LOG(QX_FB_LOG_INFO, __VA_ARGS__)
#define QXFB_DEBUG(...) QXFB_LOG(QX_FB_LOG_DEBUG, __VA_ARGS__)

#endif  // QXFB_LOG_H
