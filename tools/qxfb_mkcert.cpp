// qxfb-mkcert: makes and checks the certificate containers that the engine
// takes as its CERT option.
//
// A container holds the CA certificate that the feedback server must chain
// to, the client certificate (optionally with one chain certificate) and the
// client's private key (RSA, or EC on P-256, P-384 or P-521), encrypted
// under the container key this engine was built with. Inputs may be PEM or
// DER; keys may be PKCS#1, SEC1 or PKCS#8 (unencrypted) and are stored in
// their type's own DER form (PKCS#1 for RSA, SEC1 for EC). Key material is
// never printed.
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <qxfbeng.h>

#include "crypto/qxfb_sha1.h"
#include "qxfb_crypt.h"
#include "tls/qxfb_tls.h"

namespace {

constexpr const char kProg[] = "qxfb-mkcert";
// Certificates and keys are a few KiB; the limit keeps every length of the
// container far from 32-bit overflow.
constexpr size_t kMaxInputSize = 1U << 20;

using Bytes = std::vector<uint8_t>;

const char kUsage[] =
    "Usage: qxfb-mkcert --ca FILE --cert FILE [--chain FILE] --key FILE -o OUT [--allow-expired]\n"
    "       qxfb-mkcert --check FILE [--allow-expired]\n"
    "       qxfb-mkcert --help | --version\n"
    "\n"
    "Makes a certificate container for the engine's CERT option, or checks one.\n"
    "\n"
    "  --ca FILE      CA certificate the feedback server's certificate must chain to\n"
    "                 (exactly one certificate)\n"
    "  --cert FILE    client certificate; a second certificate in the same file is\n"
    "                 taken as its chain certificate\n"
    "  --chain FILE   the certificate that issued the client certificate (optional)\n"
    "  --key FILE     the client's private key, not encrypted: RSA (PKCS#1 or PKCS#8)\n"
    "                 or EC on P-256, P-384 or P-521 (SEC1 or PKCS#8)\n"
    "  -o, --output OUT\n"
    "                 container file to write (mode 0600)\n"
    "  --check FILE   verify a container and describe what it holds (sizes, subjects,\n"
    "                 issuers, validity, key size, whether key and certificate match)\n"
    "  --allow-expired\n"
    "                 accept certificates outside their validity period (expired or\n"
    "                 not yet valid); without it such a certificate is refused and\n"
    "                 --check fails on it\n"
    "  --version      print the engine version and exit\n"
    "\n"
    "Certificates and keys may be PEM or DER (detected from the content). The key is\n"
    "stored as PKCS#1 DER (RSA) or SEC1 DER (EC). The container is encrypted with\n"
    "the container key this engine was built with; an engine built with another key\n"
    "can not read it.\n"
    "Exit status: 0 success, 1 bad input or bad container (a certificate outside\n"
    "its validity period included), 2 usage error.\n";

// These deleters let unique_ptr release an object with the OpenSSL call that fits its type. They
// have no state, so an X509Ptr, PkeyPtr or BioPtr can be built from a bare pointer, and a null
// result needs no special handling.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Bytes that may hold key material: wiped when released.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : v_(n) {}
    ~SecretBytes() { wipe(); }
    // Copying is disabled because a copy would be one more place that holds key bytes. Functions
    // that produce such bytes therefore take a SecretBytes pointer and fill it in place, as
    // readInput and keyDer do.
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    Bytes &get() { return v_; }
    const Bytes &get() const { return v_; }
    void wipe() {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
        // about to be freed. The vector keeps its length; just its contents are overwritten.
        if (!v_.empty()) OPENSSL_cleanse(v_.data(), v_.size());
    }

private:
    Bytes v_;
};

// Every failure ends the program with one line on stderr.
[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "%s: %s\n", kProg, message.c_str());
    std::exit(1);
}

// Status 2 sets a wrong command line apart from the status 1 that fail gives for bad input or a
// bad container, so a script can tell the two cases from each other.
[[noreturn]] void usageError(const std::string &message) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kProg, message.c_str());
    std::exit(2);
}

