// TLS trust from the certificate container: the container rules (size,
// digest, section lengths), what the SSL_CTX hook installs, and whole
// requests against the reference server with good, rogue, expired and
// not yet valid server certificates and a server that refuses the client
// certificate, each failure with the message that names its cause.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/qxfb_sha1.h"
#include "fbs_server.h"
#include "log_capture.h"
#include "raw_tls_server.h"
#include "qxfb_crypt.h"
#include "temp_dir.h"
#include "tls/qxfb_tls.h"

namespace {

using qxfbtest::fbsCertFile;
using qxfbtest::FbsServer;
using qxfbtest::FbsServerCert;
using Bytes = std::vector<uint8_t>;

// These texts are compared whole by countText, so they must equal the engine's log lines to the
// letter, prefix and number included. The number in brackets is OpenSSL's verify result, or in the
// last one the TLS alert.
constexpr const char kParseFailed[] = "[ERROR] SSL: couldn't parse QXFBE Certificate!";
constexpr const char kHandshakeFailed[] = "[ERROR] SSL: couldn't create a context (handle)!";
constexpr const char kUnknownIssuer[] =
    "[ERROR] SSL: server certificate not verified: unable to get local issuer certificate (20)";
constexpr const char kThroughClient[] =
    "[ERROR] SSL: server certificate chain passes through the client certificate! (28)";
constexpr const char kRefusedUnknownCa[] =
    "[ERROR] SSL: the server refused the client certificate with the TLS alert \"unknown CA\" (48)";

Bytes toBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

void appendBe32(Bytes *out, uint32_t v) {
    // High byte first: 0x01020304 is appended as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// Plaintext with the given length words and section bytes; `filler` bytes
// follow the last section.
Bytes plaintext(uint32_t l1, const Bytes &s1, uint32_t l2, const Bytes &s2, uint32_t l3,
                const Bytes &s3, size_t filler = 0) {
    // Eight bytes stand before the first length word. ContainerSize uses zeros there instead and
    // its larger containers still parse, so the tests do not depend on these values. The length
    // words are written as given and not taken from the sections, which lets a case claim a length
    // that its bytes do not have.
    Bytes p = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    appendBe32(&p, l1);
    p.insert(p.end(), s1.begin(), s1.end());
    appendBe32(&p, l2);
    p.insert(p.end(), s2.begin(), s2.end());
    appendBe32(&p, l3);
    p.insert(p.end(), s3.begin(), s3.end());
    p.insert(p.end(), filler, 0xEE);
    return p;
}

Bytes plaintext(const Bytes &s1, const Bytes &s2, const Bytes &s3) {
    Bytes p = plaintext(static_cast<uint32_t>(s1.size()), s1, static_cast<uint32_t>(s2.size()), s2,
                        static_cast<uint32_t>(s3.size()), s3);
    // Pads to whole 8-byte blocks, which the cipher step in seal() works on. For 33 bytes it adds
    // (8 - 1) % 8 = 7 and reaches 40; for 32 bytes the outer % 8 turns the 8 into 0 and nothing is
    // added.
    p.insert(p.end(), (8 - p.size() % 8) % 8, 0xEE);
    return p;
}

// The container format, written out independently of the engine's reader:
// encrypted plaintext (whole blocks) followed by the SHA-1 of the plaintext.
Bytes seal(const Bytes &plain) {
    Bytes c = plain;
    uint8_t digest[20];
    // The digest is taken from plain, not from c, which the next call encrypts in place. The 20
    // digest bytes are appended in the clear, so 32 bytes of plaintext give a container of 52.
    sha1(plain.data(), static_cast<uint32_t>(plain.size()), digest);
    qx_fb_encryptCertContainer(c.data(), static_cast<uint32_t>(c.size()));
    c.insert(c.end(), digest, digest + 20);
    return c;
}

// Opens a container with a scratch buffer of exactly n - 20 bytes of its
// own heap block, so that a read past the plaintext is caught by
// AddressSanitizer; the sections are copied out.
struct Opened {
    CertStatus status;
    Bytes ca, cert, key;
};
Opened openContainer(const Bytes &container) {
    const auto n = static_cast<uint32_t>(container.size());
    Opened out{CertStatus::BadSize, {}, {}, {}};
    CertSections s;
    // A refused size goes in with a null scratch buffer: for n below 20 the subtraction n - 20
    // would wrap to a huge allocation. The engine has to report the bad size without needing the
    // buffer.
    if (!qx_fb_isCertContainerSize(n)) {
        out.status = qx_fb_openCertContainer(container.data(), n, nullptr, &s);
        return out;
    }
    Bytes scratch(n - 20);
    out.status = qx_fb_openCertContainer(container.data(), n, scratch.data(), &s);
    if (out.status == CertStatus::Ok) {
        // Copied while scratch is still alive, so the result stays valid after this function
        // returns. On any other status the three sections stay empty and s is not read.
        out.ca.assign(s.pCa, s.pCa + s.nCaLen);
        out.cert.assign(s.pCert, s.pCert + s.nCertLen);
        out.key.assign(s.pKey, s.pKey + s.nKeyLen);
    }
    return out;
}

// Runs the SSL_CTX hook on a fresh client context, as libcurl would.
struct HookRun {
    CURLcode rc;
    SSL_CTX *ctx;
};
HookRun runHook(const Bytes &container) {
    // An empty container becomes a null pointer with size 0, the state of a request without a
    // certificate. Otherwise the bytes are put in a malloc block, which qx_fb_freeCertCopy gives
    // back below.
    QxfbCertCopy copy{nullptr, static_cast<uint32_t>(container.size())};
    if (!container.empty()) {
        copy.data = static_cast<uint8_t *>(std::malloc(container.size()));
        std::memcpy(copy.data, container.data(), container.size());
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // The copy is freed before the context is handed out, so what the tests read from the context
    // afterwards can not depend on it. The caller owns ctx and has to call SSL_CTX_free, also when
    // rc is an error.
    const CURLcode rc = qx_fb_sslCtxFunction(nullptr, ctx, &copy);
    qx_fb_freeCertCopy(&copy);
    return {rc, ctx};
}

int countText(const qxfbtest::LogCapture &log, const std::string &text) {
    int n = 0;
    // Only a record whose whole text is equal counts; countErrorsStartingWith below is the looser
    // test by prefix and level.
    for (const auto &r : log.records()) n += r.text == text ? 1 : 0;
    return n;
}

Bytes fileBytes(const std::string &name) { return toBytes(qxfbtest::readFile(fbsCertFile(name))); }

// Records at ERROR whose text starts with `prefix`.
int countErrorsStartingWith(const qxfbtest::LogCapture &log, const std::string &prefix) {
    int n = 0;
    for (const auto &r : log.records()) {
        // compare looks at the first prefix.size() characters only, and a record shorter than the
        // prefix compares unequal. The conditional covers the whole && expression, so a record
        // adds 1 only when both the level and the text fit.
        n += r.level == QX_FB_LOG_ERROR && r.text.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

// A server certificate of the test CA for localhost and 127.0.0.1 that
// becomes valid in ten years, with the key of server.pem: written as
// DIR/future-server.pem and DIR/future-server.key. False when OpenSSL fails.
bool writeNotYetValidServerCert(const std::string &dir) {
    // Works for certificates and private keys alike, since both PEM readers take the same four
    // arguments. A file that can not be opened gives null, as a failed parse does, and the single
    // check below catches both.
    auto readPem = [](const std::string &name, auto reader) {
        FILE *f = std::fopen(fbsCertFile(name).c_str(), "r");
        auto *object = f != nullptr ? reader(f, nullptr, nullptr, nullptr) : nullptr;
        if (f != nullptr) std::fclose(f);
        return object;
    };
    std::unique_ptr<X509, decltype(&X509_free)> ca(readPem("ca.pem", PEM_read_X509), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(readPem("ca.key", PEM_read_PrivateKey),
                                                               EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(readPem("server.key", PEM_read_PrivateKey),
                                                             EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!ca || !caKey || !key || !cert) return false;
    // The field holds the version less one, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
    // In days, which a 32-bit time_t does not limit.
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), 3650, 0, nullptr);
    // 4015 - 3650 leaves a validity of 365 days. The null time makes both offsets count from now.
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), 4015, 0, nullptr);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1,
                               -1, 0);
    // Issuer name and signing key both come from the test CA, so the chain holds and the start
    // date is the only thing left to refuse.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, ca.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto &ext : {std::make_pair(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"),
                            std::make_pair(NID_ext_key_usage, "serverAuth")}) {
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &v3, ext.first, ext.second);
        if (e == nullptr) return false;
        // X509_add_ext stores a copy, so e still belongs to this loop and is freed in the same
        // round.
        X509_add_ext(cert.get(), e, -1);
        X509_EXTENSION_free(e);
    }
    if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) return false;
    FILE *out = std::fopen((dir + "/future-server.pem").c_str(), "w");
    if (out == nullptr) return false;
    const bool written = PEM_write_X509(out, cert.get()) == 1;
    std::fclose(out);
    // The certificate carries the public key of server.key, so the same private key is copied next
    // to it under the matching name.
    qxfbtest::writeFile(dir + "/future-server.key", qxfbtest::readFile(fbsCertFile("server.key")));
    return written;
}

