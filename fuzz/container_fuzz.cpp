// Certificate container on arbitrary bytes: the size rule, the decryption,
// the digest check, the three section lengths and the loading of what they
// hold into a real TLS context (CA trust store, client certificate, optional
// chain certificate, RSA key), as the connect hook does it. After every input:
// - the container bytes are not changed by opening or loading;
// - the open status follows the size rule and the digest, and accepted
//   sections lie inside the plaintext, one after the other;
// - the hook refuses (35) every container the open refuses, and never
//   reports anything but 0 or 35 for a context it could build.
//
// Input: the first byte chooses how the rest becomes a container:
//   0 the bytes as they are (the size rule and the digest decide);
//   1 a container whose plaintext is re-encrypted with a correct digest
//     appended, so that the layout and DER loading are reached with the
//     given encrypted bytes (padded to the size rule);
//   2 the rest is the plaintext itself: padded, encrypted, digest appended.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/qxfb_sha1.h"
#include "qxfb_crypt.h"
#include "tls/qxfb_tls.h"

namespace {

CURL *gCurl = nullptr;

void fail(const char *what) {
    fprintf(stderr, "container_fuzz: %s\n", what);
    abort();
}

// Plaintext padded so that plaintext + digest passes the size rule, then
// encrypted with the digest of the padded plaintext appended.
std::vector<uint8_t> sealPlaintext(std::vector<uint8_t> plain) {
    while (plain.size() < 16 || plain.size() % 8 != 0) plain.push_back(0);
    uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
    sha1(plain.data(), static_cast<uint32_t>(plain.size()), digest);
    qx_fb_encryptCertContainer(plain.data(), static_cast<uint32_t>(plain.size()));
    plain.insert(plain.end(), digest, digest + sizeof digest);
    return plain;
}

std::vector<uint8_t> reseal(const uint8_t *p, size_t n) {
    std::vector<uint8_t> plain(p, p + (n >= QXFB_CERT_DIGEST_SIZE ? n - QXFB_CERT_DIGEST_SIZE : n));
    plain.resize(plain.size() / 8 * 8);
    qx_fb_decryptCertContainer(plain.data(), static_cast<uint32_t>(plain.size()));
    return sealPlaintext(std::move(plain));
}

bool inside(const uint8_t *base, uint32_t len, const uint8_t *p, uint32_t n) {
    return p >= base && n <= len && static_cast<uint32_t>(p - base) <= len - n;
}

void checkOpen(const uint8_t *container, uint32_t n) {
    std::vector<uint8_t> scratch(n > QXFB_CERT_DIGEST_SIZE ? n - QXFB_CERT_DIGEST_SIZE : 1);
    CertSections s{};
    const CertStatus st = qx_fb_openCertContainer(container, n, scratch.data(), &s);
    if (qx_fb_isCertContainerSize(n) != (st != CertStatus::BadSize)) fail("size rule differs");
    if (st == CertStatus::BadSize) return;

    const uint32_t plainLen = n - QXFB_CERT_DIGEST_SIZE;
    std::vector<uint8_t> plain(container, container + plainLen);
    qx_fb_decryptCertContainer(plain.data(), plainLen);
    uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
    sha1(plain.data(), plainLen, digest);
    const bool digestOk = memcmp(digest, container + plainLen, sizeof digest) == 0;
    if (digestOk != (st != CertStatus::BadDigest)) fail("digest check differs");
    if (st != CertStatus::Ok) return;

    if (memcmp(plain.data(), scratch.data(), plainLen) != 0) fail("scratch is not the plaintext");
    const uint8_t *base = scratch.data();
    if (!inside(base, plainLen, s.pCa, s.nCaLen) || !inside(base, plainLen, s.pCert, s.nCertLen) ||
        !inside(base, plainLen, s.pKey, s.nKeyLen)) {
        fail("section outside the plaintext");
    }
    if (s.pCa != base + QXFB_CERT_LEAD_SIZE + 4 || s.pCert != s.pCa + s.nCaLen + 4 ||
        s.pKey != s.pCert + s.nCertLen + 4) {
        fail("sections not in order");
    }
}

void checkHook(std::vector<uint8_t> &container) {
    const std::vector<uint8_t> before = container;
    std::vector<uint8_t> scratch(container.size() + 1);
    CertSections s{};
    const bool opens = qx_fb_openCertContainer(container.data(),
                                               static_cast<uint32_t>(container.size()),
                                               scratch.data(), &s) == CertStatus::Ok;
    SSL_CTX *ssl = SSL_CTX_new(TLS_client_method());
    if (ssl == nullptr) fail("SSL_CTX_new");
    QxfbCertCopy copy{container.empty() ? nullptr : container.data(),
                      static_cast<uint32_t>(container.size())};
    const CURLcode rc = qx_fb_sslCtxFunction(gCurl, ssl, &copy);
    SSL_CTX_free(ssl);
    if (ERR_peek_error() != 0) fail("hook left an error in the queue");
    if (!opens && rc != CURLE_SSL_CONNECT_ERROR) fail("hook accepted a refused container");
    if (rc != CURLE_OK && rc != CURLE_SSL_CONNECT_ERROR) fail("unexpected hook result");
    if (container != before) fail("container changed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    gCurl = curl_easy_init();
    if (gCurl == nullptr) fail("curl_easy_init");
    // The hook checks the URL host against the server certificate.
    curl_easy_setopt(gCurl, CURLOPT_URL, "https://localhost:1/2.5/fb_blob");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 16384) return 0;
    std::vector<uint8_t> container;
    switch (data[0] % 3) {
        case 0:
            container.assign(data + 1, data + size);
            break;
        case 1:
            container = reseal(data + 1, size - 1);
            break;
        default:
            container = sealPlaintext(std::vector<uint8_t>(data + 1, data + size));
            break;
    }
    // Raw input is opened from the fuzzer's own buffer so that a read past
    // the end is caught.
    if (data[0] % 3 == 0) {
        checkOpen(data + 1, static_cast<uint32_t>(size - 1));
    } else {
        checkOpen(container.data(), static_cast<uint32_t>(container.size()));
    }
    checkHook(container);
    return 0;
}
