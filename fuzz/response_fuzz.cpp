// Server answers on arbitrary bytes. An in-process TLS server (OpenSSL, the
// test certificates of tools/fbs-mkcerts) listens on port 443 of a private
// network namespace, reads each request head and sends the fuzzer's bytes as
// the whole answer, then closes. The engine talks to it as to any feedback
// and configuration host ("fbs.localhost", "fbs-cfg.localhost"):
//   mode 0  configuration download: status, the header lines (dates,
//           lifetimes) and the body. A document returned is the cache file
//           byte for byte; no temporary file is left; an answer that is not
//           a document leaves the former cache file as it was;
//   mode 1  BLOB transfer: the status handling; the package's attempt count
//           goes up by exactly one when an answer came whose status is not
//           a temporary one (408, 429, 502, 503, 504), else stays;
//   mode 2  file transfer (bit 2 of byte 0: a memory dump with its dedup
//           key, on the dump endpoints): two answers, the duplicate check
//           (status, the "LimitRequestBody=" text) and the upload; the size
//           limit taken over is the number the text holds; the attempt
//           count goes up by one unless the server has no blend endpoint
//           or the last answer is temporary (as for BLOBs);
//   mode 3  the same parsers without a connection, for speed: the size
//           limit text against a model, the header line callback (names in
//           any case) against the date parser.
// Every result is one the function documents.
//
// Input: byte 0 the mode; mode 2: then a 16-bit length of the first answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "crypto/qxfb_sha1.h"
#include "pkg_maker.h"
#include "qxfb_cfg_from_server.h"
#include "qxfb_crypt.h"
#include "qxfb_ctx.h"
#include "qxfb_net.h"
#include "qxfb_pkg.h"
#include "qxfb_store.h"
#include "qxfbeng.h"
#include "support/folder_input.h"

namespace {

const char kGuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char kSchema[] = "app";
const char kOldDoc[] = "former document\n";

qxfbfuzz::FolderPlace gPlace;
std::string gCertDir;
std::vector<uint8_t> gContainer;
SSL_CTX *gServerCtx = nullptr;
int gListenFd = -1;

pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
std::deque<std::string> gAnswers;  // guarded by gMutex
uint32_t gConnections = 0;         // guarded by gMutex

void fail(const char *what) {
    std::fprintf(stderr, "response_fuzz: %s\n", what);
    std::abort();
}

void failCode(const char *what, int32_t rc) {
    std::fprintf(stderr, "response_fuzz: %s (%d)\n", what, rc);
    std::abort();
}

// ---------------------------------------------------------------------------
// Set-up: network namespace, certificates, container, server thread.

void enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET) (needs root)");
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("SIOCGIFFLAGS lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("SIOCSIFFLAGS lo");
    close(s);
}

