/**
 * @file qxfbeng.h
 * @brief libqxfbeng, the feedback engine: the whole public interface.
 *
 * The engine collects diagnostic feedback for a host product, keeps it
 * encrypted and durable in a working folder, and delivers it from a
 * background thread to a feedback server over HTTPS with a client
 * certificate. This header declares the 21 functions with C linkage, the
 * result codes they return, the option, property and data-type IDs, the
 * option records and the host callback types. It compiles as C99 and as
 * C++.
 *
 * @par Objects
 * - A @e context (::QX_FB_CTX) is bound to one working folder. It holds the
 *   options, the locks and at most one running @e service: a thread that
 *   sends the feedback stored in the folder to the feedback server.
 * - A @e handle (::FbHandle) gathers one piece of feedback: properties that
 *   become header lines, and content (one BLOB, files, a memory dump, or
 *   internal data handed over by another engine). QX_FB_sendFbData() turns
 *   it into package files in the working folder; the service delivers them
 *   later.
 *
 * @par Result codes
 * Every function returns an @c int32_t: ::QX_FB_OK (0) on success, a
 * negative @c QX_FB_ERR_ code on failure. A failure is logged once where it
 * is detected, with the code as the last number of the message, "(%d)";
 * the exported function then logs "Internal subroutine for ... returns
 * failure! (%d)" with the same code. The log channel (QX_FB_initLog()) is
 * therefore the way to find out why a call failed.
 *
 * @par Buffers and sizes
 * - Every buffer the host passes in stays the host's; the engine copies what
 *   it keeps before the call returns.
 * - Text passed in must end with its NUL within the given size, and the
 *   size must count that NUL (for example 4 for "abc").
 * - An output buffer always comes with an in/out size argument: on entry the
 *   capacity of the buffer in bytes, on return (where stated) the size the
 *   value needs. Where the engine reports a required size it does so through
 *   that argument together with a dedicated code: ::QX_FB_ERR_OPTION_BUFFER_SIZE
 *   (-207), ::QX_FB_ERR_PROP_BUFFER_SIZE (-409), ::QX_FB_ERR_GUID_BUFFER
 *   (-602) and ::QX_FB_ERR_CFG_BUFFER (-1002). Passing a null buffer is the
 *   way to ask for the size.
 * - Buffers the engine passes to callbacks belong to the engine and are
 *   valid only during the call; copy what must be kept.
 *
 * @par Threads
 * - The exported functions may be called from any host thread.
 *   QX_FB_initEng() and QX_FB_uninitEng() must not run concurrently with
 *   any other engine call.
 * - Context-level calls (QX_FB_setCtxOpt(), QX_FB_getCtxOpt(),
 *   QX_FB_startService(), QX_FB_stopService(), QX_FB_createHandle(),
 *   QX_FB_freeCtx()) on one context are serialised by the engine in
 *   shared-context mode; in private mode the host serialises them.
 * - Handle-level calls (QX_FB_setHandleProp(), QX_FB_getHandleProp(),
 *   QX_FB_addFbData(), QX_FB_addFbMemoryDump(), QX_FB_sendFbData(),
 *   QX_FB_destroyHandle()) take no lock on the handle: one handle must be
 *   used by one thread at a time. Different handles of one context may be
 *   used concurrently.
 * - Each running service has one thread of its own. It runs all transfers
 *   and the callbacks ::QX_FB_PRE_FEEDBACK_FUNC, ::QX_FB_POST_FEEDBACK_FUNC
 *   and ::QX_FB_POST_FEEDBACK_FUNC1. ::QX_FB_SEND_FEEDBACK_FUNC runs on the
 *   thread that calls QX_FB_sendFbData(); configuration downloads run on
 *   the thread that calls QX_FB_getFeedbackConfiguration(). The log
 *   callbacks are called from all of these threads, concurrently.
 * - In private mode the service is woken with the real-time signals
 *   SIGRTMAX-1, SIGRTMAX-2 and SIGRTMAX-3, directed at the service thread;
 *   see QX_FB_startService() for what that asks of the host.
 */
#ifndef QXFBENG_H
#define QXFBENG_H

#include <stddef.h>
#include <stdint.h>

/** @cond QXFB_INTERNAL */
/* Symbol visibility: only the QX_FB_ functions leave the shared library. */
#if defined(QXFB_BUILDING_LIBRARY) && defined(__GNUC__)
#define QXFB_EXPORT __attribute__((visibility("default")))
#else
#define QXFB_EXPORT
#endif
/** @endcond */

/**
 * @defgroup qxfb_version Version of this header
 * The engine version this header belongs to, for compile-time checks (the
 * library a host runs with reports its own through QX_FB_getEngineVersion()).
 * Within one major version the library keeps its ABI: a host built with
 * this header runs with any later library of the same major version.
 * @{
 */
#define QX_FB_VERSION_MAJOR 2          /**< Major number; the SONAME is libqxfbeng.so.<major>. */
#define QX_FB_VERSION_MINOR 56         /**< Minor number. */
#define QX_FB_VERSION_BUILD 1000       /**< Build number. */
#define QX_FB_VERSION_STRING "2.56.1000" /**< "<major>.<minor>.<build>", as QX_FB_getEngineVersion() gives it. */
/** The version as one number for preprocessor comparisons: 2.56.1000 is 20561000. */
#define QX_FB_VERSION_NUMBER \
    (QX_FB_VERSION_MAJOR * 10000000L + QX_FB_VERSION_MINOR * 10000L + QX_FB_VERSION_BUILD)
/** @} */

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Opaque types                                                        */
/* ------------------------------------------------------------------ */

/**
 * @defgroup qxfb_types Opaque types
 * Contexts and handles are always passed as pointers; the host never looks
 * inside them.
 * @{
 */

/**
 * A context: one working folder with its options, locks and service.
 *
 * Created by QX_FB_allocCtx(), released by QX_FB_freeCtx(); the host owns it
 * in between. In shared-context mode it lives in memory shared with the
 * processes forked after its allocation.
 */
typedef struct QX_FB_CTX QX_FB_CTX;
/**
 * A feedback handle: one piece of feedback being collected.
 *
 * Created by QX_FB_createHandle(), released by QX_FB_destroyHandle(); the
 * host owns it in between. A handle belongs to the process that created it
 * and must be used by one thread at a time.
 */
typedef struct FbHandle FbHandle;

/** @} */

/* ------------------------------------------------------------------ */
/* Result codes                                                        */
/* ------------------------------------------------------------------ */

/**
 * @defgroup qxfb_results Result codes
 * Signed 32-bit results: 0 for success, negative codes in families of one
 * hundred by the area that detects the failure. Codes of the network and
 * transfer families (-12, -7xx, -8xx, -9xx) are mostly met in the log
 * messages of the service thread; of them only the configuration download
 * returns -800 and -801 to the host. Numbers not listed are not used.
 * @{
 */

