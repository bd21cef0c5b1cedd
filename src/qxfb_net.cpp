#include "qxfb_net.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qxfb_log.h"

namespace {

// libcurl formats its informational texts into 2048 bytes at most.
constexpr size_t kTraceLineSize = 2048;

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

// libcurl's own trace form on stderr, without credentials.
void _traceToStderr(curl_infotype type, const char *text, size_t length) {
    switch (type) {
        case CURLINFO_TEXT:
            std::fwrite("* ", 1, 2, stderr);
            std::fwrite(text, 1, length, stderr);
            break;
        case CURLINFO_HEADER_IN:
        case CURLINFO_HEADER_OUT: {
            const char *prefix = type == CURLINFO_HEADER_IN ? "< " : "> ";
            _forEachLine(text, length, [&](const char *line, size_t len) {
                std::fwrite(prefix, 1, 2, stderr);
                if (type == CURLINFO_HEADER_OUT && _isProxyAuthLine(line, len)) {
                    std::fprintf(stderr, "%s [hidden]\n", kProxyAuthHeader);
                } else {
                    std::fwrite(line, 1, len, stderr);
                    std::fwrite("\n", 1, 1, stderr);
                }
            });
            break;
        }
        default:
            break;  // data is never traced
    }
}

// Trace hook of requests that need more than the plain log hook: the
// stderr trace, or the look at outgoing headers for the proxy method.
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
    if (state->mode == NetTrace::kStderr) {
        _traceToStderr(type, text, length);
    } else if (state->logText) {
        _curl_debugfunction(handle, type, text, length, nullptr);
    }
    return 0;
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
    QXFB_DEBUG("[DEBUG][LIBCURL] %s", line);
    return 0;
}

size_t _curl_writefunction(char *data, size_t size, size_t count, void *captureRecord) {
    const size_t n = size * count;  // libcurl passes size 1
    auto *cap = static_cast<FbRespCapture *>(captureRecord);
    if (cap == nullptr || cap->capture == 0 || n == 0) return n;
    const size_t kept = cap->body != nullptr ? cap->bodyLen - 1U : 0U;
    if (n > static_cast<size_t>(UINT32_MAX) - 1U - kept) return n;  // would overflow bodyLen
    auto *body = static_cast<uint8_t *>(std::realloc(cap->body, kept + n + 1U));
    if (body == nullptr) return n;  // dropped; the old body stays intact
    std::memcpy(body + kept, data, n);
    body[kept + n] = '\0';
    cap->body = body;
    cap->bodyLen = static_cast<uint32_t>(kept + n + 1U);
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
// NetRequest

NetRequest::~NetRequest() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    qx_fb_freeCertCopy(&cert_);
}

int32_t NetRequest::init() {
    if (curl_ == nullptr) curl_ = curl_easy_init();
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
    pending_ = curl_ != nullptr ? CURLE_OK : CURLE_FAILED_INIT;
    if (curl_ == nullptr) return QX_FB_OK;
    CtxOptLock lock(ctx);

    // The strings below stay valid while the lock is held; libcurl copies them.
    proxy_ = ctx->proxyInfo;
    proxy_.host[sizeof proxy_.host - 1] = '\0';
    proxy_.user[sizeof proxy_.user - 1] = '\0';
    proxy_.password[sizeof proxy_.password - 1] = '\0';
    const uint32_t authMask = ctx->nProxyAuthMask;

    settings_ = NetSettings{};
    errorBuf_[0] = '\0';
    setOpt(CURLOPT_ERRORBUFFER, errorBuf_);

    // 1. Tracing. An HTTP proxy of type 1 needs the outgoing headers to learn
    // the method used, so the hook runs then even without tracing (it logs
    // nothing in that case).
    const bool logTrace = setup.trace == NetTrace::kLog && qx_fb_isLogEnabled(QX_FB_LOG_DEBUG) != 0;
    const bool sniff = proxy_.type == QX_FB_PROXY_HTTP;
    trace_ = TraceState{setup.trace, logTrace, sniff, 0};
    settings_.tracing = logTrace || setup.trace == NetTrace::kStderr;
    settings_.sniffProxyAuth = sniff;
    if (sniff || setup.trace == NetTrace::kStderr) {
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

    // 4, 5. TLS version and the request's own copy of the container.
    qx_fb_freeCertCopy(&cert_);
    if (!qx_fb_copyCert(ctx, &cert_)) {
        if (pending_ == CURLE_OK) pending_ = CURLE_OUT_OF_MEMORY;
    }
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
    if (curl_ == nullptr) return CURLE_FAILED_INIT;
    if (pending_ != CURLE_OK) return pending_;
    trace_.authUsed = 0;
    const CURLcode rc = curl_easy_perform(curl_);
    if (httpStatus != nullptr) {
        long status = 0;
        if (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) *httpStatus = status;
    }
    writeBackProxyAuth();
    return rc;
}

void NetRequest::writeBackProxyAuth() {
    if (!trace_.sniff || trace_.authUsed == 0 || ctx_ == nullptr) return;
    CtxOptLock lock(ctx_);
    // A PROXY_INFO set during the request has reset the mask for a proxy
    // that this request may never have met; leave that alone.
    PROXY_INFO now = ctx_->proxyInfo;
    now.host[sizeof now.host - 1] = '\0';
    now.user[sizeof now.user - 1] = '\0';
    now.password[sizeof now.password - 1] = '\0';
    if (std::memcmp(&now, &proxy_, sizeof now) != 0) return;
    ctx_->nProxyAuthMask = trace_.authUsed;
}

long NetRequest::connectCode() const {
    long code = 0;
    if (curl_ == nullptr || curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK) return 0;
    return code;
}

void NetRequest::reset() {
    if (curl_ != nullptr) curl_easy_reset(curl_);
    qx_fb_freeCertCopy(&cert_);
    pending_ = CURLE_OK;
    trace_ = TraceState{NetTrace::kOff, false, false, 0};
    settings_ = NetSettings{};
    errorBuf_[0] = '\0';
    url_[0] = '\0';
}