// ---------------------------------------------------------------------------
// Container rules

struct SizeCase {
    const char *name;
    // Length of the whole container, the 20 digest bytes included.
    uint32_t n;
    CertStatus status;  // with all-zero length words and a correct digest
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure in
// place of the raw bytes of the struct.
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

class ContainerSize : public ::testing::TestWithParam<SizeCase> {};

// A size passes when n - 20 is a multiple of 8 and n is more than 28. 28 leaves one block and is
// refused; 32 and 40 leave 12 and 20 bytes, which are not whole blocks; 36, 44 and 52 leave 16, 24
// and 32.
TEST_P(ContainerSize, OnlyMoreThan28AndFourModEightPass) {
    const SizeCase &c = GetParam();
    // The sizes in the list are all above 20, so the subtraction does not wrap. Zero bytes make
    // the three length words 0, which describes three empty sections.
    const Bytes container = seal(Bytes(c.n - 20, 0));
    ASSERT_EQ(container.size(), c.n);
    EXPECT_EQ(qx_fb_isCertContainerSize(c.n), c.status != CertStatus::BadSize);
    EXPECT_EQ(openContainer(container).status, c.status);

    // Through the hook: size and layout refusals are reported as unparseable;
    // a container that parses but holds no usable certificate is refused
    // without that message.
    qxfbtest::LogCapture log;
    HookRun run = runHook(container);
    SSL_CTX_free(run.ctx);
    EXPECT_EQ(run.rc, CURLE_SSL_CONNECT_ERROR);
    EXPECT_EQ(log.has(kParseFailed, QX_FB_LOG_ERROR), c.status != CertStatus::Ok) << log.dump();
}

// Three empty sections need 8 + 3 * 4 = 20 bytes. The 24 bytes of n44 hold them with 4 to spare,
// while the 16 bytes of n36 end right after the second length word.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ContainerSize,
    ::testing::Values(SizeCase{"n28", 28, CertStatus::BadSize},
                      SizeCase{"n32", 32, CertStatus::BadSize},
                      SizeCase{"n36", 36, CertStatus::BadLayout},  // 16 bytes: no room for L3
                      SizeCase{"n40", 40, CertStatus::BadSize},
                      SizeCase{"n44", 44, CertStatus::Ok},  // three empty sections fit
                      SizeCase{"n52", 52, CertStatus::Ok}),
    [](const ::testing::TestParamInfo<SizeCase> &tp) { return std::string(tp.param.name); });

// Compares the sections with DER files byte for byte, so a wrong length word, or padding counted
// into a section, would show as well as a wrong encoding.
TEST(CertContainer, MadeByMkcertHoldsTheDerSections) {
    const Bytes container = toBytes(qxfbtest::fbsContainer());
    ASSERT_FALSE(container.empty());
    const Opened opened = openContainer(container);
    ASSERT_EQ(opened.status, CertStatus::Ok);
    EXPECT_EQ(opened.ca, fileBytes("ca.der"));
    EXPECT_EQ(opened.cert, fileBytes("client.der"));
    // The PEM key given to qxfb-mkcert is stored as PKCS#1 DER.
    EXPECT_EQ(opened.key, fileBytes("client-key.der"));
}