#define QX_FB_OK                            0  /**< Success. */
/* general */
#define QX_FB_ERR_FAILURE                  -1  /**< General failure; also QX_FB_stopService() called on the service thread, and an unexpected internal failure. */
#define QX_FB_ERR_INVALID_PARAM            -2  /**< A required pointer, buffer or size argument is null or empty; an X-HEADER name with characters other than letters, digits, "_" and "-". */
#define QX_FB_ERR_STRING_TOO_LONG          -3  /**< Working-folder path of 1024 bytes or more. */
#define QX_FB_ERR_FOLDER_ACCESS            -4  /**< The lock file ".inuse" of the working folder can not be opened or created (also: the working folder is a regular file). */
#define QX_FB_ERR_NO_MEMORY                -5  /**< Memory allocation or shared mapping failed; in shared-context mode also a CERT larger than the capacity fixed by the first CERT. */
#define QX_FB_ERR_FILE_DELETE              -6  /**< Deleting a package file failed. */
#define QX_FB_ERR_FILE_RENAME              -7  /**< Renaming a package file failed. */
#define QX_FB_ERR_MUTEX_INIT               -8  /**< Initialising a mutex failed. */
#define QX_FB_ERR_THREAD_INIT              -9  /**< Initialising the context's condition variable, or creating the service thread, failed. */
#define QX_FB_ERR_FILE_READ               -12  /**< Reading a package file for a transfer failed. */
#define QX_FB_ERR_PATH_RESOLVE            -14  /**< The working folder does not exist or can not be resolved to an absolute path, or that path (with "/.inuse") does not fit in 1024 bytes. */
#define QX_FB_ERR_UNMAP                   -15  /**< Unmapping the shared context or its shared certificate buffer failed; the context must not be used again. */
/* engine */
#define QX_FB_ERR_INIT_TYPE              -100  /**< Initialisation type neither 1 nor 2. */
#define QX_FB_ERR_ALREADY_INITIALIZED    -101  /**< The engine is initialised already. */
#define QX_FB_ERR_NOT_INITIALIZED        -102  /**< The engine is not initialised. */
#define QX_FB_ERR_INIT_PARAM             -103  /**< Initialisation parameter is not null. */
/* context and options */
#define QX_FB_ERR_INVALID_CONTEXT        -200  /**< Context argument null, or the context has not been allocated. */
#define QX_FB_ERR_OPTION_ID              -201  /**< Option ID outside 0 to 18. */
#define QX_FB_ERR_OPTION_DATA            -202  /**< Option data null for an option that needs data. */
#define QX_FB_ERR_OPTION_SIZE            -203  /**< Data size wrong for the option. */
#define QX_FB_ERR_OPTION_RANGE           -204  /**< Option value out of range (the option keeps its value; NET_RETRY_NUM becomes 3). */
#define QX_FB_ERR_OPTION_NOT_SET         -205  /**< FBS_INFO or GUID read back before it was set. */
#define QX_FB_ERR_GUID_FORMAT            -206  /**< GUID option text malformed. */
#define QX_FB_ERR_OPTION_BUFFER_SIZE     -207  /**< Buffer null or of the wrong size to read an option; the required size is stored in the size argument. */
#define QX_FB_ERR_FBS_INFO_NOT_SET       -208  /**< The service can not start: FBS_INFO not set. */
#define QX_FB_ERR_CERT_NOT_SET           -209  /**< The service can not start: CERT not set. */
#define QX_FB_ERR_GUID_NOT_SET           -210  /**< The service can not start: GUID not set. */
#define QX_FB_ERR_OPTION_GET_UNSUPPORTED -211  /**< The option can not be accessed that way: CERT can not be read back, QUEUE_STATUS can not be set. */
#define QX_FB_ERR_FOLDER_IN_USE          -212  /**< The working folder is in use by another context of this process or by another process. */
#define QX_FB_ERR_PARENT_GUID_FORMAT     -213  /**< PARENT_GUID option text malformed. */
/* service */
#define QX_FB_ERR_SERVICE_STARTED        -300  /**< The service runs: it can not be started again, the context can not be freed, the option can not be changed. */
#define QX_FB_ERR_SERVICE_NOT_STARTED    -301  /**< The service has not been started (needed to create handles; to stop it in private mode). */
#define QX_FB_ERR_BATCH_POOL_FULL        -302  /**< The data would pass BATCH_POOL_SIZE. */
/* handles and properties */
#define QX_FB_ERR_INVALID_HANDLE         -400  /**< Handle null or not created. */
#define QX_FB_ERR_PROP_ID                -401  /**< Property ID outside 0 to 12. */
#define QX_FB_ERR_PROP_DATA              -402  /**< Property data null or of size 0. */
#define QX_FB_ERR_NOT_NULL_ENDED         -403  /**< Property text does not end with its NUL at the given size, or holds a NUL before it. */
#define QX_FB_ERR_HANDLES_REMAIN         -404  /**< The service can not stop while handles of the context exist. */
#define QX_FB_ERR_PROP_TOO_LONG          -405  /**< SID longer than 128 bytes with its NUL. */
#define QX_FB_ERR_PROP_NOT_SET           -406  /**< The property has not been set. */
#define QX_FB_ERR_HEADER_EXTEND          -407  /**< The handle's header buffer can not grow (out of memory). */
#define QX_FB_ERR_PROP_FORMAT            -408  /**< X-HEADER data without "=". */
#define QX_FB_ERR_PROP_BUFFER_SIZE       -409  /**< Buffer null or too small for the property; the required size is stored in the size argument. */
#define QX_FB_ERR_SID_NOT_SET            -410  /**< Send refused: SID not set. */
#define QX_FB_ERR_PID_NOT_SET            -411  /**< Send refused: PID not set. */
#define QX_FB_ERR_PVER_NOT_SET           -412  /**< Send refused: PVer not set. */
#define QX_FB_ERR_PLC_NOT_SET            -413  /**< Send refused: PLC not set. */
#define QX_FB_ERR_PPF_NOT_SET            -414  /**< Send refused: PPf not set. */
#define QX_FB_ERR_PROP_GET_UNSUPPORTED   -415  /**< X-HEADER can not be read back. */
/* feedback data */
#define QX_FB_ERR_DATA_TYPE              -500  /**< Feedback data type outside 0 to 6. */
#define QX_FB_ERR_CONTENT_TYPE           -501  /**< The handle's content is of an unknown type. */
#define QX_FB_ERR_HDR_GUID               -502  /**< Adding the automatic header "GUID" failed. */
#define QX_FB_ERR_HDR_BGENUTC            -503  /**< Adding the automatic header "BGenUTC" failed. */
#define QX_FB_ERR_HDR_BGENLT             -504  /**< Adding the automatic header "BGenLT" failed. */
#define QX_FB_ERR_HDR_BSIZE              -505  /**< Adding the automatic header "BSize" failed. */
#define QX_FB_ERR_HDR_ATTREF             -506  /**< Adding an automatic header "AttRef" failed. */
#define QX_FB_ERR_CONTENT_CREATE         -507  /**< The content could not be created or written in the working folder (for example a full disk); what was added of it is discarded. */
#define QX_FB_ERR_BLOB_CLOSED            -508  /**< The handle's BLOB is closed already. */
#define QX_FB_ERR_BLOB_NOT_READY         -509  /**< Send refused: the BLOB is still open (close it with ::QX_FB_DATA_BLOB_END). */
#define QX_FB_ERR_FILE_NOT_READY         -510  /**< Send refused: a file is still open (close it with ::QX_FB_DATA_FILE_BY_CNT_END). */
#define QX_FB_ERR_EXTRA_HEADERS          -511  /**< Adding the automatic headers failed; the content stays in the handle. */
#define QX_FB_ERR_SEND_CALLBACK          -512  /**< ::QX_FB_SEND_FEEDBACK_FUNC returned neither 0 nor 1; the feedback is discarded. */
#define QX_FB_ERR_DATA_SIZE              -513  /**< Data size wrong: path size not its length plus 1, descriptor size not 4, empty internal data, empty memory-dump part, BLOB beyond 4 GiB less 64 KiB. */
#define QX_FB_ERR_HDR_PGUID              -514  /**< Adding the automatic header "PGUID" failed. */
#define QX_FB_ERR_HDR_B                  -515  /**< Adding the automatic header "B" failed. */
#define QX_FB_ERR_INTERNAL_COMPOSE       -516  /**< Composing internal data (or writing a dedup key file) failed. */
#define QX_FB_ERR_INTERNAL_ONLY          -517  /**< The handle holds internal data and takes nothing else until it is sent. */
#define QX_FB_ERR_HANDLE_NOT_EMPTY       -518  /**< Internal data can only be added to an empty handle. */
#define QX_FB_ERR_FILE_TOO_LARGE         -519  /**< The file is larger than the size limit (QX_FB_getFbSizeLimit()). */
#define QX_FB_ERR_RCM_INIT               -520  /**< A file that can not be opened normally can not be read either (no raw-file reader on this platform). */
#define QX_FB_ERR_RCM_OPEN               -521  /**< Raw-file reader: open failed. */
#define QX_FB_ERR_RCM_SIZE               -522  /**< Raw-file reader: size query failed. */
#define QX_FB_ERR_RCM_READ               -523  /**< Raw-file reader: read failed. */
#define QX_FB_ERR_IMPORT                 -524  /**< Importing a package of internal data failed. */
#define QX_FB_ERR_NO_DATA                -525  /**< Send refused: the handle holds no content. */
#define QX_FB_ERR_HEADER_BACKUP          -526  /**< Header backup for sending internal data failed (out of memory). */
#define QX_FB_ERR_INTERNAL_INVALID       -527  /**< Internal data invalid: size, checksum, content, or no BLOB first. */
#define QX_FB_ERR_DUMP_FILE_TYPE         -530  /**< Memory dump: file data type not ::QX_FB_DUMP_FILE_BY_PATH. */
#define QX_FB_ERR_DUMP_DATA_TYPE         -531  /**< Memory dump: dump data type not ::QX_FB_DUMP_DATA_BY_CNT. */
#define QX_FB_ERR_DUMP_HANDLE            -532  /**< The handle holds a memory dump: no second dump, and only BLOB data may follow. */
#define QX_FB_ERR_HANDLE_HAS_DATA        -533  /**< The handle holds files already; no memory dump can be added. */
#define QX_FB_ERR_HDR_FBEVER             -534  /**< Adding the automatic header "FbeVer" failed. */
/* GUID and version */
#define QX_FB_ERR_GUID_GENERATE          -600  /**< Generating a GUID failed. */
#define QX_FB_ERR_GUID_TEXT              -601  /**< Converting a GUID to text failed. */
#define QX_FB_ERR_GUID_BUFFER            -602  /**< GUID buffer null or shorter than 37 bytes; 37 is stored in the size argument. */
#define QX_FB_ERR_VERSION_BUFFER         -603  /**< Version buffer given without a size, or shorter than the text with its NUL (10 bytes); ask with a null buffer for the size. */
/* package files */
#define QX_FB_ERR_PKG_ID                 -700  /**< Package ID (or list of IDs) invalid. */
#define QX_FB_ERR_PKG_PATH               -701  /**< The path of a package does not fit in 1024 bytes. */
#define QX_FB_ERR_PKG_SIZE               -702  /**< The size of a package, or of the file behind a descriptor, can not be had. */
#define QX_FB_ERR_PKG_OPEN_READ          -703  /**< A package could not be opened or read. */
#define QX_FB_ERR_PKG_OPEN_RW            -704  /**< A package could not be created or written. */
#define QX_FB_ERR_PKG_EXISTS             -706  /**< A package of that content exists already (a duplicate file is dropped). */
#define QX_FB_ERR_PKG_TAG                -708  /**< A package tag block of internal data is invalid. */
/* network, composition and transfer outcomes */
#define QX_FB_ERR_NET_INIT               -800  /**< The HTTP client handle could not be created. */
#define QX_FB_ERR_NET_TRANSFER           -801  /**< The HTTPS transfer failed (name, connection, TLS, proxy, time limit, abort by a stop); the log shows the libcurl code plus 2000; a TLS failure also logs its cause (verification result, or the server's alert). For configuration downloads also a status other than 200 and 404. */
#define QX_FB_ERR_NET_RESPONSE           -802  /**< The server answered an unexpected HTTP status; the log shows the status plus 4000. */
#define QX_FB_ERR_NET_DUPLICATED         -803  /**< The server holds the file already; the package is deleted as delivered. */
#define QX_FB_ERR_NET_TOO_LARGE          -804  /**< The file exceeds the server's size limit; the package is deleted. */
#define QX_FB_ERR_HEADER_BLOCK_FULL      -902  /**< A duplicate-blob header did not fit its block. */
#define QX_FB_ERR_BLEND_UNSUPPORTED      -903  /**< The server has no blend endpoint: the file is offered once more alone, without its companions; a second refusal counts as a failed attempt. */
/* feedback configuration */
#define QX_FB_ERR_CFG_PARAM             -1000  /**< An argument of QX_FB_getFeedbackConfiguration() is invalid (schema ID included). */
#define QX_FB_ERR_CFG_NOT_FOUND         -1001  /**< The configuration host answered 404. */
#define QX_FB_ERR_CFG_BUFFER            -1002  /**< Buffer too small for the configuration, whose size is stored in the size argument; also a cache path or URL too long. */
#define QX_FB_ERR_CFG_CACHE             -1003  /**< The local cache file is missing, empty or unreadable, can not be written, or the FBS_INFO host has no ".". */
#define QX_FB_ERR_CFG_TTL               -1004  /**< The server's Last-Modified, Date and Expires headers give no valid lifetime (missing, Expires before Date, or 30 days or more). */

