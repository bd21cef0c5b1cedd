#include "tls/qxfb_tls.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/qxfb_sha1.h"
#include "qxfb_crypt.h"
#include "qxfb_log.h"

namespace {

// Messages of the TLS layer carry the name of its connect operation.
constexpr const char kConnectFunc[] = "qxfb_ssl_connect";
constexpr const char kParseFailed[] = "[ERROR] SSL: couldn't parse QXFBE Certificate!";
constexpr const char kNoContext[] = "[ERROR] SSL: couldn't create a context!";
constexpr const char kHandshakeFailed[] = "[ERROR] SSL: couldn't create a context (handle)!";
// What made a handshake fail, beside kHandshakeFailed.
constexpr const char kNotVerified[] = "[ERROR] SSL: server certificate not verified: %s (%d)";
constexpr const char kThroughClient[] =
    "[ERROR] SSL: server certificate chain passes through the client certificate! (%d)";
constexpr const char kClientCertRefused[] =
    "[ERROR] SSL: the server refused the client certificate with the TLS alert \"%s\" (%d)";
constexpr const char kServerAlert[] = "[ERROR] SSL: the server sent the TLS alert \"%s\" (%d)";

constexpr uint32_t kMinContainerSize = 29;

constexpr char kKeyExchangeGroups[] = "X25519:P-256:P-384:P-521";

uint32_t _readBe32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The decrypted plaintext of one connect: wiped before it is freed.
class Scratch {
public:
    explicit Scratch(uint32_t size)
        : size_(size), data_(static_cast<uint8_t *>(std::malloc(size))) {}
    ~Scratch() {
        if (data_ != nullptr) {
            OPENSSL_cleanse(data_, size_);
            std::free(data_);
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    uint8_t *data() { return data_; }

private:
    uint32_t size_;
    uint8_t *data_;
};

struct X509Deleter {
    void operator()(X509 *x) const { X509_free(x); }
};

// One DER certificate from [*pp, *pp + avail); advances *pp past it.
X509 *_readDerCert(const uint8_t **pp, uint32_t avail) {
    if (avail == 0 || avail > static_cast<uint32_t>(LONG_MAX)) return nullptr;
    return d2i_X509(nullptr, pp, static_cast<long>(avail));
}

// libcurl turns a failed handshake into CURLE_PEER_FAILED_VERIFICATION when
// the earliest OpenSSL error of the thread is OpenSSL's own "certificate
// verify failed", and into CURLE_SSL_CONNECT_ERROR for any other. A refused
// server certificate is reported through an error of this module's own
// library, placed first, so that every failed handshake ends the same way.
constexpr int kReasonHandshake = 1;
ERR_STRING_DATA sgaErrLibName[] = {{0, "QXFBE"}, {0, nullptr}};
ERR_STRING_DATA sgaErrReasons[] = {
    {ERR_PACK(0, 0, kReasonHandshake), "SSL: couldn't create a context (handle)!"}, {0, nullptr}};

int _errLib() {
    static const int lib = [] {
        const int code = ERR_get_next_error_library();
        ERR_load_strings(code, sgaErrReasons);
        sgaErrLibName[0].error = ERR_PACK(code, 0, 0);
        ERR_load_strings(code, sgaErrLibName);
        return code;
    }();
    return lib;
}

// Per-connection marks of what has been logged about its failure, so that
// each kind of message appears once per connection.
int _loggedIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

enum LoggedMark : uintptr_t {
    kLoggedHandshake = 1,
    kLoggedVerify = 2,
    kLoggedAlert = 4,
};

// True the first time `mark` is asked for on `ssl` (always without one).
bool _firstTime(SSL *ssl, LoggedMark mark) {
    const int index = _loggedIndex();
    if (ssl == nullptr || index < 0) return true;
    const auto marks = reinterpret_cast<uintptr_t>(SSL_get_ex_data(ssl, index));
    if ((marks & mark) != 0) return false;
    SSL_set_ex_data(ssl, index, reinterpret_cast<void *>(marks | mark));
    return true;
}

void _logHandshakeFailureOnce(SSL *ssl) {
    if (!_firstTime(ssl, kLoggedHandshake)) return;
    QXFB_LOG_AS(kConnectFunc, QX_FB_LOG_ERROR, "%s", kHandshakeFailed);
}

// Why the server certificate was refused: OpenSSL's verification result
// (name mismatch, unknown issuer, expired, not yet valid, ...) or the chain
// through the client certificate.
void _logVerifyFailureOnce(SSL *ssl, int verifyError) {
    if (!_firstTime(ssl, kLoggedVerify)) return;
    if (verifyError == X509_V_ERR_CERT_REJECTED) {
        QXFB_LOG_AS(kConnectFunc, QX_FB_LOG_ERROR, kThroughClient, verifyError);
    } else {
        QXFB_LOG_AS(kConnectFunc, QX_FB_LOG_ERROR, kNotVerified, X509_verify_cert_error_string(verifyError),
                    verifyError);
    }
}

// Alerts a server sends about the certificate the client presented.
bool _isClientCertificateAlert(int description) {
    switch (description) {
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNKNOWN_CA:
        case SSL_AD_CERTIFICATE_REQUIRED:
            return true;
        default:
            return false;
    }
}

// A fatal alert from the server, during the handshake or (TLS 1.3, where
// the server judges the client certificate after the client has finished)
// at the first read. `value` is the alert as the info callback gets it.
void _logServerAlertOnce(SSL *ssl, int value) {
    if (!_firstTime(ssl, kLoggedAlert)) return;
    const int description = value & 0xff;
    QXFB_LOG_AS(kConnectFunc, QX_FB_LOG_ERROR, _isClientCertificateAlert(description) ? kClientCertRefused : kServerAlert,
                SSL_alert_desc_string_long(value), description);
}

// Called for every certificate of the chain being verified, the server's
// certificate to the CA. A chain that passes through the client certificate
// presented on this connection is refused even when that certificate is a
// CA: a device key must not be able to vouch for a server.
int _verifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx) {
    SSL *ssl = static_cast<SSL *>(
        X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (preverifyOk) {
        X509 *current = X509_STORE_CTX_get_current_cert(storeCtx);
        X509 *own = ssl != nullptr ? SSL_get_certificate(ssl) : nullptr;
        if (current == nullptr || own == nullptr || X509_cmp(current, own) != 0) return 1;
        X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_CERT_REJECTED);
    }
    _logHandshakeFailureOnce(ssl);
    _logVerifyFailureOnce(ssl, X509_STORE_CTX_get_error(storeCtx));
    ERR_clear_error();
    ERR_raise(_errLib(), kReasonHandshake);
    return 0;
}

// Catches the handshake failures that do not pass through verification (an
// alert from the server, a closed connection, no common parameters), and
// names a fatal alert from the server, also one that comes after the
// handshake (TLS 1.3).
void _infoCallback(const SSL *constSsl, int where, int ret) {
    SSL *ssl = const_cast<SSL *>(constSsl);
    if ((where & SSL_CB_ALERT) != 0) {
        // Only what the server sent: an alert this side sends after a
        // refused server certificate is logged as the verification result.
        if ((where & SSL_CB_READ) != 0 && (ret >> 8) == SSL3_AL_FATAL) _logServerAlertOnce(ssl, ret);
        return;
    }
    if ((where & SSL_CB_EXIT) == 0 || ret > 0) return;
    const int err = SSL_get_error(ssl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
        err == SSL_ERROR_WANT_X509_LOOKUP || err == SSL_ERROR_WANT_ASYNC ||
        err == SSL_ERROR_WANT_ASYNC_JOB || err == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
        return;
    }
    _logHandshakeFailureOnce(ssl);
}

// Makes OpenSSL check the request's host (or address) against the server
// certificate during the handshake, as libcurl does again afterwards.
bool _setExpectedHost(CURL *curl, SSL_CTX *sslCtx) {
    char *url = nullptr;
    if (curl == nullptr || curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK ||
        url == nullptr || url[0] == '\0') {
        return true;
    }
    CURLU *parsed = curl_url();
    if (parsed == nullptr) return false;
    char *hostPart = nullptr;
    std::string host;
    if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &hostPart, 0) == CURLUE_OK && hostPart != nullptr) {
        host = hostPart;
    }
    curl_free(hostPart);
    curl_url_cleanup(parsed);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const size_t zone = host.find('%');
    if (zone != std::string::npos) host.resize(zone);
    if (host.empty()) return true;

    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(sslCtx);
    unsigned char addr[16];
    if (inet_pton(AF_INET, host.c_str(), addr) == 1 ||
        inet_pton(AF_INET6, host.c_str(), addr) == 1) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace

// One decoded container. `sealed` holds the container bytes it came from,
// still encrypted, to recognise the CERT setting.
struct QxfbTlsIdentity {
    enum class State { Ok, Unparsable, Refused, NoMemory };
    State state = State::NoMemory;
    uint64_t serial = 0;
    X509_STORE *trust = nullptr;  // the CA alone (empty when it does not parse)
    X509 *cert = nullptr;
    X509 *chain = nullptr;
    EVP_PKEY *key = nullptr;
    std::vector<uint8_t> sealed;

