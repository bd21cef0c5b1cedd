#include "qxfb_net.h"

#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxfb_crypt.h"
#include "qxfb_log.h"
#include "qxfb_pkg.h"
#include "qxfb_store.h"
#include "util/qxuf_io.h"

namespace {

// libcurl formats its informational texts into 2048 bytes at most.
constexpr size_t kTraceLineSize = 2048;

constexpr char kRetryAfterHeader[] = "Retry-After:";
constexpr size_t kRetryAfterHeaderLen = sizeof kRetryAfterHeader - 1;
constexpr char kDateHeader[] = "Date:";
constexpr size_t kDateHeaderLen = sizeof kDateHeader - 1;

constexpr char kProxyAuthHeader[] = "Proxy-Authorization:";
constexpr size_t kProxyAuthHeaderLen = sizeof kProxyAuthHeader - 1;

bool _isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The libcurl bit of an authentication scheme name, 0 when unknown.
uint32_t _authSchemeBit(const char *name, size_t len) {
    struct Scheme {
        const char *name;
        unsigned long bit;
    };
    static const Scheme kSchemes[] = {
        {"Basic", CURLAUTH_BASIC},         {"Digest", CURLAUTH_DIGEST}, {"NTLM", CURLAUTH_NTLM},
        {"Negotiate", CURLAUTH_NEGOTIATE}, {"Bearer", CURLAUTH_BEARER},
    };
    for (const Scheme &s : kSchemes) {
        if (std::strlen(s.name) == len && strncasecmp(s.name, name, len) == 0) {
            return static_cast<uint32_t>(s.bit);
        }
    }
    return 0;
}

// Calls `fn(line, len)` for each line of a header block (line ends removed).
template <typename Fn>
void _forEachLine(const char *text, size_t length, Fn fn) {
    size_t start = 0;
    while (start < length) {
        size_t end = start;
        while (end < length && text[end] != '\n') ++end;
        size_t len = end - start;
        if (len > 0 && text[start + len - 1] == '\r') --len;
        fn(text + start, len);
        start = end + 1;
    }
}

bool _isProxyAuthLine(const char *line, size_t len) {
    return len >= kProxyAuthHeaderLen && strncasecmp(line, kProxyAuthHeader, kProxyAuthHeaderLen) == 0;
}

// Scheme of a "Proxy-Authorization: <scheme> <credentials>" line.
uint32_t _proxyAuthScheme(const char *line, size_t len) {
    size_t pos = kProxyAuthHeaderLen;
    while (pos < len && _isBlank(line[pos])) ++pos;
    size_t end = pos;
    while (end < len && !_isBlank(line[end])) ++end;
    return _authSchemeBit(line + pos, end - pos);
}

// Trace hook of requests through an HTTP proxy of type 1: looks at the
// outgoing headers for the proxy method, and passes informational text on
// to the log hook while tracing.
int _curl_tracehook(CURL *handle, curl_infotype type, char *text, size_t length, void *userData) {
    auto *state = static_cast<NetRequest::TraceState *>(userData);
    if (state == nullptr || text == nullptr) return 0;
    if (state->sniff && type == CURLINFO_HEADER_OUT) {
        _forEachLine(text, length, [&](const char *line, size_t len) {
            if (!_isProxyAuthLine(line, len)) return;
            const uint32_t bit = _proxyAuthScheme(line, len);
            if (bit != 0) state->authUsed = bit;
        });
    }
    if (state->logText) {
        _curl_debugfunction(handle, type, text, length, nullptr);
    }
    return 0;
}

// Copies the value of header line `line` (n bytes, name of `nameLen`
// bytes) without blanks and line end, cut to fit `out`.
void _copyHeaderValue(const char *line, size_t n, size_t nameLen, char *out, size_t size) {
    size_t pos = nameLen;
    while (pos < n && _isBlank(line[pos])) ++pos;
    size_t end = n;
    while (end > pos && (line[end - 1] == '\r' || line[end - 1] == '\n' || _isBlank(line[end - 1]))) --end;
    const size_t len = std::min(end - pos, size - 1);
    std::memcpy(out, line + pos, len);
    out[len] = '\0';
}

// Header hook of every request: follows the header blocks (a status line
// opens one, an empty line ends it) and passes each line on.
size_t _curl_headerhook(char *line, size_t size, size_t count, void *userData) {
    auto *state = static_cast<NetRequest::HeaderState *>(userData);
    const size_t n = size * count;
    if (state == nullptr) return n;
    if (n > 0) state->answered = true;
    if (n >= 5 && std::memcmp(line, "HTTP/", 5) == 0) {
        state->ended = false;
        // A new block: an interim answer's values are not the final one's.
        state->retryAfter[0] = '\0';
        state->date[0] = '\0';
    } else if ((n == 2 && line[0] == '\r' && line[1] == '\n') || (n == 1 && line[0] == '\n')) {
        state->ended = true;
    } else if (n > kRetryAfterHeaderLen && strncasecmp(line, kRetryAfterHeader, kRetryAfterHeaderLen) == 0) {
        _copyHeaderValue(line, n, kRetryAfterHeaderLen, state->retryAfter, sizeof state->retryAfter);
    } else if (n > kDateHeaderLen && strncasecmp(line, kDateHeader, kDateHeaderLen) == 0) {
        _copyHeaderValue(line, n, kDateHeaderLen, state->date, sizeof state->date);
    }
    if (state->forward != nullptr) return state->forward(line, size, count, state->forwardArg);
    return n;
}

// The session bound to this thread.
thread_local NetSession *tpSession = nullptr;

// The last request performed on this thread.
thread_local NetLastRequest tlLastRequest = {false, false, false, 0, {}, {}};

bool _sameProxy(const PROXY_INFO &a, const PROXY_INFO &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool _sameServer(const FBS_INFO &a, const FBS_INFO &b) {
    return a.port == b.port && std::strcmp(a.host, b.host) == 0;
}

// PROXY_INFO with every text ended within its field.
PROXY_INFO _terminated(const PROXY_INFO &in) {
    PROXY_INFO out = in;
    out.host[sizeof out.host - 1] = '\0';
    out.user[sizeof out.user - 1] = '\0';
    out.password[sizeof out.password - 1] = '\0';
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Callbacks

void qx_fb_freeCapture(FbRespCapture *capture) {
    if (capture == nullptr) return;
    std::free(capture->body);
    capture->body = nullptr;
    capture->bodyLen = 0;
}

int _curl_debugfunction(CURL *, curl_infotype type, char *text, size_t length, void *) {
    if (type != CURLINFO_TEXT || text == nullptr) return 0;
    char line[kTraceLineSize];
    size_t len = length < sizeof line - 1 ? length : sizeof line - 1;
    std::memcpy(line, text, len);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
    line[len] = '\0';
    // "Proxy auth using Basic with user 'name'": the name stays out of the log.
    char *user = std::strstr(line, " with user ");
    if (user != nullptr) *user = '\0';
    QXFB_DEBUG("[DEBUG][LIBCURL] %s", line);
    return 0;
}

size_t _curl_writefunction(char *data, size_t size, size_t count, void *captureRecord) {
    const size_t n = size * count;  // libcurl passes size 1
    auto *cap = static_cast<FbRespCapture *>(captureRecord);
    if (cap == nullptr || cap->capture == 0 || n == 0) return n;
    const size_t kept = cap->body != nullptr ? cap->bodyLen - 1U : 0U;
    if (kept >= QXFB_CAPTURE_MAX) return n;  // the rest of a long answer is not needed
    const size_t take = std::min<size_t>(n, QXFB_CAPTURE_MAX - kept);
    auto *body = static_cast<uint8_t *>(std::realloc(cap->body, kept + take + 1U));
    if (body == nullptr) return n;  // dropped; the old body stays intact
    std::memcpy(body + kept, data, take);
    body[kept + take] = '\0';
    cap->body = body;
    cap->bodyLen = static_cast<uint32_t>(kept + take + 1U);
    return n;
}

int _curl_progressfunction(void *ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (ctx == nullptr) return 0;
    return qx_fb_getStopRequest(static_cast<const QX_FB_CTX *>(ctx)) != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Limits

curl_off_t qx_fb_rateLimitBytes(uint32_t rateLimitKib) {
    return static_cast<curl_off_t>(rateLimitKib) * 1024;
}

long qx_fb_connectTimeoutSeconds(uint32_t connTimeout) {
    return static_cast<long>(connTimeout);
}

long qx_fb_transferTimeoutSeconds(uint32_t connTimeout, uint32_t transTimeout) {
    if (transTimeout == 0) return 0;
    const long conn = connTimeout != 0 ? static_cast<long>(connTimeout) : QXFB_CURL_DEFAULT_CONNECT_TIMEOUT;
    return conn + static_cast<long>(transTimeout);  // at most 2 * 86400
}

// ---------------------------------------------------------------------------
// NetSession

namespace {

std::atomic<uint32_t> sgnIdleLimitMs{QXFB_NET_IDLE_LIMIT_MS};

int64_t _monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

uint32_t qx_fb_netIdleLimitMs() { return sgnIdleLimitMs.load(std::memory_order_relaxed); }

void qx_fb_setNetIdleLimitMs(uint32_t ms) { sgnIdleLimitMs.store(ms, std::memory_order_relaxed); }

NetSession::~NetSession() { drop(); }

void NetSession::idle() {
    if (curl_ == nullptr) return;
    idle_ = true;
    idleSince_ = _monotonicMs();
}

int32_t NetSession::expire() {
    if (!idle_ || curl_ == nullptr) return -1;
    const int64_t left = idleSince_ + idleLimitMs_ - _monotonicMs();
    if (left > 0) return static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
    close();
    return -1;
}

void NetSession::close() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    curl_ = nullptr;
    idle_ = false;
}

void NetSession::drop() {
    close();
    if (share_ != nullptr) curl_share_cleanup(share_);
    share_ = nullptr;
    keyed_ = false;
}

CURL *NetSession::handleFor(const Key &key) {
    (void)expire();
    idle_ = false;
    if (keyed_) {
        if (key.identity != key_.identity || !_sameServer(key.fbs, key_.fbs)) {
            drop();  // TLS sessions belong to one container and one server
        } else if (!_sameProxy(key.proxy, key_.proxy)) {
            close();
        }
    }
    key_ = key;
    keyed_ = true;
    if (share_ == nullptr) {
        share_ = curl_share_init();
        if (share_ != nullptr &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }
    if (curl_ == nullptr) curl_ = curl_easy_init();
    return curl_;
}

NetSessionScope::NetSessionScope(NetSession *session) : previous_(tpSession) { tpSession = session; }

NetSessionScope::~NetSessionScope() { tpSession = previous_; }

void qx_fb_netSessionIdle() {
    if (tpSession != nullptr) tpSession->idle();
}

int32_t qx_fb_netSessionExpire() { return tpSession != nullptr ? tpSession->expire() : -1; }

// ---------------------------------------------------------------------------
// NetRequest

NetRequest::~NetRequest() {
    if (session_ != nullptr) {
        // The session keeps the handle and its connection; nothing of this
        // request's settings may outlive it.
        if (curl_ != nullptr && curl_ == session_->curl_) curl_easy_reset(curl_);
    } else if (curl_ != nullptr) {
        curl_easy_cleanup(curl_);
    }
    qx_fb_freeCertCopy(&cert_);
}

int32_t NetRequest::init() {
    if (curl_ != nullptr) return QX_FB_OK;
    if (tpSession != nullptr) {
        session_ = tpSession;
        if (session_->curl_ == nullptr) session_->curl_ = curl_easy_init();
        curl_ = session_->curl_;
    } else {
        curl_ = curl_easy_init();
    }
    return curl_ != nullptr ? QX_FB_OK : QX_FB_ERR_NET_INIT;
}

template <typename T>
void NetRequest::setOpt(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(curl_, option, value);
    if (rc != CURLE_OK && pending_ == CURLE_OK) pending_ = rc;
}

void NetRequest::applyProxy(const PROXY_INFO &proxy, uint32_t mask) {
    settings_.proxyType = proxy.type;
    settings_.curlProxyType = -1;
    if (proxy.type == QX_FB_PROXY_NONE) {
        // An empty proxy name is "no proxy" and keeps libcurl from reading
        // http_proxy, https_proxy and all_proxy.
        setOpt(CURLOPT_PROXY, "");
        return;
    }
    switch (proxy.type) {
        case QX_FB_PROXY_HTTP:
            settings_.curlProxyType = CURLPROXY_HTTP;
            settings_.proxyAuthMask = mask;
            setOpt(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
            setOpt(CURLOPT_PROXYAUTH, static_cast<unsigned long>(mask));
            break;
        case QX_FB_PROXY_SOCKS4:
            // SOCKS4 proper: the address is resolved here (4a is not
            // understood by every SOCKS4 server).
            settings_.curlProxyType = CURLPROXY_SOCKS4;
            setOpt(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS4));
            break;
        case QX_FB_PROXY_SOCKS5:
            // Resolved here as well, like every other request, so that
            // DNS_TIMEOUT and the connection limit cover it.
            settings_.curlProxyType = CURLPROXY_SOCKS5;
            setOpt(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
            break;
        default:
            break;  // libcurl's default kind: an HTTP proxy
    }
    setOpt(CURLOPT_PROXY, proxy.host);
    setOpt(CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    setOpt(CURLOPT_PROXYUSERNAME, proxy.user);
    setOpt(CURLOPT_PROXYPASSWORD, proxy.password);
    // Nothing of the environment decides either: no_proxy must not send a
    // request around the configured proxy.
    setOpt(CURLOPT_NOPROXY, "");
}

int32_t NetRequest::prepare(QX_FB_CTX *ctx, const NetRequestSetup &setup) {
    ctx_ = ctx;
    pending_ = CURLE_OK;
    if (curl_ == nullptr && session_ == nullptr) {
        pending_ = CURLE_FAILED_INIT;
        return QX_FB_OK;
    }
    CtxOptLock lock(ctx);

    // The strings below stay valid while the lock is held; libcurl copies them.
    proxy_ = _terminated(ctx->proxyInfo);
    const uint32_t authMask = ctx->nProxyAuthMask;

    // 5. The decoded container (once per CERT setting).
    qx_fb_freeCertCopy(&cert_);
    cert_.identity = qx_fb_ctxTlsIdentity(ctx);
    if (!cert_.identity) pending_ = CURLE_OUT_OF_MEMORY;

    if (session_ != nullptr) {
        // A handle made under other options must not carry this request.
        NetSession::Key key;
        std::memset(&key, 0, sizeof key);
        key.fbs = ctx->fbsInfo;
        key.fbs.host[sizeof key.fbs.host - 1] = '\0';
        key.proxy = proxy_;
        key.identity = qx_fb_tlsIdentitySerial(cert_.identity.get());
        curl_ = session_->handleFor(key);
        if (curl_ == nullptr) {
            pending_ = CURLE_FAILED_INIT;
            return QX_FB_OK;
        }
        curl_easy_reset(curl_);
        cert_.resume = session_->share_ != nullptr && cert_.identity != nullptr;
        if (cert_.resume) setOpt(CURLOPT_SHARE, session_->share_);
    }

    settings_ = NetSettings{};
    errorBuf_[0] = '\0';
    setOpt(CURLOPT_ERRORBUFFER, errorBuf_);

    // 1. Tracing. An HTTP proxy of type 1 needs the outgoing headers to learn
    // the method used, so the hook runs then even without tracing (it logs
    // nothing in that case).
    const bool logTrace = setup.trace == NetTrace::kLog && qx_fb_isLogEnabled(QX_FB_LOG_DEBUG) != 0;
    const bool sniff = proxy_.type == QX_FB_PROXY_HTTP;
    trace_ = TraceState{logTrace, sniff, 0};
    settings_.tracing = logTrace;
    settings_.sniffProxyAuth = sniff;
    if (sniff) {
        setOpt(CURLOPT_VERBOSE, 1L);
        setOpt(CURLOPT_DEBUGFUNCTION, static_cast<curl_debug_callback>(_curl_tracehook));
        setOpt(CURLOPT_DEBUGDATA, static_cast<void *>(&trace_));
    } else if (logTrace) {
        setOpt(CURLOPT_VERBOSE, 1L);
        setOpt(CURLOPT_DEBUGFUNCTION, static_cast<curl_debug_callback>(_curl_debugfunction));
        setOpt(CURLOPT_DEBUGDATA, static_cast<void *>(nullptr));
    }

    // 2. Response sink.
    if (setup.capture != nullptr) {
        setOpt(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(_curl_writefunction));
        setOpt(CURLOPT_WRITEDATA, static_cast<void *>(setup.capture));
    }

    // 3. Progress hook.
    setOpt(CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(_curl_progressfunction));
    setOpt(CURLOPT_XFERINFODATA, static_cast<void *>(ctx));
    setOpt(CURLOPT_NOPROGRESS, 0L);

    // 4, 5. TLS version and the decoded container.
    const CURLcode tls = qx_fb_applyTlsSettings(curl_, &cert_);
    if (tls != CURLE_OK && pending_ == CURLE_OK) pending_ = tls;

    // 6. The TLS server name is the URL host; libcurl sends it by itself.
    // 7. Name resolution is part of libcurl's connection phase and bounded
    // by the connection limit; libcurl has no limit of its own for it.
    settings_.dnsTimeout = ctx->nDnsTimeout;

    // 8, 9. Connection and transfer limits.
    settings_.connectTimeout = qx_fb_connectTimeoutSeconds(ctx->nConnTimeout);
    settings_.timeout = qx_fb_transferTimeoutSeconds(ctx->nConnTimeout, ctx->nTransTimeout);
    setOpt(CURLOPT_CONNECTTIMEOUT, settings_.connectTimeout);
    setOpt(CURLOPT_TIMEOUT, settings_.timeout);

    // 10. Rate limits; 0 is libcurl's "no cap", set explicitly.
    settings_.maxSendSpeed = qx_fb_rateLimitBytes(ctx->nRateLimit);
    settings_.maxRecvSpeed = settings_.maxSendSpeed;
    setOpt(CURLOPT_MAX_SEND_SPEED_LARGE, settings_.maxSendSpeed);
    setOpt(CURLOPT_MAX_RECV_SPEED_LARGE, settings_.maxRecvSpeed);

    // 11. Proxy.
    applyProxy(proxy_, authMask);

    // Requests run on engine and host threads: libcurl must not touch
    // signal handlers.
    setOpt(CURLOPT_NOSIGNAL, 1L);

    // HTTP/1.1 always: the engine's uploads and answers are HTTP/1.1
    // exchanges (a server that answers before it has read an HTTP/2 upload
    // would end the stream under it).
    setOpt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

    // Header blocks are followed, so that a cut one fails the request.
    headers_ = HeaderState{false, false, {}, {}, setup.header, setup.headerArg};
    setOpt(CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(_curl_headerhook));
    setOpt(CURLOPT_HEADERDATA, static_cast<void *>(&headers_));

    // 12. Method and body.
    if (setup.apply != nullptr) {
        const CURLcode rc = setup.apply(curl_, ctx, setup.applyArg);
        if (rc != CURLE_OK && pending_ == CURLE_OK) pending_ = rc;
    }

    // 13. URL.
    url_[0] = '\0';
    if (setup.url != nullptr) {
        const int32_t rc = setup.url(ctx, url_, sizeof url_, setup.urlArg);
        if (rc != QX_FB_OK) return rc;
    } else {
        const char *host = setup.host != nullptr ? setup.host : ctx->fbsInfo.host;
        const char *path = setup.path != nullptr ? setup.path : "";
        int n;
        if (setup.port == QXFB_NET_PORT_HTTPS_DEFAULT) {
            n = std::snprintf(url_, sizeof url_, "https://%s%s", host, path);
        } else {
            const unsigned port =
                setup.port == QXFB_NET_PORT_FBS ? ctx->fbsInfo.port : static_cast<unsigned>(setup.port);
            n = std::snprintf(url_, sizeof url_, "https://%s:%u%s", host, port, path);
        }
        if (n < 0 || static_cast<size_t>(n) >= sizeof url_) {
            // A cut URL would address something else.
            if (pending_ == CURLE_OK) pending_ = CURLE_URL_MALFORMAT;
        }
    }
    setOpt(CURLOPT_URL, static_cast<const char *>(url_));
    return QX_FB_OK;
}

CURLcode NetRequest::perform(long *httpStatus) {
    if (httpStatus != nullptr) *httpStatus = 0;
    reached_ = false;
    status_ = 0;
    headers_.answered = false;
    if (curl_ == nullptr) return CURLE_FAILED_INIT;
    if (pending_ != CURLE_OK) return pending_;
    trace_.authUsed = 0;
    headers_.ended = false;
    headers_.answered = false;
    headers_.retryAfter[0] = '\0';
    headers_.date[0] = '\0';
    CURLcode rc = curl_easy_perform(curl_);
    // libcurl stamps the pre-transfer time just before the request goes out,
    // once the connection, any proxy tunnel and the handshake are done.
    curl_off_t pretransfer = 0;
    reached_ = rc == CURLE_OK ||
               (curl_easy_getinfo(curl_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
                pretransfer > 0);
    status_ = 0;
    if (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status_) != CURLE_OK) status_ = 0;
    if (httpStatus != nullptr) *httpStatus = status_;
    // A response cut off within its header block is no answer, whatever its
    // status line said.
    if (rc == CURLE_OK && !headers_.ended) rc = CURLE_WEIRD_SERVER_REPLY;
    tlLastRequest.performed = true;
    tlLastRequest.reached = reached_;
    tlLastRequest.answered = headers_.answered;
    tlLastRequest.status = status_;
    std::memcpy(tlLastRequest.retryAfter, headers_.retryAfter, sizeof tlLastRequest.retryAfter);
    std::memcpy(tlLastRequest.date, headers_.date, sizeof tlLastRequest.date);
    writeBackProxyAuth();
    if (rc != CURLE_OK && session_ != nullptr && curl_ == session_->curl_) {
        // Whatever state the connection is in, the next request starts afresh.
        session_->close();
        curl_ = nullptr;
    }
    return rc;
}

void NetRequest::writeBackProxyAuth() {
    if (!trace_.sniff || trace_.authUsed == 0 || ctx_ == nullptr) return;
    CtxOptLock lock(ctx_);
    // A PROXY_INFO set during the request has reset the mask for a proxy
    // that this request may never have met; leave that alone.
    const PROXY_INFO now = _terminated(ctx_->proxyInfo);
    if (!_sameProxy(now, proxy_)) return;
    ctx_->nProxyAuthMask = trace_.authUsed;
}

bool NetRequest::countsAsAttempt() const {
    return reached_ && headers_.answered && !qx_fb_isTemporaryStatus(status_);
}

const NetLastRequest &qx_fb_netLastRequest() { return tlLastRequest; }

void qx_fb_netForgetLastRequest() { tlLastRequest = NetLastRequest{false, false, false, 0, {}, {}}; }

bool qx_fb_netLastRequestCounts() {
    return tlLastRequest.performed && tlLastRequest.reached && tlLastRequest.answered &&
           !qx_fb_isTemporaryStatus(tlLastRequest.status);
}

bool qx_fb_isTemporaryStatus(long status) {
    return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

long NetRequest::connectCode() const {
    long code = 0;
    if (curl_ == nullptr || curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK) return 0;
    return code;
}

void NetRequest::reset() {
    if (curl_ == nullptr && session_ != nullptr) {
        // The session dropped the handle after a failure: take a new one.
        if (session_->curl_ == nullptr) session_->curl_ = curl_easy_init();
        curl_ = session_->curl_;
    }
    if (curl_ != nullptr) curl_easy_reset(curl_);
    qx_fb_freeCertCopy(&cert_);
    pending_ = CURLE_OK;
    trace_ = TraceState{false, false, 0};
    settings_ = NetSettings{};
    errorBuf_[0] = '\0';
    url_[0] = '\0';
}

// ---------------------------------------------------------------------------
// Transfers

namespace {

constexpr char kBlobPath[] = "/2.5/fb_blob";
constexpr char kFileCheckPath[] = "/2.5/fb_file_check/sha1/";
constexpr char kDumpCheckPath[] = "/2.52/fb_dump_check/pe_sha1/";
constexpr char kBlendPath[] = "/2.52/fb_blend";
constexpr char kDumpPath[] = "/2.52/fb_dump";
constexpr char kLimitPrefix[] = "LimitRequestBody=";
constexpr size_t kLimitPrefixLen = sizeof kLimitPrefix - 1;  // 17

// The padding line of a BLOB payload ends within its first 8 bytes.
constexpr uint32_t kPaddingScan = 8;
constexpr uint32_t kCipherBlock = 8;

constexpr long kStatusOk = 200;
constexpr long kStatusNotFound = 404;
constexpr long kStatusTooLarge = 413;

constexpr uint8_t kPartHeader = 1;
constexpr uint8_t kPartMain = 3;

// A body buffer: the caller's fixed buffer of QXFB_BLOB_BODY_SIZE bytes for
// sizes up to that, heap memory of exactly the size above it.
class BodyBuffer {
public:
    BodyBuffer() = default;
    ~BodyBuffer() { std::free(heap_); }
    BodyBuffer(const BodyBuffer &) = delete;
    BodyBuffer &operator=(const BodyBuffer &) = delete;

    // false when the heap memory can not be had.
    bool take(uint8_t *fixed, uint64_t size) {
        if (size <= QXFB_BLOB_BODY_SIZE) {
            data_ = fixed;
            return true;
        }
        if (size > SIZE_MAX) return false;
        heap_ = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
        data_ = heap_;
        return heap_ != nullptr;
    }
    uint8_t *data() const { return data_; }

private:
    uint8_t *data_ = nullptr;
    uint8_t *heap_ = nullptr;
};

// Offset of the line feed that ends the padding line, or -1 when the first
// 8 bytes (all of them when fewer) hold none.
int32_t _paddingLineEnd(const uint8_t *payload, uint32_t size) {
    const uint32_t scan = size < kPaddingScan ? size : kPaddingScan;
    const void *lf = std::memchr(payload, '\n', scan);
    return lf == nullptr ? -1 : static_cast<int32_t>(static_cast<const uint8_t *>(lf) - payload);
}

struct PostBody {
    const uint8_t *data;
    curl_off_t length;
};

CURLcode _applyPostBody(CURL *curl, QX_FB_CTX *, void *arg) {
    const auto *body = static_cast<const PostBody *>(arg);
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<const void *>(body->data));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, body->length);
    return rc;
}

struct UploadBody {
    FbUploadSource *source;
    curl_off_t length;
};

CURLcode _applyUpload(CURL *curl, QX_FB_CTX *, void *arg) {
    const auto *body = static_cast<const UploadBody *>(arg);
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(_curl_readfunction));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_READDATA, static_cast<void *>(body->source));
    // A kept connection that turns out closed makes libcurl send the body
    // again on a new one.
    if (rc == CURLE_OK && qx_fb_markUploadStart(body->source)) {
        rc = curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, static_cast<curl_seek_callback>(_curl_seekfunction));
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SEEKDATA, static_cast<void *>(body->source));
    }
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, body->length);
    return rc;
}

// One file part read for the upload callback: at most `room` bytes into
// `out`, on the part's block boundaries. Returns the bytes delivered or
// CURL_READFUNC_ABORT.
size_t _readFilePart(FbUploadSource *src, uint8_t part, int fd, int32_t *left, char *out, size_t room) {
    const size_t remaining = static_cast<size_t>(*left);
    if (remaining <= room || room >= kCipherBlock) {
        // The part's last piece may end anywhere; every other piece is whole
        // blocks, so that the next one starts on a block boundary again.
        const size_t want = remaining <= room ? remaining : room & ~static_cast<size_t>(kCipherBlock - 1);
        const ssize_t got = qxuf_readFull(fd, out, want);
        if (got < 0 || static_cast<size_t>(got) != want) {
            src->readFailed = part;
            return CURL_READFUNC_ABORT;
        }
        qx_fb_decryptInfo(out, static_cast<uint32_t>(want));
        *left -= static_cast<int32_t>(want);
        return want;
    }
    // A request smaller than one block, with more than it still to come:
    // take the next block (or the part's short tail) whole and hand it out
    // piecewise.
    const size_t block = remaining < kCipherBlock ? remaining : kCipherBlock;
    const ssize_t got = qxuf_readFull(fd, src->carry, block);
    if (got < 0 || static_cast<size_t>(got) != block) {
        src->readFailed = part;
        return CURL_READFUNC_ABORT;
    }
    qx_fb_decryptInfo(src->carry, static_cast<uint32_t>(block));
    *left -= static_cast<int32_t>(block);
    src->carryLen = static_cast<uint8_t>(block);
    std::memcpy(out, src->carry, room);
    src->carryPos = static_cast<uint8_t>(room);
    return room;
}

}  // namespace

void qx_fb_initUploadSource(FbUploadSource *source) {
    std::memset(source, 0, sizeof *source);
    source->headerFd = -1;
    source->mainFd = -1;
}

bool qx_fb_markUploadStart(FbUploadSource *source) {
    source->marked = false;
    source->headerStart = source->headerFd >= 0 ? lseek(source->headerFd, 0, SEEK_CUR) : 0;
    source->mainStart = source->mainFd >= 0 ? lseek(source->mainFd, 0, SEEK_CUR) : 0;
    if (source->headerStart < 0 || source->mainStart < 0) return false;
    source->headerSize = source->headerLeft;
    source->recordStart = source->record;
    source->recordSize = source->recordLeft;
    source->mainSize = source->mainLeft;
    source->marked = true;
    return true;
}

int _curl_seekfunction(void *source, curl_off_t offset, int origin) {
    auto *src = static_cast<FbUploadSource *>(source);
    if (src == nullptr || !src->marked || offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if ((src->headerFd >= 0 && lseek(src->headerFd, src->headerStart, SEEK_SET) != src->headerStart) ||
        (src->mainFd >= 0 && lseek(src->mainFd, src->mainStart, SEEK_SET) != src->mainStart)) {
        return CURL_SEEKFUNC_FAIL;
    }
    src->headerLeft = src->headerSize;
    src->record = src->recordStart;
    src->recordLeft = src->recordSize;
    src->mainLeft = src->mainSize;
    src->carryLen = 0;
    src->carryPos = 0;
    src->readFailed = 0;
    return CURL_SEEKFUNC_OK;
}

size_t _curl_readfunction(char *buffer, size_t size, size_t count, void *source) {
    auto *src = static_cast<FbUploadSource *>(source);
    if (src == nullptr || buffer == nullptr) return CURL_READFUNC_ABORT;
    const size_t room = (size != 0 && count > SIZE_MAX / size) ? SIZE_MAX : size * count;
    if (room == 0) return 0;  // libcurl never asks for nothing

    if (src->carryPos < src->carryLen) {
        const size_t n = std::min<size_t>(room, src->carryLen - src->carryPos);
        std::memcpy(buffer, src->carry + src->carryPos, n);
        src->carryPos = static_cast<uint8_t>(src->carryPos + n);
        return n;
    }
    if (src->headerFd >= 0 && src->headerLeft > 0) {
        return _readFilePart(src, kPartHeader, src->headerFd, &src->headerLeft, buffer, room);
    }
    if (src->record != nullptr && src->recordLeft > 0) {
        const size_t n = std::min<size_t>(room, static_cast<size_t>(src->recordLeft));
        std::memcpy(buffer, src->record, n);
        src->record += n;
        src->recordLeft -= static_cast<int32_t>(n);
        return n;
    }
    if (src->mainFd >= 0 && src->mainLeft > 0) {
        return _readFilePart(src, kPartMain, src->mainFd, &src->mainLeft, buffer, room);
    }
    return 0;
}

bool _parseSizeLimit(const char *text, size_t len, uint32_t *limit) {
    size_t i = 0;
    while (i < len && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The magnitude stops growing once it is past the 32-bit range.
    constexpr int64_t kCap = static_cast<int64_t>(INT32_MAX) + 2;
    int64_t magnitude = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > kCap) magnitude = kCap;
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value >= INT32_MAX || value <= INT32_MIN) return false;
    *limit = static_cast<uint32_t>(static_cast<int32_t>(value));
    return true;
}

int32_t qx_fb_transferBlob(QX_FB_CTX *ctx, const uint8_t *body, uint32_t bodyLen, uint32_t count) {
    if ((body == nullptr && bodyLen > 0) || count == 0 || count > QXFB_BLOB_GROUP_MAX) {
        QXFB_ERROR("[ERROR] Input package ID list is invalid! (%d)", QX_FB_ERR_PKG_ID);
        return QX_FB_ERR_PKG_ID;
    }
    // An empty body still goes: the server sees that the group was tried.
    static const uint8_t kEmpty[1] = {0};
    const uint8_t *base = body != nullptr ? body : kEmpty;
    NetRequest req;
    if (req.init() != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Initializing network function is failed! (%d)", QX_FB_ERR_NET_INIT);
        return QX_FB_ERR_NET_INIT;
    }
    FbRespCapture capture{0, nullptr, 0};
    PostBody post{base, static_cast<curl_off_t>(bodyLen)};
    NetRequestSetup setup;
    setup.path = kBlobPath;
    setup.capture = &capture;
    setup.apply = _applyPostBody;
    setup.applyArg = &post;
    const int32_t prepared = req.prepare(ctx, setup);
    if (prepared != QX_FB_OK) return prepared;
    long status = 0;
    const CURLcode res = req.perform(&status);
    qx_fb_freeCapture(&capture);
    if (res != CURLE_OK) {
        QXFB_ERROR("[ERROR] Performing BLOB transfer for %u package(s) is failed! (%d, %d)", count,
                   static_cast<int>(res) + QXFB_NET_CURL_DETAIL, QX_FB_ERR_NET_TRANSFER);
        return QX_FB_ERR_NET_TRANSFER;
    }
    if (status == kStatusOk) {
        QXFB_INFO("[INFO] %u BLOB(s) have been successfully sent! (%ld)", count, status + QXFB_NET_HTTP_DETAIL);
        return QX_FB_OK;
    }
    QXFB_ERROR("[ERROR] Transection response of sending BLOB is incorrect! (%ld, %d)", status + QXFB_NET_HTTP_DETAIL,
               QX_FB_ERR_NET_RESPONSE);
    return QX_FB_ERR_NET_RESPONSE;
}

namespace {

// An open package with the tag read from it; closed with the tag written
// back by closeWithTag() (or, as a last resort, the destructor).
struct OpenPkg {
    int fd = -1;
    FbPkgTag tag = {};
    int err = 0;            // why the last open failed (see qx_fb_isPkgGone)
    bool readOnly = false;  // opened without write access: no tag is written back
    uint8_t openedAttempts = 0;  // the count as read: an unchanged tag is not written

