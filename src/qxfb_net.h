// HTTP requests to the feedback server: the settings a request handle takes
// from the context options, the callbacks installed on it, NetRequest, the
// request object of the blob and file transfers and of the configuration
// download, and the two transfers themselves (at the end of this file).
//
// A NetRequest owns one libcurl easy handle and a reference to the decoded
// CERT option, and releases both on every path; on a thread with a
// NetSession bound (the service thread) it borrows the session's handle
// instead, so that the requests of one drain share one connection. Every
// request speaks HTTP/1.1. Typical use:
//
//   NetRequest req;
//   if (req.init() != QX_FB_OK) { log "... (%d)" with -800; return -800; }
//   NetRequestSetup setup;
//   setup.path = "/2.5/fb_blob";
//   setup.capture = &capture;
//   setup.apply = addPostBody;  setup.applyArg = &body;   // method and body
//   int32_t rc = req.prepare(ctx, setup);                 // takes the option mutex
//   long status = 0;
//   CURLcode res = req.perform(&status);                  // no lock held
//   res != CURLE_OK  -> -801, logged with res + QXFB_NET_CURL_DETAIL
//   else judge status; unexpected -> -802, logged with status + QXFB_NET_HTTP_DETAIL
//
// Threads: a request runs on the thread that made it (the service thread, or
// a host thread for configuration downloads); a NetRequest is not shared.
// Locks: prepare() takes the context option mutex while it reads the options
// and applies the settings, perform() takes it only to write back the proxy
// authentication method after the transfer; neither is held while the
// network is used. The caller must not hold the option mutex.
//
// Credentials: the trace goes only through the informational texts of the
// library; header and data traffic, which carries Proxy-Authorization, is
// never logged or written anywhere.
#ifndef QXFB_NET_H
#define QXFB_NET_H

#include <curl/curl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "qxfb_ctx.h"
#include "tls/qxfb_tls.h"

// Size of the URL buffer of a request.
constexpr uint32_t QXFB_URL_SIZE = 4096;

// Detail numbers of transport messages: a failed request is logged with the
// library's result plus 2000, an unexpected HTTP status with the status plus
// 4000.
constexpr int32_t QXFB_NET_CURL_DETAIL = 2000;
constexpr int32_t QXFB_NET_HTTP_DETAIL = 4000;

// Result code of a request's library outcome: QX_FB_OK, or
// QX_FB_ERR_NET_TRANSFER (-801) for every failure (the caller logs it with
// the library result plus QXFB_NET_CURL_DETAIL).
inline int32_t qx_fb_netTransferCode(CURLcode rc) {
    return rc == CURLE_OK ? QX_FB_OK : QX_FB_ERR_NET_TRANSFER;
}

// The proxy authentication mask as PROXY_INFO leaves it: every method.
constexpr uint32_t QXFB_PROXY_AUTH_ALL = 0xFFFFFFFFu;

// libcurl's own connection limit, in seconds, which applies when
// FBS_CONN_TIMEOUT is 0.
constexpr long QXFB_CURL_DEFAULT_CONNECT_TIMEOUT = 300;

// Most characters of a Retry-After value that are kept (with the NUL); an
// HTTP date takes 29.
constexpr size_t QXFB_RETRY_AFTER_SIZE = 64;

// Most bytes of a response body that a capture keeps: the engine only ever
// parses the first few dozen characters of an answer, so the rest of a
// larger body is dropped rather than held in memory.
constexpr uint32_t QXFB_CAPTURE_MAX = 4096;

// Response capture record: one per request, owned by the requesting
// function, passed to _curl_writefunction. Start it zero-filled (with
// `capture` as wanted); the owner frees `body` with qx_fb_freeCapture (or
// free()).
struct FbRespCapture {
    uint8_t capture;   // 1: keep the start of the response body; 0: discard it
    uint8_t *body;     // heap: at most QXFB_CAPTURE_MAX body bytes and a NUL, or null
    uint32_t bodyLen;  // bytes in body including the NUL
};

void qx_fb_freeCapture(FbRespCapture *capture);

// Trace hook (CURLOPT_DEBUGFUNCTION). Logs informational text (info type 0)
// as DEBUG "[DEBUG][LIBCURL] %s" without its line end, cut before a user
// name that libcurl names (" with user '...'"); every other info type
// (headers, data) is ignored. Returns 0.
int _curl_debugfunction(CURL *handle, curl_infotype type, char *text, size_t length, void *userData);

