/* The public header as a C99 program: every exported function is callable
 * from C and answers the frame's checks with the documented codes. */
#include "qxfbeng.h"

#include <stdio.h>
#include <string.h>

/* Walks one process through three states in order: engine not initialised, engine initialised but
   without a context, and a context allocated. Each block depends on what the one before it left
   behind, above all on ctx and handle still being NULL, so calls can't be moved freely between
   blocks. Each comparison goes through EXPECT_EQ, which counts into the two totals and carries on
   after a mismatch, so one run reports every deviation. The exit status depends on failures alone. */
static int failures = 0;
static int passes = 0;

/* Each operand is evaluated once and converted to long, so sizes, unsigned values and error codes
   compare as signed numbers, and an API call passed as an operand runs exactly once. The
   do/while(0) wrapper makes the macro a single statement. */
#define EXPECT_EQ(expected, actual)                                               \
    do {                                                                          \
        long e_ = (long)(expected), a_ = (long)(actual);                          \
        if (e_ != a_) {                                                           \
            fprintf(stderr, "%s:%d: expected %ld, got %ld (%s)\n", __FILE__,      \
                    __LINE__, e_, a_, #actual);                                   \
            ++failures;                                                           \
        } else {                                                                  \
            ++passes;                                                             \
        }                                                                         \
    } while (0)

int main(void) {
    QX_FB_CTX *ctx = NULL;
    FbHandle *handle = NULL;
    uint32_t size = 0;
    uint32_t major = 0, minor = 0, build = 0;
    /* A GUID takes 36 characters plus the terminating NUL, which is why strlen must give 36 below. */
    char guid[37];
    char version[20];
    FBS_INFO fbs;
    PROXY_INFO proxy;
    QX_FB_QUEUE_STATUS queue;

    /* Layout of the option records as a C compiler sees it. */
    EXPECT_EQ(260, sizeof fbs);
    EXPECT_EQ(364, sizeof proxy);
    /* Offset 258 in a 260-byte record leaves port the last two bytes. Checking offsets as well as
       sizes catches members that swap places while the total stays the same. */
    EXPECT_EQ(258, offsetof(FBS_INFO, port));
    EXPECT_EQ(297, offsetof(PROXY_INFO, password));
    EXPECT_EQ(48, sizeof queue);
    EXPECT_EQ(8, offsetof(QX_FB_QUEUE_STATUS, bytes));
    EXPECT_EQ(24, offsetof(QX_FB_QUEUE_STATUS, failedSteps));
    EXPECT_EQ(40, offsetof(QX_FB_QUEUE_STATUS, lastDeliveryTime));

    /* Before initialisation: the log, GUID and version functions work,
     * everything else answers -102. */
    EXPECT_EQ(0, QX_FB_initLog(0, NULL, NULL));
    EXPECT_EQ(0, QX_FB_enableLog(0));
    size = sizeof guid;
    EXPECT_EQ(QX_FB_OK, QX_FB_genGuid(guid, &size));
    EXPECT_EQ(36, strlen(guid));
    /* size is passed by address to each call, so it's set to the capacity of the next buffer every
       time instead of being carried over from the GUID call. */
    size = sizeof version;
    EXPECT_EQ(QX_FB_OK, QX_FB_getEngineVersion(&major, &minor, &build, version, &size));
    EXPECT_EQ(2, major);
    EXPECT_EQ(56, minor);
    EXPECT_EQ(1000, build);
    EXPECT_EQ(0, strcmp(version, "2.56.1000"));
    /* The header's version macros name the library it comes with and the
     * version of the build (QXFB_PROJECT_VERSION, from CMake). */
    EXPECT_EQ(QX_FB_VERSION_MAJOR, major);
    EXPECT_EQ(QX_FB_VERSION_MINOR, minor);
    EXPECT_EQ(QX_FB_VERSION_BUILD, build);
    EXPECT_EQ(0, strcmp(version, QX_FB_VERSION_STRING));
    EXPECT_EQ(0, strcmp(QXFB_PROJECT_VERSION, QX_FB_VERSION_STRING));
    /* The number equals 2 * 10000000 + 56 * 10000 + 1000, so versions order correctly when
       compared as plain integers. */
    EXPECT_EQ(20561000L, QX_FB_VERSION_NUMBER);
#if QX_FB_VERSION_NUMBER < 20561000L || QX_FB_VERSION_NUMBER >= 30000000L
#error "QX_FB_VERSION_NUMBER does not work in #if"
#endif
    /* The missing initialisation must be noticed before the arguments are looked at: ctx and
       handle are NULL here, and the same NULLs give other codes once the engine is up. */
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_uninitEng());
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_allocCtx("/tmp", &ctx));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_freeCtx(&ctx));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_setCtxOpt(ctx, 0, &fbs, sizeof fbs));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_getCtxOpt(ctx, 0, &fbs, &size));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_startService(ctx));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_stopService(ctx));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_createHandle(ctx, &handle));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_destroyHandle(&handle));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_setHandleProp(handle, 0, "x", 2));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_getHandleProp(handle, 0, guid, &size));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_addFbData(handle, 0, "x", 1));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED,
              QX_FB_addFbMemoryDump(handle, 0, "/x", 3, 0, "x", 1));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_sendFbData(handle, 0));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED,
              QX_FB_getFeedbackConfiguration(ctx, "s", &major, 0, NULL, NULL));
    EXPECT_EQ(QX_FB_ERR_NOT_INITIALIZED, QX_FB_getFbSizeLimit(ctx, &major));

    /* Initialised: the argument checks of each function. */
    EXPECT_EQ(QX_FB_ERR_INIT_TYPE, QX_FB_initEng(3, NULL));
    EXPECT_EQ(QX_FB_OK, QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, NULL));
    EXPECT_EQ(QX_FB_ERR_ALREADY_INITIALIZED, QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, NULL));
    EXPECT_EQ(QX_FB_ERR_INVALID_PARAM, QX_FB_allocCtx("", &ctx));
    EXPECT_EQ(QX_FB_ERR_INVALID_PARAM, QX_FB_allocCtx("/tmp", NULL));
    /* A NULL argument and a pointer to a NULL context are told apart: the first is an invalid
       parameter, the second an invalid context. destroyHandle makes the same distinction for
       handles. */
    EXPECT_EQ(QX_FB_ERR_INVALID_PARAM, QX_FB_freeCtx(NULL));
    EXPECT_EQ(QX_FB_ERR_INVALID_CONTEXT, QX_FB_freeCtx(&ctx));
    EXPECT_EQ(QX_FB_ERR_INVALID_CONTEXT, QX_FB_setCtxOpt(NULL, 0, &fbs, sizeof fbs));
    EXPECT_EQ(QX_FB_ERR_INVALID_CONTEXT, QX_FB_getCtxOpt(NULL, 0, &fbs, &size));
    EXPECT_EQ(QX_FB_ERR_INVALID_CONTEXT, QX_FB_startService(NULL));
    EXPECT_EQ(QX_FB_ERR_INVALID_CONTEXT, QX_FB_stopService(NULL));
    EXPECT_EQ(QX_FB_ERR_INVALID_CONTEXT, QX_FB_createHandle(NULL, &handle));
    EXPECT_EQ(QX_FB_ERR_INVALID_HANDLE, QX_FB_setHandleProp(NULL, 0, "x", 2));
    EXPECT_EQ(QX_FB_ERR_INVALID_HANDLE, QX_FB_getHandleProp(NULL, 0, guid, &size));
    EXPECT_EQ(QX_FB_ERR_INVALID_PARAM, QX_FB_destroyHandle(NULL));
    EXPECT_EQ(QX_FB_ERR_INVALID_HANDLE, QX_FB_destroyHandle(&handle));
    EXPECT_EQ(QX_FB_ERR_INVALID_HANDLE, QX_FB_addFbData(NULL, 0, "x", 1));
    EXPECT_EQ(QX_FB_ERR_INVALID_HANDLE, QX_FB_addFbMemoryDump(NULL, 0, "/x", 3, 0, "x", 1));
    EXPECT_EQ(QX_FB_ERR_INVALID_HANDLE, QX_FB_sendFbData(NULL, 0));
    /* Unlike the other context functions, this one reports a missing context with its own
       configuration parameter code. */
    EXPECT_EQ(QX_FB_ERR_CFG_PARAM, QX_FB_getFeedbackConfiguration(NULL, "s", &major, 0, NULL, NULL));
    EXPECT_EQ(QX_FB_ERR_INVALID_CONTEXT, QX_FB_getFbSizeLimit(NULL, &major));
    EXPECT_EQ(QX_FB_ERR_INVALID_PARAM, QX_FB_genGuid(guid, NULL));

    /* A context of this process's temporary folder. */
    EXPECT_EQ(QX_FB_OK, QX_FB_allocCtx("/tmp", &ctx));
    EXPECT_EQ(QX_FB_OK, QX_FB_getFbSizeLimit(ctx, &major));
    /* The limit of a fresh context is 5 * 1024 * 1024 bytes. */
    EXPECT_EQ(5242880, major);
    EXPECT_EQ(QX_FB_ERR_OPTION_DATA, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_DNS_TIMEOUT, NULL, 4));
    /* No FBS_INFO was set, so the service doesn't start, and the two later checks for a service
       that isn't running rely on that. */
    EXPECT_EQ(QX_FB_ERR_FBS_INFO_NOT_SET, QX_FB_startService(ctx));
    size = sizeof queue;
    EXPECT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx, QX_FB_CTX_OPT_QUEUE_STATUS, &queue, &size));
    EXPECT_EQ(0, queue.failedSteps);
    EXPECT_EQ(0, queue.lastDeliveryTime);
    EXPECT_EQ(QX_FB_ERR_OPTION_GET_UNSUPPORTED,
              QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_QUEUE_STATUS, &queue, sizeof queue));
    EXPECT_EQ(QX_FB_ERR_SERVICE_NOT_STARTED, QX_FB_stopService(ctx));
    /* The output pointer is NULL too, so this also fixes the order of checks: the service state is
       reported first. */
    EXPECT_EQ(QX_FB_ERR_SERVICE_NOT_STARTED, QX_FB_createHandle(ctx, NULL));
    EXPECT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx));
    /* freeCtx must clear the caller's pointer. The comparison is done here because the macro
       handles numbers only. */
    EXPECT_EQ(1, ctx == NULL);
    EXPECT_EQ(QX_FB_OK, QX_FB_uninitEng());

    printf("%d passed, %d failed\n", passes, failures);
    return failures == 0 ? 0 : 1;
}
