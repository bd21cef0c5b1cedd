// Delivery to nginx, a production-grade server, through the whole engine:
// BLOBs, files and dumps, with keep-alive and with HTTP/2 offered on the
// server's side. Counts from the server's log: every request is HTTP/1.1,
// each group arrives once, a drain runs on one connection, a later drain
// within the idle limit goes on on it, the connection is closed when that
// limit passes, a new one resumes the TLS session unless CERT changed in
// between, and the key exchange is X25519 although the OpenSSL defaults of
// the run prefer P-384 (tests/fixtures/openssl-p384-first.cnf).
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "fbs_server.h"
#include "nginx_server.h"
#include "process_helpers.h"
#include "qxfb_net.h"
#include "qxfb_service.h"
#include "tls/qxfb_tls.h"

namespace {

using qxfbtest::NginxRequest;
using qxfbtest::NginxServer;

// What PRE_FEEDBACK_FUNC was shown: the bytes of each group, which for a
// BLOB group are exactly the body the server must get.
struct Shown {
    std::mutex mutex;
    std::vector<std::string> groups;
};
Shown gShown;

int recordGroup(void *data, uint32_t size) {
    std::lock_guard<std::mutex> lock(gShown.mutex);
    gShown.groups.emplace_back(static_cast<const char *>(data), size);
    return 0;
}

bool folderEmpty(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool empty = true;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') empty = false;
    }
    closedir(d);
    return empty;
}