// Response sink (CURLOPT_WRITEFUNCTION) for an FbRespCapture. Always returns
// size * count; keeps bytes only while `capture` is 1 and fewer than
// QXFB_CAPTURE_MAX are kept, and drops the rest (or all when memory runs
// out).
size_t _curl_writefunction(char *data, size_t size, size_t count, void *captureRecord);

// Progress hook (CURLOPT_XFERINFOFUNCTION); `ctx` is the QX_FB_CTX. Non-zero
// while the context's stop-request flag is set, which makes libcurl abort the
// request with CURLE_ABORTED_BY_CALLBACK (42).
int _curl_progressfunction(void *ctx, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                           curl_off_t ulNow);

// RATE_LIMIT (KiB per second) in bytes per second, computed in 64 bits.
// 0 stays 0, which libcurl takes as "no cap".
curl_off_t qx_fb_rateLimitBytes(uint32_t rateLimitKib);

// CURLOPT_CONNECTTIMEOUT for FBS_CONN_TIMEOUT: the value itself. libcurl
// counts it from the start of the request and applies it to name
// resolution, the TCP connection, a proxy's set-up (SOCKS handshake, CONNECT
// tunnel) and the TLS handshake. 0 leaves libcurl's built-in limit
// (QXFB_CURL_DEFAULT_CONNECT_TIMEOUT).
long qx_fb_connectTimeoutSeconds(uint32_t connTimeout);

// CURLOPT_TIMEOUT for a transfer limit that counts from the end of the
// connection set-up. libcurl's limit counts from the start of the request,
// so it is the connection limit plus the transfer limit: the transfer always
// gets at least FBS_TRANS_TIMEOUT seconds, and the request as a whole never
// runs longer than both limits together. Its expiry is libcurl's "Operation
// timed out after %ld milliseconds with %lld out of %lld bytes received"
// (CURLE_OPERATION_TIMEDOUT). FBS_TRANS_TIMEOUT 0 means no transfer limit
// (0, which libcurl takes as none).
long qx_fb_transferTimeoutSeconds(uint32_t connTimeout, uint32_t transTimeout);

// How a request traces. Traces go only to the log channel: the library
// never writes to its host's standard streams.
enum class NetTrace : uint8_t {
    // Through the log channel, when DEBUG messages reach the host (feedback
    // requests and configuration downloads).
    kLog,
    // Never (the upload of a file transfer).
    kOff,
};

// What prepare() applied, for callers' messages and for tests.
struct NetSettings {
    bool tracing;             // trace hook installed and tracing on
    bool sniffProxyAuth;      // headers inspected for the proxy method
    long connectTimeout;      // CURLOPT_CONNECTTIMEOUT, seconds
    long timeout;             // CURLOPT_TIMEOUT, seconds (0 none)
    uint32_t dnsTimeout;      // DNS_TIMEOUT as read (see prepare())
    curl_off_t maxSendSpeed;  // CURLOPT_MAX_SEND_SPEED_LARGE (0 no cap)
    curl_off_t maxRecvSpeed;  // CURLOPT_MAX_RECV_SPEED_LARGE (0 no cap)
    uint32_t proxyType;       // PROXY_INFO type
    long curlProxyType;       // CURLOPT_PROXYTYPE, -1 when not set
    uint32_t proxyAuthMask;   // CURLOPT_PROXYAUTH (type 1 only), else 0
};

// Request-specific settings (method, body, read callback, own response
// sink), applied after the common settings and before the URL,
// with the context option mutex held. Returns CURLE_OK or the code of the
// setting that failed.
using NetApplyHook = CURLcode (*)(CURL *curl, QX_FB_CTX *ctx, void *arg);

// Writes the whole URL of the request into `url` (`size` bytes), with the
// context option mutex held. Returns 0 or a result code, which prepare()
// returns unchanged (the hook logs its own failure).
using NetUrlHook = int32_t (*)(const QX_FB_CTX *ctx, char *url, size_t size, void *arg);

// The URL port, when not the one of FBS_INFO.
constexpr int32_t QXFB_NET_PORT_FBS = -1;           // FBS_INFO port
constexpr int32_t QXFB_NET_PORT_HTTPS_DEFAULT = 0;  // no port in the URL: 443