/** @} */

/* ------------------------------------------------------------------ */
/* Log channel                                                         */
/* ------------------------------------------------------------------ */

/**
 * @defgroup qxfb_log Log channel
 * The engine writes diagnostics only through two host callbacks, a filter
 * and a writer, plus an on/off switch set with QX_FB_initLog(). It never
 * writes to a file, a console, standard error or the system log itself.
 * Each message carries its level, the source file, line and function that
 * issued it, and the module name "QXFBE". The message text begins with the
 * tag of its level ("[FATAL]", "[ERROR]", "[WARN]", "[INFO]", "[DEBUG]");
 * a few low-level messages carry no tag. Messages never contain certificate
 * material or the proxy password; at DEBUG level the informational texts of
 * the HTTP library are passed on as "[DEBUG][LIBCURL] ..." lines (request
 * headers and data are not).
 * @{
 */

#define QX_FB_LOG_FATAL 0  /**< Level 0, tag "[FATAL]": the call can not proceed. */
#define QX_FB_LOG_ERROR 1  /**< Level 1, tag "[ERROR]": a failure, with its result code. */
#define QX_FB_LOG_WARN  2  /**< Level 2, tag "[WARN]": something unusual that the engine handled. */
#define QX_FB_LOG_INFO  3  /**< Level 3, tag "[INFO]": outcomes of calls and transfers. */
#define QX_FB_LOG_DEBUG 4  /**< Level 4, tag "[DEBUG]": details, including the HTTP library's trace. */

/**
 * Filter callback: says whether a message is wanted.
 *
 * Called before the message is formatted, so a filter that drops DEBUG
 * costs one call per dropped message.
 *
 * @param level    ::QX_FB_LOG_FATAL to ::QX_FB_LOG_DEBUG.
 * @param file     Base name of the engine source file, e.g. "qxfb_ctx.cpp";
 *                 null when the engine only asks whether a level is enabled
 *                 (it does so with level 4 before each HTTP request, to
 *                 decide whether to trace it).
 * @param line     Source line, 0 when @p file is null.
 * @param function Name of the issuing function, e.g. "QX_FB_allocCtx";
 *                 null when @p file is null.
 * @return Nonzero when the message is wanted, 0 to drop it.
 *
 * Called from any host thread inside any engine call and from the service
 * threads, concurrently, possibly while engine locks are held: it must be
 * thread-safe, quick, and must not call engine functions. The strings are
 * static.
 */
typedef int (*QX_FB_LOG_FILTER_FUNC)(int level, const char *file, int line,
                                     const char *function);

/**
 * Writer callback: receives one formatted message.
 *
 * Note the argument order: @p function before @p file, unlike the filter.
 *
 * @param level    ::QX_FB_LOG_FATAL to ::QX_FB_LOG_DEBUG.
 * @param function Name of the issuing function.
 * @param file     Base name of the engine source file.
 * @param line     Source line.
 * @param module   Always "QXFBE".
 * @param reserved Always 0.
 * @param message  The formatted text, NUL-terminated; longer texts are cut
 *                 to 4095 bytes.
 * @param length   Length of @p message in bytes without the NUL (at most
 *                 4095).
 * @return Ignored.
 *
 * The strings are valid only during the call. Same threading rules as
 * ::QX_FB_LOG_FILTER_FUNC: called concurrently from several threads,
 * possibly while engine locks are held; it must not call engine functions.
 */
typedef int (*QX_FB_LOG_WRITE_FUNC)(int level, const char *function,
                                    const char *file, int line,
                                    const char *module, int reserved,
                                    const char *message, int length);

/** @} */

/* ------------------------------------------------------------------ */
/* Engine initialisation                                               */
/* ------------------------------------------------------------------ */

/**
 * @defgroup qxfb_engine Engine initialisation
 * Types for QX_FB_initEng().
 * @{
 */

/**
 * Private mode: contexts are heap memory of this process with ordinary
 * mutexes; the service is woken with real-time signals.
 */
#define QX_FB_INIT_TYPE_PRIVATE 1u
/**
 * Shared-context mode: contexts are anonymous shared mappings inherited by
 * processes forked after their allocation, with process-shared locks; the
 * service of a context runs in the process that started it.
 */
#define QX_FB_INIT_TYPE_SHARED  2u

/** @} */

/* ------------------------------------------------------------------ */
/* Context options                                                     */
/* ------------------------------------------------------------------ */

/**
 * @defgroup qxfb_options Context options
 * IDs for QX_FB_setCtxOpt() and QX_FB_getCtxOpt().
 *
 * Data is passed as a pointer and an exact size. FBS_INFO, CERT and GUID
 * are required before QX_FB_startService(); the others start with their
 * defaults. While the service runs only FBS_INFO, CERT and PROXY_INFO can
 * be changed (the next request uses the new value, on a new connection:
 * one kept open after earlier requests is closed); every other set
 * answers ::QX_FB_ERR_SERVICE_STARTED. A failed set leaves the option as it
 * was (NET_RETRY_NUM above 1000 excepted).
 *
 * Reading back: the buffer must have exactly the size of the value for
 * records, numbers and callbacks, at least the text size for GUID and
 * PARENT_GUID; otherwise, or with a null buffer, the required size is
 * stored in the size argument and ::QX_FB_ERR_OPTION_BUFFER_SIZE returned.
 * @{
 */

/**
 * Feedback server: an ::FBS_INFO record, size exactly 260. Required. May
 * change while the service runs. Byte 256 of the host is forced to NUL.
 * Reading back needs a 260-byte buffer; ::QX_FB_ERR_OPTION_NOT_SET before
 * it is set. The configuration host of QX_FB_getFeedbackConfiguration() is
 * derived from this host name.
 */
#define QX_FB_CTX_OPT_FBS_INFO             0u
/**
 * Certificate container: the bytes of a file made by qxfb-mkcert, any
 * size. Required. May change while the service runs. The engine copies
 * the bytes; it does not check them until a request is made, when an
 * unusable container fails every request with the log message "[ERROR]
 * SSL: couldn't parse QXFBE Certificate!". In shared-context mode the first
 * CERT fixes the capacity of the shared buffer (its size, at least 5120
 * bytes) for the life of the context, a larger one later fails with
 * ::QX_FB_ERR_NO_MEMORY, and CERT must be set before the sharing processes
 * are forked. Can not be read back (::QX_FB_ERR_OPTION_GET_UNSUPPORTED).
 */
#define QX_FB_CTX_OPT_CERT                 1u
/**
 * Product GUID: text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of hexadecimal
 * digits in either case, size exactly 37 (the text and its NUL). Stored in
 * lower case and sent as the "GUID" header of every feedback. Required.
 * ::QX_FB_ERR_OPTION_SIZE for another size, ::QX_FB_ERR_GUID_FORMAT for
 * another form. Reading back needs at least 37 bytes.
 */
#define QX_FB_CTX_OPT_GUID                 2u
/**
 * Proxy for all HTTPS traffic: a ::PROXY_INFO record, size exactly 364.
 * Default all zero: type ::QX_FB_PROXY_NONE. May change while the service
 * runs. Host, user and password are cut at their last byte; an IPv6
 * address given as host is stored in brackets. The environment's proxy
 * variables (http_proxy, https_proxy, all_proxy, no_proxy) are never used,
 * whatever the type. Reading back needs a 364-byte buffer.
 */
#define QX_FB_CTX_OPT_PROXY_INFO           3u
/**
 * Name-resolution limit: uint32_t seconds, 0 to 86400, default 10, size 4.
 * Stored and read back; name resolution is part of the connection set-up
 * and is bounded by FBS_CONN_TIMEOUT.
 */
#define QX_FB_CTX_OPT_DNS_TIMEOUT          4u
/**
 * Connection limit: uint32_t seconds, 0 to 86400, default 10, size 4.
 * Counted from the start of a request; bounds name resolution, the TCP
 * connection, the proxy set-up and the TLS handshake. 0 leaves the HTTP
 * library's own limit of 300 seconds.
 */
#define QX_FB_CTX_OPT_FBS_CONN_TIMEOUT     5u
/**
 * Transfer limit: uint32_t seconds, 0 to 86400, default 300, size 4. Time
 * a transfer may take once its connection is set up; a request as a whole
 * never runs longer than the connection limit plus this. 0: no limit.
 */
#define QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT    6u
/**
 * Batch timer: uint32_t seconds, 0 to 86400, default 300, size 4. The
 * service activates a batch when it has waited about this long without
 * being woken. The first timer of a service fires at a random point of its
 * first interval and every later one within a tenth of the interval either
 * side of it, so that devices started together spread over the interval.
 * 0 switches the timer off: the service then sends only when
 * BATCH_ENTRY_NUM is reached, or when a back-off ends.
 *
 * Back-off: after a step that failed for the server's sake (no connection,
 * no answer, a temporary answer as listed under NET_RETRY_NUM, or a 5xx
 * answer) the service makes no request to that server for a while: the
 * batch interval (60 s when the timer is off) after the first such step,
 * doubling with each further one in a row up to an hour (or the interval,
 * when longer; never more than a day), each wait drawn at random between
 * half and all of its length. A 429 or 503 answer with Retry-After
 * (seconds or an HTTP date, at most a day) makes the wait at least that
 * long. While backing off neither the timer, nor BATCH_ENTRY_NUM, nor
 * sends start a request (sends are still accepted and queued); when it
 * ends, what waits is sent. A delivery ends the back-off, and so does
 * setting another FBS_INFO. The next allowed request time is kept in the
 * file ".backoff" of the working folder, so that a restart or a reboot
 * honours it (never for longer than the wait it was written for); an
 * unreadable one is removed.
 */