// The established TCP connections of this process to 127.0.0.1:`port`.
size_t clientConnections(uint16_t port) {
    std::set<std::string> own;  // inodes of this process's sockets
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d)) {
            char target[64];
            const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (std::strncmp(target, "socket:[", 8) == 0) own.insert(std::string(target + 8, std::strlen(target + 8) - 1));
        }
        closedir(d);
    }
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // column names
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    size_t n = 0;
    while (std::getline(in, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream f(line);
        std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(f >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
        if (rem == remote && state == "01" && own.count(inode) != 0) ++n;
    }
    return n;
}

// An idle limit that no test outlasts.
constexpr uint32_t kLongIdleMs = 600000;

struct Delivered {
    size_t blobGroups = 0;
    uint64_t blobBytes = 0;
    size_t files = 0;  // groups that were file or dump content
};

class NginxDelivery : public qxfbtest::EngineTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        qxfbtest::EngineTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(gShown.mutex);
            gShown.groups.clear();
        }
        qxfbtest::NginxOptions options;
        options.http2 = GetParam();
        nginx_ = std::make_unique<NginxServer>(options);
        std::string error;
        ASSERT_TRUE(nginx_->start(&error)) << error;
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
        FBS_INFO fbs = qxfbtest::makeFbsInfo("localhost", nginx_->port());
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
        setCert();
        ASSERT_EQ(QX_FB_OK,
                  QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, qxfbtest::kTestGuid, sizeof qxfbtest::kTestGuid));
        setU32(QX_FB_CTX_OPT_RATE_LIMIT, 0);
        qx_fb_setNetIdleLimitMs(kLongIdleMs);
        // Batches only when the test asks for one.
        setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1000);
        setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 3600);
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC,
                                            reinterpret_cast<const void *>(recordGroup), sizeof(void *)));
        ASSERT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump();
        openHandle();
        exe_ = dir_.path() + "-exe";
        qxfbtest::writeFile(exe_, "FILE of an executable");
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(QX_FB_OK, QX_FB_destroyHandle(&handle_));
        }
        if (ctx_ != nullptr) {
            EXPECT_EQ(QX_FB_OK, QX_FB_stopService(ctx_));
        }
        std::remove(exe_.c_str());
        qx_fb_setNetIdleLimitMs(QXFB_NET_IDLE_LIMIT_MS);
        qxfbtest::EngineTest::TearDown();
    }

    void openHandle() {
        ASSERT_EQ(QX_FB_OK, QX_FB_createHandle(ctx_, &handle_));
        for (auto prop : {std::make_pair(QX_FB_HANDLE_PROP_SID, "nginx"), std::make_pair(QX_FB_HANDLE_PROP_PID, "t"),
                          std::make_pair(QX_FB_HANDLE_PROP_PVER, "1.0"), std::make_pair(QX_FB_HANDLE_PROP_PLC, "en-US"),
                          std::make_pair(QX_FB_HANDLE_PROP_PPF, "Linux")}) {
            ASSERT_EQ(QX_FB_OK, QX_FB_setHandleProp(handle_, prop.first, prop.second,
                                                    static_cast<uint32_t>(std::strlen(prop.second) + 1)));
        }
    }
    // The service again, with connections kept `ms` after a drain.
    void restartService(uint32_t ms) {
        ASSERT_EQ(QX_FB_OK, QX_FB_destroyHandle(&handle_));
        ASSERT_EQ(QX_FB_OK, QX_FB_stopService(ctx_));
        qx_fb_setNetIdleLimitMs(ms);
        ASSERT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump();
        openHandle();
    }
    void setU32(uint32_t opt, uint32_t value) {
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, opt, &value, sizeof value)) << log_.dump();
    }
    void setCert() {
        const std::string &cert = qxfbtest::fbsContainer();
        ASSERT_FALSE(cert.empty());
        ASSERT_EQ(QX_FB_OK,
                  QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(), static_cast<uint32_t>(cert.size())));
    }
    void add(uint32_t type, const std::string &bytes) {
        ASSERT_EQ(QX_FB_OK, QX_FB_addFbData(handle_, type, bytes.data(), static_cast<uint32_t>(bytes.size())))
            << log_.dump();
    }
    void send() { ASSERT_EQ(QX_FB_OK, QX_FB_sendFbData(handle_, 0)) << log_.dump(); }

    // `blobs` BLOB-only feedbacks of about 1 KiB, then `files` feedbacks with
    // a BLOB and a file of 100 KiB and `dumps` memory dumps (the dump and its
    // executable, a file), all different;
    // then one batch, delivered completely.
    void deliver(int blobs, int files, int dumps) {
        for (int i = 0; i < blobs; ++i) {
            add(QX_FB_DATA_BLOB_END, "event " + std::to_string(serial_++) + "\n" + std::string(1000, 'b'));
            send();
        }
        for (int i = 0; i < files; ++i) {
            add(QX_FB_DATA_BLOB_END, "with file " + std::to_string(serial_) + "\n");
            add(QX_FB_DATA_FILE_BY_CNT_END, "FILE " + std::to_string(serial_++) + std::string(100000, 'f'));
            send();
        }
        for (int i = 0; i < dumps; ++i) {
            const std::string dump = "DUMP " + std::to_string(serial_++) + std::string(50000, 'd');
            ASSERT_EQ(QX_FB_OK, QX_FB_addFbMemoryDump(handle_, QX_FB_DUMP_FILE_BY_PATH, exe_.c_str(),
                                                      static_cast<uint32_t>(exe_.size() + 1), QX_FB_DUMP_DATA_BY_CNT,
                                                      dump.data(), static_cast<uint32_t>(dump.size())))
                << log_.dump();
            send();
        }
        ASSERT_EQ(0, qx_fb_issueActiveBatch(ctx_));
        ASSERT_TRUE(qxfbtest::waitFor([&] { return folderEmpty(dir_.path()); }, 60)) << log_.dump();
    }

    // What PRE_FEEDBACK_FUNC saw since the last call.
    Delivered shownSinceLast() {
        std::lock_guard<std::mutex> lock(gShown.mutex);
        Delivered d;
        for (size_t i = shownSeen_; i < gShown.groups.size(); ++i) {
            const std::string &g = gShown.groups[i];
            if (g.compare(0, 5, "FILE ") == 0 || g.compare(0, 5, "DUMP ") == 0) {
                ++d.files;
            } else {
                ++d.blobGroups;
                d.blobBytes += g.size();
            }
        }
        shownSeen_ = gShown.groups.size();
        return d;
    }

    // The server's log lines since the last call, once `count` are there.
    std::vector<NginxRequest> requestsSinceLast(size_t count) {
        std::vector<NginxRequest> all = nginx_->waitRequests(logSeen_ + count);
        std::vector<NginxRequest> out(all.begin() + static_cast<long>(std::min(logSeen_, all.size())), all.end());
        logSeen_ = all.size();
        return out;
    }

    // Checks one delivered batch against what the host was shown; returns
    // the server's log lines of the batch.
    std::vector<NginxRequest> checkBatch(size_t files) {
        const Delivered d = shownSinceLast();
        EXPECT_EQ(files, d.files);
        const std::vector<NginxRequest> reqs = requestsSinceLast(d.blobGroups + 2 * d.files);
        size_t blobPosts = 0, checks = 0, uploads = 0;
        uint64_t blobBytes = 0;
        for (const NginxRequest &r : reqs) {
            EXPECT_EQ("HTTP/1.1", r.protocol) << r.method << " " << r.uri;
            if (r.method == "POST" && r.uri == "/2.5/fb_blob") {
                ++blobPosts;
                blobBytes += static_cast<uint64_t>(r.contentLength);
                EXPECT_EQ(200, r.status);
            } else if (r.method == "GET") {
                ++checks;
                EXPECT_EQ(404, r.status) << r.uri;
            } else {
                ++uploads;
                EXPECT_EQ(200, r.status) << r.uri;
            }
        }
        // Each group once: as many requests as groups, the same bytes.
        EXPECT_EQ(d.blobGroups, blobPosts);
        EXPECT_EQ(d.blobBytes, blobBytes);
        EXPECT_EQ(d.files, checks);
        EXPECT_EQ(d.files, uploads);
        EXPECT_EQ(reqs.size(), blobPosts + checks + uploads);
        if (::testing::Test::HasFailure()) {
            for (const NginxRequest &r : reqs) {
                ADD_FAILURE() << r.connection << " " << r.connectionRequests << " " << r.method << " " << r.uri << " "
                              << r.status << " " << r.contentLength << " " << r.protocol;
            }
        }
        return reqs;
    }

    std::unique_ptr<NginxServer> nginx_;
    FbHandle *handle_ = nullptr;
    std::string exe_;
    int serial_ = 0;
    size_t shownSeen_ = 0;
    size_t logSeen_ = 0;
};

