// The 21 exported functions: initialisation check, argument checks in their
// order, the API lock of shared-context mode, the delegate, and the outcome
// message. Nothing else of the engine is visible to the host.
#include <cstdio>
#include <cstring>
#include <new>

#include "qxfb_cfg_from_server.h"
#include "qxfb_ctx.h"
#include "qxfb_data.h"
#include "qxfb_handle.h"
#include "qxfb_helper.h"
#include "qxfb_init.h"
#include "qxfb_log.h"
#include "qxfb_service.h"
#include "tls/qxfb_tls.h"

namespace {

// The context's companions kept by the modules above the context module.
const CtxCompanions kCompanions{initConfigCache, destroyConfigCache, qx_fb_forgetTlsIdentity,
                                qx_fb_getQueueStatus};

// No exception may reach the host: an allocation failure becomes -5, any
// other escape a general failure.
template <typename Fn>
int32_t guarded(const char *function, Fn &&fn) noexcept {
    // The handlers below run inside a noexcept function, so an exception thrown by the logging
    // call itself would end the process through std::terminate.
    try {
        // Unwinding destroys the locals of `fn` before a handler runs, so an ApiLock held by a
        // wrapper is gone by the time the failure is logged.
        return fn();
    } catch (const std::bad_alloc &) {
        // This handler has to stand before the catch-all: handlers are tried in order, and after
        // `catch (...)` it could not be reached.
        QXFB_LOG_AS(function, QX_FB_LOG_ERROR, "[ERROR] Out of memory! (%d)", QX_FB_ERR_NO_MEMORY);
        return QX_FB_ERR_NO_MEMORY;
    } catch (...) {
        QXFB_LOG_AS(function, QX_FB_LOG_ERROR, "[ERROR] Unexpected internal failure! (%d)",
                    QX_FB_ERR_FAILURE);
        return QX_FB_ERR_FAILURE;
    }
}

// Fails with -102 unless the engine is initialised.
bool notInitialized(const char *function) {
    // True means "stop": the caller has to return QX_FB_ERR_NOT_INITIALIZED itself, since this
    // function hands back a bool and has just written the log line.
    if (qx_fb_isEngineInitialized()) return false;
    QXFB_LOG_AS(function, QX_FB_LOG_FATAL, "[FATAL] QXFBE has not been initialized yet! (%d)",
                QX_FB_ERR_NOT_INITIALIZED);
    return true;
}

// Logs the outcome of a delegate and hands its code back unchanged. The
// action may hold one "%d", filled with `id`.
int32_t outcome(const char *function, int32_t rc, const char *action, int id = 0) {
    // `action` serves as the format string, so it must be a literal of this file with at most one
    // int conversion. Without a "%d" the extra argument is ignored, which is why `id` can default
    // to 0. snprintf cuts a longer text at 127 characters and still terminates it.
    char text[128];
    std::snprintf(text, sizeof text, action, id);
    // Success is the single value QX_FB_OK; a positive code would be logged as a failure just like
    // a negative one.
    if (rc == QX_FB_OK) {
        QXFB_LOG_AS(function, QX_FB_LOG_INFO, "[INFO] Internal subroutine for %s returns success!",
                    text);
    } else {
        QXFB_LOG_AS(function, QX_FB_LOG_ERROR,
                    "[ERROR] Internal subroutine for %s returns failure! (%d)", text, rc);
    }
    return rc;
}

// Logs an argument failure at the level of its tag and returns its code.
int32_t reject(const char *function, int line, int level, const char *message, int32_t code) {
    // `line` comes in as a parameter because __LINE__ written here would name this helper instead
    // of the check that failed. `message` needs exactly one "%d", which `code` fills.
    qx_fb_log(level, QXFB_LOG_FILE, line, function, message, code);
    return code;
}

// The three id limits are the highest accepted values, compared with `>`. A new id placed above
// one of them is refused by the wrappers until the limit is moved to it.
constexpr uint32_t kMaxOptId = QX_FB_CTX_OPT_QUEUE_STATUS;
constexpr uint32_t kMaxPropId = QX_FB_HANDLE_PROP_X_HEADER;
constexpr uint32_t kMaxDataType = QX_FB_DATA_INTERNAL;
// Counts the terminating NUL: a folder name may have at most kMaxWorkDirLen - 1 characters.
constexpr uint32_t kMaxWorkDirLen = QXFB_PATH_MAX;

// For these four options null data gets past the check in QX_FB_setCtxOpt; for every other
// writable option it is refused there.
bool isCallbackOption(uint32_t optId) {
    return optId == QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC || optId == QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC ||
           optId == QX_FB_CTX_OPT_POST_FEEDBACK_FUNC || optId == QX_FB_CTX_OPT_POST_FEEDBACK_FUNC1;
}

// An option missing from this list is refused with QX_FB_ERR_SERVICE_STARTED while the service
// runs. Before adding one, make sure that the running service copes with a change of its value.
bool changeableWhileRunning(uint32_t optId) {
    return optId == QX_FB_CTX_OPT_FBS_INFO || optId == QX_FB_CTX_OPT_CERT ||
           optId == QX_FB_CTX_OPT_PROXY_INFO;
}

// Read afresh at each call. It decides whether QX_FB_startService and QX_FB_stopService refuse a
// repeated call or let it through to the delegate.
bool sharedMode() { return sgbSharedCtx != 0; }

// Relies on a local named `fn` at the place of use, and __LINE__ expands there too, so the log
// names the wrapper and its check. The `return` in QXFB_REFUSE_IF leaves the innermost function,
// which in the wrappers is the lambda given to guarded(); guarded() then passes the code on to the
// host.
#define QXFB_REJECT(level, message, code) reject(fn, __LINE__, (level), (message), (code))
// The check of one argument: when `cond` holds, log and return its code.
#define QXFB_REFUSE_IF(cond, level, message, code)                \
    do {                                                          \
        if (cond) return QXFB_REJECT((level), (message), (code)); \
    } while (0)

}  // namespace