// Flips one bit in turn in each byte of the container, ciphertext and digest alike. The size does
// not change, so BadSize can not occur, and the test wants BadDigest even where the change garbles
// a length word: the digest has to be checked before the layout is judged.
TEST(CertContainer, AnyChangedByteIsRefused) {
    const Bytes good = toBytes(qxfbtest::fbsContainer());
    ASSERT_FALSE(good.empty());
    ASSERT_EQ(openContainer(good).status, CertStatus::Ok);
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        // The bit moves with the index: byte 0 has bit 0 flipped, byte 9 has bit 1.
        bad[i] ^= static_cast<uint8_t>(1U << (i % 8));
        ASSERT_EQ(openContainer(bad).status, CertStatus::BadDigest)
            << "byte " << i << " of " << good.size();
    }
    // The hook reports both kinds of change as unparseable.
    for (size_t i : {size_t{0}, good.size() - 1}) {
        Bytes bad = good;
        bad[i] ^= 0x80;
        qxfbtest::LogCapture log;
        HookRun run = runHook(bad);
        SSL_CTX_free(run.ctx);
        EXPECT_EQ(run.rc, CURLE_SSL_CONNECT_ERROR);
        EXPECT_TRUE(log.has(kParseFailed, QX_FB_LOG_ERROR)) << log.dump();
    }
}

// Short stand-alone sections for the layout cases. They are not certificates, so a container made
// of them can pass the parser but not the hook.
const Bytes k3 = {1, 2, 3};
const Bytes k2 = {4, 5};

struct LayoutCase {
    const char *name;
    // Has to be a multiple of 8 bytes long, which the test asserts before it seals it.
    Bytes plain;
    CertStatus status;
};
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class ContainerLayout : public ::testing::TestWithParam<LayoutCase> {};

// The key starts at 8 + 4 + 3 + 4 + 2 + 4 = 25, so in 32 bytes a length of 7 fits and 8 does not.
// The huge lengths are there for 32-bit sums: in L2Wraps the second section starts at 19, and 19 +
// 0xFFFFFFF0 wraps to 3, which a plain comparison with the end would let pass.
TEST_P(ContainerLayout, SectionsMustLieWithinThePlaintext) {
    const LayoutCase &c = GetParam();
    ASSERT_EQ(c.plain.size() % 8, 0U);
    const Bytes container = seal(c.plain);
    const Opened opened = openContainer(container);
    EXPECT_EQ(opened.status, c.status);
    if (c.status == CertStatus::Ok) {
        EXPECT_EQ(opened.ca, k3);
        EXPECT_EQ(opened.cert, k2);
        EXPECT_EQ(opened.key, Bytes(7, 9));
    }
    qxfbtest::LogCapture log;
    HookRun run = runHook(container);
    SSL_CTX_free(run.ctx);
    // Refused in the Ok case too, because the sections do not decode as certificates. Only the log
    // message tells a refused layout from refused contents.
    EXPECT_EQ(run.rc, CURLE_SSL_CONNECT_ERROR);
    EXPECT_EQ(log.has(kParseFailed, QX_FB_LOG_ERROR), c.status != CertStatus::Ok);
}

// 8 + 4 + 3 + 4 + 2 + 4 + 7 = 32 bytes when L3 is 7.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ContainerLayout,
    ::testing::Values(
        LayoutCase{"KeyFillsThePlaintext", plaintext(3, k3, 2, k2, 7, Bytes(7, 9)), CertStatus::Ok},
        LayoutCase{"KeyOneBytePastTheEnd", plaintext(3, k3, 2, k2, 8, Bytes(7, 9)),
                   CertStatus::BadLayout},
        LayoutCase{"L1PastTheEnd", plaintext(100, k3, 2, k2, 7, Bytes(7, 9)),
                   CertStatus::BadLayout},
        LayoutCase{"L1Max", plaintext(0xFFFFFFFFU, k3, 2, k2, 7, Bytes(7, 9)),
                   CertStatus::BadLayout},
        // 12 + L1 wraps to 0 in 32 bits.
        LayoutCase{"L1Wraps", plaintext(0xFFFFFFF4U, k3, 2, k2, 7, Bytes(7, 9)),
                   CertStatus::BadLayout},
        LayoutCase{"L2Wraps", plaintext(3, k3, 0xFFFFFFF0U, k2, 7, Bytes(7, 9)),
                   CertStatus::BadLayout},
        LayoutCase{"L3Max", plaintext(3, k3, 2, k2, 0xFFFFFFFFU, Bytes(7, 9)),
                   CertStatus::BadLayout},
        // L1 reaches exactly to the end: no room for L2.
        LayoutCase{"NoRoomForL2", plaintext(20, k3, 2, k2, 7, Bytes(7, 9)), CertStatus::BadLayout}),
    [](const ::testing::TestParamInfo<LayoutCase> &tp) { return std::string(tp.param.name); });

TEST(CertContainer, ParserReadsNothingOutsideTheBuffer) {
    // Buffers of every length up to 24 bytes, each in its own heap block.
    for (uint32_t len = 0; len <= 24; ++len) {
        // malloc(0) may return null, so length 0 still gets a block of one byte while the parser
        // is told 0.
        auto *buf = static_cast<uint8_t *>(std::malloc(len == 0 ? 1 : len));
        std::memset(buf, 0, len);
        CertSections s;
        // 20 is the shortest length that holds the eight leading bytes and three length words of
        // 4; the zero words then describe three empty sections.
        EXPECT_EQ(qx_fb_parseCertContainer(buf, len, &s), len >= 20) << len;
        std::free(buf);
    }
}

// ---------------------------------------------------------------------------
// What the hook installs

TEST(TlsHook, InstallsOnlyTheContainerIdentity) {
    // Made with a client certificate from an intermediate CA and that intermediate as the fourth
    // file, so the trusted CA, the own certificate and the chain certificate are three different
    // ones and a mix-up would show.
    const Bytes container = toBytes(
        qxfbtest::makeCertContainer(fbsCertFile("ca.pem"), fbsCertFile("client-inter.pem"),
                                    fbsCertFile("client-inter.key"), fbsCertFile("inter-ca.pem")));
    ASSERT_FALSE(container.empty());
    HookRun run = runHook(container);
    ASSERT_EQ(run.rc, CURLE_OK);

    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(run.ctx));
    // Exactly one trusted certificate, the container's CA. The intermediate must not be in the
    // store, or it would count as a trust source for servers; it belongs in the chain that is
    // sent, which is checked below.
    ASSERT_EQ(sk_X509_OBJECT_num(objects), 1);
    X509 *ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, 0));
    ASSERT_NE(ca, nullptr);
    unsigned char *der = nullptr;
    // With a null der, i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free.
    const int derLen = i2d_X509(ca, &der);
    EXPECT_EQ(Bytes(der, der + derLen), fileBytes("ca.der"));
    OPENSSL_free(der);

    X509 *cert = SSL_CTX_get0_certificate(run.ctx);
    ASSERT_NE(cert, nullptr);
    // Set to null again, because a non-null pointer would make i2d_X509 write into the buffer just
    // freed.
    der = nullptr;
    const int certLen = i2d_X509(cert, &der);
    EXPECT_EQ(Bytes(der, der + certLen), fileBytes("client-inter.der"));
    OPENSSL_free(der);
    STACK_OF(X509) *chain = nullptr;
    // A get0 call: the stack stays with the context and is not freed here.
    ASSERT_EQ(SSL_CTX_get0_chain_certs(run.ctx, &chain), 1);
    EXPECT_EQ(sk_X509_num(chain), 1);
    EXPECT_NE(SSL_CTX_get0_privatekey(run.ctx), nullptr);
    EXPECT_EQ(SSL_CTX_get_verify_mode(run.ctx), SSL_VERIFY_PEER);
    SSL_CTX_free(run.ctx);
}