    QxfbTlsIdentity() = default;
    QxfbTlsIdentity(const QxfbTlsIdentity &) = delete;
    QxfbTlsIdentity &operator=(const QxfbTlsIdentity &) = delete;
    ~QxfbTlsIdentity() {
        // Freeing a key clears its private numbers.
        EVP_PKEY_free(key);
        X509_free(chain);
        X509_free(cert);
        X509_STORE_free(trust);
        if (!sealed.empty()) OPENSSL_cleanse(sealed.data(), sealed.size());
    }
};

namespace {

std::atomic<uint64_t> sgnIdentitySerial{0};

using State = QxfbTlsIdentity::State;

// Fills `id` from the sections of a verified plaintext.
State _decodeSections(QxfbTlsIdentity *id, const CertSections &sections) {
    id->trust = X509_STORE_new();
    if (id->trust == nullptr) return State::NoMemory;
    const uint8_t *p = sections.pCa;
    std::unique_ptr<X509, X509Deleter> ca(_readDerCert(&p, sections.nCaLen));
    if (ca && X509_STORE_add_cert(id->trust, ca.get()) != 1) return State::NoMemory;

    p = sections.pCert;
    id->cert = _readDerCert(&p, sections.nCertLen);
    if (id->cert == nullptr) return State::Refused;
    const uint32_t used = static_cast<uint32_t>(p - sections.pCert);
    if (used < sections.nCertLen) {
        id->chain = _readDerCert(&p, sections.nCertLen - used);
        if (id->chain == nullptr) return State::Refused;
    }
    if (sections.nKeyLen == 0 || sections.nKeyLen > static_cast<uint32_t>(LONG_MAX)) {
        return State::Refused;
    }
    // RSA (PKCS #1), EC (SEC1) or PKCS #8: the DER says which.
    p = sections.pKey;
    id->key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(sections.nKeyLen));
    if (id->key == nullptr || X509_check_private_key(id->cert, id->key) != 1) {
        return State::Refused;
    }
    // OpenSSL fills a certificate's extension cache (key identifiers and
    // the like) on first use; fill it now, before the identity is shared,
    // so that handshakes on several threads only ever read it.
    for (X509 *x : {ca.get(), id->cert, id->chain}) {
        if (x != nullptr) (void)X509_check_purpose(x, -1, 0);
    }
    return State::Ok;
}

QxfbTlsIdentityRef _decode(const uint8_t *container, uint32_t n) {
    std::shared_ptr<QxfbTlsIdentity> id;
    try {
        // Not make_shared: its type tag would be one more global symbol of
        // the static library.
        id.reset(new QxfbTlsIdentity());
        id->sealed.assign(container, container + n);
    } catch (...) {
        return nullptr;
    }
    id->serial = ++sgnIdentitySerial;
    if (!qx_fb_isCertContainerSize(n)) {
        id->state = State::Unparsable;
    } else {
        Scratch scratch(n - QXFB_CERT_DIGEST_SIZE);
        CertSections sections;
        if (scratch.data() == nullptr) {
            id->state = State::NoMemory;
        } else if (qx_fb_openCertContainer(container, n, scratch.data(), &sections) != CertStatus::Ok) {
            id->state = State::Unparsable;
        } else {
            id->state = _decodeSections(id.get(), sections);
        }
    }
    ERR_clear_error();
    return id;
}

// Decoded identities of the contexts of this process.
struct IdentityEntry {
    const QX_FB_CTX *ctx;
    QxfbTlsIdentityRef identity;
};
std::mutex sgIdentityMutex;
std::vector<IdentityEntry> &_identities() {
    static auto *entries = new std::vector<IdentityEntry>();  // lives as long as the process
    return *entries;
}

CURLcode _prepareContext(CURL *curl, SSL_CTX *sslCtx, const QxfbCertCopy *copy) {
    if (copy == nullptr) {
        QXFB_LOG_AS(kConnectFunc, QX_FB_LOG_ERROR, "%s", kParseFailed);
        return CURLE_SSL_CONNECT_ERROR;
    }
    QxfbTlsIdentityRef id = copy->identity;
    if (!id) {
        // The request's copy stays encrypted: a later connect decodes it afresh.
        if (!qx_fb_isCertContainerSize(copy->size)) {
            QXFB_LOG_AS(kConnectFunc, QX_FB_LOG_ERROR, "%s", kParseFailed);
            return CURLE_SSL_CONNECT_ERROR;
        }
        id = _decode(copy->data, copy->size);
    }
    if (!id || id->state == State::NoMemory) {
        QXFB_LOG_AS(kConnectFunc, QX_FB_LOG_ERROR, "%s", kNoContext);
        return CURLE_OUT_OF_MEMORY;
    }
    if (id->state == State::Unparsable) {
        QXFB_LOG_AS(kConnectFunc, QX_FB_LOG_ERROR, "%s", kParseFailed);
        return CURLE_SSL_CONNECT_ERROR;
    }
    if (id->state == State::Refused) return CURLE_SSL_CONNECT_ERROR;

    _errLib();
    SSL_CTX_set1_cert_store(sslCtx, id->trust);
    if (!_setExpectedHost(curl, sslCtx) || _loggedIndex() < 0) {
        QXFB_LOG_AS(kConnectFunc, QX_FB_LOG_ERROR, "%s", kNoContext);
        return CURLE_OUT_OF_MEMORY;
    }
    if (SSL_CTX_use_certificate(sslCtx, id->cert) != 1 ||
        (id->chain != nullptr && SSL_CTX_add1_chain_cert(sslCtx, id->chain) != 1) ||
        SSL_CTX_use_PrivateKey(sslCtx, id->key) != 1 || SSL_CTX_check_private_key(sslCtx) != 1) {
        return CURLE_SSL_CONNECT_ERROR;
    }
    SSL_CTX_set_verify(sslCtx, SSL_VERIFY_PEER, _verifyCallback);
    SSL_CTX_set_info_callback(sslCtx, _infoCallback);
    // The key exchange groups, cheapest first, whatever the system's OpenSSL
    // defaults prefer: the first one's key share goes in the ClientHello,
    // and on a 32-bit ARM core X25519 and P-256 cost about 1 M instructions
    // a handshake where P-384 costs about 60 M. A server that accepts only
    // P-384 or P-521 asks for them (one more round trip). Where a group is
    // not available (a restricted provider) the system's list stays.
    if (SSL_CTX_set1_groups_list(sslCtx, kKeyExchangeGroups) != 1) ERR_clear_error();
    if (!copy->resume) {
        SSL_CTX_set_session_cache_mode(sslCtx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(sslCtx, SSL_OP_NO_TICKET);
    }
    return CURLE_OK;
}

}  // namespace

bool qx_fb_copyCert(const QX_FB_CTX *ctx, QxfbCertCopy *out) {
    out->data = nullptr;
    out->size = 0;
    if (ctx->pCert == nullptr) return true;
    uint32_t size;
    std::memcpy(&size, ctx->pCert, sizeof size);
    if (size == 0) return true;
    auto *data = static_cast<uint8_t *>(std::malloc(size));
    if (data == nullptr) return false;
    std::memcpy(data, ctx->pCert + sizeof size, size);
    out->data = data;
    out->size = size;
    return true;
}

QxfbTlsIdentityRef qx_fb_decodeTlsIdentity(const uint8_t *container, uint32_t n) {
    return _decode(container, n);
}

QxfbTlsIdentityRef qx_fb_ctxTlsIdentity(const QX_FB_CTX *ctx) {
    uint32_t size = 0;
    const uint8_t *bytes = nullptr;
    if (ctx->pCert != nullptr) {
        std::memcpy(&size, ctx->pCert, sizeof size);
        bytes = ctx->pCert + sizeof size;
    }
    std::lock_guard<std::mutex> lock(sgIdentityMutex);
    std::vector<IdentityEntry> &entries = _identities();
    IdentityEntry *entry = nullptr;
    for (IdentityEntry &e : entries) {
        if (e.ctx == ctx) entry = &e;
    }
    if (entry != nullptr && entry->identity->sealed.size() == size &&
        (size == 0 || std::memcmp(entry->identity->sealed.data(), bytes, size) == 0)) {
        return entry->identity;
    }
    QxfbTlsIdentityRef id = _decode(bytes, size);
    if (!id) return nullptr;
    try {
        if (entry != nullptr) {
            entry->identity = id;
        } else {
            entries.push_back(IdentityEntry{ctx, id});
        }
    } catch (...) {
        // Not kept: the next request decodes again.
    }
    return id;
}

void qx_fb_forgetTlsIdentity(const QX_FB_CTX *ctx) {
    QxfbTlsIdentityRef last;  // released after the lock
    std::lock_guard<std::mutex> lock(sgIdentityMutex);
    std::vector<IdentityEntry> &entries = _identities();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].ctx != ctx) continue;
        last = std::move(entries[i].identity);
        entries[i] = std::move(entries.back());
        entries.pop_back();
        break;
    }
}