extern "C" {

// Neither asks for an initialised engine nor checks its arguments, so a host can set up logging
// before QX_FB_initEng, which already logs its own outcome. The result is QX_FB_OK whatever is
// passed.
QXFB_EXPORT int32_t QX_FB_initLog(uint8_t enabled, QX_FB_LOG_WRITE_FUNC writer,
                                  QX_FB_LOG_FILTER_FUNC filter) {
    qx_fb_setLogConfig(enabled, writer, filter);
    return QX_FB_OK;
}

// Like QX_FB_initLog it works without an initialised engine; it passes on the switch alone, with
// no writer or filter.
QXFB_EXPORT int32_t QX_FB_enableLog(uint8_t enabled) {
    qx_fb_setLogEnabled(enabled);
    return QX_FB_OK;
}

QXFB_EXPORT int32_t QX_FB_initEng(uint32_t initType, const void *initParam) {
    // Taken outside the lambda on purpose: inside it, __func__ would be the name of the lambda's
    // call operator, and the log would no longer show the exported function. The other wrappers do
    // the same.
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        // The one wrapper that demands the opposite state. As this comes first, a second call with
        // a bad type still reports QX_FB_ERR_ALREADY_INITIALIZED, not QX_FB_ERR_INIT_TYPE.
        QXFB_REFUSE_IF(qx_fb_isEngineInitialized(), QX_FB_LOG_FATAL,
                       "[FATAL] QXFBE has been already initialized! (%d)",
                       QX_FB_ERR_ALREADY_INITIALIZED);
        // The type is unsigned, so one upper bound covers the whole range. `initParam` is not
        // looked at here and reaches the delegate as the host gave it, null included.
        QXFB_REFUSE_IF(initType > QX_FB_INIT_TYPE_SHARED, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of initialization type is invalid! (%d)",
                       QX_FB_ERR_INIT_TYPE);
        // The delegate is an argument of outcome(), so it has finished before anything is logged
        // about it, and its code goes back to the host unchanged.
        return outcome(fn, qx_fb_initEng(initType, initParam), "initializing QXFBE");
    });
}