    OpenPkg() = default;
    ~OpenPkg() { (void)closeWithTag(nullptr); }
    OpenPkg(const OpenPkg &) = delete;
    OpenPkg &operator=(const OpenPkg &) = delete;

    // Read-write, so that the attempt can be counted; on a read-only
    // folder or file read-only, delivered all the same without the count.
    bool open(const QX_FB_CTX *ctx, const char *id) {
        readOnly = false;
        fd = qx_fb_openFbPkgForReadWrite(ctx, id, 0, &tag, &err);
        if (fd < 0 && err == EROFS) {
            fd = qx_fb_openFbPkgForReadOnly(ctx, id, &tag, &err);
            readOnly = fd >= 0;
        }
        openedAttempts = tag.attempts;
        return fd >= 0;
    }
    bool gone() const { return fd < 0 && qx_fb_isPkgGone(err); }
    bool isOpen() const { return fd >= 0; }
    // Writes the tag and closes. A failed write leaves the count on disk
    // as it was, or a torn tag that the next open refuses (and deletes).
    bool closeWithTag(const char *id) {
        if (fd < 0) return true;
        const int descriptor = fd;
        fd = -1;
        if (readOnly || tag.attempts == openedAttempts) {
            (void)qxuf_sys().close(descriptor);
            return true;
        }
        if (qx_fb_closeFbPkg(descriptor, &tag) == 0) return true;
        if (id != nullptr) QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR,
                                       "[ERROR] Writing tag of package (%s) is failed!", id);
        return false;
    }
};

// Everything one file transfer holds; released by _finishFileTransfer.
struct FileTransfer {
    QX_FB_CTX *ctx;
    const char *pkgId;
    FbPkgEntry *entry;
    int32_t size;  // payload of the package
    bool dump;
    char headerId[QXFB_PKG_ID_SIZE];
    char blobId[QXFB_PKG_ID_SIZE];
    char keyId[QXFB_PKG_ID_SIZE];
    int32_t headerSize = -1;
    int32_t blobSize = -1;
    OpenPkg main;
    OpenPkg header;
    OpenPkg blob;
    NetRequest req;
    BodyBuffer record;
    FbUploadSource source;
    alignas(8) uint8_t fixed[QXFB_BLOB_BODY_SIZE];
};

void _companionId(char out[QXFB_PKG_ID_SIZE], const char *prefix, const char *pkgId) {
    std::snprintf(out, QXFB_PKG_ID_SIZE, "%s%.40s", prefix, pkgId + 2);
}

// Whether the BLOB record in the "d." companion is that of the package's
// own feedback, which names the package in an AttRef line ("SHA1,T" for a
// file, "DUMP_SHA1,T" for a dump). *own false also when the companion is
// gone or holds no record. A companion that can not be read now keeps the
// package back with the code of the failure.
int32_t _recordNamesPackage(FileTransfer &t, bool *own) {
    *own = false;
    FbPkgTag tag;
    int err = 0;
    FdGuard fd(qx_fb_openFbPkgForReadOnly(t.ctx, t.blobId, &tag, &err));
    if (fd.get() < 0) {
        if (qx_fb_isPkgGone(err)) return QX_FB_OK;
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR,
                    "[ERROR] Opening file of package (%s) for reading is failed! (%d)", t.blobId,
                    QX_FB_ERR_PKG_OPEN_READ);
        return QX_FB_ERR_PKG_OPEN_READ;
    }
    BodyBuffer record;
    if (!record.take(t.fixed, tag.size)) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR,
                    "[ERROR] Allocating memory for POST body is failed! (%d)", QX_FB_ERR_NO_MEMORY);
        return QX_FB_ERR_NO_MEMORY;
    }
    uint8_t *data = record.data();
    const ssize_t got = tag.size > 0 ? qxuf_readFull(fd.get(), data, tag.size) : 0;
    if (got < 0 || static_cast<uint32_t>(got) < tag.size) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR,
                    "[ERROR] Reading file of package (%s) is failed! (%d)", t.blobId,
                    QX_FB_ERR_FILE_READ);
        return QX_FB_ERR_FILE_READ;
    }
    qx_fb_decryptInfo(data, tag.size);
    const int32_t lf = _paddingLineEnd(data, tag.size);
    if (lf < 0) return QX_FB_OK;
    // The header lines run from the padding line to the empty line.
    const char *text = reinterpret_cast<const char *>(data) + lf;
    const size_t left = tag.size - static_cast<uint32_t>(lf);
    const auto *end = static_cast<const char *>(memmem(text, left, "\n\n", 2));
    const size_t header = end == nullptr ? left : static_cast<size_t>(end - text) + 1;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "\nAttRef=%s,%.40s\n",
                                t.dump ? "DUMP_SHA1" : "SHA1", t.pkgId + 2);
    *own = memmem(text, header, line, static_cast<size_t>(n)) != nullptr;
    return QX_FB_OK;
}