struct NetRequestSetup {
    // URL "https://" host ":" port path, formatted into 4096 bytes.
    const char *path = "";
    const char *host = nullptr;        // null: the FBS_INFO host
    int32_t port = QXFB_NET_PORT_FBS;  // or a port number, or the default port
    NetUrlHook url = nullptr;          // when set, builds the URL instead
    void *urlArg = nullptr;
    NetTrace trace = NetTrace::kLog;
    // Response sink: _curl_writefunction with this record; null leaves the
    // sink to the apply hook (or libcurl's default).
    FbRespCapture *capture = nullptr;
    NetApplyHook apply = nullptr;
    void *applyArg = nullptr;
    // Response header lines, as CURLOPT_HEADERFUNCTION gets them; null when
    // the request does not read them.
    curl_write_callback header = nullptr;
    void *headerArg = nullptr;
};

// How long a drain's connection is kept open after the drain ended, in
// milliseconds: well below the keep-alive limits common servers apply
// (Apache httpd closes an idle connection after 5 s by default, nginx after
// 75 s), so that the engine, not the server, ends an idle connection and a
// request never goes out on one that the server is closing.
constexpr uint32_t QXFB_NET_IDLE_LIMIT_MS = 4000;

// The idle limit of the NetSessions made from now on in this process
// (QXFB_NET_IDLE_LIMIT_MS unless set; tests and benchmarks shorten or
// lengthen it). Any thread.
uint32_t qx_fb_netIdleLimitMs();
void qx_fb_setNetIdleLimitMs(uint32_t ms);

// A request handle kept from one request to the next on the thread it is
// bound to (NetSessionScope), with its connection and a TLS session cache.
// The service thread binds one for its life: the requests of a drain
// (blob groups, checks and uploads) share one connection, and so do the
// drains that follow each other within the idle limit. The handle is
// closed, and its connection with it, when a request fails, when the idle
// limit has passed since idle() (found at the next request or by expire()),
// and before a request whose FBS_INFO, CERT or PROXY_INFO differ from those
// the handle was made under; TLS sessions are kept after a close, for the
// same CERT and FBS_INFO only. Every new connection runs the TLS hook, with
// the trust of the container alone and the host name check, so a CERT set
// while the service runs is trusted from the next request on. Used by one
// thread only.
class NetSession {
public:
    NetSession() : NetSession(qx_fb_netIdleLimitMs()) {}
    explicit NetSession(uint32_t idleLimitMs) : idleLimitMs_(idleLimitMs) {}
    ~NetSession();
    NetSession(const NetSession &) = delete;
    NetSession &operator=(const NetSession &) = delete;

    // End of a drain: the handle and its connection stay for the idle limit.
    void idle();
    // Closes the handle and its connection if idle() was called at least
    // the idle limit ago. Returns the milliseconds until the kept
    // connection's limit passes, or -1 when none is kept idle.
    int32_t expire();
    // The handle and its connection go now; the TLS sessions stay.
    void close();
    // Handle, connection and TLS sessions go.
    void drop();
    bool hasHandle() const { return curl_ != nullptr; }

    // What a handle was made under.
    struct Key {
        FBS_INFO fbs;
        PROXY_INFO proxy;
        uint64_t identity;  // qx_fb_tlsIdentitySerial
    };

private:
    friend class NetRequest;
    // The handle for a request under `key`, made (or made again) as needed;
    // null when libcurl can not make one.
    CURL *handleFor(const Key &key);
    CURL *curl_ = nullptr;
    CURLSH *share_ = nullptr;  // TLS sessions
    Key key_ = {};
    bool keyed_ = false;
    uint32_t idleLimitMs_;
    bool idle_ = false;     // idle() called since the last request
    int64_t idleSince_ = 0;  // CLOCK_MONOTONIC, milliseconds
};

// Binds a NetSession to the calling thread for the scope's life (at most one
// per thread); NetRequests made on that thread while it is bound use it.
class NetSessionScope {
public:
    explicit NetSessionScope(NetSession *session);
    ~NetSessionScope();
    NetSessionScope(const NetSessionScope &) = delete;
    NetSessionScope &operator=(const NetSessionScope &) = delete;

private:
    NetSession *previous_;
};

// idle() of the session bound to the calling thread, if any.
void qx_fb_netSessionIdle();