QXFB_EXPORT int32_t QX_FB_uninitEng(void) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        return outcome(fn, qx_fb_uninitEng(), "uninitializing QXFBE");
    });
}

QXFB_EXPORT int32_t QX_FB_allocCtx(const char *workDir, QX_FB_CTX **ppCtx) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        // The null test must stay first: the short-circuit keeps workDir[0] from being read
        // through a null pointer. Null and empty give the same code.
        QXFB_REFUSE_IF(workDir == nullptr || workDir[0] == '\0', QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of working folder is invalid! (%d)",
                       QX_FB_ERR_INVALID_PARAM);
        // strnlen looks at no more than kMaxWorkDirLen bytes and returns that limit when it finds
        // no NUL, so `>=` means "no terminator within the limit" and an endless string is not
        // scanned further.
        QXFB_REFUSE_IF(strnlen(workDir, kMaxWorkDirLen) >= kMaxWorkDirLen, QX_FB_LOG_FATAL,
                       "[FATAL] Input string of working folder is too long! (%d)",
                       QX_FB_ERR_STRING_TOO_LONG);
        QXFB_REFUSE_IF(ppCtx == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of context pointer is invalid! (%d)",
                       QX_FB_ERR_INVALID_PARAM);
        // The same companion table goes to the delegates that allocate, free, set and get, so the
        // context module can reach these functions without including the modules above it.
        return outcome(fn, qx_fb_allocCtx(workDir, ppCtx, kCompanions), "allocating context");
    });
}

QXFB_EXPORT int32_t QX_FB_freeCtx(QX_FB_CTX **ppCtx) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(ppCtx == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of context pointer is invalid! (%d)",
                       QX_FB_ERR_INVALID_PARAM);
        // Depends on the check before it, which makes the dereference valid. The codes differ: a
        // null `ppCtx` is a bad parameter, a null context behind it an invalid context.
        QXFB_REFUSE_IF(*ppCtx == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input context has not been allocated yet! (%d)",
                       QX_FB_ERR_INVALID_CONTEXT);
        {
            // Freeing destroys the API mutex, so it is released before the
            // delegate runs.
            ApiLock lock(*ppCtx);
            // A refusal returns from inside the block, so the lock is released on this way out as
            // well as at the closing brace.
            QXFB_REFUSE_IF(qx_fb_isServiceStarted(*ppCtx), QX_FB_LOG_ERROR,
                           "[ERROR] Service is still started! (%d)",
                           QX_FB_ERR_SERVICE_STARTED);
        }
        return outcome(fn, qx_fb_freeCtx(ppCtx, kCompanions), "freeing context");
    });
}