bool readWhole(const std::string &path, Bytes *out, std::string *why) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    out->clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // The size is tested before the block is appended, so *out stays within the limit. A file
        // of exactly 1048576 bytes is still accepted; one byte more is refused.
        if (out->size() + n > kMaxInputSize) {
            std::fclose(f);
            *why = "larger than " + std::to_string(kMaxInputSize) + " bytes";
            return false;
        }
        out->insert(out->end(), buf, buf + n);
    }
    // fread returns 0 at the end of the file and on a read error alike. Without ferror, a file
    // that was read in part would pass for a complete one.
    const bool ok = !std::ferror(f);
    if (!ok) *why = std::strerror(errno);
    std::fclose(f);
    OPENSSL_cleanse(buf, sizeof buf);
    return ok;
}

// The option name in `what` and the path go into the message, so the user sees which input was
// bad. An empty file is refused here, so the PEM test and the decoders get at least one byte.
void readInput(const std::string &what, const std::string &path, SecretBytes *out) {
    std::string why;
    if (!readWhole(path, &out->get(), &why)) fail(what + " " + path + ": " + why);
    if (out->get().empty()) fail(what + " " + path + ": empty file");
}

// The marker is looked for in the whole content, not just at the start, because PEM files often
// have readable text before the first block. sizeof kMarker - 1 leaves out the terminating NUL,
// which would not be found in such a file.
bool isPem(const Bytes &data) {
    static const char kMarker[] = "-----BEGIN ";
    const char *begin = reinterpret_cast<const char *>(data.data());
    return std::search(begin, begin + data.size(), kMarker, kMarker + sizeof kMarker - 1) !=
           begin + data.size();
}

BioPtr memBio(const Bytes &data) {
    // The BIO reads the caller's memory and makes no copy, so `data` must stay alive and unchanged
    // as long as the BIO is used. The callers declare the bytes first, so the BIO is destroyed
    // before them. The cast to int fits because readWhole stops at 1 MiB.
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) fail("out of memory");
    return bio;
}

// All certificates of a PEM or DER file, in file order.
std::vector<X509Ptr> loadCerts(const std::string &what, const std::string &path) {
    // A PEM file with certificates may also contain the private key, so certificate input goes
    // through the wiped buffer too.
    SecretBytes data;
    readInput(what, path, &data);
    std::vector<X509Ptr> certs;
    if (isPem(data.get())) {
        BioPtr bio = memBio(data.get());
        for (;;) {
            X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            if (x == nullptr) break;
            certs.emplace_back(x);
        }
        // The loop above ends when OpenSSL finds no further certificate, and that leaves an entry
        // in its error queue. It is cleared so that it is not taken for the cause of a later
        // failure.
        ERR_clear_error();
    } else {
        const uint8_t *p = data.get().data();
        const uint8_t *end = p + data.get().size();
        while (p < end) {
            // d2i_X509 moves p past the certificate it has read, so certificates written one after
            // another are taken in turn. With sizes 1200 and 900, p stands at 0, then 1200, then
            // 2100, which is the end. Bytes that do not decode stop the program with their offset.
            X509 *x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
            if (x == nullptr) {
                fail(what + " " + path + ": not a DER certificate at byte " +
                     std::to_string(p - data.get().data()));
            }
            certs.emplace_back(x);
        }
    }
    if (certs.empty()) fail(what + " " + path + ": no certificate found");
    return certs;
}

// Returning -1 makes OpenSSL give up on a key that needs a passphrase. Without a callback it would
// prompt on the terminal, which would block a script.
int noPassphrase(char *, int, int, void *) { return -1; }

// The curve of an EC key ("" for other keys or an unnamed curve).
std::string curveName(const EVP_PKEY *key) {
    char name[64] = {};
    size_t len = 0;
    // Both a key of another type and a failed lookup of the group name end in "". keyTypeAccepted
    // compares the result with three fixed names, so "" means refused there.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(key, "group", name, sizeof name, &len) != 1) {
        return "";
    }
    return std::string(name, len);
}