// Which companions the package has. A companion that is missing counts as
// absent; one that can not be looked at now (no descriptors, an I/O error)
// keeps the package back with QX_FB_ERR_PKG_SIZE: sent alone, it would be
// delivered without its blend and the companions deleted with it. While a
// package of the other kind with the same content is queued too (a file
// and a dump of the same bytes), the companions are this package's only
// when their record names it; otherwise it goes alone, of kind 2, and its
// deletion leaves them to their own package.
int32_t _probeCompanions(FileTransfer &t) {
    uint8_t &type = t.entry->pkgType;
    if (type == QXFB_PKG_KIND_FILE) return QX_FB_OK;  // marked by the send path: no companions
    int keyErr = 0;
    int headerErr = 0;
    int blobErr = 0;
    const bool key = qx_fb_getFbPkgSize(t.ctx, t.keyId, 1, &keyErr) >= 0;
    t.headerSize = qx_fb_getFbPkgSize(t.ctx, t.headerId, 0, &headerErr);
    t.blobSize = qx_fb_getFbPkgSize(t.ctx, t.blobId, 0, &blobErr);
    const struct {
        bool there;
        int err;
        const char *id;
    } parts[] = {{key, keyErr, t.keyId}, {t.headerSize >= 0, headerErr, t.headerId},
                 {t.blobSize >= 0, blobErr, t.blobId}};
    for (const auto &part : parts) {
        if (!part.there && part.err != 0 && !qx_fb_isPkgGone(part.err) && part.err != EINVAL) {
            QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR,
                        "[ERROR] Getting size of package (%s) is failed! (%d)", part.id,
                        QX_FB_ERR_PKG_SIZE);
            return QX_FB_ERR_PKG_SIZE;
        }
    }
    if (t.headerSize >= 0 || t.blobSize >= 0) {
        char otherId[QXFB_PKG_ID_SIZE];
        _companionId(otherId, t.dump ? QXFB_PKG_PREFIX_FILE : QXFB_PKG_PREFIX_DUMP, t.pkgId);
        int otherErr = 0;
        const bool other = qx_fb_getFbPkgSize(t.ctx, otherId, 1, &otherErr) >= 0;
        if (!other && otherErr != 0 && !qx_fb_isPkgGone(otherErr) && otherErr != EINVAL) {
            QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR,
                        "[ERROR] Getting size of package (%s) is failed! (%d)", otherId,
                        QX_FB_ERR_PKG_SIZE);
            return QX_FB_ERR_PKG_SIZE;
        }
        bool own = !other;
        if (other && t.blobSize >= 0) {
            const int32_t rc = _recordNamesPackage(t, &own);
            if (rc != QX_FB_OK) return rc;
        }
        if (!own) {
            type = QXFB_PKG_KIND_FILE;
            t.headerSize = -1;
            t.blobSize = -1;
            return QX_FB_OK;
        }
    }
    type |= QXFB_PKG_KIND_FILE;
    if (key) type |= QXFB_PKG_HAS_DEDUPKEY;
    if (t.headerSize >= 0) type |= QXFB_PKG_HAS_HEADER;
    if (t.blobSize >= 0) type |= QXFB_PKG_HAS_DUPBLOB;
    return QX_FB_OK;
}