bool qx_fb_tlsIdentityUsable(const QxfbTlsIdentity *identity) {
    return identity != nullptr && identity->state == State::Ok;
}

uint64_t qx_fb_tlsIdentitySerial(const QxfbTlsIdentity *identity) {
    return identity != nullptr ? identity->serial : 0;
}

void qx_fb_freeCertCopy(QxfbCertCopy *copy) {
    copy->identity.reset();
    if (copy->data != nullptr) {
        OPENSSL_cleanse(copy->data, copy->size);
        std::free(copy->data);
    }
    copy->data = nullptr;
    copy->size = 0;
}

CURLcode qx_fb_applyTlsSettings(CURL *curl, QxfbCertCopy *copy) {
    CURLcode rc =
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION,
                              static_cast<curl_ssl_ctx_callback>(qx_fb_sslCtxFunction));
    }
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void *>(copy));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, copy->resume ? 1L : 0L);
    }
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char *>(nullptr));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char *>(nullptr));
    return rc;
}

CURLcode qx_fb_sslCtxFunction(CURL *curl, void *sslCtx, void *userptr) {
    const CURLcode rc = _prepareContext(curl, static_cast<SSL_CTX *>(sslCtx),
                                        static_cast<const QxfbCertCopy *>(userptr));
    // What the loading left in this thread's error queue is spent; the
    // handshake must start with a clean queue.
    ERR_clear_error();
    return rc;
}