QXFB_EXPORT int32_t QX_FB_setCtxOpt(QX_FB_CTX *ctx, uint32_t optId, const void *data,
                                    uint32_t size) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(ctx == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of context is invalid! (%d)",
                       QX_FB_ERR_INVALID_CONTEXT);
        QXFB_REFUSE_IF(optId > kMaxOptId, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of context option ID is invalid! (%d)",
                       QX_FB_ERR_OPTION_ID);
        // A read-only option is refused as such, whatever the data and the
        // service.
        if (optId == QX_FB_CTX_OPT_QUEUE_STATUS) {
            // The refusal code comes from the delegate. The call stands ahead of the data check
            // and the service check because either would otherwise answer first with its own code,
            // for example QX_FB_ERR_OPTION_DATA for null data.
            return outcome(fn, qx_fb_setCtxOpt(ctx, optId, data, size, kCompanions),
                           "setting context option (%d)", static_cast<int>(optId));
        }
        // `size` is not examined here; whether it fits the option is left to the delegate.
        QXFB_REFUSE_IF(data == nullptr && !isCallbackOption(optId), QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of data buffer is invalid! (%d)",
                       QX_FB_ERR_OPTION_DATA);
        // Taken after the checks that need nothing but the arguments, and held through the service
        // check and the delegate, so that in shared-context mode another locked call cannot start
        // the service between the two.
        ApiLock lock(ctx);
        // With the service started, QX_FB_CTX_OPT_CERT goes on to the delegate, while
        // QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC ends here with QX_FB_ERR_SERVICE_STARTED.
        QXFB_REFUSE_IF(qx_fb_isServiceStarted(ctx) && !changeableWhileRunning(optId), QX_FB_LOG_ERROR,
                       "[ERROR] Context option can not be updated while service is started! (%d)",
                       QX_FB_ERR_SERVICE_STARTED);
        return outcome(fn, qx_fb_setCtxOpt(ctx, optId, data, size, kCompanions),
                       "setting context option (%d)", static_cast<int>(optId));
    });
}

QXFB_EXPORT int32_t QX_FB_getCtxOpt(QX_FB_CTX *ctx, uint32_t optId, void *buf, uint32_t *pSize) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(ctx == nullptr, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of context is invalid! (%d)",
                       QX_FB_ERR_INVALID_CONTEXT);
        QXFB_REFUSE_IF(optId > kMaxOptId, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of context option ID is invalid! (%d)",
                       QX_FB_ERR_OPTION_ID);
        // `buf` is deliberately left out of the checks: a null buffer with a valid `pSize` goes on
        // to the delegate.
        QXFB_REFUSE_IF(pSize == nullptr, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of data buffer size is invalid! (%d)",
                       QX_FB_ERR_INVALID_PARAM);
        // No service check follows, so options can be read whether or not the service runs.
        ApiLock lock(ctx);
        return outcome(fn, qx_fb_getCtxOpt(ctx, optId, buf, pSize, kCompanions),
                       "getting context option (%d)", static_cast<int>(optId));
    });
}

QXFB_EXPORT int32_t QX_FB_startService(QX_FB_CTX *ctx) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(ctx == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of context is invalid! (%d)",
                       QX_FB_ERR_INVALID_CONTEXT);
        ApiLock lock(ctx);
        // Outside shared mode a second start is refused here. In shared mode it passes, so the
        // delegate has to handle repeated starts of one context.
        QXFB_REFUSE_IF(!sharedMode() && qx_fb_isServiceStarted(ctx), QX_FB_LOG_ERROR,
                       "[ERROR] Service has been started already! (%d)",
                       QX_FB_ERR_SERVICE_STARTED);
        return outcome(fn, qx_fb_startService(ctx), "starting service");
    });
}

QXFB_EXPORT int32_t QX_FB_stopService(QX_FB_CTX *ctx) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(ctx == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of context is invalid! (%d)",
                       QX_FB_ERR_INVALID_CONTEXT);
        ApiLock lock(ctx);
        // The mirror of the check in QX_FB_startService: in shared mode a stop reaches the
        // delegate even when the service is not running.
        QXFB_REFUSE_IF(!sharedMode() && !qx_fb_isServiceStarted(ctx), QX_FB_LOG_ERROR,
                       "[ERROR] Service has not been started yet! (%d)",
                       QX_FB_ERR_SERVICE_NOT_STARTED);
        return outcome(fn, qx_fb_stopService(ctx), "stopping service");
    });
}