// RSA, or EC on a curve that TLS clients and servers sign with.
bool keyTypeAccepted(const EVP_PKEY *key) {
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return true;
    const std::string curve = curveName(key);
    // These are OpenSSL's names, in which P-256 is called prime256v1. A further curve has to be
    // added under the name that curveName returns, not under its NIST name.
    return curve == "prime256v1" || curve == "secp384r1" || curve == "secp521r1";
}

// "RSA, 2048 bits" or "EC prime256v1, 256 bits".
std::string keyText(const EVP_PKEY *key) {
    const std::string kind = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? "RSA"
                             : EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? "EC " + curveName(key)
                                                                         : "other";
    return kind + ", " + std::to_string(EVP_PKEY_get_bits(key)) + " bits";
}

PkeyPtr loadKey(const std::string &path) {
    SecretBytes data;
    readInput("--key", path, &data);
    PkeyPtr key;
    if (isPem(data.get())) {
        const std::string text(data.get().begin(), data.get().end());
        // The word stands in both encrypted PEM forms: in the "BEGIN ENCRYPTED PRIVATE KEY" line
        // and in the "Proc-Type: 4,ENCRYPTED" header. Testing for it gives a clear message where
        // decoding would just fail.
        if (text.find("ENCRYPTED") != std::string::npos) {
            fail("--key " + path + ": encrypted keys are not supported; decrypt it first");
        }
        BioPtr bio = memBio(data.get());
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    } else {
        const uint8_t *p = data.get().data();
        const long len = static_cast<long>(data.get().size());
        key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
        // A decoder can succeed and still leave bytes over, so a key counts only when p has
        // reached the end of the file. The first attempt may have moved p, so it goes back to the
        // start before the second one, which works out the key type from the data.
        if (!key || p != data.get().data() + len) {
            p = data.get().data();
            key.reset(d2i_AutoPrivateKey(nullptr, &p, len));
            if (key && p != data.get().data() + len) key.reset();
        }
    }
    // The first DER attempt can fail and leave errors queued although the second one succeeded.
    // The key pointer alone decides the result, so the queue is emptied for both paths.
    ERR_clear_error();
    if (!key) fail("--key " + path + ": not a private key in PEM or DER form");
    if (!keyTypeAccepted(key.get())) {
        fail("--key " + path + ": neither an RSA key nor an EC key on P-256, P-384 or P-521");
    }
    return key;
}

Bytes certDer(const X509 *cert) {
    unsigned char *buf = nullptr;
    // Given a null buffer, OpenSSL allocates the output itself. The bytes are copied into the
    // vector, and the buffer has to go back through OPENSSL_free.
    const int n = i2d_X509(cert, &buf);
    if (n <= 0) fail("can not encode a certificate as DER");
    Bytes out(buf, buf + n);
    OPENSSL_free(buf);
    return out;
}

// The type-specific DER form: PKCS#1 RSAPrivateKey for RSA, SEC1
// ECPrivateKey for EC.
void keyDer(EVP_PKEY *key, SecretBytes *out) {
    unsigned char *buf = nullptr;
    const int n = i2d_PrivateKey(key, &buf);
    if (n <= 0) fail("can not encode the key as DER");
    out->get().assign(buf, buf + n);
    // This buffer holds the private key unencrypted, so it is overwritten before it is freed,
    // unlike the one in certDer.
    OPENSSL_clear_free(buf, static_cast<size_t>(n));
}

