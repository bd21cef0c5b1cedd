/*
 * libqxfbeng - feedback engine.
 *
 * The whole public interface of the engine: 21 functions with C linkage,
 * the result codes they return, the option, property and data-type IDs,
 * the option records and the host callback types.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef QXFBENG_H
#define QXFBENG_H

#include <stddef.h>
#include <stdint.h>

#if defined(QXFB_BUILDING_LIBRARY) && defined(__GNUC__)
#define QXFB_EXPORT __attribute__((visibility("default")))
#else
#define QXFB_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Opaque types                                                        */
/* ------------------------------------------------------------------ */

/** A context: one working folder with its options, locks and service. */
typedef struct QX_FB_CTX QX_FB_CTX;
/** A feedback handle: one piece of feedback being collected. */
typedef struct FbHandle FbHandle;

/* ------------------------------------------------------------------ */
/* Result codes                                                        */
/* ------------------------------------------------------------------ */

#define QX_FB_OK                            0
/* general */
#define QX_FB_ERR_FAILURE                  -1
#define QX_FB_ERR_INVALID_PARAM            -2
#define QX_FB_ERR_STRING_TOO_LONG          -3
#define QX_FB_ERR_FOLDER_ACCESS            -4
#define QX_FB_ERR_NO_MEMORY                -5
#define QX_FB_ERR_FILE_DELETE              -6
#define QX_FB_ERR_FILE_RENAME              -7
#define QX_FB_ERR_MUTEX_INIT               -8
#define QX_FB_ERR_THREAD_INIT              -9
#define QX_FB_ERR_FILE_READ               -12
#define QX_FB_ERR_PATH_RESOLVE            -14
#define QX_FB_ERR_UNMAP                   -15
/* engine */
#define QX_FB_ERR_INIT_TYPE              -100
#define QX_FB_ERR_ALREADY_INITIALIZED    -101
#define QX_FB_ERR_NOT_INITIALIZED        -102
#define QX_FB_ERR_INIT_PARAM             -103
/* context and options */
#define QX_FB_ERR_INVALID_CONTEXT        -200
#define QX_FB_ERR_OPTION_ID              -201
#define QX_FB_ERR_OPTION_DATA            -202
#define QX_FB_ERR_OPTION_SIZE            -203
#define QX_FB_ERR_OPTION_RANGE           -204
#define QX_FB_ERR_OPTION_NOT_SET         -205
#define QX_FB_ERR_GUID_FORMAT            -206
#define QX_FB_ERR_OPTION_BUFFER_SIZE     -207
#define QX_FB_ERR_FBS_INFO_NOT_SET       -208
#define QX_FB_ERR_CERT_NOT_SET           -209
#define QX_FB_ERR_GUID_NOT_SET           -210
#define QX_FB_ERR_OPTION_GET_UNSUPPORTED -211
#define QX_FB_ERR_FOLDER_IN_USE          -212
#define QX_FB_ERR_PARENT_GUID_FORMAT     -213
/* service */
#define QX_FB_ERR_SERVICE_STARTED        -300
#define QX_FB_ERR_SERVICE_NOT_STARTED    -301
#define QX_FB_ERR_BATCH_POOL_FULL        -302
/* handles and properties */
#define QX_FB_ERR_INVALID_HANDLE         -400
#define QX_FB_ERR_PROP_ID                -401
#define QX_FB_ERR_PROP_DATA              -402
#define QX_FB_ERR_NOT_NULL_ENDED         -403
#define QX_FB_ERR_HANDLES_REMAIN         -404
#define QX_FB_ERR_PROP_TOO_LONG          -405
#define QX_FB_ERR_PROP_NOT_SET           -406
#define QX_FB_ERR_HEADER_EXTEND          -407
#define QX_FB_ERR_PROP_FORMAT            -408
#define QX_FB_ERR_PROP_BUFFER_SIZE       -409
#define QX_FB_ERR_SID_NOT_SET            -410
#define QX_FB_ERR_PID_NOT_SET            -411
#define QX_FB_ERR_PVER_NOT_SET           -412
#define QX_FB_ERR_PLC_NOT_SET            -413
#define QX_FB_ERR_PPF_NOT_SET            -414
#define QX_FB_ERR_PROP_GET_UNSUPPORTED   -415
/* feedback data */
#define QX_FB_ERR_DATA_TYPE              -500
#define QX_FB_ERR_CONTENT_TYPE           -501
#define QX_FB_ERR_HDR_GUID               -502
#define QX_FB_ERR_HDR_BGENUTC            -503
#define QX_FB_ERR_HDR_BGENLT             -504
#define QX_FB_ERR_HDR_BSIZE              -505
#define QX_FB_ERR_HDR_ATTREF             -506
#define QX_FB_ERR_CONTENT_CREATE         -507
#define QX_FB_ERR_BLOB_CLOSED            -508
#define QX_FB_ERR_BLOB_NOT_READY         -509
#define QX_FB_ERR_FILE_NOT_READY         -510
#define QX_FB_ERR_EXTRA_HEADERS          -511
#define QX_FB_ERR_SEND_CALLBACK          -512
#define QX_FB_ERR_DATA_SIZE              -513
#define QX_FB_ERR_HDR_PGUID              -514
#define QX_FB_ERR_HDR_B                  -515
#define QX_FB_ERR_INTERNAL_COMPOSE       -516
#define QX_FB_ERR_INTERNAL_ONLY          -517
#define QX_FB_ERR_HANDLE_NOT_EMPTY       -518
#define QX_FB_ERR_FILE_TOO_LARGE         -519
#define QX_FB_ERR_RCM_INIT               -520
#define QX_FB_ERR_RCM_OPEN               -521
#define QX_FB_ERR_RCM_SIZE               -522
#define QX_FB_ERR_RCM_READ               -523
#define QX_FB_ERR_IMPORT                 -524
#define QX_FB_ERR_NO_DATA                -525
#define QX_FB_ERR_HEADER_BACKUP          -526
#define QX_FB_ERR_INTERNAL_INVALID       -527
#define QX_FB_ERR_DUMP_FILE_TYPE         -530
#define QX_FB_ERR_DUMP_DATA_TYPE         -531
#define QX_FB_ERR_DUMP_HANDLE            -532
#define QX_FB_ERR_HANDLE_HAS_DATA        -533
#define QX_FB_ERR_HDR_FBEVER             -534
/* GUID and version */
#define QX_FB_ERR_GUID_GENERATE          -600
#define QX_FB_ERR_GUID_TEXT              -601
#define QX_FB_ERR_GUID_BUFFER            -602
#define QX_FB_ERR_VERSION_BUFFER         -603
/* package files */
#define QX_FB_ERR_PKG_ID                 -700
#define QX_FB_ERR_PKG_PATH               -701
#define QX_FB_ERR_PKG_SIZE               -702
#define QX_FB_ERR_PKG_OPEN_READ          -703
#define QX_FB_ERR_PKG_OPEN_RW            -704
#define QX_FB_ERR_PKG_EXISTS             -706
#define QX_FB_ERR_PKG_TAG                -708
/* network, composition and transfer outcomes */
#define QX_FB_ERR_NET_INIT               -800
#define QX_FB_ERR_NET_TRANSFER           -801
#define QX_FB_ERR_NET_RESPONSE           -802
#define QX_FB_ERR_NET_DUPLICATED         -803
#define QX_FB_ERR_NET_TOO_LARGE          -804
#define QX_FB_ERR_HEADER_BLOCK_FULL      -902
#define QX_FB_ERR_BLEND_UNSUPPORTED      -903
/* feedback configuration */
#define QX_FB_ERR_CFG_PARAM             -1000
#define QX_FB_ERR_CFG_NOT_FOUND         -1001
#define QX_FB_ERR_CFG_BUFFER            -1002
#define QX_FB_ERR_CFG_CACHE             -1003
#define QX_FB_ERR_CFG_TTL               -1004