QXFB_EXPORT int32_t QX_FB_createHandle(QX_FB_CTX *ctx, FbHandle **ppHandle) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(ctx == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of context is invalid! (%d)",
                       QX_FB_ERR_INVALID_CONTEXT);
        ApiLock lock(ctx);
        // Applies in shared mode too, unlike the checks for start and stop. It precedes the check
        // of `ppHandle`, so a null `ppHandle` on a stopped service reports
        // QX_FB_ERR_SERVICE_NOT_STARTED.
        QXFB_REFUSE_IF(!qx_fb_isServiceStarted(ctx), QX_FB_LOG_FATAL,
                       "[FATAL] Service has not been started yet! (%d)",
                       QX_FB_ERR_SERVICE_NOT_STARTED);
        QXFB_REFUSE_IF(ppHandle == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of handle pointer is invalid! (%d)",
                       QX_FB_ERR_INVALID_PARAM);
        // No feedback goes into a folder that has become another one.
        const int32_t folder = qx_fb_checkWorkDir(ctx);
        // The folder's code goes through outcome(), so the host sees an ordinary failure of
        // "creating handle" with that code, and no handle is created.
        if (folder != QX_FB_OK) return outcome(fn, folder, "creating handle");
        return outcome(fn, qx_fb_createHandle(ctx, ppHandle), "creating handle");
    });
}

// Runs without ApiLock, as do the other wrappers that take a handle: get, destroy, add, memory
// dump and send.
QXFB_EXPORT int32_t QX_FB_setHandleProp(FbHandle *handle, uint32_t propId, const char *data,
                                        uint32_t size) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(handle == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Handle has not beed created yet! (%d)",
                       QX_FB_ERR_INVALID_HANDLE);
        QXFB_REFUSE_IF(propId > kMaxPropId, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of handle property ID is invalid! (%d)",
                       QX_FB_ERR_PROP_ID);
        // Must come before the terminator check: with `size` 0, `size - 1` would wrap to
        // 4294967295 and index far outside the buffer.
        QXFB_REFUSE_IF(size == 0 || data == nullptr, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of data buffer is invalid! (%d)",
                       QX_FB_ERR_PROP_DATA);
        // `size` includes the terminator: "abc" is passed with size 4 and data[3] is the NUL,
        // while size 3 would find 'c' and be refused. An empty string has size 1 and passes. Just
        // the last byte is tested, so a NUL further forward is not noticed here.
        QXFB_REFUSE_IF(data[size - 1] != '\0', QX_FB_LOG_ERROR,
                       "[ERROR] Input data is not null-ended! (%d)",
                       QX_FB_ERR_NOT_NULL_ENDED);
        return outcome(fn, qx_fb_setHandleProp(handle, propId, data, size),
                       "setting handle property (%d)", static_cast<int>(propId));
    });
}

QXFB_EXPORT int32_t QX_FB_getHandleProp(FbHandle *handle, uint32_t propId, char *buf,
                                        uint32_t *pSize) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(handle == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Handle has not beed created yet! (%d)",
                       QX_FB_ERR_INVALID_HANDLE);
        QXFB_REFUSE_IF(propId > kMaxPropId, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of handle property ID is invalid! (%d)",
                       QX_FB_ERR_PROP_ID);
        // As in QX_FB_getCtxOpt, the size pointer is required while a null `buf` goes through to
        // the delegate.
        QXFB_REFUSE_IF(pSize == nullptr, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of data buffer size is invalid! (%d)",
                       QX_FB_ERR_INVALID_PARAM);
        return outcome(fn, qx_fb_getHandleProp(handle, propId, buf, pSize),
                       "getting handle property (%d)", static_cast<int>(propId));
    });
}

QXFB_EXPORT int32_t QX_FB_destroyHandle(FbHandle **ppHandle) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(ppHandle == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of handle pointer is invalid! (%d)",
                       QX_FB_ERR_INVALID_PARAM);
        // Tells a null handle (QX_FB_ERR_INVALID_HANDLE) from a null pointer to it
        // (QX_FB_ERR_INVALID_PARAM); the order matters because this check dereferences `ppHandle`.
        QXFB_REFUSE_IF(*ppHandle == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Handle has not beed created yet! (%d)",
                       QX_FB_ERR_INVALID_HANDLE);
        return outcome(fn, qx_fb_destroyHandle(ppHandle), "destroying handle");
    });
}