// expire() of the session bound to the calling thread; -1 when none is
// bound. The service thread calls it whenever it wakes up and sleeps no
// longer than it returns, so that an idle connection is closed when its
// limit passes.
int32_t qx_fb_netSessionExpire();

class NetRequest {
public:
    NetRequest() = default;
    ~NetRequest();
    NetRequest(const NetRequest &) = delete;
    NetRequest &operator=(const NetRequest &) = delete;

    // Creates the request handle: QX_FB_OK, or QX_FB_ERR_NET_INIT (-800)
    // when libcurl can not create one (the caller logs).
    [[nodiscard]] int32_t init();

    // Applies the settings of a feedback request from the context, under the
    // context option mutex (the caller must not hold it), in this order:
    //  1 tracing (setup.trace; for kLog only when qx_fb_isLogEnabled(4):
    //    _curl_debugfunction with null data). With an HTTP proxy of type 1 a
    //    private hook runs instead, tracing or not, to see the scheme of the
    //    Proxy-Authorization libcurl sends; it passes informational text to
    //    _curl_debugfunction only while tracing and logs nothing else,
    //  2 response sink (setup.capture), 3 progress hook with `ctx`,
    //  4+5 TLS 1.x and a copy of CERT for the TLS layer (qx_fb_applyTlsSettings),
    //  6 server name: libcurl sends the URL host in the handshake,
    //  7 DNS_TIMEOUT: resolution runs inside the connection limit (libcurl
    //    has no separate one); the value is recorded only,
    //  8 connection limit, 9 transfer limit, 10 rate limits, 11 proxy
    //    (type 0: CURLOPT_PROXY "" so that no proxy variable of the
    //    environment is used; otherwise kind, host, port, user, password,
    //    and CURLOPT_NOPROXY "" so that no_proxy is not used either),
    //    then CURLOPT_NOSIGNAL 1 (threads),
    //  12 setup.apply, 13 the URL; besides, libcurl's error buffer
    //  (errorText()).
    // Returns QX_FB_OK or the code of setup.url. A setting that libcurl
    // refuses is not an error here: perform() then returns that library
    // code without sending anything, so the caller's transport failure
    // message reports it.
    [[nodiscard]] int32_t prepare(QX_FB_CTX *ctx, const NetRequestSetup &setup);

    // Runs the request (no lock held). Returns the library result; a
    // response whose header block did not end (the connection closed within
    // it) is CURLE_WEIRD_SERVER_REPLY, whatever its status line said. Stores
    // the HTTP status of the response (0 when there was none) in
    // `httpStatus` when given. A failed request drops the bound session's
    // handle. For an HTTP proxy of type 1, writes the
    // authentication method that libcurl sent in Proxy-Authorization (1
    // Basic, 2 Digest, 4 Negotiate, 8 NTLM, 64 Bearer) into the context's
    // proxy authentication mask, under the option mutex, unless PROXY_INFO
    // has changed since prepare(); when no method was sent the mask stays.
    [[nodiscard]] CURLcode perform(long *httpStatus);

    // Returns the handle to libcurl's defaults (connections stay open for
    // reuse) and frees the certificate copy, ready for prepare() again.
    void reset();

    CURL *handle() const { return curl_; }
    const NetSettings &settings() const { return settings_; }
    const char *url() const { return url_; }
    // libcurl's error text of the last perform ("" when none).
    const char *errorText() const { return errorBuf_; }
    // The HTTP status a proxy answered to CONNECT (0 when none).
    long connectCode() const;
    // Whether the last perform got as far as sending the request to the
    // server: false when it failed before (name resolution, connection,
    // proxy set-up, TLS handshake, a stop).
    bool reachedServer() const { return reached_; }
    // Whether any byte of an answer (a status or header line) arrived.
    bool answered() const { return headers_.answered; }
    // Whether the last perform counts as a transfer attempt of its
    // packages: it reached the server and was answered with a status that
    // is not temporary (qx_fb_isTemporaryStatus). A transfer limit, a reset
    // or a close before any answer byte, and a busy, overloaded or
    // redeploying server, charge nothing.
    bool countsAsAttempt() const;
    // The proxy method seen in the last perform (0 when none).
    uint32_t proxyAuthUsed() const { return trace_.authUsed; }