#define QX_FB_CTX_OPT_BATCH_TIME_INTERVAL  7u
/**
 * Batch criterion: uint32_t entries, 1 to 1000, default 100, size 4. A
 * send that brings the batch entry count to this number wakes the service.
 * A send counts 1 for its BLOB package and 1 for every file or dump
 * package. Private mode counts the entries sent since the last
 * activation; shared-context mode counts the entries waiting in the
 * working folder.
 */
#define QX_FB_CTX_OPT_BATCH_ENTRY_NUM      8u
/**
 * Batch pool capacity: uint32_t KiB, any value, default 10240, size 4; 0
 * means no limit. Bounds the payload bytes of the context's packages in
 * the working folder plus the content being collected; an add that would
 * pass it fails with ::QX_FB_ERR_BATCH_POOL_FULL. Concurrent adds may
 * together pass it slightly.
 */
#define QX_FB_CTX_OPT_BATCH_POOL_SIZE      9u
/**
 * ::QX_FB_SEND_FEEDBACK_FUNC. The data argument is the function pointer
 * itself (converted to a data pointer), the size sizeof(void *); a null
 * pointer, with any size, clears it. Default null. Reading back stores the
 * pointer in a buffer of sizeof(void *) bytes.
 */
#define QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC  10u
/** ::QX_FB_PRE_FEEDBACK_FUNC; passed like SEND_FEEDBACK_FUNC. Default null. */
#define QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC   11u
/** ::QX_FB_POST_FEEDBACK_FUNC; passed like SEND_FEEDBACK_FUNC. Default null. */
#define QX_FB_CTX_OPT_POST_FEEDBACK_FUNC  12u
/**
 * Off hours: uint32_t mask, size 4, default 0. Bit h (0 to 23) set: no
 * transfers during local hour h; packages wait. Bits 24 to 31 have no
 * effect.
 */
#define QX_FB_CTX_OPT_OFF_HOUR            13u
/**
 * Rate limit: uint32_t KiB per second, size 4, default 32; caps upload and
 * download speed of each request. 0: no cap.
 */
#define QX_FB_CTX_OPT_RATE_LIMIT          14u
/**
 * Parent products: text of one to three GUIDs separated by commas, blanks
 * allowed around them, a trailing comma allowed; 36 to 127 characters,
 * size the text length plus 1. Stored in lower case joined by single
 * commas and sent as the "PGUID" header. ::QX_FB_ERR_OPTION_SIZE for a
 * wrong size, ::QX_FB_ERR_PARENT_GUID_FORMAT for a malformed list. Default
 * empty (no header); once set it can only be replaced. Reading back needs
 * at least the stored length plus 1.
 */
#define QX_FB_CTX_OPT_PARENT_GUID         15u
/**
 * Retry limit: uint32_t transfer attempts per package, 0 to 1000, default
 * 3, size 4. A package whose transfer fails this many times is deleted; 0
 * keeps it for ever. The attempt count of a package has 8 bits, so values
 * above 255 also keep it for ever. A value above 1000 stores 3 and fails
 * with ::QX_FB_ERR_OPTION_RANGE.
 *
 * Only answers about the feedback itself count as attempts. A transfer
 * leaves every attempt count as it was when it fails before any request
 * byte left the device (the name does not resolve, the connection is
 * refused or times out, a proxy refuses the tunnel, the TLS handshake
 * fails, the service is stopped), when it ends before any answer byte
 * arrived (the transfer limit passes, the connection is reset or closed,
 * also a kept connection closed by the server), when the answer is 408,
 * 429, 502, 503 or 504 (a busy, overloaded or redeploying server, or a
 * load balancer whose backend is away), and when a refused blend is
 * retried alone. Of a file's duplicate check and upload the request that
 * ended the transfer decides. Every other answer (another 4xx, 500 and the
 * remaining 5xx) counts, so a package the server refuses is still bounded
 * by NET_RETRY_NUM. A device that is offline, or whose server is away or
 * busy, for any time keeps all of its feedback.
 *
 * A refusal concerns its own request: the service goes on with the next
 * package. A 413 answer to an upload is the server's size limit: the file
 * is deleted as too large and the size limit (::QX_FB_getFbSizeLimit)
 * lowered below it. Every deletion of feedback that was not delivered
 * (attempts used up, too large, unreadable) is logged once at WARN with
 * the package and the reason.
 */
#define QX_FB_CTX_OPT_NET_RETRY_NUM       16u
/** ::QX_FB_POST_FEEDBACK_FUNC1; passed like SEND_FEEDBACK_FUNC. Default null. */
#define QX_FB_CTX_OPT_POST_FEEDBACK_FUNC1 17u
/**
 * Queue status, read-only: a ::QX_FB_QUEUE_STATUS record, read with
 * QX_FB_getCtxOpt() into a buffer of exactly sizeof(QX_FB_QUEUE_STATUS)
 * (48) bytes. It can be read at any time between allocation and freeing,
 * while the service runs or not, in both modes (in shared-context mode from
 * every process, which all see the same counters). Setting it fails with
 * ::QX_FB_ERR_OPTION_GET_UNSUPPORTED, the code of an option that can not
 * be accessed that way.
 */
#define QX_FB_CTX_OPT_QUEUE_STATUS        18u

/** @name Proxy types of PROXY_INFO
 * @{ */
#define QX_FB_PROXY_NONE   0u  /**< No proxy; direct connections. */
#define QX_FB_PROXY_HTTP   1u  /**< HTTP proxy (CONNECT tunnel); every authentication method is offered, and the one used is offered alone to later requests until PROXY_INFO is set again. Any type above 3 is an HTTP proxy too, with the HTTP library's default (Basic) authentication. */
#define QX_FB_PROXY_SOCKS4 2u  /**< SOCKS4 proxy; host names are resolved locally. */
#define QX_FB_PROXY_SOCKS5 3u  /**< SOCKS5 proxy; host names are resolved locally. */
/** @} */

/**
 * QX_FB_CTX_OPT_QUEUE_STATUS: what waits in the working folder and how the
 * service's recent feedback steps went. 48 bytes, the same layout on 32-bit
 * and 64-bit targets (every 64-bit field at an offset that is a multiple of
 * 8), integers in host byte order. Times are seconds since the epoch (UTC)
 * as 64-bit values, 0 when the event has not happened since the context was
 * allocated.
 *
 * entries, bytes and oldestAge are taken from the folder when the option is
 * read (the call lists the folder: its cost grows with the queue). The step
 * counters are kept in the context (in shared-context mode in its shared
 * record) and updated by the service at the end of each feedback step; they
 * start at 0 when the context is allocated and survive a stop and a start.
 * A step fails when its transfer fails (any failure: the server unreachable
 * or refusing the request, an unexpected answer) or when its packages can
 * not be read for PRE_FEEDBACK_FUNC or that callback fails; a step that got
 * an answer the service accepts (delivered, duplicate, too large, a blend
 * the server does not take) ends a run of failed steps. Steps with nothing
 * to do, and groups discarded or deferred by PRE_FEEDBACK_FUNC, change no
 * counter.
 */
typedef struct QX_FB_QUEUE_STATUS {
    uint32_t entries;          /**< Offset 0: feedback packages waiting in the working folder (BLOB, file and memory-dump packages; companions are not counted). */
    uint32_t reserved;         /**< Offset 4: always 0. */
    uint64_t bytes;            /**< Offset 8: their payload bytes, with the payloads of their companions (what counts against BATCH_POOL_SIZE). */
    int64_t oldestAge;         /**< Offset 16: seconds since the oldest of them was written (its file's modification time; a counted transfer attempt rewrites the package's tag and so renews it); 0 when none waits. */
    uint32_t failedSteps;      /**< Offset 24: consecutive failed feedback steps. */
    int32_t lastFailureCode;   /**< Offset 28: result code of the last failed step (a transfer's QX_FB_ERR_NET_* code, ::QX_FB_ERR_FILE_READ, or ::QX_FB_ERR_FAILURE for a failed PRE_FEEDBACK_FUNC); 0 when none failed. */
    int64_t lastFailureTime;   /**< Offset 32: when the last failed step ended. */
    int64_t lastDeliveryTime;  /**< Offset 40: when a step last put feedback on the server (delivered, or judged a duplicate of what it holds). */
} QX_FB_QUEUE_STATUS;

/**
 * FBS_INFO: where the feedback server is. 260 bytes, exchanged byte for
 * byte, integers in host byte order.
 */
typedef struct FBS_INFO {
    char host[257];      /**< Host name or address, NUL-terminated. */
    uint8_t padding;     /**< Unused. */
    uint16_t port;       /**< TCP port of the feedback server. */
} FBS_INFO;

/**
 * PROXY_INFO: proxy for all HTTPS traffic. 364 bytes, exchanged byte for
 * byte, integers in host byte order.
 */
typedef struct PROXY_INFO {
    uint32_t type;       /**< One of the QX_FB_PROXY_ types. */
    char host[257];      /**< Host name or address, NUL-terminated; an IPv6 address is stored in brackets. */
    uint8_t padding1;    /**< Unused. */
    uint16_t port;       /**< Proxy TCP port. */
    char user[33];       /**< User name, NUL-terminated; may be empty. */
    char password[65];   /**< Password, NUL-terminated; may be empty. Never logged. */
    uint8_t padding2[2]; /**< Unused. */
} PROXY_INFO;