QXFB_EXPORT int32_t QX_FB_addFbData(FbHandle *handle, uint32_t dataType, const void *data,
                                    uint32_t size) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(handle == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Handle has not beed created yet! (%d)",
                       QX_FB_ERR_INVALID_HANDLE);
        // The limit itself is allowed, so a host call with QX_FB_DATA_INTERNAL passes this check.
        QXFB_REFUSE_IF(dataType > kMaxDataType, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of feedback data type is invalid! (%d)",
                       QX_FB_ERR_DATA_TYPE);
        // Null data is accepted together with size 0, so empty feedback data gets to the delegate;
        // QX_FB_setHandleProp, by contrast, refuses size 0.
        QXFB_REFUSE_IF(size != 0 && data == nullptr, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of feedback data is invalid! (%d)",
                       QX_FB_ERR_INVALID_PARAM);
        return outcome(fn, qx_fb_addFbData(handle, dataType, data, size),
                       "adding feedback data (%d)", static_cast<int>(dataType));
    });
}

QXFB_EXPORT int32_t QX_FB_addFbMemoryDump(FbHandle *handle, uint32_t fileType,
                                          const void *fileData, uint32_t fileSize,
                                          uint32_t dumpType, const void *dumpData,
                                          uint32_t dumpSize) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(handle == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Handle has not beed created yet! (%d)",
                       QX_FB_ERR_INVALID_HANDLE);
        // Exactly one file type and, below, one dump type are accepted, so these are tests for
        // equality, not ranges. Both types are checked before the buffers whose meaning they fix.
        QXFB_REFUSE_IF(fileType != QX_FB_DUMP_FILE_BY_PATH, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of file data type is invalid! (%d)",
                       QX_FB_ERR_DUMP_FILE_TYPE);
        QXFB_REFUSE_IF(dumpType != QX_FB_DUMP_DATA_BY_CNT, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of memory dump data type is invalid! (%d)",
                       QX_FB_ERR_DUMP_DATA_TYPE);
        // This check and the next return the same code; the log message alone tells which of the
        // two buffers was null or empty.
        QXFB_REFUSE_IF(fileData == nullptr || fileSize == 0, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of file data is invalid! (%d)",
                       QX_FB_ERR_INVALID_PARAM);
        QXFB_REFUSE_IF(dumpData == nullptr || dumpSize == 0, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of memory dump data is invalid! (%d)",
                       QX_FB_ERR_INVALID_PARAM);
        // Passes the two constants instead of the parameters, which are equal to them by now.
        // Supporting another type means changing this call as well as the checks above, or the
        // delegate would still be given the old type.
        return outcome(fn,
                       qx_fb_addFbMemoryDump(handle, QX_FB_DUMP_FILE_BY_PATH, fileData, fileSize,
                                             QX_FB_DUMP_DATA_BY_CNT, dumpData, dumpSize),
                       "adding memory feedback data");
    });
}

QXFB_EXPORT int32_t QX_FB_sendFbData(FbHandle *handle, uint32_t sendArg) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        QXFB_REFUSE_IF(handle == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Handle has not beed created yet! (%d)",
                       QX_FB_ERR_INVALID_HANDLE);
        // Checked again although QX_FB_createHandle did so, because the folder may have changed
        // since the handle was made. A failure returns before the delegate, so nothing is sent by
        // this call.
        const int32_t folder = qx_fb_checkWorkDir(handle->ctx);
        if (folder != QX_FB_OK) return outcome(fn, folder, "sending feedback data");
        return outcome(fn, qx_fb_sendFbData(handle, sendArg), "sending feedback data");
    });
}

QXFB_EXPORT int32_t QX_FB_genGuid(char *buf, uint32_t *pSize) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        // Needs no initialised engine and logs neither this refusal nor the delegate's result;
        // `fn` is used just for the messages guarded() writes when an exception escapes.
        if (pSize == nullptr) return QX_FB_ERR_INVALID_PARAM;
        return qx_fb_genGuid(buf, pSize);
    });
}