    // State of the trace hook; used by the hook only.
    struct TraceState {
        bool logText;  // forward informational text to _curl_debugfunction
        bool sniff;    // look for Proxy-Authorization in outgoing headers
        uint32_t authUsed;
    };
    // State of the header hook; used by the hook only.
    struct HeaderState {
        bool ended;     // the empty line after the last status line arrived
        bool answered;  // some line of an answer arrived
        char retryAfter[QXFB_RETRY_AFTER_SIZE];  // value of the last block's Retry-After, or ""
        char date[QXFB_RETRY_AFTER_SIZE];        // value of the last block's Date, or ""
        curl_write_callback forward;
        void *forwardArg;
    };

private:
    template <typename T>
    void setOpt(CURLoption option, T value);
    void applyProxy(const PROXY_INFO &proxy, uint32_t mask);
    void writeBackProxyAuth();

    CURL *curl_ = nullptr;
    NetSession *session_ = nullptr;  // the handle is the session's
    QX_FB_CTX *ctx_ = nullptr;
    QxfbCertCopy cert_ = {nullptr, 0};
    CURLcode pending_ = CURLE_OK;  // first setting libcurl refused
    bool reached_ = false;          // the last perform sent its request
    long status_ = 0;               // HTTP status of the last perform, 0 when none
    TraceState trace_ = {false, false, 0};
    HeaderState headers_ = {false, false, {}, {}, nullptr, nullptr};
    PROXY_INFO proxy_ = {};  // PROXY_INFO as applied
    NetSettings settings_ = {};
    char errorBuf_[CURL_ERROR_SIZE] = {};
    char url_[QXFB_URL_SIZE] = {};
};

// ---------------------------------------------------------------------------
// What became of the last request performed on the calling thread, for the
// feedback step to judge a failed transfer by (the transfers' result codes
// say only "network error"). Each NetRequest::perform() replaces it;
// qx_fb_netForgetLastRequest() empties it before a transfer, so that a
// transfer that failed before any request is seen as one that reached
// nothing.
struct NetLastRequest {
    bool performed;  // a request was performed since the last forget
    bool reached;    // it reached the server (NetRequest::reachedServer)
    bool answered;   // some answer byte arrived
    long status;     // HTTP status, 0 when none
    // Retry-After of the answer, as sent ("" when none).
    char retryAfter[QXFB_RETRY_AFTER_SIZE];
    // Date of the answer, as sent ("" when none): the server's clock.
    char date[QXFB_RETRY_AFTER_SIZE];
};
const NetLastRequest &qx_fb_netLastRequest();
void qx_fb_netForgetLastRequest();
// Whether the last request performed on the calling thread counts as a
// transfer attempt of the packages it carried (NetRequest::countsAsAttempt):
// it reached the server and got an answer that is not temporary.
bool qx_fb_netLastRequestCounts();

// Answers that tell of the server's state rather than of the request:
// 408 (request time-out), 429 (too many requests), 502 (bad gateway), 503
// (unavailable) and 504 (gateway time-out). They are no attempt of the
// packages a request carried.
bool qx_fb_isTemporaryStatus(long status);

// ---------------------------------------------------------------------------
// Transfers. Both run on the service thread (the feedback step); they take
// the context option mutex only while a request is prepared and while the
// size limit is written, never during file access or the network transfer.
// The stop-request flag aborts a running request (-801).

// Most packages in one blob group, and the size of the body buffer that a
// group within the usual limit is assembled in without heap memory.
constexpr uint32_t QXFB_BLOB_GROUP_MAX = 16;
constexpr uint32_t QXFB_BLOB_BODY_SIZE = 16384;

// Sends a group of `count` (1 to QXFB_BLOB_GROUP_MAX) "b." packages in one
// POST to "/2.5/fb_blob". `body` holds their BLOB records back to back
// (`bodyLen` bytes; the store loads and decrypts the packages and drops
// their padding lines), and goes as it is, also when it is empty. The
// transfer touches no package file: whether the request counts as an
// attempt of its packages is qx_fb_netLastRequestCounts() afterwards.
// Results: 0 (status 200), -700 (a count of 0 or above 16, or no body),
// -800, -801, -802 (any status but 200).
[[nodiscard]] int32_t qx_fb_transferBlob(QX_FB_CTX *ctx, const uint8_t *body, uint32_t bodyLen,
                                         uint32_t count);