// The duplicate check. QX_FB_OK when the server lacks the package and the
// upload is to follow; otherwise the result of the transfer.
int32_t _checkFile(FileTransfer &t) {
    char path[sizeof kDumpCheckPath + QXFB_DEDUP_KEY_SIZE];
    if (t.dump) {
        std::snprintf(path, sizeof path, "%s%.40s", kDumpCheckPath, qx_fb_storeEntryKey(t.entry).s);
    } else {
        std::snprintf(path, sizeof path, "%s%.40s", kFileCheckPath, t.pkgId + 2);
    }
    FbRespCapture capture{1, nullptr, 0};
    NetRequestSetup setup;
    setup.path = path;
    setup.capture = &capture;
    const int32_t prepared = t.req.prepare(t.ctx, setup);
    if (prepared != QX_FB_OK) return prepared;
    long status = 0;
    const CURLcode res = t.req.perform(&status);
    if (res != CURLE_OK) {
        qx_fb_freeCapture(&capture);
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR, "[ERROR] Performing file (%s) checking is failed! (%d, %d)",
                    t.pkgId, static_cast<int>(res) + QXFB_NET_CURL_DETAIL, QX_FB_ERR_NET_TRANSFER);
        return QX_FB_ERR_NET_TRANSFER;
    }

    if (capture.body != nullptr) {
        const size_t len = capture.bodyLen - 1U;
        const char *text = reinterpret_cast<const char *>(capture.body);
        uint32_t limit = 0;
        if (len >= kLimitPrefixLen && std::memcmp(text, kLimitPrefix, kLimitPrefixLen) == 0 &&
            _parseSizeLimit(text + kLimitPrefixLen, len - kLimitPrefixLen, &limit)) {
            {
                // The size-limit query reads the word without the lock.
                CtxOptLock lock(t.ctx);
                __atomic_store_n(&t.ctx->nSizeLimit, limit, __ATOMIC_RELAXED);
            }
            QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_DEBUG,
                        "[DEBUG] Max feedback file size has been updated to %u bytes!", limit);
        }
    }
    qx_fb_freeCapture(&capture);

    // Before the status: a package above the limit is discarded even when
    // the server holds it.
    if (static_cast<uint32_t>(t.size) > __atomic_load_n(&t.ctx->nSizeLimit, __ATOMIC_RELAXED)) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_WARN, "[WARN] Feedback file size (%d) is too large! (%d)", t.size,
                    QX_FB_ERR_NET_TOO_LARGE);
        return QX_FB_ERR_NET_TOO_LARGE;
    }
    const int type = t.entry->pkgType;
    if (status == kStatusOk) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_INFO,
                    "[INFO]File (%s)(pkg type:%d) is duplicated on feedback server! (%ld, %d)", t.pkgId, type,
                    status + QXFB_NET_HTTP_DETAIL, QX_FB_ERR_NET_DUPLICATED);
        return QX_FB_ERR_NET_DUPLICATED;
    }
    if (status == kStatusNotFound) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_INFO, "[INFO] File/Blend (%s)(pkg type:%d) is ready to transfer! (%ld)",
                    t.pkgId, type, status + QXFB_NET_HTTP_DETAIL);
        return QX_FB_OK;
    }
    QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR,
                "[ERROR] Transection response of checking file (%s) is incorrect! (%ld, %d)", t.pkgId,
                status + QXFB_NET_HTTP_DETAIL, QX_FB_ERR_NET_RESPONSE);
    return QX_FB_ERR_NET_RESPONSE;
}