// The container is well formed, with a correct digest and three sections that each decode; only
// the pairing of key and certificate is wrong. So the parse message must not appear, and the
// return code alone carries the refusal.
TEST(TlsHook, KeyOfAnotherCertificateIsRefusedSilently) {
    const Opened good = openContainer(toBytes(qxfbtest::fbsContainer()));
    ASSERT_EQ(good.status, CertStatus::Ok);
    const Bytes mismatched = seal(plaintext(good.ca, good.cert, fileBytes("rogue-client-key.der")));
    qxfbtest::LogCapture log;
    HookRun run = runHook(mismatched);
    SSL_CTX_free(run.ctx);
    EXPECT_EQ(run.rc, CURLE_SSL_CONNECT_ERROR);
    EXPECT_FALSE(log.contains("SSL:")) << log.dump();
}

// What qxfb-send asks of a container before it queues anything: that every
// part decodes, as a connection would decode it.
TEST(TlsIdentity, UsableOnlyWhenEveryPartDecodes) {
    const Opened good = openContainer(toBytes(qxfbtest::fbsContainer()));
    ASSERT_EQ(good.status, CertStatus::Ok);
    const Bytes junk = toBytes("not a certificate at all");
    // Each unusable case spoils one thing and keeps the rest from the good container. The last one
    // is 36 bytes long, a size that passes the size rule, so it is refused by what it holds and
    // not by its length.
    const struct {
        const char *name;
        Bytes container;
        bool usable;
    } cases[] = {
        {"made by qxfb-mkcert", toBytes(qxfbtest::fbsContainer()), true},
        {"key of another certificate", seal(plaintext(good.ca, good.cert, fileBytes("rogue-client-key.der"))),
         false},
        {"client section not a certificate", seal(plaintext(good.ca, junk, good.key)), false},
        {"key section not a key", seal(plaintext(good.ca, good.cert, junk)), false},
        {"not a container", toBytes(std::string(36, 'x')), false},
    };
    for (const auto &c : cases) {
        const QxfbTlsIdentityRef id =
            qx_fb_decodeTlsIdentity(c.container.data(), static_cast<uint32_t>(c.container.size()));
        // Decoding hands out an object for a bad container too; whether it can serve a connection
        // is a separate question, asked on the next line.
        ASSERT_TRUE(id) << c.name;
        EXPECT_EQ(qx_fb_tlsIdentityUsable(id.get()), c.usable) << c.name;
    }
    EXPECT_FALSE(qx_fb_tlsIdentityUsable(nullptr));
}

// The same refusal as the tool shows it: status 1, one line saying what to
// do, and no working folder made.
TEST(TlsIdentity, SendToolRefusesAContainerWithTheKeyOfAnotherCertificate) {
    const Opened good = openContainer(toBytes(qxfbtest::fbsContainer()));
    ASSERT_EQ(good.status, CertStatus::Ok);
    const Bytes mismatched = seal(plaintext(good.ca, good.cert, fileBytes("rogue-client-key.der")));
    // Holds the container, the blob and the path for the working folder, and removes them when the
    // test ends.
    qxfbtest::TempDir dir;
    qxfbtest::writeFile(dir.file("mismatched.cert"), std::string(mismatched.begin(), mismatched.end()));
    qxfbtest::writeFile(dir.file("blob"), "x");
    const std::string tool = QXFB_BINARY_DIR "/tools/qxfb-send";
    std::vector<std::string> argv = {tool};
    // When a launch script lies beside the tool, the tool is started through it with /bin/sh; the
    // arguments that follow are the same.
    if (qxfbtest::fileExists(tool + ".launch")) argv = {"/bin/sh", tool + ".launch"};
    argv.insert(argv.end(), {"--server", "localhost", "--port", "9", "--cert", dir.file("mismatched.cert"),
                             "--guid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "--sid", "S", "--pid", "P",
                             "--pver", "1", "--plc", "en", "--ppf", "linux", "--blob", dir.file("blob"),
                             "--workdir", dir.file("wd")});
    const qxfbtest::ProgramResult r = qxfbtest::runProgram(argv);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("key can not be used"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; make one with qxfb-mkcert\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The folder does not exist before the run, so its absence shows that the tool stopped before
    // it set up any work.
    EXPECT_FALSE(qxfbtest::fileExists(dir.file("wd")));
}

TEST(TlsHook, LeavesTheRequestCopyEncrypted) {
    const Bytes container = toBytes(qxfbtest::fbsContainer());
    ASSERT_FALSE(container.empty());
    QxfbCertCopy copy{static_cast<uint8_t *>(std::malloc(container.size())),
                      static_cast<uint32_t>(container.size())};
    std::memcpy(copy.data, container.data(), container.size());
    // Two rounds on one copy, as when a handle connects twice. Were the container decrypted in
    // place, the first round would leave plaintext behind and the second would fail its digest.
    for (int connect = 0; connect < 2; ++connect) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        EXPECT_EQ(qx_fb_sslCtxFunction(nullptr, ctx, &copy), CURLE_OK) << "connect " << connect;
        SSL_CTX_free(ctx);
        EXPECT_EQ(Bytes(copy.data, copy.data + copy.size), container);
    }
    qx_fb_freeCertCopy(&copy);
    // Freeing also resets both fields, so the struct then looks like a request without a
    // certificate.
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.size, 0U);
}

// ---------------------------------------------------------------------------
// Requests against the reference server

struct Outcome {
    CURLcode rc;
    // HTTP status of the last transfer; 0 when no response arrived.
    long status;
};