/** @} */

/**
 * @defgroup qxfb_callbacks Feedback callbacks
 * Host functions set as context options 10, 11, 12 and 17. Each may be
 * null, and is then skipped.
 * @{
 */

/**
 * SEND_FEEDBACK_FUNC: offered each feedback before it is queued.
 *
 * Called by QX_FB_sendFbData() on the calling thread, after the packages
 * are written, with the feedback composed as internal data: a buffer that
 * QX_FB_addFbData() with ::QX_FB_DATA_INTERNAL accepts in another engine
 * (one built with the same keys).
 *
 * @param sendArg The value given to QX_FB_sendFbData(), unchanged.
 * @param data    The internal data; owned by the engine, valid only during
 *                the call.
 * @param size    Its length in bytes.
 * @return 0: queue the feedback for this engine's service. 1: the host has
 *         taken it over; the engine deletes its packages and the send
 *         returns 0. Any other value: an error; the packages are deleted
 *         and the send returns ::QX_FB_ERR_SEND_CALLBACK.
 *
 * In private mode no engine lock is held. In shared-context mode it runs
 * while the send holds the context's package-file lock: it must not call
 * QX_FB_sendFbData() on the same context, and the service of that context
 * waits until it returns.
 */
typedef int (*QX_FB_SEND_FEEDBACK_FUNC)(uint32_t sendArg, const uint8_t *data,
                                        uint32_t size);
/**
 * PRE_FEEDBACK_FUNC: shows a group of packages before it is transferred.
 *
 * @param data The decrypted content of the group; owned by the engine,
 *             valid only during the call. For a BLOB group (up to 16 BLOB
 *             packages of at most 16384 bytes together, or one larger
 *             BLOB) the BLOB records back to back, each its header lines
 *             "key=value\n", an empty line and the BLOB data; for a file or
 *             memory-dump package its bytes. A BLOB group's bytes are the
 *             request body itself, decrypted once for both: the callback
 *             reads them and must not change them.
 * @param size Length of @p data in bytes.
 * @return 0: send the group. 1: discard it (its packages are deleted as if
 *         delivered). 2: defer it to the next batch activation (no attempt
 *         is counted). Any other value: the step fails and the group is
 *         kept like after a failed transfer.
 *
 * Runs on the service thread with no engine lock held.
 */
typedef int (*QX_FB_PRE_FEEDBACK_FUNC)(void *data, uint32_t size);
/**
 * POST_FEEDBACK_FUNC: called after a step that handled its group (outcome
 * 1 of ::QX_FB_POST_FEEDBACK_FUNC1), after POST_FEEDBACK_FUNC1; not after a
 * failed step. A nonzero result is only logged. Runs on the service thread
 * with no engine lock held.
 */
typedef int (*QX_FB_POST_FEEDBACK_FUNC)(void);
/**
 * POST_FEEDBACK_FUNC1: called after every step that took a group.
 *
 * @param outcome 1: the group was handled (delivered, judged duplicate or
 *                too large by the server, discarded or deferred by
 *                ::QX_FB_PRE_FEEDBACK_FUNC, or put back to be offered once
 *                more without its blend). -1: the step failed (network
 *                error, unexpected answer, unreadable package, failed
 *                pre-feedback call); the packages are kept for another
 *                attempt, or deleted once NET_RETRY_NUM attempts are made.
 * @return 0 on success; any other value is only logged.
 *
 * Runs on the service thread with no engine lock held.
 *
 * The three service-thread callbacks must return promptly: the service
 * does nothing else meanwhile, and QX_FB_stopService() waits for them.
 * They must not call QX_FB_stopService() (it answers ::QX_FB_ERR_FAILURE
 * there). In shared-context mode they run in the process that started the
 * service.
 */
typedef int (*QX_FB_POST_FEEDBACK_FUNC1)(int outcome);

/** @} */

/* ------------------------------------------------------------------ */
/* Handle properties                                                   */
/* ------------------------------------------------------------------ */

/**
 * @defgroup qxfb_props Handle properties
 * IDs for QX_FB_setHandleProp() and QX_FB_getHandleProp(). A property is a
 * header line "key=value" of the handle; its value is text chosen by the
 * host and passed through unchanged (any byte but NUL; "%" and line feeds
 * are escaped on the way and read back unchanged). SID, PID, PVer, PLC and
 * PPf are required for sending.
 * @{
 */

#define QX_FB_HANDLE_PROP_SID       0u  /**< Header "SID"; required; at most 128 bytes with its NUL. */
#define QX_FB_HANDLE_PROP_PID       1u  /**< Header "PID"; required. */
#define QX_FB_HANDLE_PROP_PVER      2u  /**< Header "PVer"; required. */
#define QX_FB_HANDLE_PROP_PLC       3u  /**< Header "PLC"; required. */
#define QX_FB_HANDLE_PROP_PPF       4u  /**< Header "PPf"; required. */
#define QX_FB_HANDLE_PROP_OSNAME    5u  /**< Header "OSName". */
#define QX_FB_HANDLE_PROP_OSVER     6u  /**< Header "OSVer". */
#define QX_FB_HANDLE_PROP_MID       7u  /**< Header "MID". */
#define QX_FB_HANDLE_PROP_MVER      8u  /**< Header "MVer". */
#define QX_FB_HANDLE_PROP_IPLIST    9u  /**< Header "IPList". */
#define QX_FB_HANDLE_PROP_MACLIST  10u  /**< Header "MACList". */
#define QX_FB_HANDLE_PROP_ICAT     11u  /**< Header "ICat". */
/**
 * Free header: data "name=value" adds a line "X-name=value"; the same name
 * may be added several times. "name=" (empty value) removes every line
 * "X-name". The name may hold letters, digits, "_" and "-". Can not be
 * read back.
 */
#define QX_FB_HANDLE_PROP_X_HEADER 12u

/** @} */

/* ------------------------------------------------------------------ */
/* Feedback data types                                                 */
/* ------------------------------------------------------------------ */

/**
 * @defgroup qxfb_datatypes Feedback data types
 * Types for QX_FB_addFbData() and QX_FB_addFbMemoryDump(). A handle holds
 * at most one BLOB (data the host appends piece by piece) and any number of
 * files. Everything added is streamed at once, encrypted, into the working
 * folder; the host's buffer can be reused when the call returns.
 * @{
 */

/** Append bytes to the handle's BLOB (created on first use); it stays open. */
#define QX_FB_DATA_BLOB             0u
/** Append bytes (may be empty) to the BLOB (created if missing), then close it. */
#define QX_FB_DATA_BLOB_END         1u
/** Append bytes to the open file (a new file if none is open); it stays open. */
#define QX_FB_DATA_FILE_BY_CNT      2u
/** Append bytes (may be empty) to the open file (a new one if none is open), then close it. */
#define QX_FB_DATA_FILE_BY_CNT_END  3u
/** A whole file by path: NUL-terminated path, size its length plus 1; read at once. */
#define QX_FB_DATA_FILE_BY_PATH     4u
/** A whole file by descriptor: an int32_t descriptor, size 4; read from its current offset to its end, not closed. */
#define QX_FB_DATA_FILE_BY_FD       5u
/** Internal data from another engine's ::QX_FB_SEND_FEEDBACK_FUNC, into an empty handle. */
#define QX_FB_DATA_INTERNAL         6u

/** Memory dump, file part: a NUL-terminated path, size its length plus 1. */
#define QX_FB_DUMP_FILE_BY_PATH 0u
/** Memory dump, dump part: bytes. */
#define QX_FB_DUMP_DATA_BY_CNT  0u

/** @} */

/* ------------------------------------------------------------------ */
/* Functions                                                           */
/* ------------------------------------------------------------------ */

/** @addtogroup qxfb_log
 * @{ */

/**
 * Sets the log channel: switch, writer and filter together.
 *
 * @param enabled 0: nothing is passed to the callbacks; nonzero: messages
 *                the filter accepts reach the writer.
 * @param writer  Writer callback, or null.
 * @param filter  Filter callback, or null.
 * @return Always 0.
 *
 * Nothing is delivered unless both callbacks are set and @p enabled is
 * nonzero. May be called at any time, before QX_FB_initEng() and after
 * QX_FB_uninitEng() too (the settings belong to the process and survive
 * uninitialisation), from any thread; a message issued at the same moment
 * uses either the old or the new settings. Takes no lock, logs nothing.
 */
QXFB_EXPORT int32_t QX_FB_initLog(uint8_t enabled, QX_FB_LOG_WRITE_FUNC writer,
                                  QX_FB_LOG_FILTER_FUNC filter);
/**
 * Switches the log channel on or off; the callbacks stay as
 * QX_FB_initLog() set them. Same rules as QX_FB_initLog().
 *
 * @param enabled 0 off, nonzero on.
 * @return Always 0.
 */
QXFB_EXPORT int32_t QX_FB_enableLog(uint8_t enabled);

/** @} */

/** @addtogroup qxfb_engine
 * @{ */

/**
 * Initialises the engine for this process.
 *
 * Initialises libcurl globally (curl_global_init() with CURL_GLOBAL_ALL)
 * and the process's working-folder registry. Call it once before any
 * context call, while no other engine call runs and, as libcurl requires,
 * while no other thread uses libcurl's global functions.
 *
 * @param initType  ::QX_FB_INIT_TYPE_PRIVATE or ::QX_FB_INIT_TYPE_SHARED.
 *                  Once type 2 has been requested the process stays in
 *                  shared-context mode: contexts allocated after a later
 *                  type 1 initialisation are shared as well.
 * @param initParam Must be null.
 * @retval 0 initialised.
 * @retval ::QX_FB_ERR_ALREADY_INITIALIZED initialised already.
 * @retval ::QX_FB_ERR_INIT_TYPE @p initType not 1 or 2.
 * @retval ::QX_FB_ERR_INIT_PARAM @p initParam not null; the engine stays
 *         uninitialised.
 */
