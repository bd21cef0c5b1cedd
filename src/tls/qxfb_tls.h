// TLS channel of the feedback requests and the certificate container.
//
// libcurl (OpenSSL backend) runs the TLS records; this module decides what
// the connection trusts and presents. A container is decrypted and decoded
// once per CERT setting (qx_fb_ctxTlsIdentity): the CA certificate in a trust
// store of its own, the client certificate with its chain certificate, and
// the private key (RSA or EC, whatever the DER holds). Every request takes a
// reference to that decoded identity and installs an SSL_CTX hook
// (qx_fb_applyTlsSettings). On each new TLS connection the hook replaces the
// trust store with the one holding only the container's CA certificate,
// loads the client certificate, its chain certificate and the key, and has
// the server certificate verified during the handshake, host name included,
// and offers the key exchange groups X25519, P-256, P-384 and P-521 in that
// order (a key share for X25519), whatever the system's OpenSSL defaults.
// A server chain that passes through the container's own client certificate
// is refused: holding a device key must not let anyone mint server
// certificates.
//
// Certificate container (N bytes, N > 28 and N % 8 == 4):
//   [0, N-20)   plaintext, DES-ECB under the container key (qxfb_crypt.h)
//   [N-20, N)   SHA-1 of the plaintext
// Plaintext, lengths 32-bit big-endian:
//   8 bytes not interpreted | L1 | CA certificate (DER; bytes after the
//   first certificate unused) | L2 | client certificate (DER), optionally
//   followed by one chain certificate (DER) | L3 | private key (RSA as
//   PKCS#1 DER, EC as SEC1 DER, or either as PKCS#8 DER) | filler
//
// Nothing of a container (bytes, lengths, key) is ever logged. The decoded
// identities are kept per context in this process, behind a lock of this
// module; everything else is per request. The hooks may run on several
// threads at once for different requests.
#ifndef QXFB_TLS_H
#define QXFB_TLS_H

#include <curl/curl.h>

#include <cstdint>
#include <memory>

#include "qxfb_ctx.h"

constexpr uint32_t QXFB_CERT_DIGEST_SIZE = 20;
constexpr uint32_t QXFB_CERT_LEAD_SIZE = 8;  // uninterpreted bytes before L1

// A decoded container (defined in the .cpp file). Immutable once made and
// shared by the requests that use it; freed, key wiped, with its last
// reference.
struct QxfbTlsIdentity;
using QxfbTlsIdentityRef = std::shared_ptr<const QxfbTlsIdentity>;

// Decodes the container of `n` bytes. Never null except when memory runs
// out; a container that does not decode gives an identity that every
// connection refuses with the message of its fault.
QxfbTlsIdentityRef qx_fb_decodeTlsIdentity(const uint8_t *container, uint32_t n);

// The decoded form of the CERT option of `ctx`: decoded on first use after
// each CERT setting and kept for the context in this process, so that a new
// connection costs no decryption or parsing. A CERT changed by another
// process (shared-context mode) is recognised by its bytes. The caller holds
// the context option mutex. Null only when memory runs out.
QxfbTlsIdentityRef qx_fb_ctxTlsIdentity(const QX_FB_CTX *ctx);

// Releases what qx_fb_ctxTlsIdentity keeps for `ctx` (CERT set again, or the
// context freed). Requests under way keep their own reference until they end.
void qx_fb_forgetTlsIdentity(const QX_FB_CTX *ctx);

// True when `identity` decoded completely (CA, client certificate and its
// chain, and a key that belongs to the certificate): a connection can
// present it. False for null and for an identity every connection refuses.
bool qx_fb_tlsIdentityUsable(const QxfbTlsIdentity *identity);

// A number that tells identities apart for as long as the process lives
// (never reused, unlike an address); 0 for null.
uint64_t qx_fb_tlsIdentitySerial(const QxfbTlsIdentity *identity);

// What the TLS hook of one request uses: the decoded identity, or when that
// is null the request's private copy of the CERT bytes, still encrypted,
// decoded at each connect. Owned by the request; it must outlive every
// connection of the request handle it was given to.
struct QxfbCertCopy {
    uint8_t *data;  // heap, `size` bytes (null only when size is 0)
    uint32_t size;
    QxfbTlsIdentityRef identity = nullptr;
    // TLS session resumption allowed: the handle's session cache belongs to
    // this identity and this server alone (see NetSession).
    bool resume = false;
};

// Copies the CERT option of `ctx` into `out` (an unset CERT gives an empty
// copy, which every connection refuses). The caller holds the context option
// mutex. False on allocation failure, with `out` left empty.
[[nodiscard]] bool qx_fb_copyCert(const QX_FB_CTX *ctx, QxfbCertCopy *out);