/* ------------------------------------------------------------------ */
/* Log channel                                                         */
/* ------------------------------------------------------------------ */

#define QX_FB_LOG_FATAL 0
#define QX_FB_LOG_ERROR 1
#define QX_FB_LOG_WARN  2
#define QX_FB_LOG_INFO  3
#define QX_FB_LOG_DEBUG 4

/**
 * Filter callback: called before a message is formatted. Returns nonzero
 * when a message of this level from this place is wanted. `file` and
 * `function` are null (and `line` 0) when the engine only asks whether a
 * level is enabled. Called from any engine thread, concurrently.
 */
typedef int (*QX_FB_LOG_FILTER_FUNC)(int level, const char *file, int line,
                                     const char *function);

/**
 * Writer callback: receives one formatted message. Note the argument order:
 * function before file. `module` is always "QXFBE", `reserved` always 0,
 * `message` is NUL-terminated and `length` its length without the NUL
 * (at most 4095). The strings are only valid during the call. The return
 * value is ignored. Called from any engine thread, concurrently.
 */
typedef int (*QX_FB_LOG_WRITE_FUNC)(int level, const char *function,
                                    const char *file, int line,
                                    const char *module, int reserved,
                                    const char *message, int length);

/* ------------------------------------------------------------------ */
/* Engine initialisation                                               */
/* ------------------------------------------------------------------ */

#define QX_FB_INIT_TYPE_PRIVATE 1u
#define QX_FB_INIT_TYPE_SHARED  2u