QXFB_EXPORT int32_t QX_FB_initEng(uint32_t initType, const void *initParam);
/**
 * Uninitialises the engine (libcurl's global cleanup included).
 *
 * Stops no service and frees no context: stop every service and free every
 * context first. With contexts still allocated the working-folder registry
 * is kept (a warning is logged) and those contexts can still be freed after
 * a new QX_FB_initEng(). Call it while no other engine call runs. The log
 * settings are kept. The engine may be initialised again afterwards.
 *
 * @retval 0 uninitialised.
 * @retval ::QX_FB_ERR_NOT_INITIALIZED not initialised.
 */
QXFB_EXPORT int32_t QX_FB_uninitEng(void);

/** @} */

/** @addtogroup qxfb_options
 * @{ */

/**
 * Allocates a context for a working folder.
 *
 * Resolves @p workDir to an absolute path without symbolic links, registers
 * it in this process, creates the lock file ".inuse" in it (mode 0600) and
 * takes a write lock on it without waiting, then allocates the context
 * (heap memory, or an anonymous shared mapping in shared-context mode) with
 * every option at its default. The folder must exist and be writable. One
 * folder serves one context at a time; package files left in it by an
 * earlier context are sent once the service starts. Folders are told apart
 * by device and inode, so a folder reached under another name (a symbolic
 * link, a bind mount) is the same folder. The resolved path must leave room
 * for the longest package name: at most 980 characters.
 *
 * @param workDir Path of the working folder, NUL-terminated, shorter than
 *                1024 bytes; copied.
 * @param ppCtx   Receives the new context on success; unchanged otherwise.
 * @retval 0 allocated.
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_PARAM @p workDir null or empty, or @p ppCtx null.
 * @retval ::QX_FB_ERR_STRING_TOO_LONG @p workDir of 1024 bytes or more.
 * @retval ::QX_FB_ERR_PATH_RESOLVE the folder does not exist or its resolved
 *         path is too long to hold packages (more than 980 characters).
 * @retval ::QX_FB_ERR_FOLDER_IN_USE the folder has a context in this process
 *         (also under another name, through a symbolic link or a bind
 *         mount), or its lock file is locked by another process.
 * @retval ::QX_FB_ERR_FOLDER_ACCESS the lock file can not be created (also
 *         when @p workDir names a regular file, or a folder that can not be
 *         opened), or ".inuse" is not a regular file (a symbolic link is not
 *         followed).
 * @retval ::QX_FB_ERR_NO_MEMORY, ::QX_FB_ERR_MUTEX_INIT, ::QX_FB_ERR_THREAD_INIT
 *         resources exhausted; nothing is left allocated or locked.
 *
 * In shared-context mode allocate the context, and set CERT, before
 * forking the processes that share it.
 */
QXFB_EXPORT int32_t QX_FB_allocCtx(const char *workDir, QX_FB_CTX **ppCtx);
/**
 * Frees a context whose service is stopped.
 *
 * Destroys its locks, releases and deletes the lock file, frees the
 * certificate copy and the configuration version cache, and sets
 * @p *ppCtx to null. Package files and configuration cache files stay in
 * the working folder for the next context. In shared-context mode only the
 * process that allocated the context frees it, after every other process
 * has stopped using it.
 *
 * @param ppCtx Address of the context pointer.
 * @retval 0 freed; @p *ppCtx is null.
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_PARAM @p ppCtx null.
 * @retval ::QX_FB_ERR_INVALID_CONTEXT @p *ppCtx null.
 * @retval ::QX_FB_ERR_SERVICE_STARTED the service runs (in any process).
 * @retval ::QX_FB_ERR_UNMAP unmapping failed; the context must not be used
 *         again.
 *
 * Context-level call: no other call on the context may run at the same
 * time or later.
 */
QXFB_EXPORT int32_t QX_FB_freeCtx(QX_FB_CTX **ppCtx);
/**
 * Sets a context option (see the option IDs for data, size and range).
 *
 * The engine copies the data. While the service runs only FBS_INFO, CERT
 * and PROXY_INFO can be set; the running service uses a new value from its
 * next request on.
 *
 * @param ctx   The context.
 * @param optId One of the QX_FB_CTX_OPT_ IDs.
 * @param data  The value: a record, text, a uint32_t, or for the callback
 *              options the function pointer itself (null clears it).
 * @param size  Exact size of the value in bytes.
 * @retval 0 set.
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_CONTEXT @p ctx null.
 * @retval ::QX_FB_ERR_OPTION_ID @p optId above 18.
 * @retval ::QX_FB_ERR_OPTION_GET_UNSUPPORTED QUEUE_STATUS, which is
 *         read-only.
 * @retval ::QX_FB_ERR_OPTION_DATA @p data null for an option other than a
 *         callback.
 * @retval ::QX_FB_ERR_SERVICE_STARTED the service runs and the option is not
 *         0, 1 or 3.
 * @retval ::QX_FB_ERR_OPTION_SIZE @p size wrong for the option.
 * @retval ::QX_FB_ERR_OPTION_RANGE value out of range.
 * @retval ::QX_FB_ERR_GUID_FORMAT, ::QX_FB_ERR_PARENT_GUID_FORMAT text
 *         malformed.
 * @retval ::QX_FB_ERR_NO_MEMORY CERT could not be stored (the old one stays).
 *
 * Context-level call: serialised by the engine in shared-context mode, by
 * the host in private mode.
 */
QXFB_EXPORT int32_t QX_FB_setCtxOpt(QX_FB_CTX *ctx, uint32_t optId,
                                    const void *data, uint32_t size);
/**
 * Reads a context option back.
 *
 * @param ctx   The context.
 * @param optId One of the QX_FB_CTX_OPT_ IDs.
 * @param buf   Receives the value; null to ask for the size.
 * @param pSize In: capacity of @p buf in bytes. Out: on
 *              ::QX_FB_ERR_OPTION_BUFFER_SIZE the required size (260
 *              FBS_INFO, 364 PROXY_INFO, 37 GUID, the stored length plus 1
 *              PARENT_GUID, sizeof(void *) for callbacks, 48
 *              QUEUE_STATUS, 4 otherwise); unchanged on success.
 * @retval 0 the value is in @p buf (text NUL-terminated).
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_CONTEXT @p ctx null.
 * @retval ::QX_FB_ERR_OPTION_ID @p optId above 18.
 * @retval ::QX_FB_ERR_INVALID_PARAM @p pSize null.
 * @retval ::QX_FB_ERR_OPTION_BUFFER_SIZE @p buf null, or @p *pSize not the
 *         exact size (records, numbers, callbacks) or below the text size
 *         (GUID, PARENT_GUID).
 * @retval ::QX_FB_ERR_OPTION_NOT_SET FBS_INFO or GUID not set yet.
 * @retval ::QX_FB_ERR_OPTION_GET_UNSUPPORTED CERT.
 *
 * Context-level call, like QX_FB_setCtxOpt().
 */
QXFB_EXPORT int32_t QX_FB_getCtxOpt(QX_FB_CTX *ctx, uint32_t optId, void *buf,
                                    uint32_t *pSize);

/** @} */

/**
 * @defgroup qxfb_service Service
 * The background thread of a context that delivers its packages.
 * @{
 */

/**
 * Starts the context's service.
 *
 * Checks that FBS_INFO, CERT and GUID are set, rebuilds the batch pool from
 * the package files found in the working folder (removing files there that
 * belong to no package, such as temporary packages left by a crash; names
 * beginning with "." are left alone), and creates the service thread.
 * Feedback handles can be created from then on.
 *
 * Private mode: the real-time signals SIGRTMAX-1, SIGRTMAX-2 and SIGRTMAX-3
 * wake the service. This call blocks them in the calling thread and leaves
 * them blocked there; the service thread and every thread the calling
 * thread creates afterwards inherit that mask. The host must not unblock
 * them in the calling thread while the service runs, must not install
 * handlers or set SIG_IGN for them (that discards queued service signals:
 * a stop then takes up to a second, an activation is left to the batch
 * timer), and must not send or wait for them itself.
 *
 * Shared-context mode: the service runs in the calling process, which
 * alone can stop it; if a service of the context already runs (started by
 * any process) the call returns 0 and starts nothing. A service whose
 * process has ended without stopping it (its PID gone, or now another
 * process's: the PID is compared together with the process's start time)
 * is taken over: it is started in the calling process (one WARN).
 *
 * @param ctx The context.
 * @retval 0 started (or, in shared-context mode, running already).
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_CONTEXT @p ctx null.
 * @retval ::QX_FB_ERR_SERVICE_STARTED private mode: the service runs.
 * @retval ::QX_FB_ERR_FBS_INFO_NOT_SET, ::QX_FB_ERR_CERT_NOT_SET,
 *         ::QX_FB_ERR_GUID_NOT_SET a required option is missing (tested in
 *         this order).
 * @retval ::QX_FB_ERR_FOLDER_ACCESS the working folder was removed or replaced
 *         since the context was allocated (its path no longer leads to the
 *         context's lock file), or it could not be listed whole now (an I/O
 *         error, no descriptor left): nothing in it is lost, and a later
 *         start lists it again.
 * @retval ::QX_FB_ERR_MUTEX_INIT, ::QX_FB_ERR_THREAD_INIT,
 *         ::QX_FB_ERR_NO_MEMORY resources exhausted; the service stays
 *         stopped.
 *
 * Context-level call.
 */