// Wipes and frees the copy's bytes, drops its identity reference and leaves
// it empty; safe on an empty copy.
void qx_fb_freeCertCopy(QxfbCertCopy *copy);

// Applies the TLS settings of a request handle, in this order: TLS 1.x
// (CURL_SSLVERSION_TLSv1), CURLOPT_SSL_CTX_FUNCTION (qx_fb_sslCtxFunction)
// with `copy` as its data, CURLOPT_SSL_VERIFYPEER 1, CURLOPT_SSL_VERIFYHOST
// 2, CURLOPT_SSL_SESSIONID_CACHE 1 when copy->resume allows it, else 0 (a
// session from libcurl's cache would skip the trust of the hook),
// CURLOPT_CAINFO and CURLOPT_CAPATH null (no system CA bundle). CURLE_OK or
// the code of the first setting that failed. Logs nothing.
[[nodiscard]] CURLcode qx_fb_applyTlsSettings(CURL *curl, QxfbCertCopy *copy);

// The SSL_CTX hook (curl_ssl_ctx_callback); `userptr` is the QxfbCertCopy.
// Called by libcurl on the request's thread for each new TLS connection,
// before the ClientHello. Results and messages (function "qxfb_ssl_connect"):
//   CURLE_OK              context prepared
//   CURLE_SSL_CONNECT_ERROR (35)
//       size, digest or layout refused: "[ERROR] SSL: couldn't parse QXFBE
//       Certificate!"; client certificate or key not loadable: no message
//   CURLE_OUT_OF_MEMORY (27)
//       "[ERROR] SSL: couldn't create a context!"
// A CA certificate that can not be loaded leaves the trust store empty, so
// the handshake fails. A handshake that fails after the hook (server
// certificate not verified, host name mismatch, expired, a chain through the
// container's client certificate, alert from the server) logs "[ERROR] SSL:
// couldn't create a context (handle)!" once and ends the request with
// CURLE_SSL_CONNECT_ERROR as well. Beside it, once per connection each, the
// cause is logged at ERROR:
//   "[ERROR] SSL: server certificate not verified: <OpenSSL's text> (<n>)"
//       the verification result X509_V_ERR_<n>: e.g. 62 hostname mismatch,
//       64 IP address mismatch, 20 unable to get local issuer certificate,
//       19 self-signed certificate in certificate chain, 10 certificate has
//       expired, 9 certificate is not yet valid
//   "[ERROR] SSL: server certificate chain passes through the client
//   certificate! (28)"
//   "[ERROR] SSL: the server refused the client certificate with the TLS
//   alert \"<description>\" (<n>)"
//       a fatal alert about the client certificate (42 bad certificate, 43,
//       44, 45, 46, 48 unknown CA, 116 certificate required); with TLS 1.3
//       it comes after the client's side of the handshake, so the request
//       fails at its first read (CURLE_RECV_ERROR) without the handshake
//       message
//   "[ERROR] SSL: the server sent the TLS alert \"<description>\" (<n>)"
//       any other fatal alert from the server.
CURLcode qx_fb_sslCtxFunction(CURL *curl, void *sslCtx, void *userptr);

// Where the three sections lie inside a decrypted plaintext.
struct CertSections {
    const uint8_t *pCa;
    uint32_t nCaLen;
    const uint8_t *pCert;  // client certificate, maybe followed by its chain certificate
    uint32_t nCertLen;
    const uint8_t *pKey;
    uint32_t nKeyLen;
};

enum class CertStatus {
    Ok,
    BadSize,    // N <= 28 or N % 8 != 4
    BadDigest,  // SHA-1 of the decrypted part differs from the last 20 bytes
    BadLayout,  // a length word or section reaches past the plaintext
};

// True when a container of `n` bytes passes the size rule.
bool qx_fb_isCertContainerSize(uint32_t n);

// Locates the sections in the `len` plaintext bytes at `plain`, reading
// nothing outside them. False (and `out` untouched) when a length word or a
// section does not lie within the plaintext.
[[nodiscard]] bool qx_fb_parseCertContainer(const uint8_t *plain, uint32_t len, CertSections *out);

// Checks the size rule, decrypts the first n - 20 bytes of `container` into
// `scratch` (which must hold n - 20 bytes; `container` is not changed),
// compares the digest and parses the sections, which then point into
// `scratch`. The caller wipes `scratch`. Logs nothing.
[[nodiscard]] CertStatus qx_fb_openCertContainer(const uint8_t *container, uint32_t n,
                                                 uint8_t *scratch, CertSections *out);

#endif  // QXFB_TLS_H