/* ------------------------------------------------------------------ */
/* Context options                                                     */
/* ------------------------------------------------------------------ */

#define QX_FB_CTX_OPT_FBS_INFO             0u
#define QX_FB_CTX_OPT_CERT                 1u
#define QX_FB_CTX_OPT_GUID                 2u
#define QX_FB_CTX_OPT_PROXY_INFO           3u
#define QX_FB_CTX_OPT_DNS_TIMEOUT          4u
#define QX_FB_CTX_OPT_FBS_CONN_TIMEOUT     5u
#define QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT    6u
#define QX_FB_CTX_OPT_BATCH_TIME_INTERVAL  7u
#define QX_FB_CTX_OPT_BATCH_ENTRY_NUM      8u
#define QX_FB_CTX_OPT_BATCH_POOL_SIZE      9u
#define QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC  10u
#define QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC   11u
#define QX_FB_CTX_OPT_POST_FEEDBACK_FUNC  12u
#define QX_FB_CTX_OPT_OFF_HOUR            13u
#define QX_FB_CTX_OPT_RATE_LIMIT          14u
#define QX_FB_CTX_OPT_PARENT_GUID         15u
#define QX_FB_CTX_OPT_NET_RETRY_NUM       16u
#define QX_FB_CTX_OPT_POST_FEEDBACK_FUNC1 17u

/** Proxy types of PROXY_INFO. */
#define QX_FB_PROXY_NONE   0u
#define QX_FB_PROXY_HTTP   1u
#define QX_FB_PROXY_SOCKS4 2u
#define QX_FB_PROXY_SOCKS5 3u

/** FBS_INFO: where the feedback server is. 260 bytes. */
typedef struct FBS_INFO {
    char host[257];      /* host name or address, NUL-terminated */
    uint8_t padding;
    uint16_t port;       /* TCP port */
} FBS_INFO;

/** PROXY_INFO: proxy for all HTTPS traffic. 364 bytes. */
typedef struct PROXY_INFO {
    uint32_t type;       /* QX_FB_PROXY_* */
    char host[257];      /* host name or address; IPv6 stored in brackets */
    uint8_t padding1;
    uint16_t port;
    char user[33];
    char password[65];
    uint8_t padding2[2];
} PROXY_INFO;

/** SEND_FEEDBACK_FUNC: 0 queue the feedback, 1 discard it, else an error. */
typedef int (*QX_FB_SEND_FEEDBACK_FUNC)(uint32_t sendArg, const uint8_t *data,
                                        uint32_t size);
/** PRE_FEEDBACK_FUNC: 0 send, 1 discard, 2 defer. */
typedef int (*QX_FB_PRE_FEEDBACK_FUNC)(void *data, uint32_t size);
/** POST_FEEDBACK_FUNC: called after a transfer. */
typedef int (*QX_FB_POST_FEEDBACK_FUNC)(void);
/** POST_FEEDBACK_FUNC1: called after a transfer with its outcome. */
typedef int (*QX_FB_POST_FEEDBACK_FUNC1)(int outcome);

/* ------------------------------------------------------------------ */
/* Handle properties                                                   */
/* ------------------------------------------------------------------ */

#define QX_FB_HANDLE_PROP_SID       0u
#define QX_FB_HANDLE_PROP_PID       1u
#define QX_FB_HANDLE_PROP_PVER      2u
#define QX_FB_HANDLE_PROP_PLC       3u
#define QX_FB_HANDLE_PROP_PPF       4u
#define QX_FB_HANDLE_PROP_OSNAME    5u
#define QX_FB_HANDLE_PROP_OSVER     6u
#define QX_FB_HANDLE_PROP_MID       7u
#define QX_FB_HANDLE_PROP_MVER      8u
#define QX_FB_HANDLE_PROP_IPLIST    9u
#define QX_FB_HANDLE_PROP_MACLIST  10u
#define QX_FB_HANDLE_PROP_ICAT     11u
#define QX_FB_HANDLE_PROP_X_HEADER 12u

/* ------------------------------------------------------------------ */
/* Feedback data types                                                 */
/* ------------------------------------------------------------------ */

#define QX_FB_DATA_BLOB             0u
#define QX_FB_DATA_BLOB_END         1u
#define QX_FB_DATA_FILE_BY_CNT      2u
#define QX_FB_DATA_FILE_BY_CNT_END  3u
#define QX_FB_DATA_FILE_BY_PATH     4u
#define QX_FB_DATA_FILE_BY_FD       5u
#define QX_FB_DATA_INTERNAL         6u

#define QX_FB_DUMP_FILE_BY_PATH 0u
#define QX_FB_DUMP_DATA_BY_CNT  0u