TEST_P(NginxDelivery, EachDrainRunsOnOneConnectionAndDeliversEachGroupOnce) {
    deliver(40, 2, 1);
    const auto first = checkBatch(4);  // two files, a dump and its executable
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(1u, qxfbtest::countConnections(first).connections);
    EXPECT_EQ(0u, qxfbtest::countConnections(first).resumed);

    for (const NginxRequest &r : first) EXPECT_EQ("X25519", r.curve) << r.uri;
    // The connection stays open after the drain.
    EXPECT_EQ(1u, clientConnections(nginx_->port()));

    // The next drain, within the idle limit, goes on on the same connection.
    deliver(5, 1, 0);
    const auto second = checkBatch(1);
    EXPECT_EQ(1u, qxfbtest::countConnections(second).connections);
    EXPECT_EQ(first.back().connection, second.front().connection);
    EXPECT_EQ(first.back().connectionRequests + 1, second.front().connectionRequests);

    // CERT set again: a new connection, nothing of the former sessions used.
    setCert();
    deliver(5, 0, 0);
    const auto third = checkBatch(0);
    EXPECT_EQ(1u, qxfbtest::countConnections(third).connections);
    EXPECT_EQ(0u, qxfbtest::countConnections(third).resumed);
    EXPECT_NE(second.back().connection, third.front().connection);
}