// A request handle with the engine's TLS settings; `hookCalls` counts the
// hook's runs when given.
Outcome request(const std::string &container, const std::string &url, int times = 1,
                const std::function<void(CURL *)> &extra = nullptr, int *hookCalls = nullptr) {
    // Stands in front of the engine's hook: it counts the call and passes it on with the real
    // certificate copy, since libcurl hands a callback just one user pointer.
    struct Counting {
        QxfbCertCopy *copy;
        std::atomic<int> calls{0};
        static CURLcode hook(CURL *curl, void *ssl, void *user) {
            auto *self = static_cast<Counting *>(user);
            ++self->calls;
            return qx_fb_sslCtxFunction(curl, ssl, self->copy);
        }
    };
    // One byte more than needed, so that malloc is not asked for 0 bytes when the container is
    // empty. The size field keeps the true length.
    QxfbCertCopy copy{static_cast<uint8_t *>(std::malloc(container.size() + 1)),
                      static_cast<uint32_t>(container.size())};
    std::memcpy(copy.data, container.data(), container.size());
    Counting counting;
    counting.copy = &copy;

    CURL *curl = curl_easy_init();
    Outcome out{CURLE_FAILED_INIT, 0};
    if (curl == nullptr) return out;
    EXPECT_EQ(qx_fb_applyTlsSettings(curl, &copy), CURLE_OK);
    // Has to come after qx_fb_applyTlsSettings, which installs the engine's own hook; the two
    // options here replace it with the counting one.
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Counting::hook);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &counting);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Discards the body. It returns the full byte count because libcurl treats any other number as
    // a write error. The plus sign turns the lambda into a plain function pointer, which a
    // variadic call such as curl_easy_setopt needs.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char *, size_t size, size_t count, void *) { return size * count; });
    // Run after the settings above, so that a test can override any of them.
    if (extra) extra(curl);
    for (int i = 0; i < times; ++i) {
        out.rc = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
        // Stops at the first failure, so rc and status come from the transfer that failed, or from
        // the last one when all went well.
        if (out.rc != CURLE_OK) break;
    }
    curl_easy_cleanup(curl);
    // Freed only after the handle is gone, since the hook reads the copy through counting at each
    // new connection.
    qx_fb_freeCertCopy(&copy);
    if (hookCalls != nullptr) *hookCalls = counting.calls;
    return out;
}

// A check for a file that the server does not have. A 404 is thus the good outcome in these tests:
// it shows that the handshake worked and the request was read.
const std::string kCheckPath = "/2.5/fb_file_check/sha1/0000000000000000000000000000000000000000";

class TlsVersion : public ::testing::TestWithParam<const char *> {};

TEST_P(TlsVersion, ServerAcceptsTheContainerClientCertificate) {
    // Minimum and maximum are the same, so the server offers one version only and a handshake that
    // succeeds must have used it.
    FbsServer server(FbsServerCert::Good, {"--tls-min", GetParam(), "--tls-max", GetParam()});
    ASSERT_TRUE(server.running());
    qxfbtest::LogCapture log;
    const Outcome out = request(server.container(), server.url(kCheckPath));
    EXPECT_EQ(out.rc, CURLE_OK);
    EXPECT_EQ(out.status, 404);  // no such file: the request itself went through
    const auto seen = server.requests(1);
    ASSERT_EQ(seen.size(), 1U) << server.serverLog();
    EXPECT_EQ(qxfbtest::jsonField(seen[0], "tls"), std::string("TLSv") + GetParam());
    EXPECT_EQ(qxfbtest::jsonField(seen[0], "client_cn"), "fbs-test-client");
    EXPECT_EQ(qxfbtest::jsonField(seen[0], "sni"), "localhost");
    // A request that goes well must leave the log empty, so a stray TLS message fails here.
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

// TLS 1.0 and 1.1 are below OpenSSL's default security level and stay refused.
INSTANTIATE_TEST_SUITE_P(Versions, TlsVersion, ::testing::Values("1.2", "1.3"),
                         [](const ::testing::TestParamInfo<const char *> &tp) {
                             std::string name = std::string("TLS") + tp.param;
                             // GoogleTest allows no dot in a test name, so "TLS1.2" becomes
                             // "TLS12".
                             name.erase(name.find('.'), 1);
                             return name;
                         });

TEST(TlsRequest, AddressUrlIsCheckedAgainstTheCertificateAddresses) {
    FbsServer server;
    ASSERT_TRUE(server.running());
    const std::string port = std::to_string(server.port());
    // The certificate names 127.0.0.1 ...
    EXPECT_EQ(request(server.container(), "https://127.0.0.1:" + port + kCheckPath).rc, CURLE_OK);
    // ... but not 127.0.0.2 (the connection still goes to 127.0.0.1).
    qxfbtest::LogCapture log;
    curl_slist *connectTo =
        curl_slist_append(nullptr, ("127.0.0.2:" + port + ":127.0.0.1:" + port).c_str());
    const Outcome out =
        request(server.container(), "https://127.0.0.2:" + port + kCheckPath, 1,
                [&](CURL *curl) { curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo); });
    // libcurl does not copy the list, so it may be freed only now, after request() has cleaned up
    // its handle.
    curl_slist_free_all(connectTo);
    EXPECT_EQ(out.rc, CURLE_SSL_CONNECT_ERROR);
    // The log was started after the good request, so both counts belong to the refused one.
    EXPECT_EQ(countText(log, kHandshakeFailed), 1) << log.dump();
    EXPECT_EQ(countText(log, "[ERROR] SSL: server certificate not verified: IP address mismatch (64)"), 1)
        << log.dump();
}