/* ------------------------------------------------------------------ */
/* Functions                                                           */
/* ------------------------------------------------------------------ */

QXFB_EXPORT int32_t QX_FB_initLog(uint8_t enabled, QX_FB_LOG_WRITE_FUNC writer,
                                  QX_FB_LOG_FILTER_FUNC filter);
QXFB_EXPORT int32_t QX_FB_enableLog(uint8_t enabled);

QXFB_EXPORT int32_t QX_FB_initEng(uint32_t initType, const void *initParam);
QXFB_EXPORT int32_t QX_FB_uninitEng(void);

QXFB_EXPORT int32_t QX_FB_allocCtx(const char *workDir, QX_FB_CTX **ppCtx);
QXFB_EXPORT int32_t QX_FB_freeCtx(QX_FB_CTX **ppCtx);
QXFB_EXPORT int32_t QX_FB_setCtxOpt(QX_FB_CTX *ctx, uint32_t optId,
                                    const void *data, uint32_t size);
QXFB_EXPORT int32_t QX_FB_getCtxOpt(QX_FB_CTX *ctx, uint32_t optId, void *buf,
                                    uint32_t *pSize);

QXFB_EXPORT int32_t QX_FB_startService(QX_FB_CTX *ctx);
QXFB_EXPORT int32_t QX_FB_stopService(QX_FB_CTX *ctx);

QXFB_EXPORT int32_t QX_FB_createHandle(QX_FB_CTX *ctx, FbHandle **ppHandle);
QXFB_EXPORT int32_t QX_FB_destroyHandle(FbHandle **ppHandle);
QXFB_EXPORT int32_t QX_FB_setHandleProp(FbHandle *handle, uint32_t propId,
                                        const char *data, uint32_t size);
QXFB_EXPORT int32_t QX_FB_getHandleProp(FbHandle *handle, uint32_t propId,
                                        char *buf, uint32_t *pSize);

QXFB_EXPORT int32_t QX_FB_addFbData(FbHandle *handle, uint32_t dataType,
                                    const void *data, uint32_t size);
QXFB_EXPORT int32_t QX_FB_addFbMemoryDump(FbHandle *handle, uint32_t fileType,
                                          const void *fileData, uint32_t fileSize,
                                          uint32_t dumpType, const void *dumpData,
                                          uint32_t dumpSize);
QXFB_EXPORT int32_t QX_FB_sendFbData(FbHandle *handle, uint32_t sendArg);

QXFB_EXPORT int32_t QX_FB_genGuid(char *buf, uint32_t *pSize);
QXFB_EXPORT int32_t QX_FB_getEngineVersion(uint32_t *pMajor, uint32_t *pMinor,
                                           uint32_t *pBuild, char *buf,
                                           uint32_t *pSize);
QXFB_EXPORT int32_t QX_FB_getFeedbackConfiguration(QX_FB_CTX *ctx,
                                                   const char *schemaId,
                                                   uint32_t *pVersion,
                                                   uint32_t optId, void *buf,
                                                   uint32_t *pSize);
QXFB_EXPORT int32_t QX_FB_getFbSizeLimit(QX_FB_CTX *ctx, uint32_t *pLimit);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Layout checks: the option records are exchanged byte for byte. */
#if defined(__cplusplus)
#define QXFB_STATIC_ASSERT(c, m) static_assert(c, m)
#else
/* C99 has no static assertion: a negative array size fails the build. */
#define QXFB_SA_CAT2(a, b) a##b
#define QXFB_SA_CAT(a, b) QXFB_SA_CAT2(a, b)
#define QXFB_STATIC_ASSERT(c, m) \
    typedef char QXFB_SA_CAT(qxfb_layout_check_, __LINE__)[(c) ? 1 : -1]
#endif
QXFB_STATIC_ASSERT(sizeof(FBS_INFO) == 260, "FBS_INFO must be 260 bytes");
QXFB_STATIC_ASSERT(offsetof(FBS_INFO, port) == 258, "FBS_INFO.port at 258");
QXFB_STATIC_ASSERT(sizeof(PROXY_INFO) == 364, "PROXY_INFO must be 364 bytes");
QXFB_STATIC_ASSERT(offsetof(PROXY_INFO, host) == 4, "PROXY_INFO.host at 4");
QXFB_STATIC_ASSERT(offsetof(PROXY_INFO, port) == 262, "PROXY_INFO.port at 262");
QXFB_STATIC_ASSERT(offsetof(PROXY_INFO, user) == 264, "PROXY_INFO.user at 264");
QXFB_STATIC_ASSERT(offsetof(PROXY_INFO, password) == 297,
                   "PROXY_INFO.password at 297");

#endif /* QXFBENG_H */