TEST_P(NginxDelivery, IdleConnectionIsClosedWhenItsLimitPassesWithoutAnotherRequest) {
    restartService(300);
    deliver(3, 0, 0);
    const auto first = checkBatch(0);
    ASSERT_EQ(1u, qxfbtest::countConnections(first).connections);
    // The service thread closes it by itself, with nothing else to do.
    EXPECT_TRUE(qxfbtest::waitFor([&] { return clientConnections(nginx_->port()) == 0; }, 60));

    // The next drain: a new connection that resumes the TLS session.
    deliver(3, 0, 0);
    const auto second = checkBatch(0);
    EXPECT_EQ(1u, qxfbtest::countConnections(second).connections);
    EXPECT_EQ(1u, qxfbtest::countConnections(second).resumed);
    EXPECT_NE(first.back().connection, second.front().connection);
}

INSTANTIATE_TEST_SUITE_P(Server, NginxDelivery, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &tp) {
                             return std::string(tp.param ? "Http2Offered" : "Http11KeepAlive");
                         });

// ---------------------------------------------------------------------------
// The kept handle between two requests on a thread with a session bound

enum class Between {
    kNothing,         // next request of the same drain
    kDrainEnd,        // idle(), the next request within the idle limit: same connection
    kIdleLimitPassed, // idle(), the limit passed (expire()): new connection, resumed
    kClosed,          // close() (as after a failure): new connection, resumed
    kCertSet,         // CERT set again (same bytes): new connection, full handshake
    kFbsInfoChanged,  // a request to another host name of the server, then back: new, full
    kProxyChanged,    // PROXY_INFO set (still no proxy): new connection, resumed
};
struct BetweenCase {
    const char *name;
    Between between;
    bool newConnection;
    bool resumed;  // the new connection's TLS session
};
void PrintTo(const BetweenCase &c, std::ostream *os) {
    *os << c.name;
}

class NginxSession : public qxfbtest::EngineTest, public ::testing::WithParamInterface<BetweenCase> {
protected:
    void SetUp() override {
        qxfbtest::EngineTest::SetUp();
        std::string error;
        ASSERT_TRUE(nginx_.start(&error)) << error;
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
        setHost("localhost");
        setCert();
        ASSERT_EQ(QX_FB_OK,
                  QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, qxfbtest::kTestGuid, sizeof qxfbtest::kTestGuid));
    }
    void setHost(const char *host) {
        FBS_INFO fbs = qxfbtest::makeFbsInfo(host, nginx_.port());
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    }
    void setCert() {
        const std::string &cert = qxfbtest::fbsContainer();
        ASSERT_EQ(QX_FB_OK,
                  QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(), static_cast<uint32_t>(cert.size())));
    }
    // One file check through the engine's request code; true on its 404.
    bool check() { return qxfbtest::nginxFileCheck(ctx_); }

    NginxServer nginx_;
};

TEST_P(NginxSession, ConnectionAndTlsSessionLastAsLongAsTheirOptions) {
    const BetweenCase &c = GetParam();
    NetSession session(c.between == Between::kIdleLimitPassed ? 1 : kLongIdleMs);
    NetSessionScope scope(&session);
    // A first connection, whose TLS session the next one could resume.
    ASSERT_TRUE(check()) << log_.dump();
    session.close();
    ASSERT_TRUE(check()) << log_.dump();
    switch (c.between) {
        case Between::kNothing: break;
        case Between::kDrainEnd:
            session.idle();
            EXPECT_GT(session.expire(), 0);
            break;
        case Between::kIdleLimitPassed:
            session.idle();
            ASSERT_TRUE(qxfbtest::waitFor([&] { return session.expire() < 0 && !session.hasHandle(); }, 30));
            break;
        case Between::kClosed: session.close(); break;
        case Between::kCertSet: setCert(); break;
        case Between::kFbsInfoChanged:
            // Back to the first name after one request under another: the
            // sessions of the first went with the change.
            setHost("127.0.0.1");
            ASSERT_TRUE(check()) << log_.dump();
            setHost("localhost");
            break;
        case Between::kProxyChanged: {
            PROXY_INFO none = qxfbtest::makeProxyInfo(QX_FB_PROXY_NONE, "unused.invalid", 3128);
            ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PROXY_INFO, &none, sizeof none));
            break;
        }
    }
    ASSERT_TRUE(check()) << log_.dump();
    const size_t count = c.between == Between::kFbsInfoChanged ? 4 : 3;
    const std::vector<NginxRequest> reqs = nginx_.waitRequests(count);
    ASSERT_EQ(count, reqs.size());
    EXPECT_TRUE(reqs[1].resumed);  // a drain's end keeps the TLS session
    const NginxRequest &last = reqs.back();
    EXPECT_EQ(c.newConnection, last.connection != reqs[count - 2].connection);
    if (c.newConnection) {
        EXPECT_EQ(1, last.connectionRequests);
        EXPECT_EQ(c.resumed, last.resumed);
    } else {
        EXPECT_EQ(2, last.connectionRequests);
    }
}