// Opens the companions and fills the source record with parts 1 and 2.
// The package goes alone when the duplicate blob fails the format check.
int32_t _prepareBlend(FileTransfer &t) {
    // A companion gone since the package was queued (deleted as damaged):
    // the package goes alone rather than fail every attempt.
    int headerErr = 0;
    int blobErr = 0;
    const bool headerThere = qx_fb_getFbPkgSize(t.ctx, t.headerId, 1, &headerErr) >= 0;
    const bool blobThere = qx_fb_getFbPkgSize(t.ctx, t.blobId, 1, &blobErr) >= 0;
    if ((!headerThere && qx_fb_isPkgGone(headerErr)) || (!blobThere && qx_fb_isPkgGone(blobErr))) {
        return QX_FB_OK;
    }
    if (!headerThere || !blobThere) {
        // Not to be looked at now: tried again later, with its blend.
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR, "[ERROR] Getting size of package (%s) is failed! (%d)",
                    headerThere ? t.blobId : t.headerId, QX_FB_ERR_PKG_SIZE);
        return QX_FB_ERR_PKG_SIZE;
    }
    if (t.headerSize < 0) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR, "[ERROR] Getting size of package (%s) is failed! (%d)",
                    t.headerId, QX_FB_ERR_PKG_SIZE);
        return QX_FB_ERR_PKG_SIZE;
    }
    if (!t.header.open(t.ctx, t.headerId)) {
        // Deleted for a bad tag: the package goes alone, as without companions.
        if (t.header.gone()) return QX_FB_OK;
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR,
                    "[ERROR] Opening file of package (%s) for reading and writing is failed! (%d)", t.headerId,
                    QX_FB_ERR_PKG_OPEN_READ);
        return QX_FB_ERR_PKG_OPEN_READ;
    }
    if (t.blobSize < 0) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR, "[ERROR] Getting size of package (%s) is failed! (%d)",
                    t.blobId, QX_FB_ERR_PKG_SIZE);
        return QX_FB_ERR_PKG_SIZE;
    }
    const uint32_t blobSize = static_cast<uint32_t>(t.blobSize);
    if (!t.record.take(t.fixed, blobSize)) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR, "[ERROR] Allocating memory for POST body is failed! (%d)",
                    QX_FB_ERR_NO_MEMORY);
        return QX_FB_ERR_NO_MEMORY;
    }
    if (!t.blob.open(t.ctx, t.blobId)) {
        if (t.blob.gone()) return QX_FB_OK;  // as for "h."
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR,
                    "[ERROR] Opening file of package (%s) for reading and writing is failed! (%d)", t.blobId,
                    QX_FB_ERR_PKG_OPEN_READ);
        return QX_FB_ERR_PKG_OPEN_READ;
    }
    ++t.blob.tag.attempts;
    uint8_t *data = t.record.data();
    const ssize_t got = blobSize > 0 ? qxuf_readFull(t.blob.fd, data, blobSize) : 0;
    if (got < 0 || static_cast<uint32_t>(got) < blobSize) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR, "[ERROR] Reading file of package (%s) is failed! (%d)",
                    t.blobId, QX_FB_ERR_FILE_READ);
        return QX_FB_ERR_FILE_READ;
    }
    qx_fb_decryptInfo(data, blobSize);
    const int32_t lf = _paddingLineEnd(data, blobSize);
    if (lf < 0) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_DEBUG, "[DEBUG] Discarding DupBlob (%s) in which data format is incorrect!",
                    t.blobId);
        return QX_FB_OK;  // the package alone; "h." stays open, unsent
    }
    const uint32_t recordLen = blobSize - static_cast<uint32_t>(lf) - 1U;
    std::memmove(data, data + lf + 1, recordLen);
    t.source.headerFd = t.header.fd;
    t.source.headerLeft = t.headerSize;
    t.source.record = data;
    t.source.recordLeft = static_cast<int32_t>(recordLen);
    return QX_FB_OK;
}