std::string readFile(const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

void makeCertificates() {
    gCertDir = gPlace.root + "/certs";
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        execl("/bin/bash", "bash", QXFB_SOURCE_DIR "/tools/fbs-mkcerts", gCertDir.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fail("fbs-mkcerts failed");
    }
}

void putBe32(std::vector<uint8_t> *out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// The container layout read by the engine: 8 lead bytes, then CA, client
// certificate and key each with its 32-bit big-endian length, padded,
// encrypted, the digest of the plaintext appended.
void makeContainer() {
    const std::string ca = readFile(gCertDir + "/ca.der");
    const std::string cert = readFile(gCertDir + "/client.der");
    const std::string key = readFile(gCertDir + "/client-key.der");
    if (ca.empty() || cert.empty() || key.empty()) fail("test certificates missing");
    std::vector<uint8_t> plain(8, 0);
    for (const std::string *part : {&ca, &cert, &key}) {
        putBe32(&plain, static_cast<uint32_t>(part->size()));
        plain.insert(plain.end(), part->begin(), part->end());
    }
    while (plain.size() % 8 != 0) plain.push_back(0);
    uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
    sha1(plain.data(), static_cast<uint32_t>(plain.size()), digest);
    qx_fb_encryptCertContainer(plain.data(), static_cast<uint32_t>(plain.size()));
    plain.insert(plain.end(), digest, digest + sizeof digest);
    gContainer = plain;
}

void serveOne(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL *ssl = SSL_new(gServerCtx);
    if (ssl == nullptr) fail("SSL_new");
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        std::string answer;
        {
            pthread_mutex_lock(&gMutex);
            ++gConnections;
            if (!gAnswers.empty()) {
                answer = gAnswers.front();
                gAnswers.pop_front();
            }
            pthread_mutex_unlock(&gMutex);
        }
        if (!answer.empty()) SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    close(fd);
}

void *serverThread(void *) {
    while (true) {
        const int fd = accept4(gListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return nullptr;
        }
        serveOne(fd);
    }
}

void startServer() {
    gServerCtx = SSL_CTX_new(TLS_server_method());
    if (gServerCtx == nullptr ||
        SSL_CTX_use_certificate_file(gServerCtx, (gCertDir + "/server.pem").c_str(),
                                     SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(gServerCtx, (gCertDir + "/server.key").c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
        fail("server certificate");
    }
    SSL_CTX_set_session_cache_mode(gServerCtx, SSL_SESS_CACHE_OFF);
    // Both address families: libcurl may try ::1 first for a name under
    // "localhost".
    gListenFd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0, on = 1;
    setsockopt(gListenFd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(gListenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(443);
    if (gListenFd < 0 || bind(gListenFd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(gListenFd, 16) != 0) {
        fail("server socket on port 443");
    }
    pthread_t t;
    if (pthread_create(&t, nullptr, serverThread, nullptr) != 0) fail("server thread");
    pthread_detach(t);
}

// ---------------------------------------------------------------------------
// One context per input, so that no version record or connection carries
// over from one input to the next.

QX_FB_CTX *newContext() {
    QX_FB_CTX *ctx = nullptr;
    if (QX_FB_allocCtx(gPlace.work.c_str(), &ctx) != QX_FB_OK) fail("context allocation");
    FBS_INFO fbs{};
    std::snprintf(fbs.host, sizeof fbs.host, "fbs.localhost");
    fbs.port = 443;
    const uint32_t limit = 5;
    if (QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs) != QX_FB_OK ||
        QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, gContainer.data(),
                        static_cast<uint32_t>(gContainer.size())) != QX_FB_OK ||
        QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, kGuid, sizeof kGuid) != QX_FB_OK ||
        QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_CONN_TIMEOUT, &limit, sizeof limit) != QX_FB_OK ||
        QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, &limit, sizeof limit) != QX_FB_OK) {
        fail("options");
    }
    return ctx;
}

void setAnswers(std::initializer_list<std::string> answers) {
    pthread_mutex_lock(&gMutex);
    gAnswers.assign(answers.begin(), answers.end());
    pthread_mutex_unlock(&gMutex);
}

bool isOneOf(int32_t rc, std::initializer_list<int32_t> codes) {
    // RESPONSE_FUZZ_VERBOSE=1 shows each result (for checking a corpus).
    static const bool verbose = std::getenv("RESPONSE_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "response_fuzz: result %d\n", rc);
    for (int32_t c : codes) {
        if (rc == c) return true;
    }
    return false;
}

std::string cachePath() { return gPlace.work + "/.cfg." + kSchema; }

bool tempLeft() {
    for (const auto &kv : qxfbfuzz::snapshot(gPlace.work)) {
        if (kv.first.compare(0, 9, ".cfg-tmp.") == 0) return true;
    }
    return false;
}

void configDownload(const std::string &answer) {
    {
        FILE *f = std::fopen(cachePath().c_str(), "wb");
        if (f == nullptr) fail("cache file");
        std::fputs(kOldDoc, f);
        std::fclose(f);
    }
    QX_FB_CTX *ctx = newContext();
    setAnswers({answer});
    std::vector<char> buf(70000);
    uint32_t size = static_cast<uint32_t>(buf.size());
    uint32_t version = 0;
    const int32_t rc = qx_fb_getFeedbackConfiguration(ctx, kSchema, &version, buf.data(), &size);
    if (!isOneOf(rc, {QX_FB_OK, QX_FB_ERR_CFG_NOT_FOUND, QX_FB_ERR_CFG_BUFFER,
                      QX_FB_ERR_CFG_CACHE, QX_FB_ERR_CFG_TTL, QX_FB_ERR_NET_INIT,
                      QX_FB_ERR_NET_TRANSFER, QX_FB_ERR_NO_MEMORY})) {
        failCode("configuration download gave an undocumented code", rc);
    }
    const std::string cache = readFile(cachePath());
    if (rc == QX_FB_OK && std::string(buf.data(), size) != cache) {
        fail("returned document differs from the cache file");
    }
    if ((rc == QX_FB_ERR_CFG_NOT_FOUND || rc == QX_FB_ERR_NET_TRANSFER) && cache != kOldDoc) {
        fail("a failed download changed the cache file");
    }
    if (tempLeft()) fail("a temporary download file was left");
    if (QX_FB_freeCtx(&ctx) != QX_FB_OK) fail("free");
}

int attemptsOf(QX_FB_CTX *ctx, const std::string &id) {
    FbPkgTag tag;
    if (qx_fb_dupFbPkgDataTag(ctx, id.c_str(), &tag) != 0) return -1;
    return tag.attempts;
}

// Whether the answer to the last request is an attempt of its packages: an
// answer arrived, and its status is not one of a busy or unavailable server.
bool answerCounts() {
    const NetLastRequest &last = qx_fb_netLastRequest();
    if (!last.performed || !last.reached || !last.answered) return false;
    const long temporary[] = {408, 429, 502, 503, 504};
    for (long status : temporary) {
        if (last.status == status) return false;
    }
    return true;
}

void blobTransfer(const std::string &answer) {
    QX_FB_CTX *ctx = newContext();
    const std::string record = qxfbtest::blobRecord("event=fuzz\n", {{"SID", "1"}});
    const std::string id = qxfbtest::pkgIdFor(QXFB_PKG_PREFIX_BLOB, record);
    if (!qxfbtest::writePackage(ctx, id, qxfbtest::blobPayload(7, record), QXFB_PKG_DATA_BLOB)) {
        fail("writing the BLOB package");
    }
    setAnswers({answer});
    const int32_t rc = qxfbtest::transferBlobs(ctx, {id});
    if (!isOneOf(rc, {QX_FB_OK, QX_FB_ERR_NET_INIT, QX_FB_ERR_NET_TRANSFER,
                      QX_FB_ERR_NET_RESPONSE})) {
        failCode("BLOB transfer gave an undocumented code", rc);
    }
    // The transfer writes no tag; the service counts what the answer says.
    if (attemptsOf(ctx, id) != 0) fail("BLOB transfer wrote the tag");
    if (qx_fb_netLastRequestCounts() != answerCounts()) fail("BLOB attempt judged wrongly");
    (void)qx_fb_deleteFbPkg(ctx, id.c_str());
    if (QX_FB_freeCtx(&ctx) != QX_FB_OK) fail("free");
}

// The size limit a check answer body sets, by the rule of the engine's
// documentation: white space, a sign, digits; no digits is 0; a value that
// reaches the 32-bit signed bounds sets nothing.
bool modelLimit(const std::string &text, uint32_t *limit) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (v < 10000000000LL) v = v * 10 + (text[i] - '0');
    }
    if (negative) v = -v;
    if (v >= 2147483647LL || v <= -2147483648LL) return false;
    *limit = static_cast<uint32_t>(static_cast<int32_t>(v));
    return true;
}

// A file package, or a memory-dump package with its dedup key (check and
// upload on the dump endpoints).
void fileTransfer(bool dump, const std::string &check, const std::string &upload) {
    QX_FB_CTX *ctx = newContext();
    const std::string content = "file content for the fuzzer\n";
    const std::string id =
        qxfbtest::pkgIdFor(dump ? QXFB_PKG_PREFIX_DUMP : QXFB_PKG_PREFIX_FILE, content);
    if (!qxfbtest::writePackage(ctx, id, content, QXFB_PKG_DATA_FILE)) fail("writing the package");
    const char kKey[] = "0123456789abcdef0123456789abcdef01234567";
    if (dump && qx_fb_savePkgDedupKey(ctx, id.c_str(), kKey) != 1) fail("writing the dedup key");
    setAnswers({check, upload});
    FbPkgEntry entry{};
    if (!qx_fb_storeSetEntryId(&entry, id.c_str())) fail("making the queue record");
    entry.pkgType = QXFB_PKG_KIND_FILE;
    if (dump && !qx_fb_storeSetEntryKey(&entry, kKey)) fail("setting the dedup key");
    const uint32_t limitBefore = ctx->nSizeLimit;
    const int32_t rc = qx_fb_transferFile(ctx, id.c_str(), &entry);
    if (!isOneOf(rc, {QX_FB_OK, QX_FB_ERR_NET_DUPLICATED, QX_FB_ERR_NET_TOO_LARGE,
                      QX_FB_ERR_BLEND_UNSUPPORTED, QX_FB_ERR_NET_INIT, QX_FB_ERR_NET_TRANSFER,
                      QX_FB_ERR_NET_RESPONSE})) {
        failCode("file transfer gave an undocumented code", rc);
    }
    // A delivered package is deleted by the service: its count is not written.
    const bool delivered = rc == QX_FB_OK || rc == QX_FB_ERR_NET_DUPLICATED || rc == QX_FB_ERR_NET_TOO_LARGE;
    const int attempts = attemptsOf(ctx, id);
    if (attempts != (delivered || rc == QX_FB_ERR_BLEND_UNSUPPORTED || !answerCounts() ? 0 : 1)) {
        failCode("file attempt count not counted once", attempts);
    }
    // A body that is exactly "LimitRequestBody=<n>": the limit is n.
    const std::string prefix = "HTTP/1.1 404 Not Found\r\nContent-Length: ";
    const std::string lead = "LimitRequestBody=";
    const size_t bodyAt = check.find("\r\n\r\n");
    if (check.compare(0, prefix.size(), prefix) == 0 && bodyAt != std::string::npos &&
        check.compare(bodyAt + 4, lead.size(), lead) == 0) {
        const std::string body = check.substr(bodyAt + 4);
        const long declared = std::strtol(check.c_str() + prefix.size(), nullptr, 10);
        if (declared == static_cast<long>(body.size()) && body.find('\0') == std::string::npos) {
            uint32_t want = limitBefore;
            (void)modelLimit(body.substr(lead.size()), &want);
            // An upload answered 413 lowers the limit below the file.
            const uint32_t fileSize = static_cast<uint32_t>(content.size());
            if (qx_fb_netLastRequest().status == 413 && rc == QX_FB_ERR_NET_TOO_LARGE && want >= fileSize) {
                want = fileSize - 1;
            }
            if (ctx->nSizeLimit != want) fail("size limit differs from the check answer");
        }
    }
    (void)qx_fb_deleteFbPkg(ctx, id.c_str());
    if (dump) (void)qx_fb_deleteFbPkg(ctx, ("i." + id.substr(2)).c_str());
    if (QX_FB_freeCtx(&ctx) != QX_FB_OK) fail("free");
}

void parsersOnly(const std::string &text) {
    uint32_t got = 12345, want = 12345;
    const bool ok = _parseSizeLimit(text.data(), text.size(), &got);
    const bool wantOk = modelLimit(text, &want);
    if (ok != wantOk || got != want) fail("size limit parser differs from the model");

    // A header line: the callback takes all of it and sets the field of
    // its name (in any case) to what the date parser makes of the value.
    CfgHeaderTimes times = {-1, -1, -1};
    std::vector<char> line(text.begin(), text.end());
    if (configHeaderCallback(line.data(), 1, line.size(), &times) != line.size()) {
        fail("header callback did not take the whole line");
    }
    const struct {
        const char *name;
        int64_t value;
    } fields[] = {{"Last-Modified: ", times.nLastModified},
                  {"Date: ", times.nDate},
                  {"Expires: ", times.nExpires}};
    for (const auto &f : fields) {
        const size_t n = std::strlen(f.name);
        if (text.size() >= n && strncasecmp(text.data(), f.name, n) == 0) {
            std::string value = text.substr(n);
            value = value.substr(0, value.find('\0'));
            if (value.size() > 255) continue;  // cut by the callback
            if (f.value != parseHttpDate(value.c_str())) {
                fail("header field differs from the parser");
            }
        } else if (f.value != -1) {
            fail("header callback set a field of another name");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    enterPrivateNetwork();
    gPlace = qxfbfuzz::makePlace("response_fuzz");
    makeCertificates();
    makeContainer();
    startServer();
    if (QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr) != QX_FB_OK) fail("engine init");
    std::atexit([] { qxfbfuzz::removePlace(gPlace); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            configDownload(rest);
            break;
        case 1:
            blobTransfer(rest);
            break;
        case 2: {
            size_t len = 0;
            if (rest.size() >= 2) {
                len = static_cast<uint8_t>(rest[0]) |
                      static_cast<size_t>(static_cast<uint8_t>(rest[1])) << 8;
                len %= rest.size() - 1;
            }
            const std::string answers = rest.size() < 2 ? std::string() : rest.substr(2);
            fileTransfer((data[0] & 4u) != 0, answers.substr(0, len),
                         answers.substr(std::min(len, answers.size())));
            break;
        }
        default:
            parsersOnly(rest);
            break;
    }
    return 0;
}