QXFB_EXPORT int32_t QX_FB_startService(QX_FB_CTX *ctx);
/**
 * Stops the context's service.
 *
 * Every handle of the context must have been destroyed. Private mode: a
 * transfer in progress is aborted and its packages are kept, whatever
 * NET_RETRY_NUM says. Shared-context mode: the service ends after the step
 * in progress. Either way the call waits until the service thread
 * has ended, including any callback running on it. Package files stay in
 * the working folder and are sent after the next start. After a
 * private-mode stop, configuration downloads on the context are aborted
 * (::QX_FB_ERR_NET_TRANSFER) until the service is started again.
 *
 * @param ctx The context.
 * @retval 0 stopped; in shared-context mode also when no service runs or
 *         when the calling process did not start it (nothing is done
 *         then, unless that process has ended: its service is then
 *         recorded as stopped, so that the context can be started again
 *         or freed).
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_CONTEXT @p ctx null.
 * @retval ::QX_FB_ERR_SERVICE_NOT_STARTED private mode: no service runs.
 * @retval ::QX_FB_ERR_HANDLES_REMAIN handles exist (in any live process;
 *         those of a process that has ended are reclaimed); the service
 *         keeps running.
 * @retval ::QX_FB_ERR_FAILURE called on the service thread (from a
 *         feedback callback).
 *
 * Context-level call.
 */
QXFB_EXPORT int32_t QX_FB_stopService(QX_FB_CTX *ctx);

/** @} */

/** @addtogroup qxfb_props
 * @{ */

/**
 * Creates a feedback handle on a context whose service runs.
 *
 * The new handle has no properties and no content. It belongs to the
 * calling process; use and destroy it there.
 *
 * @param ctx      The context.
 * @param ppHandle Receives the handle on success.
 * @retval 0 created.
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_CONTEXT @p ctx null.
 * @retval ::QX_FB_ERR_SERVICE_NOT_STARTED the service does not run (tested
 *         before @p ppHandle).
 * @retval ::QX_FB_ERR_INVALID_PARAM @p ppHandle null.
 * @retval ::QX_FB_ERR_FOLDER_ACCESS the working folder was removed or replaced
 *         since the context was allocated.
 * @retval ::QX_FB_ERR_NO_MEMORY, ::QX_FB_ERR_HEADER_EXTEND out of memory.
 *
 * Context-level call.
 */
QXFB_EXPORT int32_t QX_FB_createHandle(QX_FB_CTX *ctx, FbHandle **ppHandle);
/**
 * Destroys a handle and sets @p *ppHandle to null.
 *
 * Content that has not been sent is discarded: its temporary packages are
 * deleted and their bytes given back to the batch pool. Must be done for
 * every handle before QX_FB_stopService().
 *
 * @param ppHandle Address of the handle pointer.
 * @retval 0 destroyed.
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_PARAM @p ppHandle null.
 * @retval ::QX_FB_ERR_INVALID_HANDLE @p *ppHandle null.
 *
 * Handle-level call: not concurrently with another call on the handle.
 */
QXFB_EXPORT int32_t QX_FB_destroyHandle(FbHandle **ppHandle);
/**
 * Sets a property of a handle.
 *
 * IDs 0 to 11 replace the property's line (setting it again moves it to the
 * end of the header). ::QX_FB_HANDLE_PROP_X_HEADER adds or removes free
 * "X-" lines. Properties stay with the handle across sends.
 *
 * @param handle The handle.
 * @param propId One of the QX_FB_HANDLE_PROP_ IDs.
 * @param data   Text; copied.
 * @param size   Its length plus 1: the last byte must be its NUL, and no
 *               NUL may come before it.
 * @retval 0 set.
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_HANDLE @p handle null.
 * @retval ::QX_FB_ERR_PROP_ID @p propId above 12.
 * @retval ::QX_FB_ERR_PROP_DATA @p data null or @p size 0.
 * @retval ::QX_FB_ERR_NOT_NULL_ENDED the NUL is not the last byte, or a NUL
 *         comes earlier.
 * @retval ::QX_FB_ERR_PROP_TOO_LONG SID of more than 128 bytes.
 * @retval ::QX_FB_ERR_PROP_FORMAT X-HEADER data without "=".
 * @retval ::QX_FB_ERR_INVALID_PARAM X-HEADER name with other characters than
 *         letters, digits, "_" and "-".
 * @retval ::QX_FB_ERR_NO_MEMORY, ::QX_FB_ERR_HEADER_EXTEND out of memory; for
 *         IDs 0 to 11 the property is then unset.
 *
 * Handle-level call.
 */
QXFB_EXPORT int32_t QX_FB_setHandleProp(FbHandle *handle, uint32_t propId,
                                        const char *data, uint32_t size);
/**
 * Reads a property of a handle (IDs 0 to 11).
 *
 * @param handle The handle.
 * @param propId One of the QX_FB_HANDLE_PROP_ IDs but X-HEADER.
 * @param buf    Receives the value with its NUL; null to ask for the size.
 * @param pSize  In: capacity of @p buf. Out: the value's length plus 1, on
 *               success and on ::QX_FB_ERR_PROP_BUFFER_SIZE alike.
 * @retval 0 copied.
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_HANDLE @p handle null.
 * @retval ::QX_FB_ERR_PROP_ID @p propId above 12.
 * @retval ::QX_FB_ERR_INVALID_PARAM @p pSize null.
 * @retval ::QX_FB_ERR_PROP_GET_UNSUPPORTED X-HEADER.
 * @retval ::QX_FB_ERR_PROP_NOT_SET never set; @p *pSize unchanged.
 * @retval ::QX_FB_ERR_PROP_BUFFER_SIZE @p buf null or too small.
 * @retval ::QX_FB_ERR_NO_MEMORY out of memory.
 *
 * Handle-level call.
 */
QXFB_EXPORT int32_t QX_FB_getHandleProp(FbHandle *handle, uint32_t propId,
                                        char *buf, uint32_t *pSize);

/** @} */

/** @addtogroup qxfb_datatypes
 * @{ */

/**
 * Adds content to a handle.
 *
 * The data is encrypted and written to a temporary package in the working
 * folder during the call and its bytes are charged to the batch pool; a
 * BLOB of up to 32 KiB of a private context is kept encrypted in the
 * handle's memory instead, and written once, into its package, by
 * QX_FB_sendFbData().
 * Pieces given with types 0 and 2 may have any sizes. Types 4 and 5 add a
 * whole file at once; an empty file adds nothing and returns 0. A path that
 * can not be opened yields ::QX_FB_ERR_RCM_INIT. The size limit applies to
 * each file, the batch pool capacity to every add; when BLOB data passes
 * the capacity the handle's BLOB is discarded, and when file pieces pass
 * either the open file is discarded.
 *
 * @param handle   The handle.
 * @param dataType One of the QX_FB_DATA_ types.
 * @param data     The bytes, the path, a pointer to the int32_t descriptor,
 *                 or the internal data; may be null when @p size is 0.
 * @param size     Size of @p data in bytes.
 * @retval 0 added (or nothing to add).
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_HANDLE @p handle null.
 * @retval ::QX_FB_ERR_DATA_TYPE @p dataType above 6.
 * @retval ::QX_FB_ERR_INVALID_PARAM @p data null with @p size not 0.
 * @retval ::QX_FB_ERR_INTERNAL_ONLY the handle holds internal data.
 * @retval ::QX_FB_ERR_DUMP_HANDLE the handle holds a memory dump and the
 *         type is not 0 or 1.
 * @retval ::QX_FB_ERR_DATA_SIZE wrong path or descriptor size; BLOB too
 *         large; empty internal data.
 * @retval ::QX_FB_ERR_BLOB_CLOSED the BLOB is closed already.
 * @retval ::QX_FB_ERR_FILE_TOO_LARGE the file exceeds the size limit.
 * @retval ::QX_FB_ERR_BATCH_POOL_FULL BATCH_POOL_SIZE would be passed.
 * @retval ::QX_FB_ERR_CONTENT_CREATE the temporary package could not be
 *         created or written.
 * @retval ::QX_FB_ERR_NO_MEMORY no memory to hold a BLOB kept in the handle
 *         (the BLOB stays as it was).
 * @retval ::QX_FB_ERR_PKG_SIZE the descriptor can not be used.
 * @retval ::QX_FB_ERR_RCM_INIT the path can not be opened.
 * @retval ::QX_FB_ERR_HANDLE_NOT_EMPTY, ::QX_FB_ERR_INTERNAL_INVALID,
 *         ::QX_FB_ERR_PKG_TAG, ::QX_FB_ERR_IMPORT internal data refused
 *         (the handle stays empty).
 *
 * Handle-level call; different handles may add concurrently.
 */
QXFB_EXPORT int32_t QX_FB_addFbData(FbHandle *handle, uint32_t dataType,
                                    const void *data, uint32_t size);
/**
 * Adds a memory dump: a file part by path and a dump part by content.
 *
 * The dump part is sent with the SHA-1 of the file part as its key, by
 * which the server recognises dumps it holds already. A handle takes one
 * memory dump, not after files (a BLOB is allowed), and afterwards only
 * BLOB data. When the dump part fails, the file part stays in the handle
 * as a file.
 *
 * @param handle   The handle.
 * @param fileType ::QX_FB_DUMP_FILE_BY_PATH.
 * @param fileData Path of the file part, NUL-terminated.
 * @param fileSize Its length plus 1.
 * @param dumpType ::QX_FB_DUMP_DATA_BY_CNT.
 * @param dumpData The dump bytes.
 * @param dumpSize Their number, above 0.
 * @retval 0 added.
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_HANDLE @p handle null.
 * @retval ::QX_FB_ERR_DUMP_FILE_TYPE, ::QX_FB_ERR_DUMP_DATA_TYPE wrong type.
 * @retval ::QX_FB_ERR_INVALID_PARAM a part null or of size 0.
 * @retval ::QX_FB_ERR_DUMP_HANDLE the handle holds a dump already.
 * @retval ::QX_FB_ERR_HANDLE_HAS_DATA the handle holds files.
 * @retval ::QX_FB_ERR_DATA_SIZE wrong path size, or an empty file.
 * @retval other codes of QX_FB_addFbData() for the parts.
 *
 * Handle-level call.
 */