// One way for a connection to fail, with the curl code and the single log line expected of it. The
// cases differ in the server's certificate, the host name, the container's CA or the client
// identity.
struct RefusedCase {
    const char *name;
    FbsServerCert serverCert;
    const char *host;    // URL host, resolved to 127.0.0.1
    const char *caFile;  // the container's CA
    const char *client;  // the container's client certificate: NAME.pem, NAME.key
    const char *tlsMax;  // the server's highest TLS version
    // The one ERROR that names the cause, beside the handshake message; null
    // when not checked (see ServerRefusesClientCertificate).
    const char *cause;
    // With TLS 1.3 a refused client certificate shows at the first read,
    // after the client's side of the handshake is done.
    CURLcode rc = CURLE_SSL_CONNECT_ERROR;
    bool notYetValid = false;  // the server presents a certificate valid from in ten years
};
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class RefusedServer : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedServer, HandshakeFailsAndItsCauseIsNamedOnce) {
    const RefusedCase &c = GetParam();
    // Declared before the server and so destroyed after it: the certificate files exist for as
    // long as the server runs.
    qxfbtest::TempDir certs;
    std::vector<std::string> args = {"--tls-max", c.tlsMax};
    if (c.notYetValid) {
        ASSERT_TRUE(writeNotYetValidServerCert(certs.path()));
        args.insert(args.end(), {"--cert", certs.path() + "/future-server.pem", "--key",
                                 certs.path() + "/future-server.key"});
    }
    FbsServer server(c.serverCert, args);
    ASSERT_TRUE(server.running());
    const std::string client = c.client;
    const std::string container = qxfbtest::makeCertContainer(
        fbsCertFile(c.caFile), fbsCertFile(client + ".pem"), fbsCertFile(client + ".key"));
    ASSERT_FALSE(container.empty());
    // The default places OpenSSL would look in point at the server's real
    // CA: only the container's CA may count.
    setenv("SSL_CERT_FILE", fbsCertFile("ca.pem").c_str(), 1);
    // The environment belongs to the whole process and is not put back, so the tests that run
    // later in it see these paths too.
    setenv("SSL_CERT_DIR", qxfbtest::fbsCertDir().c_str(), 1);

    const std::string port = std::to_string(server.port());
    const std::string resolve = std::string(c.host) + ":" + port + ":127.0.0.1";
    curl_slist *resolveList = curl_slist_append(nullptr, resolve.c_str());
    qxfbtest::LogCapture log;
    const Outcome out =
        request(container, "https://" + std::string(c.host) + ":" + port + kCheckPath, 1,
                [&](CURL *curl) { curl_easy_setopt(curl, CURLOPT_RESOLVE, resolveList); });
    curl_slist_free_all(resolveList);
    EXPECT_EQ(out.rc, c.rc);
    // The handshake message goes with CURLE_SSL_CONNECT_ERROR; a failure with another code must
    // not log it.
    EXPECT_EQ(countText(log, kHandshakeFailed), c.rc == CURLE_SSL_CONNECT_ERROR ? 1 : 0) << log.dump();
    if (c.cause != nullptr) {
        EXPECT_EQ(countText(log, c.cause), 1) << log.dump();
        // The total is the handshake message, where there is one, and the cause: normally 1 + 1 =
        // 2. A second cause, or the same one in other words, would raise it.
        EXPECT_EQ(countErrorsStartingWith(log, "[ERROR] SSL: "), countText(log, kHandshakeFailed) + 1)
            << log.dump();
    }
    EXPECT_FALSE(log.has(kParseFailed));
    // No request may have got through, not even one whose answer was lost.
    EXPECT_TRUE(server.requests().empty());
}

// The cases with a name in Tls12 repeat another case at the older version, because the cause has
// to be named alike in both. RogueServer and ContainerTrustsAnotherCa both lack a trusted issuer,
// but OpenSSL reports 20 for the first and 19 for the second, where the untrusted root itself is
// in the chain.
INSTANTIATE_TEST_SUITE_P(
    Certificates, RefusedServer,
    ::testing::Values(
        RefusedCase{"RogueServer", FbsServerCert::Rogue, "localhost", "ca.pem", "client", "1.3", kUnknownIssuer},
        RefusedCase{"RogueServerTls12", FbsServerCert::Rogue, "localhost", "ca.pem", "client", "1.2",
                    kUnknownIssuer},
        RefusedCase{"ExpiredServer", FbsServerCert::Expired, "localhost", "ca.pem", "client", "1.3",
                    "[ERROR] SSL: server certificate not verified: certificate has expired (10)"},
        RefusedCase{"NotYetValidServer", FbsServerCert::Good, "localhost", "ca.pem", "client", "1.3",
                    "[ERROR] SSL: server certificate not verified: certificate is not yet valid (9)",
                    CURLE_SSL_CONNECT_ERROR, true},
        RefusedCase{"NameNotInCertificate", FbsServerCert::Good, "other.test", "ca.pem", "client", "1.3",
                    "[ERROR] SSL: server certificate not verified: hostname mismatch (62)"},
        // The server sends its CA with its certificate: a self-signed one
        // that the container does not hold.
        RefusedCase{"ContainerTrustsAnotherCa", FbsServerCert::Good, "localhost", "rogue-ca.pem", "client", "1.3",
                    "[ERROR] SSL: server certificate not verified: self-signed certificate in certificate chain (19)"},
        // With TLS 1.2 the server refuses the client certificate during the
        // handshake. Its alert is not checked here: this server closes with
        // the rest of the client's flight unread, and the reset that follows
        // may overtake the alert (see ClientCertificateRefusalNamesTheAlert).
        RefusedCase{"ServerRefusesClientCertificate", FbsServerCert::Good, "localhost", "ca.pem", "rogue-client",
                    "1.2", nullptr},
        // The server's chain runs through the container's own client
        // certificate, which is marked as a CA: a device key must not be
        // able to vouch for a server.
        RefusedCase{"ChainThroughTheClientCertificate", FbsServerCert::ThroughClient, "localhost", "ca.pem",
                    "client-ca", "1.3", kThroughClient},
        RefusedCase{"ChainThroughTheClientCertificateTls12", FbsServerCert::ThroughClient, "localhost", "ca.pem",
                    "client-ca", "1.2", kThroughClient}),
    [](const ::testing::TestParamInfo<RefusedCase> &tp) { return std::string(tp.param.name); });

// A server that refuses the client certificate: its alert named. With TLS
// 1.2 during the handshake; with TLS 1.3 the server judges the certificate
// after the client's side of the handshake is done, so the request fails at
// its first read and only the alert says why.
TEST(TlsRequest, ClientCertificateRefusalNamesTheAlert) {
    struct Case {
        int maxVersion;
        CURLcode rc;
        // How often the handshake message is expected: once when the refusal falls within the
        // handshake, not at all when it comes after.
        int handshakeMessages;
    };
    for (const Case &c : {Case{TLS1_2_VERSION, CURLE_SSL_CONNECT_ERROR, 1}, Case{TLS1_3_VERSION, CURLE_RECV_ERROR, 0}}) {
        SCOPED_TRACE(c.maxVersion);
        qxfbtest::RawTlsOptions options;
        // The request below uses the usual client certificate from the test CA, which this server
        // does not trust.
        options.clientCa = "rogue-ca.pem";
        options.maxVersion = c.maxVersion;
        // The answer is a complete 200, so if the server let the client in, the request would
        // succeed and the checks below would fail.
        qxfbtest::RawTlsServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", options);
        ASSERT_TRUE(server.running());
        qxfbtest::LogCapture log;
        const Outcome out =
            request(qxfbtest::fbsContainer(), "https://localhost:" + std::to_string(server.port()) + kCheckPath);
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(countText(log, kRefusedUnknownCa), 1) << log.dump();
        EXPECT_EQ(countText(log, kHandshakeFailed), c.handshakeMessages) << log.dump();
        // The alert line is the one added: 1 + 1 = 2 errors with TLS 1.2 and 0 + 1 = 1 with TLS
        // 1.3.
        EXPECT_EQ(countErrorsStartingWith(log, "[ERROR] SSL: "), c.handshakeMessages + 1) << log.dump();
        EXPECT_EQ(server.answered(), 0);
    }
}