const BetweenCase kBetween[] = {
    {"SameDrain", Between::kNothing, false, false},
    {"DrainEndedWithinIdleLimit", Between::kDrainEnd, false, false},
    {"IdleLimitPassed", Between::kIdleLimitPassed, true, true},
    {"Closed", Between::kClosed, true, true},
    {"CertSetAgain", Between::kCertSet, true, false},
    {"FbsInfoChanged", Between::kFbsInfoChanged, true, false},
    {"ProxyInfoChanged", Between::kProxyChanged, true, true},
};
INSTANTIATE_TEST_SUITE_P(Changes, NginxSession, ::testing::ValuesIn(kBetween),
                         [](const ::testing::TestParamInfo<BetweenCase> &tp) { return std::string(tp.param.name); });

// ---------------------------------------------------------------------------
// A server certificate refused: the handshake message, and once beside it
// the verification result that says why.

struct RefusedCase {
    const char *name;
    const char *serverCert;
    const char *serverKey;
    const char *host;  // FBS_INFO host (every name under localhost is loopback)
    const char *cause;
};
void PrintTo(const RefusedCase &c, std::ostream *os) {
    *os << c.name;
}

class NginxRefused : public qxfbtest::EngineTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(NginxRefused, HandshakeFailsWithItsCauseNamedOnce) {
    const RefusedCase &c = GetParam();
    qxfbtest::NginxOptions options;
    options.serverCert = c.serverCert;
    options.serverKey = c.serverKey;
    NginxServer nginx(options);
    std::string error;
    ASSERT_TRUE(nginx.start(&error)) << error;
    QX_FB_CTX *ctx = allocCtx();
    ASSERT_NE(nullptr, ctx);
    FBS_INFO fbs = qxfbtest::makeFbsInfo(c.host, nginx.port());
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    const std::string &cert = qxfbtest::fbsContainer();
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert.data(), static_cast<uint32_t>(cert.size())));

    EXPECT_FALSE(qxfbtest::nginxFileCheck(ctx));
    size_t handshake = 0, cause = 0, errors = 0;
    for (const auto &r : log_.records()) {
        handshake += r.text == "[ERROR] SSL: couldn't create a context (handle)!" ? 1 : 0;
        cause += r.text == c.cause && r.level == QX_FB_LOG_ERROR ? 1 : 0;
        errors += r.level == QX_FB_LOG_ERROR ? 1 : 0;
    }
    EXPECT_EQ(1u, handshake) << log_.dump();
    EXPECT_EQ(1u, cause) << log_.dump();
    EXPECT_EQ(2u, errors) << log_.dump();
    EXPECT_TRUE(nginx.requests().empty());
}

const RefusedCase kRefused[] = {
    {"RogueServer", "rogue-server.pem", "rogue-server.key", "localhost",
     "[ERROR] SSL: server certificate not verified: unable to get local issuer certificate (20)"},
    {"ExpiredServer", "expired-server.pem", "server.key", "localhost",
     "[ERROR] SSL: server certificate not verified: certificate has expired (10)"},
    // The certificate names *.localhost, which covers one label only.
    {"NameNotInCertificate", "server.pem", "server.key", "fbs.other.localhost",
     "[ERROR] SSL: server certificate not verified: hostname mismatch (62)"},
};
INSTANTIATE_TEST_SUITE_P(Certificates, NginxRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase> &tp) { return std::string(tp.param.name); });

}  // namespace