// Writes the low 32 bits with the highest byte first: a length of 1322 (0x52A) becomes 00 00 05
// 2A. The inputs are limited to 1 MiB, so no length loses bits here.
void appendBe32(Bytes *out, size_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    out->push_back(static_cast<uint8_t>(v >> 24));
    out->push_back(static_cast<uint8_t>(v >> 16));
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

void appendRandom(Bytes *out, size_t n) {
    // Zero is a normal request: makeContainer asks for no filler when the plaintext already ends
    // on a multiple of 8.
    if (n == 0) return;
    const size_t at = out->size();
    out->resize(at + n);
    if (RAND_bytes(out->data() + at, static_cast<int>(n)) != 1) fail("no random bytes available");
}

void writeOutput(const std::string &path, const Bytes &data) {
    // The data goes to a temporary file beside the target, because rename replaces the target in
    // one step only within one file system. A failed run leaves the old container in place, and a
    // reader sees the old file or the complete new one.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail(path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close and unlink may change errno, so the value is saved before the cleanup and used
            // for the message.
            const int err = errno;
            close(fd);
            unlink(tmp.c_str());
            fail(path + ": " + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    // The data is forced to disk before the rename. In the other order, a power loss could leave
    // the final name on a file whose contents were not written yet.
    if (fsync(fd) != 0 || close(fd) != 0) {
        const int err = errno;
        unlink(tmp.c_str());
        fail(path + ": " + std::strerror(err));
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(tmp.c_str());
        fail(path + ": " + std::strerror(err));
    }
}

std::string nameText(const X509_NAME *name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) fail("out of memory");
    // Removing the ESC_MSB flag prints letters outside ASCII as they are and not as backslash
    // escapes.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char *text = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &text);
    // `text` points into the BIO's own memory and has no terminating NUL. The string is therefore
    // built from pointer and length while the BIO still exists.
    return std::string(text, static_cast<size_t>(n));
}

std::string timeText(const ASN1_TIME *t) {
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    if (ASN1_TIME_to_tm(t, &tm) != 1) return "(unreadable)";
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

enum class Validity { Now, Expired, NotYet };

Validity validityNow(const X509 *cert) {
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) return Validity::Expired;
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) return Validity::NotYet;
    return Validity::Now;
}

// Refuses a certificate outside its validity period unless allowed.
void requireValidNow(const std::string &what, const X509 *cert, bool allowExpired) {
    const Validity v = validityNow(cert);
    if (allowExpired || v == Validity::Now) return;
    const std::string problem = v == Validity::Expired
                                    ? "expired on " + timeText(X509_get0_notAfter(cert))
                                    : "not valid before " + timeText(X509_get0_notBefore(cert));
    fail(what + " is " + problem +
         "; give a certificate valid now, or --allow-expired to use it anyway");
}

struct MakeArgs {
    std::string ca, cert, chain, key, output;
    bool allowExpired = false;
};

int makeContainer(const MakeArgs &args) {
    std::vector<X509Ptr> ca = loadCerts("--ca", args.ca);
    if (ca.size() != 1) {
        fail("--ca " + args.ca + ": holds " + std::to_string(ca.size()) +
             " certificates; give exactly one");
    }
    std::vector<X509Ptr> client = loadCerts("--cert", args.cert);
    if (!args.chain.empty()) {
        std::vector<X509Ptr> chain = loadCerts("--chain", args.chain);
        for (auto &c : chain) client.push_back(std::move(c));
    }
    if (client.size() > 2) {
        fail("the client certificate and its chain hold " + std::to_string(client.size()) +
             " certificates; at most two (the client certificate and its issuer) fit");
    }
    requireValidNow("--ca " + args.ca + ": the CA certificate", ca[0].get(), args.allowExpired);
    requireValidNow("--cert " + args.cert + ": the client certificate", client[0].get(),
                    args.allowExpired);
    if (client.size() == 2) {
        requireValidNow((args.chain.empty() ? "--cert " + args.cert : "--chain " + args.chain) +
                            ": the chain certificate",
                        client[1].get(), args.allowExpired);
    }
    if (client.size() == 2 && X509_check_issued(client[1].get(), client[0].get()) != X509_V_OK) {
        fail("the chain certificate did not issue the client certificate");
    }
    PkeyPtr key = loadKey(args.key);
    if (X509_check_private_key(client[0].get(), key.get()) != 1) {
        ERR_clear_error();
        fail("the key does not belong to the client certificate");
    }

    const Bytes caDer = certDer(ca[0].get());
    Bytes clientDer = certDer(client[0].get());
    if (client.size() == 2) {
        const Bytes chainDer = certDer(client[1].get());
        clientDer.insert(clientDer.end(), chainDer.begin(), chainDer.end());
    }
    SecretBytes pkcs1;
    keyDer(key.get(), &pkcs1);

    SecretBytes plain;
    Bytes &p = plain.get();
    p.reserve(32 + caDer.size() + clientDer.size() + pkcs1.get().size());
    appendRandom(&p, QXFB_CERT_LEAD_SIZE);
    appendBe32(&p, caDer.size());
    p.insert(p.end(), caDer.begin(), caDer.end());
    appendBe32(&p, clientDer.size());
    p.insert(p.end(), clientDer.begin(), clientDer.end());
    appendBe32(&p, pkcs1.get().size());
    p.insert(p.end(), pkcs1.get().begin(), pkcs1.get().end());
    appendRandom(&p, (8U - p.size() % 8U) % 8U);

    Bytes container(p.size() + QXFB_CERT_DIGEST_SIZE);
    std::memcpy(container.data(), p.data(), p.size());
    sha1(p.data(), static_cast<uint32_t>(p.size()), container.data() + p.size());
    qx_fb_encryptCertContainer(container.data(), static_cast<uint32_t>(p.size()));
    if (!qx_fb_isCertContainerSize(static_cast<uint32_t>(container.size()))) {
        fail("internal error: container size rule not met");
    }
    writeOutput(args.output, container);
    return 0;
}