int32_t _uploadFile(FileTransfer &t) {
    t.req.reset();
    qx_fb_initUploadSource(&t.source);
    if (t.entry->pkgType != QXFB_PKG_KIND_FILE) {
        const int32_t rc = _prepareBlend(t);
        if (rc != QX_FB_OK) return rc;
    }
    t.source.mainFd = t.main.fd;
    t.source.mainLeft = t.size;

    UploadBody upload{&t.source, static_cast<curl_off_t>(t.source.headerLeft) + t.source.recordLeft + t.size};
    FbRespCapture capture{0, nullptr, 0};
    NetRequestSetup setup;
    setup.path = t.dump ? kDumpPath : kBlendPath;
    setup.trace = NetTrace::kOff;
    setup.capture = &capture;
    setup.apply = _applyUpload;
    setup.applyArg = &upload;
    const int32_t prepared = t.req.prepare(t.ctx, setup);
    if (prepared != QX_FB_OK) return prepared;
    long status = 0;
    const CURLcode res = t.req.perform(&status);
    qx_fb_freeCapture(&capture);
    const int type = t.entry->pkgType;
    const char *digits = t.pkgId + 2;
    if (res != CURLE_OK) {
        if (t.source.readFailed != 0) {
            // The body could not be completed: a file failure, not the network's.
            QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR, "[ERROR] Reading file of package (%s) is failed! (%d)",
                        t.source.readFailed == kPartHeader ? t.headerId : t.pkgId, QX_FB_ERR_FILE_READ);
            return QX_FB_ERR_FILE_READ;
        }
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR,
                    "[ERROR] Performing file/Blend (%s)(pkg type:%d)  transfer is failed! (%d, %d)", t.pkgId, type,
                    static_cast<int>(res) + QXFB_NET_CURL_DETAIL, QX_FB_ERR_NET_TRANSFER);
        return QX_FB_ERR_NET_TRANSFER;
    }
    if (status == kStatusOk) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_INFO, "[INFO] Blend(%s) has been successfully sent! (%ld)", digits,
                    status + QXFB_NET_HTTP_DETAIL);
        return QX_FB_OK;
    }
    if (status == kStatusTooLarge) {
        // The server's own limit is below this body: taken as the size limit
        // a check would have announced, so that later files this large are
        // refused up front instead of uploaded to be refused.
        const uint32_t limit = static_cast<uint32_t>(t.size > 0 ? t.size - 1 : 0);
        {
            CtxOptLock lock(t.ctx);
            if (limit < __atomic_load_n(&t.ctx->nSizeLimit, __ATOMIC_RELAXED)) {
                __atomic_store_n(&t.ctx->nSizeLimit, limit, __ATOMIC_RELAXED);
            }
        }
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_DEBUG,
                    "[DEBUG] Max feedback file size has been updated to %u bytes!",
                    __atomic_load_n(&t.ctx->nSizeLimit, __ATOMIC_RELAXED));
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_WARN, "[WARN] Feedback file size (%d) is too large! (%d)", t.size,
                    QX_FB_ERR_NET_TOO_LARGE);
        return QX_FB_ERR_NET_TOO_LARGE;
    }
    if (status == kStatusNotFound) {
        QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_INFO,
                    "[INFO] Change to FBS 1.0 format - Blob/File! FBS doesn't support blend(%s)(type:%d) yet!(%ld)!",
                    digits, type, status + QXFB_NET_HTTP_DETAIL);
        // This attempt does not count.
        --t.main.tag.attempts;
        if (t.blob.isOpen()) --t.blob.tag.attempts;
        return QX_FB_ERR_BLEND_UNSUPPORTED;
    }
    QXFB_LOG_AS("qx_fb_transferFile", QX_FB_LOG_ERROR,
                "[ERROR] Transection response of sending Blend (%s) is incorrect! (%ld, %d)", digits,
                status + QXFB_NET_HTTP_DETAIL, QX_FB_ERR_NET_RESPONSE);
    return QX_FB_ERR_NET_RESPONSE;
}

}  // namespace