// The same containers are good against a server with an ordinary chain, so
// the refusals above come from the chain alone; the EC client key works as
// well as the RSA one.
TEST(TlsRequest, ContainersOfEachKindReachAnOrdinaryServer) {
    FbsServer server;
    ASSERT_TRUE(server.running());
    // One request follows the other in this order, so the server's records have it too and seen[1]
    // is the one of client-ec.
    for (const char *client : {"client", "client-ec", "client-ca"}) {
        const std::string name = client;
        const std::string container = qxfbtest::makeCertContainer(
            fbsCertFile("ca.pem"), fbsCertFile(name + ".pem"), fbsCertFile(name + ".key"));
        ASSERT_FALSE(container.empty()) << name;
        qxfbtest::LogCapture log;
        const Outcome out = request(container, server.url(kCheckPath));
        EXPECT_EQ(out.rc, CURLE_OK) << name << log.dump();
        EXPECT_EQ(out.status, 404) << name;
    }
    const auto seen = server.requests(3);
    ASSERT_EQ(seen.size(), 3U) << server.serverLog();
    EXPECT_EQ(qxfbtest::jsonField(seen[1], "client_cn"), "fbs-test-client-ec");
}

TEST(TlsRequest, ConcurrentRequestsUseTheirOwnContainers) {
    FbsServer server;
    ASSERT_TRUE(server.running());
    std::string damaged = server.container();
    // Changes one bit and keeps the size, so the container passes the size rule and is refused
    // when opened.
    damaged[damaged.size() / 2] ^= 0x10;
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    // One slot for each request, t * kRounds + r: thread 2 in round 3 writes slot 11. No two
    // threads share a slot, so no lock is needed, and the slots are read only after the joins.
    std::vector<CURLcode> results(kThreads * kRounds, CURLE_FAILED_INIT);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0, 2 and 4 use the good container and the odd ones the damaged one, at the
            // same time. If the decoded identity leaked from one request to another, a result
            // would be wrong on either side.
            const std::string &mine = t % 2 == 0 ? server.container() : damaged;
            for (int r = 0; r < kRounds; ++r) {
                results[t * kRounds + r] = request(mine, server.url(kCheckPath)).rc;
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int r = 0; r < kRounds; ++r) {
            EXPECT_EQ(results[t * kRounds + r], t % 2 == 0 ? CURLE_OK : CURLE_SSL_CONNECT_ERROR)
                << "thread " << t << " round " << r;
        }
    }
    // Three good threads with four rounds make 12 requests; the damaged containers must not add
    // one.
    EXPECT_EQ(server.requests(kThreads / 2 * kRounds).size(), size_t{kThreads / 2 * kRounds});
}

TEST(TlsRequest, EveryConnectOfOneHandleLoadsTheContainerAfresh) {
    FbsServer server;
    ASSERT_TRUE(server.running());
    int hookCalls = 0;
    const Outcome out = request(
        server.container(), server.url(kCheckPath), 3,
        [](CURL *curl) {
            // A new connection for each transfer, closed after use. Without these two options
            // libcurl would reuse the first connection and the hook would run once, not three
            // times.
            curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        },
        &hookCalls);
    EXPECT_EQ(out.rc, CURLE_OK);
    EXPECT_EQ(out.status, 404);
    EXPECT_EQ(hookCalls, 3);
    EXPECT_EQ(server.requests(3).size(), 3U);
}

TEST(TlsRequest, ChainCertificateIsPresented) {
    FbsServer server;
    ASSERT_TRUE(server.running());
    const std::string withChain =
        qxfbtest::makeCertContainer(fbsCertFile("ca.pem"), fbsCertFile("client-inter.pem"),
                                    fbsCertFile("client-inter.key"), fbsCertFile("inter-ca.pem"));
    // The same certificate and key as above, without the intermediate that links them to the CA.
    const std::string withoutChain = qxfbtest::makeCertContainer(
        fbsCertFile("ca.pem"), fbsCertFile("client-inter.pem"), fbsCertFile("client-inter.key"));
    ASSERT_FALSE(withChain.empty());
    ASSERT_FALSE(withoutChain.empty());

    EXPECT_EQ(request(withChain, server.url(kCheckPath)).rc, CURLE_OK);
    // Read before the second request, so the one record is that of the container with the chain.
    const auto seen = server.requests(1);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(qxfbtest::jsonField(seen[0], "client_cn"), "fbs-test-client-inter");
    // The server can not verify the client certificate without its issuer.
    EXPECT_NE(request(withoutChain, server.url(kCheckPath)).rc, CURLE_OK);
}

TEST(TlsRequest, NothingOfTheContainerIsLogged) {
    FbsServer server;
    ASSERT_TRUE(server.running());
    qxfbtest::LogCapture log;
    const Bytes good = toBytes(server.container());
    const Opened opened = openContainer(good);
    ASSERT_EQ(opened.status, CertStatus::Ok);
    // As a string, so that the raw key bytes can be searched for in the log texts.
    const std::string key(opened.key.begin(), opened.key.end());

    EXPECT_EQ(request(server.container(), server.url(kCheckPath)).rc, CURLE_OK);
    Bytes damaged = good;
    // Same size, other contents. With the good request before it and the rogue server after it,
    // the log sees a success, a container that does not open and a failed handshake.
    damaged[100] ^= 1;
    EXPECT_EQ(request(std::string(damaged.begin(), damaged.end()), server.url(kCheckPath)).rc,
              CURLE_SSL_CONNECT_ERROR);
    ASSERT_TRUE(server.restart(FbsServerCert::Rogue));
    EXPECT_EQ(request(server.container(), server.url(kCheckPath)).rc, CURLE_SSL_CONNECT_ERROR);

    static const char kHex[] = "0123456789abcdef";
    std::string keyHex, keyHexUpper;
    for (size_t i = 0; i < 16; ++i) {
        // Takes bytes 40 to 55 of the key, the same 16 that substr(40, 16) cuts out below. The
        // high four bits come first: 0xA7 becomes "a7".
        const auto b = static_cast<uint8_t>(key[40 + i]);  // inside the modulus
        keyHex += kHex[b >> 4];
        keyHex += kHex[b & 15];
    }
    for (char ch : keyHex) keyHexUpper += static_cast<char>(std::toupper(ch));
    // Without a record the loop below would check nothing and the test would pass for no reason.
    ASSERT_FALSE(log.records().empty());
    for (const auto &r : log.records()) {
        EXPECT_EQ(r.text.find(key.substr(40, 16)), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(keyHex), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(keyHexUpper), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("-----BEGIN"), std::string::npos) << r.text;
        // Even the lengths of the container and of the key must not show up in a message.
        EXPECT_EQ(r.text.find(std::to_string(good.size())), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(std::to_string(key.size())), std::string::npos) << r.text;
    }
}