// ---------------------------------------------------------------------------
// --check

void describeCert(const char *title, const X509 *cert) {
    std::printf("%s:\n", title);
    std::printf("  subject: %s\n", nameText(X509_get_subject_name(cert)).c_str());
    std::printf("  issuer:  %s\n", nameText(X509_get_issuer_name(cert)).c_str());
    const ASN1_TIME *notBefore = X509_get0_notBefore(cert);
    const ASN1_TIME *notAfter = X509_get0_notAfter(cert);
    const Validity v = validityNow(cert);
    const char *state = v == Validity::Expired  ? "  EXPIRED"
                        : v == Validity::NotYet ? "  NOT YET VALID"
                                                : "";
    std::printf("  valid:   %s to %s%s\n", timeText(notBefore).c_str(), timeText(notAfter).c_str(),
                state);
    EVP_PKEY *pub = X509_get0_pubkey(cert);
    if (pub != nullptr) {
        std::printf("  public key: %s\n", keyText(pub).c_str());
    }
}

int checkContainer(const std::string &path, bool allowExpired) {
    Bytes container;
    std::string why;
    if (!readWhole(path, &container, &why)) fail(path + ": " + why);
    const auto n = static_cast<uint32_t>(container.size());
    if (!qx_fb_isCertContainerSize(n)) {
        fail(path + ": not a certificate container: " + std::to_string(n) +
             " bytes (a container is more than 28 bytes long and 4 more than a multiple of 8)");
    }
    SecretBytes scratch(n - QXFB_CERT_DIGEST_SIZE);
    CertSections s;
    switch (qx_fb_openCertContainer(container.data(), n, scratch.get().data(), &s)) {
        case CertStatus::Ok: break;
        case CertStatus::BadSize: fail(path + ": not a certificate container (size)");
        case CertStatus::BadDigest:
            fail(path +
                 ": digest mismatch: the container is damaged or was made with another "
                 "container key");
        case CertStatus::BadLayout:
            fail(path + ": section lengths reach past the end of the container");
    }

    const uint8_t *p = s.pCa;
    X509Ptr ca(d2i_X509(nullptr, &p, static_cast<long>(s.nCaLen)));
    if (!ca) fail(path + ": section 1 is not a DER certificate");
    const auto caUnused = static_cast<uint32_t>(s.nCaLen - static_cast<uint32_t>(p - s.pCa));

    p = s.pCert;
    X509Ptr client(d2i_X509(nullptr, &p, static_cast<long>(s.nCertLen)));
    if (!client) fail(path + ": section 2 does not begin with a DER certificate");
    X509Ptr chain;
    const auto clientUsed = static_cast<uint32_t>(p - s.pCert);
    if (clientUsed < s.nCertLen) {
        chain.reset(d2i_X509(nullptr, &p, static_cast<long>(s.nCertLen - clientUsed)));
        if (!chain) fail(path + ": the bytes after the client certificate are not a certificate");
    }
    const auto certUnused = static_cast<uint32_t>(s.nCertLen - static_cast<uint32_t>(p - s.pCert));

    p = s.pKey;
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(s.nKeyLen)));
    if (!key || !keyTypeAccepted(key.get())) fail(path + ": section 3 is not an RSA or EC private key");
    const bool keyMatches = X509_check_private_key(client.get(), key.get()) == 1;
    ERR_clear_error();

    const uint32_t used = 20U + s.nCaLen + s.nCertLen + s.nKeyLen;
    std::printf("container: %s\n", path.c_str());
    std::printf("  size: %u bytes (%u encrypted, %u digest), filler %u bytes\n", n,
                n - QXFB_CERT_DIGEST_SIZE, QXFB_CERT_DIGEST_SIZE, n - QXFB_CERT_DIGEST_SIZE - used);
    std::printf("  digest: ok\n");
    std::printf("  section 1 (CA certificate): %u bytes", s.nCaLen);
    if (caUnused != 0) std::printf(", %u unused bytes after the certificate", caUnused);
    std::printf("\n  section 2 (client certificate%s): %u bytes", chain ? " and chain" : "",
                s.nCertLen);
    if (certUnused != 0) std::printf(", %u unused bytes after the certificates", certUnused);
    std::printf("\n  section 3 (private key): %u bytes\n", s.nKeyLen);
    describeCert("CA certificate", ca.get());
    describeCert("client certificate", client.get());
    if (chain) {
        describeCert("chain certificate", chain.get());
        std::printf("  issued the client certificate: %s\n",
                    X509_check_issued(chain.get(), client.get()) == X509_V_OK ? "yes" : "NO");
    }
    std::printf("private key:\n  %s\n  matches the client certificate: %s\n", keyText(key.get()).c_str(),
                keyMatches ? "yes" : "NO");
    std::fflush(stdout);
    if (!keyMatches) fail(path + ": the key does not belong to the client certificate");
    requireValidNow(path + ": the CA certificate", ca.get(), allowExpired);
    requireValidNow(path + ": the client certificate", client.get(), allowExpired);
    if (chain) requireValidNow(path + ": the chain certificate", chain.get(), allowExpired);
    return 0;
}