QXFB_EXPORT int32_t QX_FB_getEngineVersion(uint32_t *pMajor, uint32_t *pMinor, uint32_t *pBuild,
                                           char *buf, uint32_t *pSize) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        // No state or argument is checked before the delegate, so the version can be asked for
        // before initialisation, and all five pointers arrive there as given, null ones included.
        return outcome(fn, qx_fb_getEngineVersion(pMajor, pMinor, pBuild, buf, pSize),
                       "getting engine version");
    });
}

QXFB_EXPORT int32_t QX_FB_getFeedbackConfiguration(QX_FB_CTX *ctx, const char *schemaId,
                                                   uint32_t *pVersion, uint32_t optId, void *buf,
                                                   uint32_t *pSize) {
    const char *const fn = __func__;
    return guarded(fn, [&]() -> int32_t {
        if (notInitialized(fn)) return QX_FB_ERR_NOT_INITIALIZED;
        // Argument failures of this function share QX_FB_ERR_CFG_PARAM, even a null context, which
        // the other wrappers report as QX_FB_ERR_INVALID_CONTEXT.
        QXFB_REFUSE_IF(ctx == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of context is invalid! (%d)",
                       QX_FB_ERR_CFG_PARAM);
        QXFB_REFUSE_IF(schemaId == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of schema ID is invalid! (%d)",
                       QX_FB_ERR_CFG_PARAM);
        QXFB_REFUSE_IF(pVersion == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of pVersion is invalid! (%d)",
                       QX_FB_ERR_CFG_PARAM);
        // Zero is the one accepted value, which is why `optId` is not handed to the delegate.
        QXFB_REFUSE_IF(optId != 0, QX_FB_LOG_ERROR,
                       "[ERROR] Input parameter of option ID is invalid! (%d)",
                       QX_FB_ERR_CFG_PARAM);
        // A null `buf` is allowed with or without `pSize`; a buffer without its size is the one
        // combination refused.
        QXFB_REFUSE_IF(buf != nullptr && pSize == nullptr, QX_FB_LOG_FATAL,
                       "[FATAL] Input parameter of buffer size is invalid! (%d)",
                       QX_FB_ERR_CFG_PARAM);
        // Called without ApiLock, so the delegate cannot count on the caller for serialisation.
        return outcome(fn, qx_fb_getFeedbackConfiguration(ctx, schemaId, pVersion, buf, pSize),
                       "getting server feedback config");
    });
}

QXFB_EXPORT int32_t QX_FB_getFbSizeLimit(QX_FB_CTX *ctx, uint32_t *pLimit) {
    // The log shows this name, which differs from the exported one, so __func__ cannot be used.
    // Being static, the array needs no capture by the lambda.
    static constexpr const char kLogName[] = "QX_FB_getFeedbackSizeLimit";
    return guarded(kLogName, [&]() -> int32_t {
        if (notInitialized(kLogName)) return QX_FB_ERR_NOT_INITIALIZED;
        if (ctx == nullptr) {
            // Calls reject() directly because QXFB_REFUSE_IF expects a local named `fn`, which
            // this function does not have; __LINE__ is therefore written out at each check.
            return reject(kLogName, __LINE__, QX_FB_LOG_FATAL,
                          "[FATAL] Input parameter of context is invalid! (%d)",
                          QX_FB_ERR_INVALID_CONTEXT);
        }
        if (pLimit == nullptr) {
            return reject(kLogName, __LINE__, QX_FB_LOG_FATAL, "[FATAL] Input parameter of buffer is invalid! (%d)",
                          QX_FB_ERR_INVALID_PARAM);
        }
        return outcome(kLogName, qx_fb_getFbSizeLimit(ctx, pLimit), "getting size limit");
    });
}

}  // extern "C"