// Delivers one "f." or "m." package (`pkgId`, 42 characters) with the
// duplicate check and, when the server lacks it, the upload of the blend
// ("h." header, the BLOB record of the "d." duplicate blob, the package) to
// "/2.52/fb_blend" or "/2.52/fb_dump", streamed and decrypted on the way.
// Reads and updates entry->pkgType (companion bits; an entry of kind 0
// becomes kind 2) and uses the entry's dedup key for dumps. Takes over a
// "LimitRequestBody=" value of the check answer as the context's size
// limit, and after a 413 answer to the upload lowers it below the
// package's payload size (-804). Increases the attempt counts of the
// package and of its duplicate blob by one when the request that ended the
// transfer counts as an attempt (not after -903) and writes them back when
// the package stays (any result but 0, -803 and -804, after which the
// service deletes it); an unchanged tag is not written. A count that can
// not be written back is logged and does not change the result.
// Results: 0 uploaded, -803 duplicate, -804 larger than the size limit,
// -903 no blend endpoint (counts as before the call), -700 (null or
// malformed ID, null entry), -702, -703, -5, -12 (a package could not be
// read, also during the upload), -800, -801, -802. A transfer that fails
// because a package could not be read (-702, -703, -12) costs no attempt.
[[nodiscard]] int32_t qx_fb_transferFile(QX_FB_CTX *ctx, const char *pkgId, FbPkgEntry *entry);

// Upload source record of a file transfer: the parts of the body in order,
// each delivered once. Empty it with qx_fb_initUploadSource.
struct FbUploadSource {
    int headerFd;         // open "h." companion at its payload, -1 when no part 1
    int32_t headerLeft;   // bytes of part 1 still to deliver
    const uint8_t *record;  // the BLOB record of part 2, or null
    int32_t recordLeft;   // bytes of part 2 still to deliver
    int mainFd;           // the open package at its payload, -1 when none
    int32_t mainLeft;     // bytes of part 3 still to deliver
    // One 8-byte block of a file part, decrypted, for requests smaller than
    // a block; carryPos..carryLen are still to deliver.
    uint8_t carry[8];
    uint8_t carryLen;
    uint8_t carryPos;
    // Set by the callback when a file part ended early or could not be
    // read (the request is then aborted): 1 the "h." part, 3 the package.
    uint8_t readFailed;
    // Where the body starts, for a rewind (qx_fb_markUploadStart).
    bool marked;
    off_t headerStart;
    int32_t headerSize;
    const uint8_t *recordStart;
    int32_t recordSize;
    off_t mainStart;
    int32_t mainSize;
};

void qx_fb_initUploadSource(FbUploadSource *source);

// Records the parts as they are now as the start of the body, so that
// _curl_seekfunction can go back to it. False when a descriptor's position
// can not be read (the upload then can not be rewound).
bool qx_fb_markUploadStart(FbUploadSource *source);

// Rewind callback (CURLOPT_SEEKFUNCTION) for an FbUploadSource: libcurl
// calls it to send the body again, for example on a fresh connection after
// a kept one was found closed. Only the start of the body (offset 0 from
// SEEK_SET) is supported: CURL_SEEKFUNC_OK, or CURL_SEEKFUNC_CANTSEEK for
// anything else, CURL_SEEKFUNC_FAIL when a descriptor can not be moved.
int _curl_seekfunction(void *source, curl_off_t offset, int origin);

// Upload callback (CURLOPT_READFUNCTION) for an FbUploadSource. Fills at
// most size * count bytes from one part and returns their number; 0 only
// once every part is delivered. A file part is read in whole 8-byte blocks
// from its start, so that each block decrypts on its own: for a request
// that is not a multiple of 8 it delivers the largest multiple of 8 that
// fits, except for the part's last piece; a request below 8 bytes is served
// from a one-block carry. Returns CURL_READFUNC_ABORT when a file part ends
// before its length or a read fails (readFailed says which).
size_t _curl_readfunction(char *buffer, size_t size, size_t count, void *source);

// The number after "LimitRequestBody=" (`text`, `len` bytes, without the
// prefix): leading white space, an optional sign, decimal digits up to the
// first other character, saturated to the 32-bit signed range; no digits
// give 0. Stores the value's 32-bit pattern in *limit and returns true, or
// returns false for a saturated result (INT32_MAX or INT32_MIN), which
// leaves *limit alone.
bool _parseSizeLimit(const char *text, size_t len, uint32_t *limit);

#endif  // QXFB_NET_H