void printVersion() {
    char text[32];
    uint32_t size = sizeof text;
    if (QX_FB_getEngineVersion(nullptr, nullptr, nullptr, text, &size) != QX_FB_OK) {
        fail("the engine version is not available");
    }
    std::printf("%s %s\n", kProg, text);
}

}  // namespace

int main(int argc, char **argv) {
    MakeArgs make;
    std::string check;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            printVersion();
            return 0;
        }
        if (arg == "--allow-expired") {
            make.allowExpired = true;
            continue;
        }
        std::string *target = nullptr;
        if (arg == "--ca") {
            target = &make.ca;
        } else if (arg == "--cert") {
            target = &make.cert;
        } else if (arg == "--chain") {
            target = &make.chain;
        } else if (arg == "--key") {
            target = &make.key;
        } else if (arg == "-o" || arg == "--output") {
            target = &make.output;
        } else if (arg == "--check") {
            target = &check;
        } else {
            usageError("unknown argument " + arg);
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') usageError(arg + " needs a file name");
        if (!target->empty()) usageError(arg + " given twice");
        *target = argv[++i];
    }
    const bool anyMake = !make.ca.empty() || !make.cert.empty() || !make.chain.empty() ||
                         !make.key.empty() || !make.output.empty();
    if (!check.empty()) {
        if (anyMake) usageError("--check takes no other options");
        return checkContainer(check, make.allowExpired);
    }
    if (!anyMake) usageError("nothing to do");
    if (make.ca.empty()) usageError("--ca is missing");
    if (make.cert.empty()) usageError("--cert is missing");
    if (make.key.empty()) usageError("--key is missing");
    if (make.output.empty()) usageError("-o is missing");
    return makeContainer(make);
}