QXFB_EXPORT int32_t QX_FB_addFbMemoryDump(FbHandle *handle, uint32_t fileType,
                                          const void *fileData, uint32_t fileSize,
                                          uint32_t dumpType, const void *dumpData,
                                          uint32_t dumpSize);
/**
 * Submits the handle's content as one feedback.
 *
 * Adds the automatic headers ("GUID", "BGenUTC" and "BGenLT" as
 * "YYYY/MM/DD hh:mm:ss AM", "BSize" with the full decimal BLOB size,
 * "PGUID" when PARENT_GUID is set, one "AttRef" per file and dump,
 * "FbeVer"; those of an earlier send are replaced), writes the packages
 * (a BLOB package, empty when no BLOB was added, and per file or dump its
 * package with companions), offers the feedback to
 * ::QX_FB_SEND_FEEDBACK_FUNC when set, registers the packages in the batch
 * pool and wakes the service when BATCH_ENTRY_NUM is reached. A file whose
 * content is queued already is dropped as a duplicate. The call returns
 * once the packages are on disk: each synced before it got its name, then
 * the folder synced (that folder sync may be shared with concurrent sends
 * of the process; when it fails, the send fails and leaves nothing behind);
 * delivery happens later on the service thread.
 *
 * Afterwards the handle holds no content and keeps its properties: it can
 * gather the next feedback. A send refused before any package is written
 * (::QX_FB_ERR_NO_DATA, ::QX_FB_ERR_SID_NOT_SET to ::QX_FB_ERR_PPF_NOT_SET,
 * ::QX_FB_ERR_BLOB_NOT_READY, ::QX_FB_ERR_FILE_NOT_READY,
 * ::QX_FB_ERR_EXTRA_HEADERS, and the failures of sending internal data)
 * leaves the content in place; a later failure deletes every package of
 * the feedback and discards its content.
 *
 * @param handle  The handle.
 * @param sendArg Passed unchanged to ::QX_FB_SEND_FEEDBACK_FUNC.
 * @retval 0 queued, or taken over by ::QX_FB_SEND_FEEDBACK_FUNC (answer 1).
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_HANDLE @p handle null.
 * @retval ::QX_FB_ERR_FOLDER_ACCESS the working folder was removed or replaced
 *         since the context was allocated.
 * @retval ::QX_FB_ERR_NO_DATA no content.
 * @retval ::QX_FB_ERR_SID_NOT_SET .. ::QX_FB_ERR_PPF_NOT_SET a required
 *         property is missing (not checked for internal data).
 * @retval ::QX_FB_ERR_BLOB_NOT_READY, ::QX_FB_ERR_FILE_NOT_READY content
 *         still open.
 * @retval ::QX_FB_ERR_EXTRA_HEADERS, ::QX_FB_ERR_HEADER_BACKUP headers could
 *         not be added.
 * @retval ::QX_FB_ERR_SEND_CALLBACK the send callback failed.
 * @retval ::QX_FB_ERR_PKG_OPEN_READ, ::QX_FB_ERR_PKG_OPEN_RW,
 *         ::QX_FB_ERR_NO_MEMORY, ::QX_FB_ERR_CONTENT_CREATE,
 *         ::QX_FB_ERR_INTERNAL_COMPOSE, ::QX_FB_ERR_HEADER_BLOCK_FULL,
 *         ::QX_FB_ERR_DATA_SIZE, ::QX_FB_ERR_PKG_SIZE, ::QX_FB_ERR_FILE_RENAME
 *         packages could not be written or read back.
 *
 * Handle-level call; different handles may send concurrently.
 */
QXFB_EXPORT int32_t QX_FB_sendFbData(FbHandle *handle, uint32_t sendArg);

/** @} */

/**
 * @defgroup qxfb_misc GUIDs, version, size limit and configuration
 * @{
 */

/**
 * Generates a GUID (time and node based, RFC 4122 version 1) as text.
 *
 * Works without engine initialisation, from any thread; logs nothing.
 *
 * @param buf   Receives 36 lower-case characters "8-4-4-4-12" and a NUL.
 * @param pSize In: capacity of @p buf. Out: 37 on success and on
 *              ::QX_FB_ERR_GUID_BUFFER.
 * @retval 0 generated.
 * @retval ::QX_FB_ERR_INVALID_PARAM @p pSize null.
 * @retval ::QX_FB_ERR_GUID_BUFFER @p buf null or capacity below 37.
 * @retval ::QX_FB_ERR_GUID_GENERATE, ::QX_FB_ERR_GUID_TEXT generation failed.
 */
QXFB_EXPORT int32_t QX_FB_genGuid(char *buf, uint32_t *pSize);
/**
 * Reports the engine version: 2, 56, 1000 and the text "2.56.1000".
 *
 * Works without engine initialisation, from any thread; every pointer may
 * be null.
 *
 * @param pMajor Receives the major number.
 * @param pMinor Receives the minor number.
 * @param pBuild Receives the build number.
 * @param buf    Receives the text "%d.%d.%04d" with its NUL.
 * @param pSize  With @p buf null: receives the size the text needs (10).
 *               With @p buf: its capacity; not written.
 * @retval 0 reported.
 * @retval ::QX_FB_ERR_VERSION_BUFFER @p buf given without @p pSize or with a
 *         capacity below 10; nothing copied.
 */
QXFB_EXPORT int32_t QX_FB_getEngineVersion(uint32_t *pMajor, uint32_t *pMinor,
                                           uint32_t *pBuild, char *buf,
                                           uint32_t *pSize);
/**
 * Gets a feedback configuration document and its version.
 *
 * The document of @p schemaId is downloaded from the configuration host,
 * which is the FBS_INFO host with "-cfg" added to its first label (for
 * fbs.example.com: fbs-cfg.example.com), as
 * GET https://HOST/conf/SCHEMAID on port 443, with the context's CERT,
 * proxy, limits and rate limit. Its body is kept in the working folder as
 * ".cfg.SCHEMAID", replaced atomically only after a complete 200 answer;
 * on every other outcome the former file stays. The version (the
 * Last-Modified time) and the lifetime the server states (Expires minus
 * Date, below 30 days) are remembered in this process; within that
 * lifetime, counted from the download on the boot-time clock (never on the
 * wall clock, so setting the clock back or forward changes nothing), calls
 * answer from the file without a request. A new context downloads each
 * document once before using its file: no lifetime is kept across a
 * restart. HTTP dates are read as UTC in 64 bits, so dates after 2038
 * count on every platform; a Last-Modified time after 2106-02-07 does not
 * fit the 32-bit version and is refused with ::QX_FB_ERR_CFG_TTL. At DEBUG
 * level the request is traced through the log channel.
 *
 * Size protocol: with @p pSize null only the version is returned. With
 * @p buf null and @p *pSize 0 the call returns ::QX_FB_ERR_CFG_BUFFER with
 * the document's size in @p *pSize (and the version); a second call with a
 * buffer of that size gets the document. The content is not
 * NUL-terminated.
 *
 * @param ctx      The context (FBS_INFO and CERT set).
 * @param schemaId Name of the document, NUL-terminated: letters, digits,
 *                 ".", "_", "-" and "~" only, not "." and without "..".
 * @param pVersion Receives the version, seconds since the epoch.
 * @param optId    Must be 0.
 * @param buf      Receives the document; may be null.
 * @param pSize    In: capacity of @p buf. Out: the document's size when it
 *                 was copied and on ::QX_FB_ERR_CFG_BUFFER; unchanged when
 *                 @p buf is null and the capacity suffices. May be null
 *                 only when @p buf is null.
 * @retval 0 done.
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_CFG_PARAM an argument is null or invalid, or
 *         @p schemaId is not a plain name.
 * @retval ::QX_FB_ERR_CFG_NOT_FOUND the configuration host answered 404.
 * @retval ::QX_FB_ERR_CFG_BUFFER @p *pSize below the document's size (which
 *         is stored), or the path or URL too long.
 * @retval ::QX_FB_ERR_CFG_CACHE the cache file can not be read or written,
 *         or the FBS_INFO host has no ".".
 * @retval ::QX_FB_ERR_CFG_TTL the answer gives no valid lifetime or
 *         version.
 * @retval ::QX_FB_ERR_NET_INIT, ::QX_FB_ERR_NET_TRANSFER the download
 *         failed (also for a status other than 200 and 404, and after a
 *         private-mode stop of the service).
 * @retval ::QX_FB_ERR_NO_MEMORY out of memory.
 *
 * Runs on the calling thread, blocking for the download, without the
 * context-level serialisation: it may run concurrently with the service
 * and other calls on the context, but not with QX_FB_freeCtx().
 */
QXFB_EXPORT int32_t QX_FB_getFeedbackConfiguration(QX_FB_CTX *ctx,
                                                   const char *schemaId,
                                                   uint32_t *pVersion,
                                                   uint32_t optId, void *buf,
                                                   uint32_t *pSize);
/**
 * Reports the largest file the feedback server accepts, in bytes.
 *
 * 5242880 after allocation; replaced by the limit the server states in its
 * answers to file checks. Files above it are refused when added
 * (::QX_FB_ERR_FILE_TOO_LARGE) and discarded when queued.
 *
 * @param ctx    The context.
 * @param pLimit Receives the limit.
 * @retval 0 reported.
 * @retval ::QX_FB_ERR_NOT_INITIALIZED engine not initialised.
 * @retval ::QX_FB_ERR_INVALID_CONTEXT @p ctx null.
 * @retval ::QX_FB_ERR_INVALID_PARAM @p pLimit null.
 *
 * Any thread; takes no lock. Logs under the name
 * QX_FB_getFeedbackSizeLimit.
 */
QXFB_EXPORT int32_t QX_FB_getFbSizeLimit(QX_FB_CTX *ctx, uint32_t *pLimit);

/** @} */

#ifdef __cplusplus
} /* extern "C" */
#endif

/** @cond QXFB_INTERNAL */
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
/** @endcond */

#endif /* QXFBENG_H */