bool qx_fb_isCertContainerSize(uint32_t n) { return n >= kMinContainerSize && n % 8U == 4U; }

bool qx_fb_parseCertContainer(const uint8_t *plain, uint32_t len, CertSections *out) {
    if (len < QXFB_CERT_LEAD_SIZE) return false;
    const uint8_t *start[3];
    uint32_t size[3];
    uint32_t pos = QXFB_CERT_LEAD_SIZE;  // pos <= len throughout
    for (int i = 0; i < 3; ++i) {
        if (len - pos < 4U) return false;
        const uint32_t sectionLen = _readBe32(plain + pos);
        pos += 4U;
        if (sectionLen > len - pos) return false;
        start[i] = plain + pos;
        size[i] = sectionLen;
        pos += sectionLen;
    }
    out->pCa = start[0];
    out->nCaLen = size[0];
    out->pCert = start[1];
    out->nCertLen = size[1];
    out->pKey = start[2];
    out->nKeyLen = size[2];
    return true;
}

CertStatus qx_fb_openCertContainer(const uint8_t *container, uint32_t n, uint8_t *scratch,
                                   CertSections *out) {
    if (!qx_fb_isCertContainerSize(n)) return CertStatus::BadSize;
    const uint32_t plainLen = n - QXFB_CERT_DIGEST_SIZE;
    std::memcpy(scratch, container, plainLen);
    qx_fb_decryptCertContainer(scratch, plainLen);
    uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
    sha1(scratch, plainLen, digest);
    const bool match = CRYPTO_memcmp(digest, container + plainLen, sizeof digest) == 0;
    OPENSSL_cleanse(digest, sizeof digest);
    if (!match) return CertStatus::BadDigest;
    if (!qx_fb_parseCertContainer(scratch, plainLen, out)) return CertStatus::BadLayout;
    return CertStatus::Ok;
}