int32_t qx_fb_transferFile(QX_FB_CTX *ctx, const char *pkgId, FbPkgEntry *entry) {
    // Companion IDs take the 40 characters after the prefix.
    if (pkgId == nullptr || strnlen(pkgId, QXFB_PKG_ID_SIZE) != QXFB_PKG_ID_MAX_LEN) {
        QXFB_ERROR("[ERROR] Input package ID is invalid! (%d)", QX_FB_ERR_PKG_ID);
        return QX_FB_ERR_PKG_ID;
    }
    if (entry == nullptr) {
        QXFB_ERROR("[ERROR] Input package entry is invalid! (%d)", QX_FB_ERR_PKG_ID);
        return QX_FB_ERR_PKG_ID;
    }
    const int32_t size = qx_fb_getFbPkgSize(ctx, pkgId, 0);
    if (size < 0) {
        QXFB_ERROR("[ERROR] Getting size of package (%s) is failed! (%d)", pkgId, QX_FB_ERR_PKG_SIZE);
        return QX_FB_ERR_PKG_SIZE;
    }

    FileTransfer t;
    t.ctx = ctx;
    t.pkgId = pkgId;
    t.entry = entry;
    t.size = size;
    t.dump = qx_fb_isDumpPkg(pkgId) == 1;
    _companionId(t.headerId, QXFB_PKG_PREFIX_HEADER, pkgId);
    _companionId(t.blobId, QXFB_PKG_PREFIX_DUPBLOB, pkgId);
    _companionId(t.keyId, QXFB_PKG_PREFIX_DEDUPKEY, pkgId);
    qx_fb_initUploadSource(&t.source);
    if (!t.main.open(ctx, pkgId)) {
        QXFB_ERROR("[ERROR] Opening file of package (%s) for reading and writing is failed! (%d)", pkgId,
                   QX_FB_ERR_PKG_OPEN_READ);
        return QX_FB_ERR_PKG_OPEN_READ;
    }
    ++t.main.tag.attempts;

    int32_t result = _probeCompanions(t);
    if (result != QX_FB_OK) {
        // Kept for a later step, as a package that can not be read.
    } else if (t.req.init() != QX_FB_OK) {
        QXFB_ERROR("[ERROR] Initializing network function is failed! (%d)", QX_FB_ERR_NET_INIT);
        result = QX_FB_ERR_NET_INIT;
    } else {
        result = _checkFile(t);
        if (result == QX_FB_OK) result = _uploadFile(t);
    }

    // The request that ended the transfer decides: one that reached nothing
    // or got a temporary answer (or none) is no attempt, nor is a transfer
    // that failed because a package could not be read.
    const bool readFailure = result == QX_FB_ERR_PKG_SIZE || result == QX_FB_ERR_PKG_OPEN_READ ||
                             result == QX_FB_ERR_FILE_READ;
    if (!t.req.countsAsAttempt() || readFailure) {
        --t.main.tag.attempts;
        if (t.blob.isOpen()) --t.blob.tag.attempts;
    }
    // A delivered package (uploaded, held by the server already, or too
    // large for it) is deleted by the service: its count is not written.
    if (result == QX_FB_OK || result == QX_FB_ERR_NET_DUPLICATED || result == QX_FB_ERR_NET_TOO_LARGE) {
        t.main.tag.attempts = t.main.openedAttempts;
        t.blob.tag.attempts = t.blob.openedAttempts;
    }
    // Every package that stays gets its changed count back, so the attempt
    // counts reach the files; a failed write is logged and leaves the result
    // as it is (the service deletes, keeps or drops the package on the
    // result alone).
    (void)t.header.closeWithTag(t.headerId);
    (void)t.blob.closeWithTag(t.blobId);
    (void)t.main.closeWithTag(pkgId);
    return result;
}