TEST(TlsSettings, CopyOfTheCertOptionIsExact) {
    QX_FB_CTX ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // Starts with a pointer and size that can not be real, so the checks below show that the call
    // sets both fields itself, and that it does not free or read what was there.
    QxfbCertCopy copy{reinterpret_cast<uint8_t *>(1), 99};
    ASSERT_TRUE(qx_fb_copyCert(&ctx, &copy));  // CERT never set
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.size, 0U);

    const Bytes bytes = {9, 8, 7, 6, 5};
    // The stored form of the option: a 4-byte size in the machine's own byte order, then the
    // bytes.
    uint8_t stored[4 + 5];
    const uint32_t size = 5;
    std::memcpy(stored, &size, 4);
    std::memcpy(stored + 4, bytes.data(), 5);
    ctx.pCert = stored;
    ASSERT_TRUE(qx_fb_copyCert(&ctx, &copy));
    ASSERT_EQ(copy.size, 5U);
    // The copy must be a block of its own, so that it does not change or vanish with the stored
    // option.
    EXPECT_NE(copy.data, stored + 4);
    EXPECT_EQ(Bytes(copy.data, copy.data + copy.size), bytes);
    qx_fb_freeCertCopy(&copy);
    qx_fb_freeCertCopy(&copy);  // twice is harmless
    EXPECT_EQ(copy.data, nullptr);
}

// A container is decoded once per CERT setting: requests share the decoded
// identity until CERT is set again (or holds other bytes, as when another
// process of a shared context changed it).
TEST(TlsIdentity, DecodedOncePerCertSetting) {
    QX_FB_CTX ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // Builds the stored form, size word and then container, and points ctx at it. The returned
    // pointer owns that memory, so the caller has to keep it for as long as ctx.pCert is in use.
    auto store = [&](const std::string &container) {
        std::vector<uint8_t> *buf = new std::vector<uint8_t>(4 + container.size());
        const auto size = static_cast<uint32_t>(container.size());
        std::memcpy(buf->data(), &size, 4);
        std::memcpy(buf->data() + 4, container.data(), container.size());
        ctx.pCert = buf->data();
        return std::unique_ptr<std::vector<uint8_t>>(buf);
    };
    auto first = store(qxfbtest::fbsContainer());
    const QxfbTlsIdentityRef a = qx_fb_ctxTlsIdentity(&ctx);
    const QxfbTlsIdentityRef b = qx_fb_ctxTlsIdentity(&ctx);
    ASSERT_TRUE(a);
    // The same object, not just an equal one: the second call must not decode again.
    EXPECT_EQ(a.get(), b.get());

    qx_fb_forgetTlsIdentity(&ctx);
    const QxfbTlsIdentityRef c = qx_fb_ctxTlsIdentity(&ctx);
    ASSERT_TRUE(c);
    // The bytes in ctx are unchanged, so only the call to forget can have caused a new decode. As
    // a is still held, its address can not have been given to the new identity; the serials must
    // differ as well.
    EXPECT_NE(a.get(), c.get());
    EXPECT_NE(qx_fb_tlsIdentitySerial(a.get()), qx_fb_tlsIdentitySerial(c.get()));

    // No call to forget this time: the changed bytes alone have to lead to a new identity.
    auto second = store(qxfbtest::makeCertContainer(fbsCertFile("ca.pem"), fbsCertFile("client-ec.pem"),
                                                    fbsCertFile("client-ec.key")));
    const QxfbTlsIdentityRef d = qx_fb_ctxTlsIdentity(&ctx);
    ASSERT_TRUE(d);
    EXPECT_NE(c.get(), d.get());

    // Each identity serves its connections, also after it was replaced.
    for (const QxfbTlsIdentityRef &id : {a, d}) {
        // Carries no container bytes, only the decoded identity, so the hook has to take
        // certificate and key from id.
        QxfbCertCopy copy{nullptr, 0, id};
        SSL_CTX *sslCtx = SSL_CTX_new(TLS_client_method());
        EXPECT_EQ(qx_fb_sslCtxFunction(nullptr, sslCtx, &copy), CURLE_OK);
        ASSERT_NE(SSL_CTX_get0_privatekey(sslCtx), nullptr);
        // a came from the RSA container and d from the EC one, so the key type shows which
        // identity was installed.
        EXPECT_EQ(EVP_PKEY_get_base_id(SSL_CTX_get0_privatekey(sslCtx)),
                  id == a ? EVP_PKEY_RSA : EVP_PKEY_EC);
        SSL_CTX_free(sslCtx);
        qx_fb_freeCertCopy(&copy);
    }
    // ctx ends with this test, so the identity remembered for it is dropped first.
    qx_fb_forgetTlsIdentity(&ctx);
}

TEST(TlsSettings, EmptyCopyRefusesEveryConnect) {
    qxfbtest::LogCapture log;
    // The copy holds a null pointer and size 0. The hook has to refuse that itself, since a
    // context without the container's CA and key must not be used to connect.
    HookRun run = runHook(Bytes());
    SSL_CTX_free(run.ctx);
    EXPECT_EQ(run.rc, CURLE_SSL_CONNECT_ERROR);
    EXPECT_TRUE(log.has(kParseFailed, QX_FB_LOG_ERROR));
    const auto r = log.records();
    // One message for one refusal, logged under the function name checked next.
    ASSERT_EQ(r.size(), 1U);
    EXPECT_EQ(r[0].function, "qxfb_ssl_connect");
}

}  // namespace
